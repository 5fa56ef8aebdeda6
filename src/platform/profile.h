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
  // Files above this are refused unread: they hold far more than a reader of these files
  // can ask for, and the parse keeps the text and a small record per line in memory.
  static constexpr uint64_t kMaxBytes = 8ull << 20;

  // Reads the file; a missing or unreadable file leaves an empty profile, as the system
  // reads it as empty: FileNotFound, AccessDenied (also for a folder or a device: only
  // regular files are read), InvalidParameter for a file above kMaxBytes, Io for a read
  // that failed. Never throws.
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
  // A loaded profile is only read: one may serve several threads.

 private:
  // Pieces of text_ by offset and length: a line costs 16 bytes beside its text.
  struct Span {
    uint32_t at = 0, size = 0;
  };
  struct Line {
    Span key;      // the whole line when it has no "="
    Span value;
    bool hasValue = false;
  };
  struct Section {
    Span name;
    uint32_t firstLine = 0, lineCount = 0;
    // Lines with a value, by key without regard to case (file order among equal keys).
    std::vector<uint32_t> keyOrder;
  };
  std::string_view Text(Span s) const { return std::string_view(text_).substr(s.at, s.size); }
  // Sections named `name`, in file order.
  std::pair<const uint32_t*, const uint32_t*> SectionsNamed(std::string_view name) const;

  std::string text_;
  std::vector<Line> lines_;
  std::vector<Section> sections_;
  std::vector<uint32_t> sectionOrder_;  // section indexes by name without regard to case
};

// UTF-16 code units of a UTF-8 text.
uint32_t Utf16Length(std::string_view utf8);
// The first `units` UTF-16 code units of a UTF-8 text (a surrogate pair cut in half is dropped).
std::string CutUtf16(std::string_view utf8, uint32_t units);

}  // namespace plat
