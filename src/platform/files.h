// Whole-file reads and writes with the sharing rules the component's file members state.
// Linux has no share modes; between our own programs they are kept by advisory locks
// (flock): a file opened "without sharing" takes an exclusive lock, one opened for shared
// reading a shared lock, and an open that cannot get its lock at once fails with
// Err::AccessDenied. Programs that take no locks are not held back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace plat {

enum class FileShare : uint8_t {
  None,  // no other opener (exclusive lock)
  Read,  // other readers may stay (shared lock)
};

// The size of an existing regular file, opened for reading with `share`.
Err FileSizeOf(const std::string& path, FileShare share, uint64_t* size);
// Reads an existing regular file whole. Files above `maxBytes` are refused with
// Err::InvalidParameter before anything is allocated; a read that ends short gives
// Err::Incomplete and no data.
Err ReadWholeFile(const std::string& path, FileShare share, uint64_t maxBytes, std::vector<uint8_t>* out);
// Opens `path` for writing (creating it when missing), empties it once the lock is held and
// writes `n` bytes.
Err OverwriteFile(const std::string& path, FileShare share, const void* data, size_t n);
// true when an existing regular file opens for reading with `share`.
bool FileOpensForReading(const std::string& path, FileShare share);

// What a file is and which version of it, from one look at it (links followed): enough
// to tell whether a file read earlier has changed since.
struct FileStamp {
  enum Kind : uint8_t { Missing, Regular, Folder, Other, Unreadable } kind = Missing;
  int64_t modifiedNs = 0;
  uint64_t size = 0;
  uint64_t device = 0, inode = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp StampOf(const std::string& path);

}  // namespace plat
