// Raster pages to ESC/P column graphics for the family's 9-pin and 24-pin heads.
//
// Lines come in one at a time (1 bit per dot, most significant bit leftmost, 1 = black),
// and leave as the fewest bytes that print them: blank lines become paper feeds, a band
// starts at the first line with ink, blank columns at the start of a pass are skipped by a
// head move, long blank runs inside a pass are skipped the same way, and trailing blank
// columns are cut. Bytes are handed to the sink one band at a time and every band ends
// with whole commands, so a job stopped between two lines never leaves half a command
// behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace escp {

// The head and its graphics resolution.
struct Resolution {
  int pins = 9;    // 9 or 24
  int xdpi = 120;  // 9-pin: 60, 120, 240; 24-pin: 180, 360
  int ydpi = 72;   // 9-pin: 72; 24-pin: 180 or 360
};

// The resolutions the heads print (false for anything else).
bool Supported(const Resolution& r);

// How a page ends.
enum class PageEnd : uint8_t {
  Feed,      // continuous paper: feed to the next form's top
  FormFeed,  // cut sheets: eject with FF
};

// The commands that move the paper `inches` forward (negative: back) without printing,
// in the head's feed unit (ESC J / ESC j): the tear-off position after a job on
// continuous paper, and the way back before the next.
std::vector<uint8_t> PaperMove(int pins, double inches);

// Receives the bytes for the printer.
using Sink = std::function<bool(const uint8_t* data, size_t size)>;

class RasterEncoder {
 public:
  // `r` must be Supported().
  RasterEncoder(const Resolution& r, Sink sink);

  // Starts the job (printer reset). With `formLengthInches` the printer's form length is
  // set to it (as near as its line units allow), so that FF moves to the next form's top
  // of continuous paper. False when the sink failed.
  bool StartJob(double formLengthInches = 0);
  // A page `width` dots wide and `height` lines long.
  bool StartPage(unsigned width, unsigned height);
  // The next line of the page: (width + 7) / 8 bytes. Lines past the page's height are
  // ignored.
  bool AddLine(const uint8_t* line);
  // Prints what is buffered and moves to the next page as `end` says. Missing lines count
  // as blank.
  bool EndPage(PageEnd end);
  // Ends the job (hands over what is left).
  bool EndJob();

  // Bytes handed to the sink so far.
  uint64_t BytesOut() const { return bytesOut_; }

 private:
  bool Emit();
  void Feed(unsigned lines);
  void Plan(bool final);
  void PrintBand(unsigned row);
  void BuildColumns(unsigned firstRow);
  void EmitPass(const uint8_t* cols);
  // A pass of `n` columns; `shortCmd` (ESC K/L/Z) in place of the head's own mode, with
  // its column step, and `shift`: the pass starts 1/240" right of the margin.
  void EmitPass(const uint8_t* cols, unsigned n, char shortCmd, unsigned colStep, unsigned shift);
  void Put(uint8_t b) { out_.push_back(b); }

  Resolution res_;
  Sink sink_;
  unsigned width_ = 0;
  unsigned height_ = 0;
  unsigned bytesPerLine_ = 0;
  unsigned linesIn_ = 0;        // lines of the page received
  unsigned headAt_ = 0;         // the page line under the head's top pin
  unsigned bandTop_ = 0;        // the page line of the band being printed
  // Lines not yet printed (from page line winTop_), and whether each is blank.
  std::vector<uint8_t> win_;
  std::vector<uint8_t> winBlank_;
  unsigned winLines_ = 0;
  unsigned winTop_ = 0;
  // What the resolution means for the head.
  unsigned passPins_ = 8;       // rows per pass
  unsigned colBytes_ = 1;       // bytes per column
  unsigned interleave_ = 1;     // passes per band (360 dpi vertical: 2)
  unsigned bandRows_ = 8;       // lines a band covers
  unsigned colStep_ = 1;        // columns per head-move unit (moves land on multiples)
  unsigned unitsPerCol_ = 1;    // head-move units per column (when a column is wider)
  bool noAdjacent_ = false;     // 240 dpi: printed as two 120-dpi passes
  std::vector<uint8_t> band_;   // bandRows_ lines
  std::vector<uint8_t> cols_;   // one pass as column bytes
  std::vector<uint8_t> split_;  // one half of a pass that has dots side by side
  std::vector<uint8_t> out_;
  uint64_t bytesOut_ = 0;
};

// Plain text in the printer's own font.
struct TextOptions {
  int cpi = 10;               // 10, 12 or 15 characters per inch
  int lpi = 6;                // 6 or 8 lines per inch
  unsigned linesPerPage = 0;  // 0: no page breaks but the document's own form feeds
  PageEnd pageEnd = PageEnd::FormFeed;
  int pins = 9;               // the feed unit of the continuous page end
};

// Text to ESC/P text mode. UTF-8 in; characters the printer's font does not have (outside
// printable ASCII) print as '?'. Control characters other than tab, line feed, carriage
// return and form feed are dropped, so a document cannot carry printer commands.
class TextEncoder {
 public:
  TextEncoder(const TextOptions& o, Sink sink);
  bool StartJob();
  bool Add(const char* data, size_t size);
  bool EndJob(bool formFeed);
  uint64_t BytesOut() const { return bytesOut_; }
  unsigned Pages() const { return pages_; }

 private:
  bool Flush();
  void NewLine();
  void PageBreak();
  TextOptions o_;
  Sink sink_;
  std::vector<uint8_t> out_;
  unsigned line_ = 0;        // lines on the current page
  bool pageHasText_ = false;
  bool pendingCr_ = false;
  unsigned utf8Left_ = 0;    // continuation bytes still expected
  unsigned pages_ = 0;
  uint64_t bytesOut_ = 0;
};

}  // namespace escp
