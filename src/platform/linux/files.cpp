// Whole-file access with advisory locks standing in for share modes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/files.h"
#include "platform/linux/errno_map.h"

namespace plat {

namespace {

using linux_world::ErrFromIo;
using linux_world::ErrFromOpen;

// An open, locked file; closes (and so unlocks) when it goes.
class LockedFd {
 public:
  ~LockedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Meant for one call per object. A failure after the open leaves fd_ set, and the destructor
  // closes it.
  Err Open(const std::string& path, int flags, FileShare share) {
    // c_str() would end at an embedded NUL and open a different, shorter path.
    if (path.empty() || path.find('\0') != std::string::npos) return Err::InvalidParameter;
    do {
      fd_ = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) return ErrFromOpen(errno);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return ErrFromIo(errno);
    // Devices, pipes and folders are no files: a FIFO would block a reader for ever.
    if (!S_ISREG(st.st_mode)) return Err::AccessDenied;
    size_ = static_cast<uint64_t>(st.st_size);
    // Shared locks coexist, an exclusive one tolerates no other. LOCK_NB makes a conflict fail at
    // once instead of waiting. Being advisory, the lock holds off only programs that use flock
    // too.
    const int op = (share == FileShare::None ? LOCK_EX : LOCK_SH) | LOCK_NB;
    int rc;
    do {
      rc = ::flock(fd_, op);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return errno == EWOULDBLOCK ? Err::AccessDenied : ErrFromIo(errno);
    return Err::Ok;
  }
  int fd() const { return fd_; }
  uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace

Err FileSizeOf(const std::string& path, FileShare share, uint64_t* size) {
  LockedFd f;
  if (Err e = f.Open(path, O_RDONLY, share); e != Err::Ok) return e;
  if (size) *size = f.size();
  return Err::Ok;
}

// The output is emptied first and filled only after a complete read, so a failure never hands over
// partial data.
Err ReadWholeFile(const std::string& path, FileShare share, uint64_t maxBytes, std::vector<uint8_t>* out) {
  if (!out) return Err::InvalidParameter;
  out->clear();
  LockedFd f;
  if (Err e = f.Open(path, O_RDONLY, share); e != Err::Ok) return e;
  // Checked before the buffer is allocated; a file of exactly maxBytes passes.
  if (f.size() > maxBytes) return Err::InvalidParameter;
  std::vector<uint8_t> data;
  try {
    data.resize(static_cast<size_t>(f.size()));
  } catch (const std::bad_alloc&) {
    return Err::InvalidParameter;
  }
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(f.fd(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file before the expected size and a read error both stop here, and the short count
    // becomes Incomplete.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < data.size()) return Err::Incomplete;
  *out = std::move(data);
  return Err::Ok;
}

Err OverwriteFile(const std::string& path, FileShare share, const void* data, size_t n) {
  LockedFd f;
  // O_TRUNC is left out because it would empty the file before the lock is tried.
  if (Err e = f.Open(path, O_WRONLY | O_CREAT, share); e != Err::Ok) return e;
  // Emptied only now that the lock is held, so a file another program has open stays whole.
  if (::ftruncate(f.fd(), 0) != 0) return ErrFromIo(errno);
  const auto* p = static_cast<const uint8_t*>(data);
  size_t put = 0;
  // A write may take fewer bytes than asked, so it goes on from put: after 4096 of 10000, the next
  // asks for 5904. An error part way leaves the bytes written so far in the file.
  while (put < n) {
    const ssize_t w = ::write(f.fd(), p + put, n - put);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return w < 0 ? ErrFromIo(errno) : Err::Io;
    put += static_cast<size_t>(w);
  }
  return Err::Ok;
}

// The lock ends with f on return, so the answer describes that moment and reserves nothing.
bool FileOpensForReading(const std::string& path, FileShare share) {
  LockedFd f;
  return f.Open(path, O_RDONLY, share) == Err::Ok;
}

FileStamp StampOf(const std::string& path) {
  FileStamp st;
  struct stat s {};
  if (path.empty() || ::stat(path.c_str(), &s) != 0) {
    // With an empty path stat is not called and errno is stale, hence the separate test.
    st.kind = (errno == ENOENT || errno == ENOTDIR || path.empty()) ? FileStamp::Missing : FileStamp::Unreadable;
    return st;
  }
  st.kind = S_ISREG(s.st_mode) ? FileStamp::Regular : S_ISDIR(s.st_mode) ? FileStamp::Folder : FileStamp::Other;
  // Widened before multiplying; 2 s and 5 ns give 2000000005.
  st.modifiedNs = static_cast<int64_t>(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec;
  st.size = static_cast<uint64_t>(s.st_size);
  st.device = static_cast<uint64_t>(s.st_dev);
  st.inode = static_cast<uint64_t>(s.st_ino);
  return st;
}

}  // namespace plat
