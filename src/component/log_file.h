// The communication log: time-stamped event lines and hex dumps of the bytes that passed,
// collected in a 64 KiB buffer and written to the log file when the buffer would overflow,
// when the host saves, and when the module unloads. While no log is open every call is a
// no-op, so the rest of the component logs unconditionally.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/mutex.h"

namespace kp {

class CLogFile {
 public:
  static constexpr size_t kCapacity = 65536;

  CLogFile() = default;
  virtual ~CLogFile();
  CLogFile(const CLogFile&) = delete;
  CLogFile& operator=(const CLogFile&) = delete;

  // openLogFile: logs `path` (into a log already open, if any); then, when no file is open,
  // creates `path` afresh and allocates the buffer if there is none.
  void Open(const std::u16string& path);
  // saveLogFile: writes out the buffer.
  void Save();
  // closeLogfile: closes an open file and releases the buffer; unsaved text is dropped.
  void Close();

  void LogText(std::u16string_view text, bool endLine);
  void LogTextValue(std::u16string_view text, int32_t value, bool endLine);
  void LogHex(const uint8_t* bytes, size_t count);

  bool HasFile() const;
  bool HasBuffer() const;
  size_t Used() const;

  // The log's byte form of a UTF-16 text: per character its high byte, then its low byte,
  // each only when non-zero.
  static std::string ToLogBytes(std::u16string_view text);
  // One dump line per 16 bytes, each ended by CR LF.
  static std::string HexDump(const uint8_t* bytes, size_t count);

 private:
  void Event(std::u16string_view text, bool endLine) KP_REQUIRES(mu_);
  void Append(const char* data, size_t n) KP_REQUIRES(mu_);
  void WriteOut() KP_REQUIRES(mu_);
  void WriteFile(const char* data, size_t n) KP_REQUIRES(mu_);

  mutable plat::Mutex mu_;  // the host and the download and test workers share the log
  std::FILE* file_ KP_GUARDED_BY(mu_) = nullptr;
  std::unique_ptr<char[]> buffer_ KP_GUARDED_BY(mu_);
  size_t used_ KP_GUARDED_BY(mu_) = 0;
};

}  // namespace kp
