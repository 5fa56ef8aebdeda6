#include "escp/raster_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace escp {

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kLf = 0x0A;
constexpr uint8_t kFf = 0x0C;

// Head-move unit of ESC \ (dots per inch).
// Lines are kept until a band's worth has come in after the first inked one.
constexpr unsigned kWindowBands = 2;

int MoveUnitDpi(int pins) { return pins == 24 ? 180 : 120; }

// Bytes of the graphics command before its data.
unsigned HeaderBytes(int pins) { return pins == 24 ? 5 : 4; }

// 8 rows of 8 dots (row 0 in the top byte) to 8 columns (column 0 in the top byte, the top
// row in each column's most significant bit).
inline uint64_t Transpose8(uint64_t x) {
  uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
  x = x ^ t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
  x = x ^ t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
  x = x ^ t ^ (t << 28);
  return x;
}

bool Blank(const uint8_t* p, size_t n) {
  // Word at a time: most lines of an invoice are blank or nearly so.
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w) return false;
  }
  for (; i < n; ++i)
    if (p[i]) return false;
  return true;
}

}  // namespace

bool Supported(const Resolution& r) {
  if (r.pins == 9) return r.ydpi == 72 && (r.xdpi == 60 || r.xdpi == 120 || r.xdpi == 240);
  if (r.pins == 24)
    return (r.xdpi == 180 && r.ydpi == 180) || (r.xdpi == 360 && (r.ydpi == 180 || r.ydpi == 360));
  return false;
}

std::vector<uint8_t> PaperMove(int pins, double inches) {
  std::vector<uint8_t> out;
  long units = std::lround(std::fabs(inches) * (pins == 24 ? 180 : 216));
  while (units > 0) {
    const long n = std::min(units, 255L);
    out.insert(out.end(), {kEsc, static_cast<uint8_t>(inches < 0 ? 'j' : 'J'), static_cast<uint8_t>(n)});
    units -= n;
  }
  return out;
}

RasterEncoder::RasterEncoder(const Resolution& r, Sink sink) : res_(r), sink_(std::move(sink)) {
  if (res_.pins == 24) {
    passPins_ = 24;
    colBytes_ = 3;
    interleave_ = res_.ydpi == 360 ? 2 : 1;
  } else {
    passPins_ = 8;
    colBytes_ = 1;
    interleave_ = 1;
    noAdjacent_ = res_.xdpi == 240;
  }
  bandRows_ = passPins_ * interleave_;
  const int unit = MoveUnitDpi(res_.pins);
  colStep_ = res_.xdpi > unit ? static_cast<unsigned>(res_.xdpi / unit) : 1;
  unitsPerCol_ = res_.xdpi < unit ? static_cast<unsigned>(unit / res_.xdpi) : 1;
}

bool RasterEncoder::Emit() {
  if (out_.empty()) return true;
  bytesOut_ += out_.size();
  const bool ok = sink_(out_.data(), out_.size());
  out_.clear();
  return ok;
}

bool RasterEncoder::StartJob(double formLengthInches) {
  Put(kEsc);
  Put('@');
  if (formLengthInches > 0) {
    // ESC 3 n sets the line to n units (1/216" on 9-pin, 1/180" on 24-pin), ESC C k the
    // form to k lines (1..127): the pair nearest the length.
    const int unit = res_.pins == 24 ? 180 : 216;
    const double want = formLengthInches * unit;
    int bestN = 0, bestK = 0;
    double bestErr = 1e18;
    for (int k = 1; k <= 127; ++k) {
      const int n = static_cast<int>(std::lround(want / k));
      if (n < 1 || n > 255) continue;
      const double err = std::fabs(n * k - want);
      if (err < bestErr) {
        bestErr = err;
        bestN = n;
        bestK = k;
      }
    }
    if (bestK) {
      const uint8_t cmd[] = {kEsc, '3', static_cast<uint8_t>(bestN), kEsc, 'C', static_cast<uint8_t>(bestK)};
      out_.insert(out_.end(), cmd, cmd + sizeof cmd);
    }
  }
  if (interleave_ == 2) {
    // The odd rows of a band are 1/360" below the even ones: LF moves exactly that.
    Put(kEsc);
    Put('+');
    Put(1);
  }
  return Emit();
}

bool RasterEncoder::StartPage(unsigned width, unsigned height) {
  width_ = width;
  height_ = height;
  bytesPerLine_ = (width + 7) / 8;
  linesIn_ = 0;
  headAt_ = 0;
  bandTop_ = 0;
  winLines_ = 0;
  winTop_ = 0;
  win_.clear();
  winBlank_.clear();
  band_.assign(static_cast<size_t>(bandRows_) * bytesPerLine_, 0);
  // Columns rounded up to whole bytes of the line, so the transposition never checks ends.
  cols_.assign(static_cast<size_t>(bytesPerLine_) * 8 * colBytes_, 0);
  return true;
}

bool RasterEncoder::AddLine(const uint8_t* line) {
  if (linesIn_ >= height_) return true;
  ++linesIn_;
  win_.insert(win_.end(), line, line + bytesPerLine_);
  // Dots past the page's width (the line's last byte) must not print.
  if (width_ % 8) win_.back() &= static_cast<uint8_t>(0xFF00 >> (width_ % 8));
  winBlank_.push_back(Blank(&win_[static_cast<size_t>(winLines_) * bytesPerLine_], bytesPerLine_));
  ++winLines_;
  if (winLines_ < kWindowBands * bandRows_) return true;
  Plan(false);
  return Emit();
}

void RasterEncoder::Plan(bool final) {
  // A band starts at the first inked line (blank lines before it are fed over); without
  // the page's end in sight, only bands whose lines have all come in are printed.
  const unsigned n = winLines_;
  unsigned y = 0;
  while (y < n) {
    if (winBlank_[y]) {
      ++y;
      continue;
    }
    if (!final && y + bandRows_ > n) break;
    PrintBand(y);
    y += bandRows_;
  }
  const unsigned used = std::min(y, n);
  win_.erase(win_.begin(), win_.begin() + static_cast<ptrdiff_t>(used) * bytesPerLine_);
  winBlank_.erase(winBlank_.begin(), winBlank_.begin() + used);
  winLines_ -= used;
  winTop_ += used;
}

void RasterEncoder::Feed(unsigned lines) {
  if (lines == 0) return;
  unsigned units;  // ESC J units
  bool halfLine = false;
  if (res_.pins == 24) {
    units = res_.ydpi == 360 ? lines / 2 : lines;
    halfLine = res_.ydpi == 360 && (lines & 1);
  } else {
    units = lines * 3;  // 72 dpi lines in 1/216"
  }
  while (units) {
    const unsigned n = std::min(units, 255u);
    Put(kEsc);
    Put('J');
    Put(static_cast<uint8_t>(n));
    units -= n;
  }
  if (halfLine) Put(kLf);  // 1/360" (ESC + 1 at the job's start); also returns the carriage
  headAt_ += lines;
}

void RasterEncoder::BuildColumns(unsigned firstRow) {
  std::fill(cols_.begin(), cols_.end(), 0);
  const size_t bpl = bytesPerLine_;
  for (unsigned g = 0; g < colBytes_; ++g) {
    const uint8_t* rows[8];
    for (unsigned k = 0; k < 8; ++k)
      rows[k] = &band_[static_cast<size_t>(firstRow + (g * 8 + k) * interleave_) * bpl];
    for (size_t b = 0; b < bpl; ++b) {
      uint64_t x = 0;
      for (unsigned k = 0; k < 8; ++k) x = (x << 8) | rows[k][b];
      if (!x) continue;
      x = Transpose8(x);
      uint8_t* c = &cols_[b * 8 * colBytes_ + g];
      for (unsigned j = 0; j < 8; ++j) c[j * colBytes_] = static_cast<uint8_t>(x >> (56 - 8 * j));
    }
  }
}

void RasterEncoder::EmitPass(const uint8_t* cols) {
  EmitPass(cols, width_, 0, colStep_, 0);
}

void RasterEncoder::EmitPass(const uint8_t* cols, unsigned n, char shortCmd, unsigned colStep, unsigned shift) {
  const unsigned cb = colBytes_;
  auto ink = [&](unsigned c) {
    const uint8_t* p = cols + static_cast<size_t>(c) * cb;
    return cb == 1 ? p[0] != 0 : (p[0] | p[1] | p[2]) != 0;
  };
  const unsigned header = shortCmd ? 4 : HeaderBytes(res_.pins);
  // A blank run inside a pass is skipped by a head move once sending it costs more than
  // the move, the next command's header and the columns lost to the move's unit.
  const unsigned moveBytes = 4;
  const unsigned splitCols = (moveBytes + header) / cb + colStep;

  unsigned pos = 0;  // head position in columns
  unsigned c = 0;
  bool printed = false;
  while (true) {
    while (c < n && !ink(c)) ++c;
    if (c >= n) break;
    // Start: the head moves over the blank columns when the move is cheaper.
    unsigned start = pos + (c - pos) / colStep * colStep;
    if ((start - pos) * cb <= moveBytes) start = pos;
    // End: the last inked column before a long blank run or the end of the line.
    unsigned end = c + 1, blank = 0;
    for (unsigned i = c + 1; i < n; ++i) {
      if (ink(i)) {
        end = i + 1;
        blank = 0;
      } else if (++blank >= splitCols) {
        // Look for more ink; without any, the rest of the line is cut anyway.
        break;
      }
    }
    if (shift && !printed) {
      // One blank 240-dpi column: the head moves 1/240" right.
      const uint8_t nudge[] = {kEsc, 'Z', 1, 0, 0};
      out_.insert(out_.end(), nudge, nudge + sizeof nudge);
    }
    if (start > pos) {
      const unsigned units = shortCmd ? start - pos : (start - pos) / colStep_ * unitsPerCol_;
      Put(kEsc);
      Put('\\');
      Put(static_cast<uint8_t>(units & 0xFF));
      Put(static_cast<uint8_t>(units >> 8));
    }
    const unsigned count = end - start;
    Put(kEsc);
    if (shortCmd) {
      Put(static_cast<uint8_t>(shortCmd));
    } else if (res_.pins == 24) {
      Put('*');
      Put(res_.xdpi == 360 ? 40 : 39);
    } else {
      Put(res_.xdpi == 60 ? 'K' : res_.xdpi == 120 ? 'L' : 'Z');
    }
    Put(static_cast<uint8_t>(count & 0xFF));
    Put(static_cast<uint8_t>(count >> 8));
    out_.insert(out_.end(), cols + static_cast<size_t>(start) * cb, cols + static_cast<size_t>(end) * cb);
    printed = true;
    pos = end;
    c = end;
  }
  if (printed) Put(kCr);
}

void RasterEncoder::PrintBand(unsigned row) {
  // The band's rows from the window; rows past what was received are blank.
  std::fill(band_.begin(), band_.end(), 0);
  for (unsigned r = 0; r < bandRows_ && row + r < winLines_; ++r)
    if (!winBlank_[row + r])
      std::memcpy(&band_[static_cast<size_t>(r) * bytesPerLine_], &win_[static_cast<size_t>(row + r) * bytesPerLine_],
                  bytesPerLine_);
  bandTop_ = winTop_ + row;
  Feed(bandTop_ - headAt_);
  for (unsigned pass = 0; pass < interleave_; ++pass) {
    if (pass) Feed(1);
    BuildColumns(pass);
    if (!noAdjacent_) {
      EmitPass(cols_.data());
      continue;
    }
    // 240 dpi: the 240-dpi mode cannot fire a pin in two columns side by side, so the
    // even columns go in one 120-dpi pass and the odd ones in a second, 1/240" to the
    // right (one blank 240-dpi column moves the head there). Together they are no more
    // bytes than one 240-dpi pass.
    const unsigned half = (width_ + 1) / 2;
    split_.assign(static_cast<size_t>(half) + 8, 0);
    for (unsigned c = 0; c < width_; c += 2) split_[c / 2] = cols_[c];
    EmitPass(split_.data(), half, 'L', 1, 0);
    std::fill(split_.begin(), split_.end(), 0);
    bool odd = false;
    for (unsigned c = 1; c < width_; c += 2) {
      split_[c / 2] = cols_[c];
      odd = odd || cols_[c];
    }
    if (odd) EmitPass(split_.data(), width_ / 2, 'L', 1, 1);
  }
}

bool RasterEncoder::EndPage(PageEnd end) {
  Plan(true);
  if (end == PageEnd::FormFeed) {
    Put(kFf);
  } else if (height_ > headAt_) {
    Feed(height_ - headAt_);
  }
  headAt_ = 0;
  linesIn_ = 0;
  return Emit();
}

bool RasterEncoder::EndJob() { return Emit(); }

// ---- text ------------------------------------------------------------------------------

TextEncoder::TextEncoder(const TextOptions& o, Sink sink) : o_(o), sink_(std::move(sink)) {}

bool TextEncoder::Flush() {
  if (out_.empty()) return true;
  bytesOut_ += out_.size();
  const bool ok = sink_(out_.data(), out_.size());
  out_.clear();
  return ok;
}

bool TextEncoder::StartJob() {
  out_.push_back(kEsc);
  out_.push_back('@');
  out_.push_back(kEsc);
  out_.push_back(o_.cpi == 15 ? 'g' : o_.cpi == 12 ? 'M' : 'P');
  out_.push_back(kEsc);
  out_.push_back(o_.lpi == 8 ? '0' : '2');
  if (o_.linesPerPage >= 1 && o_.linesPerPage <= 127) {
    // The form is whole lines long, so FF lands on the next form's top.
    out_.push_back(kEsc);
    out_.push_back('C');
    out_.push_back(static_cast<uint8_t>(o_.linesPerPage));
  }
  return Flush();
}

void TextEncoder::NewLine() {
  out_.push_back(kCr);
  out_.push_back(kLf);
  pendingCr_ = false;
  pageHasText_ = true;
  if (o_.linesPerPage && ++line_ >= o_.linesPerPage) {
    // The line feed already moved onto the next form.
    line_ = 0;
    pageHasText_ = false;
    ++pages_;
  }
}

void TextEncoder::PageBreak() {
  if (pendingCr_) out_.push_back(kCr);
  pendingCr_ = false;
  if (o_.linesPerPage > 127 && o_.pageEnd == PageEnd::Feed) {
    // The printer's form cannot be this long: feed the rest of the page line by line.
    for (; line_ < o_.linesPerPage; ++line_) out_.push_back(kLf);
  } else {
    out_.push_back(kFf);
  }
  line_ = 0;
  pageHasText_ = false;
  ++pages_;
}

bool TextEncoder::Add(const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    const uint8_t b = static_cast<uint8_t>(data[i]);
    if (utf8Left_) {
      if ((b & 0xC0) == 0x80) {
        if (--utf8Left_ == 0) {
          out_.push_back('?');
          pageHasText_ = true;
        }
        continue;
      }
      // A broken sequence: what was read of it prints as one unknown character.
      utf8Left_ = 0;
      out_.push_back('?');
    }
    if (b >= 0x80) {
      utf8Left_ = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
      if (!utf8Left_) out_.push_back('?');
      pageHasText_ = true;
      continue;
    }
    if (pendingCr_ && b != '\n') {
      // A lone CR returns the carriage (overprinting); CR LF is one line end.
      out_.push_back(kCr);
      pendingCr_ = false;
    }
    switch (b) {
      case '\n': NewLine(); break;
      case '\r': pendingCr_ = true; break;
      case '\f': PageBreak(); break;
      case '\t': out_.push_back('\t'); pageHasText_ = true; break;
      default:
        if (b >= 0x20 && b < 0x7F) {
          out_.push_back(b);
          pageHasText_ = true;
        }
        break;
    }
    if (out_.size() >= 4096 && !Flush()) return false;
  }
  return Flush();
}

bool TextEncoder::EndJob(bool formFeed) {
  if (utf8Left_) {
    out_.push_back('?');
    utf8Left_ = 0;
  }
  if (pendingCr_) out_.push_back(kCr);
  pendingCr_ = false;
  if (pageHasText_) {
    if (formFeed) {
      out_.push_back(kFf);
      line_ = 0;
      pageHasText_ = false;
      ++pages_;
    } else if (o_.linesPerPage) {
      PageBreak();  // to the next form's top
    } else {
      out_.push_back(kCr);
      out_.push_back(kLf);
      ++pages_;
      pageHasText_ = false;
    }
  }
  return Flush();
}

}  // namespace escp
