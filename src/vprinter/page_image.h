// One sheet of paper as the print head left it: a 1-bit picture at the finest resolution
// the sheet was printed with, bounded by the paper.
//
// Positions are kept in exact page units whatever the picture's resolution: 1/720 inch
// across (every head density divides it) and 1/1080 inch down (1/216, 1/180, 1/360 and
// 1/60 inch all divide it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vprinter {

inline constexpr int64_t kUnitsX = 720;   // page units per inch across
inline constexpr int64_t kUnitsY = 1080;  // page units per inch down

class PageImage {
 public:
  // A blank sheet of the given size in page units; the picture takes memory only at the
  // first dot. `xdpi` x `ydpi` is the resolution of a sheet that stays blank.
  void Reset(int64_t widthUnits, int64_t heightUnits, int xdpi, int ydpi);

  // Makes sure the picture holds at least this resolution: a finer one resamples what is
  // printed so far (each old dot covers the new dots under it).
  void Use(int xdpi, int ydpi);

  // Inks the dots under [x0, x1) x [y0, y1) (page units; at least one dot each way when
  // the box lies on the paper). False when the box lies wholly beside the paper.
  bool Fill(int64_t x0, int64_t x1, int64_t y0, int64_t y1);

  int64_t WidthUnits() const { return widthU_; }
  int64_t HeightUnits() const { return heightU_; }
  int Width() const { return width_; }    // dots
  int Height() const { return height_; }  // dots
  int XDpi() const { return xdpi_; }
  int YDpi() const { return ydpi_; }
  bool Blank() const { return bits_.empty(); }
  size_t Stride() const { return stride_; }
  // Row y packed 8 dots to a byte, leftmost dot in the high bit, 1 = ink. For a blank
  // sheet every row reads as zeros.
  const uint8_t* Row(int y) const;
  bool Dot(int x, int y) const;
  // Dots inked.
  uint64_t InkedDots() const;

  // Dot column / row of a page position at the picture's resolution.
  int ColumnOf(int64_t x) const { return static_cast<int>(x * xdpi_ / kUnitsX); }
  int RowOf(int64_t y) const { return static_cast<int>(y * ydpi_ / kUnitsY); }

 private:
  void Allocate();

  int64_t widthU_ = 0, heightU_ = 0;
  int xdpi_ = 0, ydpi_ = 0;
  int width_ = 0, height_ = 0;
  size_t stride_ = 0;
  std::vector<uint8_t> bits_;
  std::vector<uint8_t> zeros_;  // one blank row, for Row() of a blank sheet
};

}  // namespace vprinter
