// Profile (INI) files read by the rules of the private-profile functions the installer's
// catalogue is written for: sections and keys found without regard to ASCII case, lines
// trimmed, blank lines and ";" comments skipped, values cut by the caller's buffer and the
// length reported as the system reports it. Sizes and lengths count UTF-16 code units,
// as the wide-character buffers of the catalogue do; the text itself is UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace plat {

// The bytes of a profile file as text: UTF-16 LE with a byte-order mark, UTF-8 (with or
// without its mark), otherwise code page 936 (the ANSI code page such files are written in).
std::string DecodeProfileText(std::string_view bytes);

class ProfileFile {
 public:
  // Reads the file; a missing or unreadable file leaves an empty profile (FileNotFound or
  // AccessDenied), as the system reads it as empty.
  Err Load(const std::string& path);
  // Parses bytes as Load does after reading them.
  void LoadBytes(std::string_view bytes);

  // The lines of the first section named `section`, as a buffer of `bufferChars` would
  // receive them (each line with its terminator, a last terminator after them). Returns
  // the reported length: the characters written without the last terminator, or
  // bufferChars - 2 when the lines did not fit (then `lines` holds what fitted, the last
  // one cut). 0 for a missing section. A line with a key is "key=value".
  uint32_t ReadSection(std::string_view section, uint32_t bufferChars, std::vector<std::string>* lines) const;

  // The value of `key` in `section`, one pair of enclosing quotes removed, cut to
  // bufferChars - 1 characters. Returns its length (bufferChars - 1 when it was cut);
  // 0 and an empty value when the key is missing or bufferChars is 0.
  uint32_t ReadString(std::string_view section, std::string_view key, uint32_t bufferChars,
                      std::string* value) const;

  bool Empty() const { return sections_.empty(); }

 private:
  struct Line {
    std::string key;    // the whole line when it has no "="
    std::string value;
    bool hasValue = false;
  };
  struct Section {
    std::string name;
    std::vector<Line> lines;
  };
  std::vector<Section> sections_;
};

// UTF-16 code units of a UTF-8 text.
uint32_t Utf16Length(std::string_view utf8);
// The first `units` UTF-16 code units of a UTF-8 text (a surrogate pair cut in half is dropped).
std::string CutUtf16(std::string_view utf8, uint32_t units);

}  // namespace plat
