/*
 * Turns a stream of ESC/P print data into 1-bit sheet pictures, with the head time of each sheet.
 * Feed drives a state machine: Byte gathers a command according to state_, RunEsc, RunParen or
 * RunFs carries it out, and TextByte prints characters and obeys control codes. Positions are
 * whole page units, 1/720 inch across and 1/1080 inch down, so the pitches and pin spacings used
 * here stay integers. Printing and feeding move x_ and y_ and charge clock_; at the end of a sheet
 * Eject hands the picture to the sink and NewSheet prepares the next. Parser state outlives a
 * call, so a command may be split between Feed calls.
 */
#include "vprinter/escp_interpreter.h"

#include <algorithm>

#include "vprinter/escp_font.h"

namespace vprinter {

namespace {

constexpr uint8_t kEscByte = 0x1B, kFsByte = 0x1C;

// Parameter bytes of the ESC commands after their letter; -1: read by its own rule.
// Commands the printer does not know are skipped with this many bytes too.
int EscParamCount(uint8_t c) {
  // Each letter that returns -1 needs its own branch in EscCommand, which looks there first.
  // Without one the -1 would fail the n > 0 test and the command would run at once, its parameters
  // then printing as text.
  switch (c) {
    case '*': case '^': case 'K': case 'L': case 'Y': case 'Z': case '(': case 'D': case 'B': case 'b': case '&':
      return -1;
    case '$': case '\\': case '?': case 'c': case 'e': case 'f':
      return 2;
    case ':': case 'X':
      return 3;
    case '-': case 'W': case '3': case 'A': case 'J': case 'j': case '+': case 'C': case 'N': case 'Q': case 'l':
    case 'U': case 'x': case 'k': case 't': case 'R': case 'S': case 'p': case 'r': case 'w': case 'h': case 'I':
    case 'a': case 's': case ' ': case '!': case '%': case '/': case 'i': case 'm': case 'q': case 0x19:
      return 1;
    default:
      return 0;
  }
}

// Parameter bytes of FS commands (the double-byte character commands).
int FsParamCount(uint8_t c) {
  switch (c) {
    case '!': case '-': case 'W': case 'r': case 'C': return 1;
    case 'S': return 2;
    default: return 0;
  }
}

// A box for characters the font does not have.
const uint8_t kBoxGlyph[kGlyphRows] = {0x1F, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1F, 0x00, 0x00};

bool Flag(uint8_t v) { return (v & 1) != 0; }  // 0/1 and '0'/'1'

}  // namespace

EscpInterpreter::EscpInterpreter(const PaperSetup& setup) : clock_(HeadFiguresFor(setup.pins)) {
  setup_ = setup;
  pins_ = setup.pins == 24 ? 24 : 9;
  clock_.SetFigures(HeadFiguresFor(pins_));
  // The order matters: PowerOnState works out the left margin, and NewSheet then reads that margin
  // together with the form length and top.
  PowerOnState();
  formUnits_ = setup_.formUnits;
  topUnits_ = setup_.topUnits;
  NewSheet();
}

void EscpInterpreter::Configure(const PaperSetup& setup) {
  setup_ = setup;
  pins_ = setup.pins == 24 ? 24 : 9;
  clock_.SetFigures(HeadFiguresFor(pins_));
  // Feed counts bytes before it interprets them, so a sheet that received only a command or a
  // space is no longer untouched, even though its picture is still blank.
  if (page_.Blank() && !info_.bytes) {
    PowerOnState();
    formUnits_ = setup_.formUnits;
    topUnits_ = setup_.topUnits;
    NewSheet();
  }
}

// Leaves the form length and top margin alone, because they may change only when the sheet is
// blank; the callers decide that and set them.
void EscpInterpreter::PowerOnState() {
  // The two condensed settings split into a base pitch and a flag: 17 becomes 10 condensed (42
  // units a cell), 20 becomes 12 condensed (36 units). Both must be set before the left margin
  // below, which is measured in these cells.
  pitch_ = setup_.pitch == 12 || setup_.pitch == 20 ? 12 : setup_.pitch == 15 ? 15 : 10;
  condensed_ = setup_.pitch == 17 || setup_.pitch == 20;
  doubleWidth_ = oneLineDouble_ = bold_ = underline_ = lq_ = chineseMode_ = false;
  unidirectional_ = !setup_.bidirectional;
  clock_.SetBidirectional(!unidirectional_);
  // In 1/1080 inch: 135 is 1/8 inch and 180 is 1/6 inch.
  lineSpacing_ = setup_.eightLpi ? 135 : 180;
  leftMargin_ = setup_.leftColumns * BaseCellUnits();
  rightMargin_ = setup_.widthUnits;
  // A left margin that leaves no room to print is dropped altogether.
  if (leftMargin_ >= rightMargin_) leftMargin_ = 0;
  tabs_.clear();
  // Stops every eight columns, from 8 to 256. The last does not fit in a byte, so the stops are
  // held as int.
  for (int c = 8; c <= 32 * 8; c += 8) tabs_.push_back(c);
  for (int i = 0; i < 4; ++i) reassigned_[i] = static_cast<uint8_t>(i);
  // 3/1080 inch, that is 1/360 inch, until ESC ( U sets another unit.
  unitY_ = 3;
  bottomUnits_ = 0;
  skipUnits_ = 0;
}

void EscpInterpreter::NewSheet() {
  // The picture takes the resolution of the first print on it, and finer ones after.
  page_.Reset(setup_.widthUnits, formUnits_, 1, 1);
  info_ = SheetInfo{};
  info_.number = stats_.pages + 1;
  clock_.Restart();
  // A top margin as long as the form or longer is pulled back to the form's last unit, so that
  // printing starts on the sheet.
  y_ = std::min(topUnits_, formUnits_ - 1);
  x_ = leftMargin_;
}

void EscpInterpreter::Eject() {
  // The rest of the form goes out under the head.
  clock_.Feed(static_cast<double>(std::max<int64_t>(0, formUnits_ - y_)) / kUnitsY);
  // Read after the feed above, so that the time includes moving the rest of the form out.
  info_.seconds = clock_.Seconds();
  // A sheet on which nothing was printed may still have the 1 x 1 resolution from NewSheet; it
  // goes out at the resolution of text instead.
  if (page_.Blank()) page_.Use(pins_ == 24 ? 180 : 120, pins_ == 24 ? 180 : 72);
  // Counted before NewSheet, which numbers the next sheet pages + 1. The sink gets references to
  // members that NewSheet resets straight afterwards, so it must copy whatever it wants to keep.
  ++stats_.pages;
  if (sink_) sink_(page_, info_);
  NewSheet();
}

// Reports only what is certain to be data. Where the length depends on bytes still to come, as in
// a list or a download header, it answers 1 and the caller has to ask again.
size_t EscpInterpreter::RawPending() const {
  switch (state_) {
    case State::EscParams: case State::FsParams: case State::ParenHead: return need_ - have_;
    // For 10 columns of 3 bytes with two columns done and one byte of the third read, this gives 8
    // * 3 - 1 = 23.
    case State::Graphics: return (gfxColumns_ - gfxColumn_) * static_cast<size_t>(gfx_.bytes) - static_cast<size_t>(colHave_);
    case State::ParenData: return skip_;
    case State::Download: return skip_ > 0 ? skip_ : 1;
    case State::List: return 1;
    default: return 0;
  }
}

void EscpInterpreter::Feed(const uint8_t* d, size_t n) {
  stats_.bytes += n;
  info_.bytes += n;
  for (size_t i = 0; i < n; ++i) {
    // Graphics data in one run: the bulk of a raster job.
    if (state_ == State::Graphics) {
      size_t left = RawPending();
      // At least 1: StartGraphics does not enter this state for zero columns, and GraphicsByte
      // leaves it with the last one. The take - 1 below relies on this, since the loop's own ++i
      // adds the remaining step.
      size_t take = std::min(left, n - i);
      for (size_t k = 0; k < take; ++k) GraphicsByte(d[i + k]);
      i += take - 1;
      continue;
    }
    Byte(d[i]);
  }
}

void EscpInterpreter::EndJob() {
  if (state_ != State::Text) {
    // A command cut short by the end of the job: what came of it is dropped.
    Ignore(seqBytes_);
    ++stats_.ignoredCommands;
    state_ = State::Text;
    seqBytes_ = 0;
  }
  // A sheet that saw only feeds or plain spaces stays under the head at its present position.
  // Modes such as bold, and the margins, carry over into the next job.
  if (!page_.Blank()) Eject();
}

void EscpInterpreter::Ignore(size_t bytes) { stats_.ignoredBytes += bytes; }

void EscpInterpreter::Byte(uint8_t b) {
  ++seqBytes_;
  switch (state_) {
    // Zeroed before the call, since TextByte sets it to 1 when the byte opens a command.
    case State::Text: seqBytes_ = 0; TextByte(b); return;
    case State::Esc: EscCommand(b); return;
    case State::EscParams:
      params_[have_++] = b;
      if (have_ == need_) {
        // Back to Text before the command runs, because RunEsc may choose a further state itself,
        // as for graphics, ESC ( or the second byte of ESC C 0.
        state_ = State::Text;
        RunEsc();
      }
      return;
    case State::Graphics: GraphicsByte(b); return;
    case State::List:
      // A list ends at a zero byte, or when a further byte arrives after 32 entries. That 33rd
      // byte is not part of the command, hence seqBytes_ - 1 below.
      if (b == 0 || list_.size() >= 32) {
        state_ = State::Text;
        if (b != 0) {  // no terminator within the longest list: the byte is text again
          ++stats_.ignoredCommands;
          Ignore(seqBytes_ - 1);
          TextByte(b);
          return;
        }
        // ESC D with an immediate zero clears all the stops. A list that does not rise, such as 8,
        // 16, 12, is read to its end but leaves the old stops in force.
        if (cmd_ == 'D' && !listIgnored_) {
          tabs_.clear();
          for (uint8_t c : list_) tabs_.push_back(c);
        }
        return;
      }
      if (!list_.empty() && b <= list_.back()) listIgnored_ = true;  // stops must rise
      list_.push_back(b);
      return;
    case State::ParenHead:
      params_[have_++] = b;
      if (have_ == need_) {
        // The length comes low byte first: 0x2C 0x01 is 300 bytes.
        skip_ = static_cast<size_t>(params_[0]) | static_cast<size_t>(params_[1]) << 8;
        have_ = 0;
        state_ = skip_ ? State::ParenData : State::Text;
        list_.clear();
        if (!skip_) RunParen();
      }
      return;
    case State::ParenData:
      // RunParen uses at most four bytes and checks the exact count, so keeping eight is enough:
      // longer data still has a size that fails each check.
      if (list_.size() < 8) list_.push_back(b);
      if (--skip_ == 0) {
        state_ = State::Text;
        RunParen();
      }
      return;
    case State::Download:
      Ignore(1);
      if (skip_ > 0) {
        // dlChars_ is lowered when a character's header is read, so zero here means that the data
        // just passed belonged to the last one.
        if (--skip_ == 0 && dlChars_ == 0) state_ = State::Text;
        return;
      }
      if (pins_ != 24) {
        skip_ = 11;
        --dlChars_;
        return;
      }
      dlHead_[dlHave_++] = b;
      if (dlHave_ < 3) return;
      dlHave_ = 0;
      --dlChars_;
      // Three bytes a column: a width of 24 gives 72 bytes to pass over.
      skip_ = static_cast<size_t>(dlHead_[1]) * 3;
      // A last character of zero width has no data bytes to end the download, so it must end here.
      if (skip_ == 0 && dlChars_ == 0) state_ = State::Text;
      return;
    case State::Fs: {
      cmd_ = b;
      const int n = FsParamCount(b);
      if (n > 0) {
        need_ = static_cast<size_t>(n);
        have_ = 0;
        state_ = State::FsParams;
        return;
      }
      state_ = State::Text;
      RunFs();
      return;
    }
    case State::FsParams:
      params_[have_++] = b;
      if (have_ == need_) {
        state_ = State::Text;
        RunFs();
      }
      return;
    case State::Trail:
      state_ = State::Text;
      // Any other byte cannot complete the pair. It is then read afresh as text, so an ESC after a
      // stray lead byte still opens its command.
      if (b >= 0x40 && b <= 0xFE && b != 0x7F) {
        PrintDoubleByte(lead_, b);
        return;
      }
      Ignore(1);  // a lead byte without its partner
      seqBytes_ = 0;
      TextByte(b);
      return;
  }
}

void EscpInterpreter::TextByte(uint8_t b) {
  // Outside the double-byte mode these bytes fall through to PrintChar and come out as boxes.
  if (chineseMode_ && b >= 0x81 && b <= 0xFE) {
    lead_ = b;
    state_ = State::Trail;
    seqBytes_ = 1;
    return;
  }
  if (b >= 0x20 && b != 0x7F) {
    PrintChar(b);
    return;
  }
  switch (b) {
    case kEscByte: state_ = State::Esc; seqBytes_ = 1; return;
    case kFsByte: state_ = State::Fs; seqBytes_ = 1; return;
    case 0x00: case 0x07: case 0x11: case 0x13: return;  // nothing, the bell, select, deselect
    case 0x08: x_ = std::max(leftMargin_, x_ - CellUnits()); return;
    case 0x09: {
      const int64_t cell = BaseCellUnits();
      const int64_t col = (x_ - leftMargin_) / cell;
      // Stops count base cells from the left margin, so double width does not shift them. With
      // 72-unit cells and x_ 300 units past the margin, the column is 4 and the default stop at 8
      // puts x_ 576 past it. The first match is the nearest because the stops rise; with none left
      // the position stays.
      for (int t : tabs_) {
        if (t > col && leftMargin_ + t * cell < rightMargin_) {
          x_ = leftMargin_ + t * cell;
          return;
        }
      }
      return;
    }
    case 0x0A: case 0x0B: LineFeed(); return;
    case 0x0C: FormFeed(); return;
    case 0x0D:
      if (setup_.crAddsLf) LineFeed();
      else CarriageReturn();
      return;
    case 0x0E: oneLineDouble_ = true; return;
    case 0x0F: condensed_ = true; return;
    case 0x12: condensed_ = false; return;
    case 0x14: oneLineDouble_ = false; return;
    default:
      ++stats_.ignoredCommands;  // a control code without a meaning here (CAN, DEL, ...)
      Ignore(1);
      return;
  }
}

void EscpInterpreter::EscCommand(uint8_t c) {
  cmd_ = c;
  have_ = 0;
  switch (c) {
    case '*': need_ = 3; state_ = State::EscParams; return;
    // The last two parameters are the column count; ESC ^ has a mode byte before them.
    case '^': case 'K': case 'L': case 'Y': case 'Z': need_ = c == '^' ? 3 : 2; state_ = State::EscParams; return;
    // The one parameter read here is the letter after the parenthesis; RunEsc then asks for the
    // two length bytes.
    case '(': state_ = State::EscParams; need_ = 1; return;
    case 'D': case 'B': list_.clear(); listIgnored_ = c != 'D'; state_ = State::List; return;
    case 'b': need_ = 1; state_ = State::EscParams; return;
    case '&': need_ = 3; state_ = State::EscParams; return;
    default: break;
  }
  const int n = EscParamCount(c);
  if (n > 0) {
    need_ = static_cast<size_t>(n);
    state_ = State::EscParams;
    return;
  }
  state_ = State::Text;
  RunEsc();
}

// Each density must divide 720, since a column's width is the whole number kUnitsX / dpi: 144 dpi
// gives 5 units. A mode the head cannot print still reports its bytes per column, so that its data
// can be passed over.
EscpInterpreter::GraphicsMode EscpInterpreter::ModeFor(int m) const {
  GraphicsMode g;
  auto eight = [&](int dpi) {
    g.dpi = dpi;
    g.dots = 8;
    g.bytes = 1;
    // A 24-pin head fires every third pin for 8-dot graphics: 1/60 inch apart.
    g.pitchY = pins_ == 24 ? 18 : 15;
    g.ydpi = pins_ == 24 ? 60 : 72;
    g.supported = true;
  };
  auto twentyFour = [&](int dpi) {
    g.dpi = dpi;
    g.dots = 24;
    g.bytes = 3;
    g.pitchY = 6;
    g.ydpi = 180;
    g.supported = pins_ == 24;
  };
  switch (m) {
    case 0: eight(60); break;
    case 1: case 2: eight(120); break;
    case 3: eight(240); break;
    case 4: eight(80); break;
    case 5: eight(72); break;
    case 6: eight(90); break;
    case 7: eight(144); break;
    case 32: twentyFour(60); break;
    case 33: twentyFour(120); break;
    case 38: twentyFour(90); break;
    case 39: twentyFour(180); break;
    case 40: case 41: twentyFour(360); break;
    case 72:
      // 48 dots down at 1/360 inch, six bytes a column: the 24-pin head's two passes at
      // half a dot's offset in one command.
      g = {360, 48, 6, 3, 360, pins_ == 24};
      break;
    default: break;  // unknown: g.dpi stays 0
  }
  return g;
}

void EscpInterpreter::RunEsc() {
  const uint8_t c = cmd_;
  const uint8_t* p = params_;
  auto bad = [&] {
    ++stats_.ignoredCommands;
    Ignore(seqBytes_);
  };
  switch (c) {
    case '@':
      PowerOnState();
      if (page_.Blank()) {  // nothing printed on this sheet yet: the form of the settings
        formUnits_ = setup_.formUnits;
        topUnits_ = setup_.topUnits;
        page_.Reset(setup_.widthUnits, formUnits_, page_.XDpi(), page_.YDpi());
      }
      // ESC @ does not move the paper: the line position stays unless the form has become shorter
      // than it.
      y_ = std::min(y_, formUnits_ - 1);
      x_ = leftMargin_;
      return;
    case 'P': pitch_ = 10; return;
    case 'M': pitch_ = 12; return;
    case 'g': pitch_ = 15; return;
    case 0x0F: condensed_ = true; return;
    case 0x0E: oneLineDouble_ = true; return;
    case 'W': doubleWidth_ = Flag(p[0]); return;
    case 'E': case 'G': bold_ = true; return;
    case 'F': case 'H': bold_ = false; return;
    case '-': underline_ = Flag(p[0]); return;
    case '!':
      // One byte replaces all five styles at once: 0x21 gives 12 cpi and double width and turns
      // condensed, bold and underline off.
      pitch_ = (p[0] & 1) ? 12 : 10;
      condensed_ = (p[0] & 4) != 0;
      bold_ = (p[0] & 0x18) != 0;
      doubleWidth_ = (p[0] & 0x20) != 0;
      underline_ = (p[0] & 0x80) != 0;
      return;
    case 'x': lq_ = Flag(p[0]); return;
    case 'U':
      unidirectional_ = Flag(p[0]);
      clock_.SetBidirectional(!unidirectional_);
      return;
    case '0': lineSpacing_ = 135; return;
    case '2': lineSpacing_ = 180; return;
    case '1':
      if (pins_ != 9) return bad();
      lineSpacing_ = 105;  // 7/72 inch
      return;
    // 36 on a 9-pin head (5 units each) and 30 on a 24-pin head (6 units each) both give 180, 1/6
    // inch. Zero is accepted, and line feeds then do not move the paper.
    case '3': lineSpacing_ = p[0] * FeedUnit(); return;
    case 'A':
      if (p[0] > 85) return bad();
      lineSpacing_ = p[0] * (pins_ == 24 ? 18 : 15);
      return;
    case '+':
      if (pins_ != 24) return bad();
      lineSpacing_ = p[0] * 3;
      return;
    case 'J': MoveDown(p[0] * FeedUnit()); return;
    case 'j':
      clock_.Feed(static_cast<double>(p[0] * FeedUnit()) / kUnitsY);
      // The paper goes back no further than the top of this sheet; the one before has already been
      // handed to the sink.
      y_ = std::max<int64_t>(0, y_ - p[0] * FeedUnit());
      return;
    case 'C':
      if (have_ == 1 && p[0] == 0) {  // ESC C 0 n: inches
        // have_ stays at 1, so the next byte lands in params_[1] and RunEsc comes here again with
        // have_ == 2.
        need_ = 2;
        state_ = State::EscParams;
        return;
      }
      {
        // 11 inches or 66 lines at 1/6 inch both give 11880. Lines are converted at the spacing in
        // force now, and a later change of spacing does not alter the form.
        const int64_t len = have_ == 2 ? p[1] * kUnitsY : p[0] * lineSpacing_;
        if ((have_ == 2 && (p[1] < 1 || p[1] > 22)) || (have_ == 1 && p[0] > 127) || len <= 0) return bad();
        formUnits_ = len;
        bottomUnits_ = 0;
        if (page_.Blank()) page_.Reset(setup_.widthUnits, formUnits_, page_.XDpi(), page_.YDpi());
        if (y_ >= formUnits_) y_ = formUnits_ - 1;
      }
      return;
    case 'N':
      if (p[0] == 0) {  // no skip, as ESC O
        skipUnits_ = 0;
        return;
      }
      if (p[0] > 127) return bad();
      // Kept below the form length so that some of the form is left to print on.
      skipUnits_ = std::min<int64_t>(p[0] * lineSpacing_, formUnits_ - 1);
      return;
    case 'O': skipUnits_ = 0; return;
    case 'l': {
      // The margin is fixed in page units at the present pitch; a later change of pitch does not
      // move it.
      const int64_t m = p[0] * BaseCellUnits();
      if (m >= rightMargin_) return bad();
      leftMargin_ = m;
      x_ = std::max(x_, leftMargin_);
      return;
    }
    case 'Q': {
      const int64_t m = p[0] * BaseCellUnits();
      if (m <= leftMargin_) return bad();
      // x_ is not pulled back if it already lies beyond the new margin; the next character then
      // wraps to a new line.
      rightMargin_ = std::min(m, setup_.widthUnits);
      return;
    }
    case '$': {
      // Steps of 1/60 inch from the left margin: 60 moves 720 units, one inch.
      const int64_t x = leftMargin_ + (p[0] | p[1] << 8) * 12;
      if (x >= rightMargin_) return bad();
      x_ = x;
      return;
    }
    case '\\': {
      // The two bytes form a signed distance: 0xF4 0xFF is -12, which on a 9-pin head is -72
      // units, one 10 cpi character to the left.
      const int16_t d = static_cast<int16_t>(p[0] | p[1] << 8);
      const int64_t x = x_ + d * TextDotUnits();
      if (x < leftMargin_ || x >= rightMargin_) return bad();
      x_ = x;
      return;
    }
    case '?': {
      static const char kLetters[] = "KLYZ";
      const char* at = std::find(kLetters, kLetters + 4, static_cast<char>(p[0]));
      // Only 8-dot modes are accepted, so ESC K, L, Y and Z keep to one byte a column whatever is
      // assigned. The search stops short of the string's closing zero, so a zero byte does not
      // match.
      if (at == kLetters + 4 || ModeFor(p[1]).dots != 8) return bad();
      reassigned_[at - kLetters] = p[1];
      return;
    }
    case '*': {
      const GraphicsMode m = ModeFor(p[0]);
      const size_t cols = static_cast<size_t>(p[1] | p[2] << 8);
      if (m.dpi == 0) {
        // A density the printer does not know: its data cannot be measured, the command is
        // dropped and what follows read as text.
        return bad();
      }
      StartGraphics(m, cols);
      return;
    }
    case 'K': case 'L': case 'Y': case 'Z': {
      const int slot = c == 'K' ? 0 : c == 'L' ? 1 : c == 'Y' ? 2 : 3;
      StartGraphics(ModeFor(reassigned_[slot]), static_cast<size_t>(p[0] | p[1] << 8));
      return;
    }
    case '^': {
      // Nine-dot graphics of the 9-pin head: two bytes a column, the ninth dot in the top
      // bit of the second.
      GraphicsMode m{p[0] == 1 ? 120 : 60, 9, 2, 15, 72, pins_ == 9 && p[0] <= 1};
      StartGraphics(m, static_cast<size_t>(p[1] | p[2] << 8));
      return;
    }
    case '(':
      // Kept apart because the length bytes overwrite params_.
      sub_ = p[0];
      need_ = 2;
      have_ = 0;
      state_ = State::ParenHead;
      return;
    case 'b':
      list_.clear();
      // The bytes that follow are read as a list and dropped, so they neither print nor touch the
      // ESC D stops.
      listIgnored_ = true;
      state_ = State::List;
      return;
    case '&': {
      // Characters into the printer's memory: passed over (the draft font stays).
      ++stats_.ignoredCommands;
      Ignore(seqBytes_);
      // Both ends count: 65 to 90 is 26 characters. A reversed range gives none, and what follows
      // is then read as text.
      dlChars_ = p[2] >= p[1] ? p[2] - p[1] + 1 : 0;
      dlHave_ = 0;
      skip_ = 0;
      // 9-pin: an attribute byte and 11 columns each; 24-pin: three attribute bytes (the
      // second the width) and three bytes a column.
      if (dlChars_ > 0) state_ = State::Download;
      return;
    }
    // Taken, with nothing to show on a draft picture.
    case 'k': case 't': case 'R': case 'S': case 'T': case 'p': case 'r': case 'w': case 'h': case 'a': case 's':
    case ' ': case '4': case '5': case '6': case '7': case '8': case '9': case '<': case '#': case '=': case '>':
    case 'I': case '%': case '/': case 'i': case 'm': case 'q': case 0x19: case 'c': case 'e': case 'f':
    case ':': case 'X':
      return;
    default: return bad();
  }
}

void EscpInterpreter::RunParen() {
  const std::vector<uint8_t>& d = list_;
  auto u16 = [&](size_t i) { return static_cast<int64_t>(d[i] | d[i + 1] << 8); };
  auto bad = [&] {
    ++stats_.ignoredCommands;
    Ignore(seqBytes_);
  };
  // Refused only here, after the data has been read in full, so that none of it prints as text.
  if (pins_ != 24) return bad();
  switch (sub_) {
    case 'U':  // unit m/3600 inch, used when it falls on whole page units
      // m/3600 inch is m * 0.3 page units, so m must be a multiple of 10: 10 gives 3 units and 60
      // gives 18.
      if (d.size() != 1 || d[0] == 0 || (d[0] * 3) % 10 != 0) return bad();
      unitY_ = d[0] * 3 / 10;
      return;
    case 'C':  // page length
      if (d.size() != 2 || u16(0) == 0) return bad();
      formUnits_ = std::min<int64_t>(u16(0) * unitY_, 22 * kUnitsY);
      bottomUnits_ = 0;
      if (page_.Blank()) page_.Reset(setup_.widthUnits, formUnits_, page_.XDpi(), page_.YDpi());
      return;
    case 'c': {  // page format: top and bottom margin from the form's top
      if (d.size() != 4) return bad();
      const int64_t top = u16(0) * unitY_, bottom = u16(2) * unitY_;
      // Checked against the present form, so a longer page length has to be set before the margins
      // that need it.
      if (top >= bottom || bottom > formUnits_) return bad();
      const bool atTop = y_ == topUnits_;
      topUnits_ = top;
      bottomUnits_ = bottom;
      // A position at the old top follows the top margin, and one above the new top is moved down
      // to it; otherwise the line stays where it is.
      if (atTop || y_ < top) y_ = top;
      return;
    }
    case 'V':  // absolute vertical position from the top margin
      if (d.size() != 2) return bad();
      // A target at or past the end of printing is refused, so this command does not eject a
      // sheet.
      if (topUnits_ + u16(0) * unitY_ >= PageEnd()) return bad();
      MoveDown(topUnits_ + u16(0) * unitY_ - y_);
      return;
    case 'v': {
      if (d.size() != 2) return bad();
      // Signed, unlike ESC ( V: 0xF6 0xFF is -10, or -30 page units at the power-on unit. Moving
      // down past the end does send the sheet out.
      const int64_t dy = static_cast<int16_t>(u16(0)) * unitY_;
      if (dy < 0 && y_ + dy < topUnits_) return bad();
      MoveDown(dy);
      return;
    }
    default: return bad();
  }
}

void EscpInterpreter::RunFs() {
  switch (cmd_) {
    case '&':
      if (!setup_.chinese) {
        ++stats_.ignoredCommands;
        Ignore(seqBytes_);
        return;
      }
      chineseMode_ = true;
      return;
    case '.': chineseMode_ = false; return;
    case '!': case '-': case 'W': case 'r': case 'C': case 'S': return;  // styles of the double-byte font
    default:
      ++stats_.ignoredCommands;
      Ignore(seqBytes_);
      return;
  }
}

void EscpInterpreter::StartGraphics(const GraphicsMode& m, size_t columns) {
  gfx_ = m;
  gfxColumns_ = columns;
  gfxColumn_ = 0;
  colHave_ = 0;
  gfxX_ = x_;
  if (columns == 0 || m.bytes == 0) {
    if (m.bytes == 0) {
      ++stats_.ignoredCommands;
      Ignore(seqBytes_);
    }
    return;
  }
  if (!m.supported) {
    ++stats_.ignoredCommands;
    Ignore(seqBytes_);
  } else {
    page_.Use(m.dpi, m.ydpi);
    const double x0 = static_cast<double>(x_) / kUnitsX;
    // The head's stroke ends at the right margin. Should x_ already lie beyond it, the max below
    // makes the stroke empty instead of backward.
    const int64_t end = std::min(rightMargin_, x_ + static_cast<int64_t>(columns) * (kUnitsX / m.dpi));
    clock_.Print(x0, static_cast<double>(std::max(end, x_)) / kUnitsX,
                 GraphicsColumnsPerSecond(HeadFiguresFor(pins_), m.dpi) / m.dpi);
  }
  // Entered for an unsupported mode as well: its data must be consumed here or it would print as
  // text.
  state_ = State::Graphics;
}

void EscpInterpreter::GraphicsByte(uint8_t b) {
  col_[colHave_++] = b;
  if (colHave_ < gfx_.bytes) return;
  colHave_ = 0;
  if (gfx_.supported) PlotColumn();
  else Ignore(static_cast<size_t>(gfx_.bytes));
  if (++gfxColumn_ == gfxColumns_) {
    state_ = State::Text;
    seqBytes_ = 0;
    if (gfx_.supported) {
      // Worked out from the start and the full column count, so blank columns advance the position
      // too: 480 columns at 60 dpi are 480 * 12 = 5760 units, 8 inches. An unsupported mode leaves
      // x_ where it was.
      x_ = gfxX_ + static_cast<int64_t>(gfxColumns_) * (kUnitsX / gfx_.dpi);
      x_ = std::min(x_, rightMargin_);
    }
  }
}

void EscpInterpreter::PlotColumn() {
  const int64_t pitchX = kUnitsX / gfx_.dpi;
  const int64_t x = gfxX_ + static_cast<int64_t>(gfxColumn_) * pitchX;
  bool any = false;
  for (int i = 0; i < gfx_.bytes; ++i) any |= col_[i] != 0;
  if (!any) return;
  if (x + pitchX > rightMargin_) {
    // Beyond the right margin the head does not fire.
    Ignore(static_cast<size_t>(gfx_.bytes));
    // Each pass clears the lowest set bit, so the inner loop runs once per dot.
    for (int i = 0; i < gfx_.bytes; ++i)
      for (uint8_t v = col_[i]; v; v &= static_cast<uint8_t>(v - 1)) ++stats_.clippedDots;
    return;
  }
  for (int dot = 0; dot < gfx_.dots; ++dot) {
    // The top dot is bit 7 of the first byte, and dot 8 is bit 7 of the second.
    const int byte = dot / 8, bit = 7 - dot % 8;
    // Nine-dot columns: the ninth dot is the top bit of the second byte.
    if (!(col_[byte] >> bit & 1)) continue;
    const int64_t y = y_ + dot * gfx_.pitchY;
    // A dot fills the whole step to its neighbours both ways, so adjacent dots join without gaps.
    if (!page_.Fill(x, x + pitchX, y, y + gfx_.pitchY)) ++stats_.clippedDots;
  }
}

int64_t EscpInterpreter::BaseCellUnits() const {
  // Condensed has no effect at 15 cpi, whose cell stays at 48 units.
  if (condensed_) return pitch_ == 10 ? 42 : pitch_ == 12 ? 36 : 48;  // 17.1 and 20 cpi
  return pitch_ == 12 ? 60 : pitch_ == 15 ? 48 : 72;
}

int64_t EscpInterpreter::CellUnits() const {
  // The two double-width flags do not add up: with both set the cell is still only twice as wide.
  return BaseCellUnits() * (doubleWidth_ || oneLineDouble_ ? 2 : 1);
}

int64_t EscpInterpreter::PageEnd() const {
  // With both limits set the nearer one counts. A form of 11880 with a skip of six 180-unit lines
  // ends at 10800.
  int64_t end = bottomUnits_ > 0 ? bottomUnits_ : formUnits_;
  if (skipUnits_ > 0) end = std::min(end, formUnits_ - skipUnits_);
  return std::max<int64_t>(end, 1);
}

double EscpInterpreter::TextInchesPerSecond() const {
  const HeadFigures& f = HeadFiguresFor(pins_);
  double cps = condensed_ ? f.textCpsCondensed : pitch_ == 12 ? f.textCps12 : pitch_ == 15 ? f.textCps15 : f.textCps10;
  if (lq_) cps *= f.lqCps10 / f.textCps10;
  // Characters per second times the cell width in inches. The base cell is used, so a double-width
  // character moves the head at the same speed over twice the distance.
  return cps * static_cast<double>(BaseCellUnits()) / kUnitsX;
}

void EscpInterpreter::DrawGlyph(const uint8_t* rows, int64_t x, int64_t cell) {
  const int64_t dot = TextDotUnits();
  // A sixth of the cell, rounded down to whole dot steps and at least one. On a 9-pin head a
  // 72-unit cell gives 12 and a 42-unit cell gives 6, leaving a gap beside the five columns.
  const int64_t colW = std::max(dot, cell / 6 / dot * dot);
  const int64_t rowH = GlyphRowUnits();
  const int64_t left = x + (cell - kGlyphColumns * colW) / 2;
  const int64_t extra = bold_ ? dot : 0;  // emphasized: each dot again one step to the right
  for (int r = 0; r < kGlyphRows; ++r) {
    const uint8_t bits = rows[r];
    int c = 0;
    while (c < kGlyphColumns) {
      if (!(bits >> (kGlyphColumns - 1 - c) & 1)) {
        ++c;
        continue;
      }
      // Neighbouring dots of a row are drawn as one rectangle, so a run that falls off the paper
      // counts as one clipped dot.
      int e = c;
      while (e < kGlyphColumns && (bits >> (kGlyphColumns - 1 - e) & 1)) ++e;
      if (!page_.Fill(left + c * colW, left + e * colW + extra, y_ + r * rowH, y_ + (r + 1) * rowH)) ++stats_.clippedDots;
      c = e;
    }
  }
  // Spans the whole cell, gaps included, so the line runs on unbroken from one character to the
  // next.
  if (underline_) page_.Fill(x, x + cell, y_ + 8 * rowH, y_ + 9 * rowH);
}

void EscpInterpreter::PrintChar(uint8_t c) {
  const int64_t cell = CellUnits();
  if (x_ + cell > rightMargin_) {
    // A full line prints and the paper moves on, as the printer does.
    LineFeed();
  }
  // Cleared after the wrap, which may itself have set it. Once a character has been taken on this
  // sheet, even a space, a form feed ejects it.
  freshFromOverflow_ = false;
  // Plain spaces only move the position: they take no print time and leave the sheet blank.
  if (c != ' ' || underline_) {
    page_.Use(pins_ == 24 ? 180 : 120, pins_ == 24 ? 180 : 72);
    const uint8_t* rows = GlyphRows(c);
    DrawGlyph(rows ? rows : kBoxGlyph, x_, cell);
    clock_.Print(static_cast<double>(x_) / kUnitsX, static_cast<double>(x_ + cell) / kUnitsX, TextInchesPerSecond());
  }
  x_ += cell;
}

void EscpInterpreter::PrintDoubleByte(uint8_t lead, uint8_t trail) {
  // No Chinese font is built in: a full-width square, framed, with a 3 x 3 pattern from
  // the character's code, so that different characters look different.
  const int64_t cell = CellUnits() * 2;
  if (x_ + cell > rightMargin_) LineFeed();
  freshFromOverflow_ = false;
  page_.Use(pins_ == 24 ? 180 : 120, pins_ == 24 ? 180 : 72);
  const int64_t rowH = GlyphRowUnits(), dot = TextDotUnits();
  const int64_t side = kGlyphRows * rowH;
  // Converts the height to horizontal units so that the frame is square on paper: 135 units down
  // (1/8 inch) become 90 across, unless the cell is narrower.
  const int64_t w = std::min(cell - 2 * dot, side * kUnitsX / kUnitsY);
  const int64_t x0 = x_ + (cell - w) / 2, y0 = y_;
  const int64_t lineX = std::max(dot, w / 12), lineY = rowH;
  page_.Fill(x0, x0 + w, y0, y0 + lineY);
  page_.Fill(x0, x0 + w, y0 + side - lineY, y0 + side);
  page_.Fill(x0, x0 + lineX, y0, y0 + side);
  page_.Fill(x0 + w - lineX, x0 + w, y0, y0 + side);
  // The multiplication spreads the 16-bit code into the upper bits, and the shift keeps the top
  // nine of 32, one for each field of the pattern. Two codes can still share a pattern.
  const unsigned code = (static_cast<unsigned>(lead) << 8 | trail) * 2654435761u >> 23;
  for (int i = 0; i < 9; ++i) {
    if (!(code >> i & 1)) continue;
    // Fields start at one, two and three fifths of the side, which leaves a border of one fifth.
    // Bit 5 is the right column of the middle row.
    const int64_t cx = x0 + w * (1 + i % 3) / 5, cy = y0 + side * (1 + i / 3) / 5;
    page_.Fill(cx, cx + w / 5, cy, cy + side / 5);
  }
  clock_.Print(static_cast<double>(x_) / kUnitsX, static_cast<double>(x_ + cell) / kUnitsX, TextInchesPerSecond());
  x_ += cell;
}

// Unlike LineFeed, this leaves one-line double width on, so overprinting on the same line keeps
// it.
void EscpInterpreter::CarriageReturn() { x_ = leftMargin_; }

void EscpInterpreter::LineFeed() {
  x_ = leftMargin_;
  EndLineModes();
  MoveDown(lineSpacing_);
}

void EscpInterpreter::MoveDown(int64_t units) {
  if (units == 0) return;
  clock_.Feed(static_cast<double>(units) / kUnitsY);
  y_ += units;
  if (y_ < 0) y_ = 0;
  const int64_t end = PageEnd();
  if (y_ < end) return;
  // Over the end of the form: the sheet goes out. Continuous paper goes on printing at
  // the same distance below the perforation; with a skip or a bottom margin set the next
  // line is the next form's first.
  const bool skip = skipUnits_ > 0 || bottomUnits_ > 0;
  // Measured from the form's end: with a form of 11880, feeding 180 from 11800 leaves 100, and the
  // next sheet starts there. One call ejects at most one sheet, however long the feed.
  const int64_t over = y_ - formUnits_;
  Eject();
  // Must follow Eject, because NewSheet puts y_ at the top margin; that value stands when nothing
  // is left over or a skip is set.
  if (!skip && over > 0) y_ = std::min(over, formUnits_ - 1);
  freshFromOverflow_ = true;
}

void EscpInterpreter::FormFeed() {
  x_ = leftMargin_;
  EndLineModes();
  if (freshFromOverflow_ && page_.Blank()) {
    // The paper already went to this form by line feeds: no further blank sheet.
    freshFromOverflow_ = false;
    y_ = topUnits_;
    return;
  }
  // The flag spares one form feed only: a second in a row, or one on a blank sheet not reached by
  // overflow, does eject a blank sheet.
  freshFromOverflow_ = false;
  Eject();
}

}  // namespace vprinter
