// The printer's print language (ESC/P, as its device ID says): text in the built-in draft
// font, bit-image graphics, paper motion and the form. Every sheet the printer ejects goes
// to a sink as a 1-bit picture with the head time it took. The list of commands, their
// units per head and what is skipped are in docs/virtual-printer.md.
//
// Not thread-safe: the printer core calls it under its lock, tools from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "vprinter/head_timing.h"
#include "vprinter/page_image.h"

namespace vprinter {

// What the printer's settings say about the paper and the power-on state of the language.
struct PaperSetup {
  int pins = 9;                    // 9 or 24
  int64_t widthUnits = 95 * 72;    // paper width, 1/720 inch (9.5 inches)
  int64_t formUnits = 66 * 180;    // form length, 1/1080 inch (66 lines of 1/6 inch)
  int64_t topUnits = 0;            // first print line below the form's top, 1/1080 inch
  int leftColumns = 0;             // left margin in columns of the pitch
  int pitch = 10;                  // 10, 12, 15 cpi; 17 or 20: condensed 10 or 12
  bool eightLpi = false;           // 1/8 inch line spacing instead of 1/6
  bool crAddsLf = false;           // CR feeds a line as well
  bool chinese = true;             // the double-byte mode may be entered
  bool bidirectional = true;       // the head prints both ways unless told otherwise
};

// What happened to one sheet, with its picture.
struct SheetInfo {
  uint64_t number = 0;      // 1 for the first sheet since the interpreter was made
  double seconds = 0;       // head time of the sheet, feed out included
  uint64_t bytes = 0;       // print data that went onto this sheet
};

struct InterpreterStats {
  uint64_t bytes = 0;            // print data taken
  uint64_t ignoredBytes = 0;     // bytes of commands skipped, cut short, or printed beside the paper
  uint64_t ignoredCommands = 0;  // commands the model does not know or take, and bad parameters
  uint64_t clippedDots = 0;      // dots that fell beside the paper or beyond the right margin
  uint64_t pages = 0;            // sheets ejected
};

class EscpInterpreter {
 public:
  using PageSink = std::function<void(const PageImage&, const SheetInfo&)>;

  explicit EscpInterpreter(const PaperSetup& setup = {});

  void SetSink(PageSink sink) { sink_ = std::move(sink); }
  // New settings: the head at once, the paper and the power-on values from the next sheet
  // (at once when the sheet under the head is untouched) and at ESC @.
  void Configure(const PaperSetup& setup);
  const PaperSetup& Setup() const { return setup_; }

  void Feed(const uint8_t* d, size_t n);
  void Feed(const std::vector<uint8_t>& d) { Feed(d.data(), d.size()); }
  // The end of a job: a command cut short is dropped (its bytes counted as ignored) and
  // a sheet with print on it is ejected.
  void EndJob();
  // Bytes still owed to the command being read (parameters, graphics data): they are
  // data whatever their value, so the printer's own command parser must pass them by.
  size_t RawPending() const;
  // Whether the sheet under the head carries print.
  bool SheetInked() const { return !page_.Blank(); }
  const InterpreterStats& Stats() const { return stats_; }
  // Head time of the sheet under the head so far.
  double SheetSeconds() const { return clock_.Seconds(); }

 private:
  enum class State : uint8_t { Text, Esc, EscParams, Graphics, List, ParenHead, ParenData, Fs, FsParams, Trail, Download };

  struct GraphicsMode {
    int dpi = 0;         // columns per inch
    int dots = 0;        // dots per column
    int bytes = 0;       // bytes per column
    int64_t pitchY = 0;  // page units between dots down
    int ydpi = 0;        // picture resolution that shows each dot
    bool supported = false;
  };

  void Byte(uint8_t b);
  void TextByte(uint8_t b);
  void EscCommand(uint8_t c);
  void RunEsc();
  void RunParen();
  void RunFs();
  void GraphicsByte(uint8_t b);
  void StartGraphics(const GraphicsMode& m, size_t columns);
  void PlotColumn();
  void Ignore(size_t bytes);

  void PowerOnState();
  void NewSheet();
  void Eject();
  void PrintChar(uint8_t c);
  void PrintDoubleByte(uint8_t lead, uint8_t trail);
  void DrawGlyph(const uint8_t* rows, int64_t x, int64_t cell);
  void CarriageReturn();
  void LineFeed();
  void MoveDown(int64_t units);
  void FormFeed();
  void EndLineModes() { oneLineDouble_ = false; }

  GraphicsMode ModeFor(int m) const;
  int64_t CellUnits() const;  // width of one character at the pitch and widths now
  int64_t BaseCellUnits() const;  // without double width
  int64_t PageEnd() const;
  int64_t TextDotUnits() const { return pins_ == 24 ? 4 : 6; }
  int64_t GlyphRowUnits() const { return pins_ == 24 ? 18 : 15; }
  int64_t FeedUnit() const { return pins_ == 24 ? 6 : 5; }  // ESC 3, ESC J: 1/180 or 1/216 inch
  double TextInchesPerSecond() const;

  PaperSetup setup_;
  PageSink sink_;
  InterpreterStats stats_;
  int pins_ = 9;

  // Reading a command.
  State state_ = State::Text;
  uint8_t cmd_ = 0;            // the ESC or FS command letter
  uint8_t sub_ = 0;            // ESC ( letter
  uint8_t params_[8] = {};
  size_t have_ = 0, need_ = 0;
  size_t seqBytes_ = 0;        // bytes of the command so far (counted when it is cut short)
  std::vector<uint8_t> list_;  // ESC D tab stops
  bool listIgnored_ = false;
  size_t skip_ = 0;            // data bytes to pass over (ESC ( data, downloads)
  int dlChars_ = 0;            // ESC &: characters still to pass over
  uint8_t dlHead_[3] = {};
  int dlHave_ = 0;
  uint8_t lead_ = 0;           // double-byte character waiting for its second byte
  // Graphics data.
  GraphicsMode gfx_;
  size_t gfxColumns_ = 0, gfxColumn_ = 0;
  uint8_t col_[6] = {};
  int colHave_ = 0;
  int64_t gfxX_ = 0;

  // Language state.
  int pitch_ = 10;
  bool condensed_ = false, doubleWidth_ = false, oneLineDouble_ = false;
  bool bold_ = false, underline_ = false, lq_ = false;
  bool chineseMode_ = false;
  bool unidirectional_ = false;
  int64_t lineSpacing_ = 180;
  int64_t leftMargin_ = 0, rightMargin_ = 0;
  std::vector<int> tabs_;
  uint8_t reassigned_[4] = {0, 1, 2, 3};  // ESC K, L, Y, Z
  int64_t unitY_ = 3;          // ESC ( units, 1/1080 inch

  // Paper.
  int64_t formUnits_ = 0;
  int64_t topUnits_ = 0;
  int64_t bottomUnits_ = 0;    // ESC ( c: printing ends here (0: the form's end)
  int64_t skipUnits_ = 0;      // ESC N: skip over the perforation
  int64_t x_ = 0, y_ = 0;
  bool freshFromOverflow_ = false;  // reached this sheet by feeding over the last one's end
  PageImage page_;
  SheetInfo info_;
  HeadClock clock_;
};

}  // namespace vprinter
