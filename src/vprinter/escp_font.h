// The printer's built-in draft font: one 5 x 9 dot matrix per printable ASCII character
// (rows 0-6 stand on the base line, rows 7-8 hold descenders). The interpreter scales the
// matrix to the pitch and the head; everything else prints as a box.
#pragma once

#include <cstdint>

namespace vprinter {

inline constexpr int kGlyphColumns = 5;
inline constexpr int kGlyphRows = 9;

// Rows of the glyph for `c`, bit 4 the left column; null outside 0x20..0x7E.
const uint8_t* GlyphRows(uint8_t c);

}  // namespace vprinter
