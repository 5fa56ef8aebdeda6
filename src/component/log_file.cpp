/*
 * Turns events and raw bytes into log text, gathers it in one memory buffer and moves it to a file
 * in larger writes. Event stamps a text with the time and HexDump formats bytes; both results end
 * in Append, which empties the buffer through WriteOut when the next piece does not fit. The
 * public methods that touch this state take the lock, and the private helpers expect it held. Open
 * must come first, since it allocates the buffer.
 */
#include "component/log_file.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <new>

#include "platform/text.h"

namespace kp {

namespace {

// "%02u-%02u-%02u+%04u : " with the local hour, minute, second and millisecond.
std::string TimeStamp() {
  // The clock is read once, so second and millisecond belong to the same moment: 09:05:07.042
  // gives "09-05-07+0042 : ".
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u-%02u-%02u+%04u : ", static_cast<unsigned>(local.tm_hour),
                static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec),
                static_cast<unsigned>(ms));
  return buf;
}

}  // namespace

CLogFile::~CLogFile() {
  plat::MutexLock lock(mu_);
  WriteOut();
  buffer_.reset();
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

std::string CLogFile::ToLogBytes(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    // 'A' (0x0041) gives the single byte 0x41, U+AC00 only 0xAC, and U+AC01 the two bytes 0xAC
    // 0x01.
    const char hi = static_cast<char>(c >> 8);
    const char lo = static_cast<char>(c & 0xFF);
    if (hi) out += hi;
    if (lo) out += lo;
  }
  return out;
}

std::string CLogFile::HexDump(const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // A full line takes 70 bytes: 52 up to the character column, 16 characters and CR LF. For 20
  // input bytes, two lines or 140 bytes are reserved.
  out.reserve((count + 15) / 16 * 70);
  for (size_t line = 0; line < count; line += 16) {
    const size_t n = count - line < 16 ? count - line : 16;
    std::string l = "\t";
    for (size_t i = 0; i < n; ++i) {
      const uint8_t b = bytes[line + i];
      l += kDigits[b >> 4];
      l += kDigits[b & 0xF];
      l += ' ';
    }
    l.resize(52, ' ');  // the character column starts at column 52 (the tab is column 0)
    for (size_t i = 0; i < n; ++i) {
      const uint8_t b = bytes[line + i];
      l += b < 0x20 ? '.' : static_cast<char>(b);
    }
    l += "\r\n";
    out += l;
  }
  return out;
}

void CLogFile::Open(const std::u16string& path) {
  plat::MutexLock lock(mu_);
  // Without a buffer this does nothing, so the first Open leaves no line of its own.
  Event(path, true);
  if (file_) return;
  const std::string p = plat::Utf16ToUtf8(path);
  // An embedded NUL would silently name another file.
  if (!p.empty() && p.find('\0') == std::string::npos) file_ = std::fopen(p.c_str(), "wb");
  if (file_) std::setvbuf(file_, nullptr, _IONBF, 0);  // a write-out reaches the file at once
  if (!buffer_) {
    buffer_.reset(new (std::nothrow) char[kCapacity]);
    used_ = 0;
  }
}

void CLogFile::Save() {
  plat::MutexLock lock(mu_);
  WriteOut();
}

void CLogFile::Close() {
  plat::MutexLock lock(mu_);
  if (!file_) return;
  std::fclose(file_);
  file_ = nullptr;
  buffer_.reset();
  used_ = 0;
}

void CLogFile::LogText(std::u16string_view text, bool endLine) {
  plat::MutexLock lock(mu_);
  Event(text, endLine);
}

void CLogFile::LogTextValue(std::u16string_view text, int32_t value, bool endLine) {
  plat::MutexLock lock(mu_);
  if (!buffer_) return;
  std::u16string t(text);
  for (char c : std::to_string(value)) t += static_cast<char16_t>(c);
  // The cut counts the digits too, so a text of 255 characters loses its value; Event adds the
  // line end afterwards.
  if (t.size() > 255) t.resize(255);
  Event(t, endLine);
}

void CLogFile::LogHex(const uint8_t* bytes, size_t count) {
  plat::MutexLock lock(mu_);
  if (!buffer_ || count == 0 || !bytes) return;
  // Line by line, so that a long dump overflows into the file a line at a time.
  for (size_t line = 0; line < count; line += 16) {
    const std::string l = HexDump(bytes + line, count - line < 16 ? count - line : 16);
    Append(l.data(), l.size());
  }
}

bool CLogFile::HasFile() const {
  plat::MutexLock lock(mu_);
  return file_ != nullptr;
}

bool CLogFile::HasBuffer() const {
  plat::MutexLock lock(mu_);
  return buffer_ != nullptr;
}

size_t CLogFile::Used() const {
  plat::MutexLock lock(mu_);
  return used_;
}

void CLogFile::Event(std::u16string_view text, bool endLine) {
  if (!buffer_) return;
  std::string line = TimeStamp() + ToLogBytes(text);
  if (endLine) line += "\r\n";
  Append(line.data(), line.size());
}

void CLogFile::Append(const char* data, size_t n) {
  if (!buffer_) return;
  // used_ never exceeds kCapacity, so the subtraction cannot wrap. With 65500 bytes used, 36 are
  // free: a 70-byte dump line first empties the buffer, then goes in at 0.
  if (n > kCapacity - used_) WriteOut();
  if (n > kCapacity) {
    // Larger than the whole buffer (a very long path): it goes to the file directly
    // rather than past the buffer's end.
    WriteFile(data, n);
    return;
  }
  std::memcpy(buffer_.get() + used_, data, n);
  used_ += n;
}

void CLogFile::WriteOut() {
  if (file_ && buffer_) WriteFile(buffer_.get(), used_);
  // Reset even with no file open, so that Append finds room again.
  used_ = 0;
}

void CLogFile::WriteFile(const char* data, size_t n) {
  if (!file_) return;
  size_t done = 0;
  while (done < n) {
    // fwrite may take fewer bytes than asked, so the rest is offered again; a return of 0 gives up
    // on it.
    const size_t w = std::fwrite(data + done, 1, n - done, file_);
    if (w == 0) break;
    done += w;
  }
}

}  // namespace kp
