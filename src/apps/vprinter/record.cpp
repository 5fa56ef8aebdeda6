/*
 * Turns one traffic event into log text: the note alone when it has no bytes, otherwise an
 * optional note line followed by hex rows, each line opened by the same time stamp.
 */
#include "record.h"

#include <cstdio>

namespace vprinter::app {

std::string FormatEvent(const MonitorEvent& e, uint64_t startMs) {
  // Clamped to zero because the unsigned subtraction would wrap to a huge time for an event older
  // than startMs.
  uint64_t ms = e.timeMs >= startMs ? e.timeMs - startMs : 0;
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "[%6llu.%03llu] %-8s %c ", static_cast<unsigned long long>(ms / 1000),
                static_cast<unsigned long long>(ms % 1000), TransportName(e.transport), e.direction);
  std::string out;
  if (e.bytes.empty()) return std::string(stamp) + e.note + "\n";
  if (!e.note.empty()) out += std::string(stamp) + e.note + "\n";
  const char* label = e.direction == '<' ? "from host" : "to host";
  for (size_t off = 0; off < e.bytes.size(); off += 16) {
    char line[128];
    // Only the first row carries the label; later rows pad it with blanks so the offsets line up.
    int k = std::snprintf(line, sizeof line, "%s%-9s %06zx  ", stamp, off ? "" : label, off);
    std::string s(line, static_cast<size_t>(k));
    std::string ascii;
    for (size_t i = off; i < off + 16; ++i) {
      if (i < e.bytes.size()) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X ", e.bytes[i]);
        s += hex;
        uint8_t c = e.bytes[i];
        ascii += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
      } else {
        // Three blanks stand for one missing byte, keeping the text column in place: 20 bytes give
        // a second row of 4 hex pairs and 12 such gaps.
        s += "   ";
      }
    }
    out += s + " |" + ascii + "|\n";
  }
  return out;
}

}  // namespace vprinter::app
