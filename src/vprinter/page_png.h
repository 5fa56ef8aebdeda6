// Page pictures as PNG files: 1-bit grey, ink black, with the resolution recorded (pHYs)
// so that viewers and tools show the sheet at its size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vprinter/page_image.h"

namespace vprinter {

// The PNG bytes of a page; empty (and *error) when libpng fails.
std::vector<uint8_t> EncodePagePng(const PageImage& page, std::string* error = nullptr);
// Writes the page to `path` (replaced if it exists). False and *error on failure.
bool WritePagePng(const PageImage& page, const std::string& path, std::string* error = nullptr);

// A PNG read back (1-bit or 8-bit grey), for tests and tools: dots with ink are true.
struct PngPicture {
  int width = 0, height = 0;
  int xdpi = 0, ydpi = 0;  // from pHYs; 0 when absent
  std::vector<uint8_t> ink;  // width * height, 1 = ink (dark)
  bool Ink(int x, int y) const { return ink[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] != 0; }
};
bool ReadPng(const std::string& path, PngPicture* out, std::string* error = nullptr);

// "page-0001.png" for sheet 1.
std::string PageFileName(uint64_t number);

}  // namespace vprinter
