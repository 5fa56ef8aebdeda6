/*
 * Keeps a sheet as packed 1-bit rows and inks boxes given in page units, which it turns into dot
 * ranges at the current resolution. Reset sizes the sheet, the first Fill that hits it allocates
 * bits_, and Use moves the dots to a finer grid when needed. An empty bits_ stands for a blank
 * sheet throughout, and the spare bits past width_ in a row's last byte stay 0, which lets
 * InkedDots count whole bytes.
 */
#include "vprinter/page_image.h"

#include <algorithm>
#include <bit>

namespace vprinter {

void PageImage::Reset(int64_t widthUnits, int64_t heightUnits, int xdpi, int ydpi) {
  widthU_ = std::max<int64_t>(1, widthUnits);
  heightU_ = std::max<int64_t>(1, heightUnits);
  xdpi_ = xdpi;
  ydpi_ = ydpi;
  // Sizes round down but stay at least 1: 5760 units at 120 dpi give 5760 * 120 / 720 = 960 dots
  // and a stride of 120 bytes.
  width_ = std::max(1, static_cast<int>(widthU_ * xdpi_ / kUnitsX));
  height_ = std::max(1, static_cast<int>(heightU_ * ydpi_ / kUnitsY));
  stride_ = (static_cast<size_t>(width_) + 7) / 8;
  bits_.clear();
  bits_.shrink_to_fit();
  zeros_.assign(stride_, 0);
}

void PageImage::Allocate() { bits_.assign(stride_ * static_cast<size_t>(height_), 0); }

void PageImage::Use(int xdpi, int ydpi) {
  if (xdpi <= xdpi_ && ydpi <= ydpi_) return;
  const int nx = std::max(xdpi, xdpi_), ny = std::max(ydpi, ydpi_);
  if (bits_.empty()) {
    Reset(widthU_, heightU_, nx, ny);
    return;
  }
  // Reset clears the members, so the old dots and sizes move out first. Going from 120 to 360 dpi,
  // new column 4 reads old column 4 * 120 / 360 = 1.
  PageImage old = std::move(*this);
  Reset(old.widthU_, old.heightU_, nx, ny);
  Allocate();
  // Nearest old dot for every new one; the old row is looked up once per new row.
  std::vector<int> srcX(static_cast<size_t>(width_));
  for (int x = 0; x < width_; ++x) srcX[static_cast<size_t>(x)] = std::min(old.width_ - 1, static_cast<int>(int64_t{x} * old.xdpi_ / xdpi_));
  for (int y = 0; y < height_; ++y) {
    const int sy = std::min(old.height_ - 1, static_cast<int>(int64_t{y} * old.ydpi_ / ydpi_));
    const uint8_t* src = old.Row(sy);
    uint8_t* dst = bits_.data() + stride_ * static_cast<size_t>(y);
    for (int x = 0; x < width_; ++x) {
      const int s = srcX[static_cast<size_t>(x)];
      if (src[s >> 3] & (0x80 >> (s & 7))) dst[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    }
  }
}

bool PageImage::Fill(int64_t x0, int64_t x1, int64_t y0, int64_t y1) {
  if (x1 <= 0 || y1 <= 0 || x0 >= widthU_ || y0 >= heightU_ || x1 <= x0 || y1 <= y0) return false;
  int c0 = ColumnOf(std::max<int64_t>(0, x0)), c1 = ColumnOf(std::min(x1, widthU_));
  int r0 = RowOf(std::max<int64_t>(0, y0)), r1 = RowOf(std::min(y1, heightU_));
  // A box narrower than a dot still inks one: at 180 dpi units 5 and 7 both fall in column 1, so
  // c1 becomes 2.
  c1 = std::min(width_, std::max(c1, c0 + 1));
  r1 = std::min(height_, std::max(r1, r0 + 1));
  // The size in dots is rounded down, so a box on the last fraction of a dot can start past the
  // picture.
  if (c0 >= width_ || r0 >= height_) return false;
  if (bits_.empty()) Allocate();
  for (int r = r0; r < r1; ++r) {
    uint8_t* row = bits_.data() + stride_ * static_cast<size_t>(r);
    if (c1 - c0 == 1) {
      row[c0 >> 3] |= static_cast<uint8_t>(0x80 >> (c0 & 7));
      continue;
    }
    for (int c = c0; c < c1; ++c) row[c >> 3] |= static_cast<uint8_t>(0x80 >> (c & 7));
  }
  return true;
}

const uint8_t* PageImage::Row(int y) const {
  if (bits_.empty()) return zeros_.data();
  return bits_.data() + stride_ * static_cast<size_t>(y);
}

bool PageImage::Dot(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_ || bits_.empty()) return false;
  return (Row(y)[x >> 3] & (0x80 >> (x & 7))) != 0;
}

uint64_t PageImage::InkedDots() const {
  uint64_t n = 0;
  for (uint8_t b : bits_) n += static_cast<uint64_t>(std::popcount(b));
  return n;
}

}  // namespace vprinter
