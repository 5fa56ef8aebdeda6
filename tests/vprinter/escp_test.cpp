// The print language on its own: text metrics, line spacing and feeds, graphics densities
// per head, the form and its end, bad input, the head clock and the PNG files.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "vprinter/escp_interpreter.h"
#include "vprinter/page_png.h"

namespace vprinter::testing {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes S(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The sheets an interpreter ejects, kept as pictures.
struct Printed {
  std::vector<PageImage> pages;
  std::vector<SheetInfo> infos;
};

Printed Print(const Bytes& data, PaperSetup setup = {}, InterpreterStats* stats = nullptr) {
  Printed out;
  EscpInterpreter in(setup);
  in.SetSink([&](const PageImage& p, const SheetInfo& i) {
    out.pages.push_back(p);
    out.infos.push_back(i);
  });
  in.Feed(data);
  in.EndJob();
  if (stats) *stats = in.Stats();
  return out;
}

// Columns with ink in row band [y0, y1).
std::vector<int> InkColumns(const PageImage& p, int y0, int y1) {
  std::vector<int> cols;
  for (int x = 0; x < p.Width(); ++x)
    for (int y = y0; y < y1; ++y)
      if (p.Dot(x, y)) {
        cols.push_back(x);
        break;
      }
  return cols;
}

int FirstInkRow(const PageImage& p, int from = 0) {
  for (int y = from; y < p.Height(); ++y)
    for (int x = 0; x < p.Width(); ++x)
      if (p.Dot(x, y)) return y;
  return -1;
}

TEST(EscpText, PitchesAndWidthsSetTheCell) {
  // Two bars: the distance between them is one cell, in dots at 120 dpi (9 pins).
  struct Case {
    const char* name;
    Bytes setup;
    int dots;
  } cases[] = {
      {"10 cpi", {0x1B, 'P'}, 12},   {"12 cpi", {0x1B, 'M'}, 10},        {"15 cpi", {0x1B, 'g'}, 8},
      {"condensed", {0x0F}, 7},      {"double width", {0x1B, 'W', 1}, 24}, {"one-line double", {0x0E}, 24},
      {"master select 12 cpi", {0x1B, '!', 1}, 10},
  };
  for (const Case& c : cases) {
    Printed out = Print(c.setup + S("||\f"));
    ASSERT_EQ(out.pages.size(), 1u) << c.name;
    const PageImage& p = out.pages[0];
    EXPECT_EQ(p.XDpi(), 120) << c.name;
    EXPECT_EQ(p.YDpi(), 72) << c.name;
    // Each bar is one glyph column wide; its first dot column starts the run.
    std::vector<int> cols = InkColumns(p, 0, p.Height());
    ASSERT_GE(cols.size(), 2u) << c.name;
    std::vector<int> starts = {cols[0]};
    for (size_t i = 1; i < cols.size(); ++i)
      if (cols[i] != cols[i - 1] + 1) starts.push_back(cols[i]);
    ASSERT_EQ(starts.size(), 2u) << c.name;
    EXPECT_EQ(starts[1] - starts[0], c.dots) << c.name;
  }
}

TEST(EscpText, BoldUnderlineAndDoubleByteLeaveMoreInk) {
  auto ink = [](const Bytes& d) { return Print(d + S("\f")).pages.at(0).InkedDots(); };
  const uint64_t plain = ink(S("Hello"));
  EXPECT_GT(plain, 0u);
  EXPECT_GT(ink(Bytes{0x1B, 'E'} + S("Hello")), plain);
  EXPECT_GT(ink(Bytes{0x1B, '-', 1} + S("Hello")), plain);
  EXPECT_EQ(ink(Bytes{0x1B, 'E', 0x1B, 'F'} + S("Hello")), plain);
  // Chinese mode: a GB2312 pair prints one full-width character; outside it, two boxes.
  InterpreterStats st;
  Printed zh = Print(Bytes{0x1C, '&', 0xD6, 0xD0, 0x1C, '.', 'A', '\f'}, {}, &st);
  std::vector<int> cols = InkColumns(zh.pages.at(0), 0, 20);
  ASSERT_FALSE(cols.empty());
  EXPECT_GE(cols.back() - cols.front(), 24);  // the square and the A after it
  EXPECT_EQ(st.ignoredBytes, 0u);
  PaperSetup noChinese;
  noChinese.chinese = false;
  Print(Bytes{0x1C, '&', 0xD6, 0xD0, '\f'}, noChinese, &st);
  EXPECT_EQ(st.ignoredCommands, 1u);
}

TEST(EscpFeed, LineSpacingAndFeedsMoveByTheirUnits) {
  // 9 pins at 72 dpi down; 24 pins at 180 dpi down. Rows between the tops of two lines.
  struct Case {
    const char* name;
    int pins;
    Bytes between;
    int rows;
  } cases[] = {
      {"9: ESC 2", 9, {0x1B, '2', '\n'}, 12},
      {"9: ESC 0", 9, {0x1B, '0', '\n'}, 9},
      {"9: ESC 3 n/216", 9, {0x1B, '3', 72, '\n'}, 24},
      {"9: ESC A n/72", 9, {0x1B, 'A', 10, '\n'}, 10},
      {"9: ESC J n/216", 9, {'\r', 0x1B, 'J', 108}, 36},
      {"9: two LF, ESC j back one", 9, {'\n', '\n', 0x1B, 'j', 36, '\r'}, 12},
      {"24: ESC 3 n/180", 24, {0x1B, '3', 60, '\n'}, 60},
      {"24: ESC A n/60", 24, {0x1B, 'A', 10, '\n'}, 30},
      {"24: ESC + n/360", 24, {0x1B, '+', 120, '\n'}, 60},
      {"24: ESC J n/180", 24, {'\r', 0x1B, 'J', 45}, 45},
  };
  for (const Case& c : cases) {
    PaperSetup setup;
    setup.pins = c.pins;
    Printed out = Print(S("-") + c.between + S("-\f"), setup);
    ASSERT_EQ(out.pages.size(), 1u) << c.name;
    const PageImage& p = out.pages[0];
    const int first = FirstInkRow(p);
    ASSERT_GE(first, 0) << c.name;
    // The dash is one glyph row thick: skip it, find the next line's.
    int second = first;
    while (second < p.Height() && !InkColumns(p, second, second + 1).empty()) ++second;
    second = FirstInkRow(p, second);
    EXPECT_EQ(second - first, c.rows) << c.name;
  }
}

TEST(EscpFeed, HorizontalPositionMarginsAndTabs) {
  struct Case {
    const char* name;
    Bytes cmd;
    int dot;  // first ink column of the '|' that follows, at 120 dpi
  } cases[] = {
      // '|' is the middle glyph column: at 10 cpi two dots wide from dot 5 of its cell.
      {"home", {}, 5},
      {"ESC $ 60ths", {0x1B, '$', 30, 0}, 60 + 5},
      {"ESC \\ 120ths", {0x1B, '\\', 24, 0}, 24 + 5},
      {"ESC \\ back", {' ', ' ', 0x1B, '\\', 0xF4, 0xFF}, 12 + 5},
      {"ESC l", {0x1B, 'l', 5, '\r'}, 60 + 5},
      {"tab", {'\t'}, 96 + 5},
      {"ESC D", {0x1B, 'D', 3, 6, 0, '\t', '\t'}, 72 + 5},
      {"ESC $ beyond the margin is ignored", {0x1B, 'Q', 10, 0x1B, '$', 200, 0}, 5},
  };
  for (const Case& c : cases) {
    Printed out = Print(c.cmd + S("|\f"));
    ASSERT_EQ(out.pages.size(), 1u) << c.name;
    std::vector<int> cols = InkColumns(out.pages[0], 0, out.pages[0].Height());
    ASSERT_FALSE(cols.empty()) << c.name;
    EXPECT_EQ(cols[0], c.dot) << c.name;
  }
}

TEST(EscpGraphics, EveryDensityLandsAtItsResolution) {
  // Two columns: the top dot of the first and the bottom dot of the second.
  struct Case {
    int pins;
    Bytes cmd;
    int xdpi, ydpi;
    int x1, y1;  // the second dot, in picture dots
  } cases[] = {
      {9, {0x1B, '*', 0, 2, 0, 0x80, 0x01}, 60, 72, 1, 7},
      {9, {0x1B, '*', 1, 2, 0, 0x80, 0x01}, 120, 72, 1, 7},
      {9, {0x1B, '*', 2, 2, 0, 0x80, 0x01}, 120, 72, 1, 7},
      {9, {0x1B, '*', 3, 2, 0, 0x80, 0x01}, 240, 72, 1, 7},
      {9, {0x1B, '*', 4, 2, 0, 0x80, 0x01}, 80, 72, 1, 7},
      {9, {0x1B, '*', 6, 2, 0, 0x80, 0x01}, 90, 72, 1, 7},
      {9, {0x1B, 'K', 2, 0, 0x80, 0x01}, 60, 72, 1, 7},
      {9, {0x1B, 'L', 2, 0, 0x80, 0x01}, 120, 72, 1, 7},
      {9, {0x1B, 'Y', 2, 0, 0x80, 0x01}, 120, 72, 1, 7},
      {9, {0x1B, 'Z', 2, 0, 0x80, 0x01}, 240, 72, 1, 7},
      {9, {0x1B, '?', 'K', 3, 0x1B, 'K', 2, 0, 0x80, 0x01}, 240, 72, 1, 7},
      {9, {0x1B, '^', 0, 2, 0, 0x80, 0x00, 0x00, 0x80}, 60, 72, 1, 8},
      {24, {0x1B, '*', 32, 2, 0, 0x80, 0, 0, 0, 0, 0x01}, 60, 180, 1, 23},
      {24, {0x1B, '*', 33, 2, 0, 0x80, 0, 0, 0, 0, 0x01}, 120, 180, 1, 23},
      {24, {0x1B, '*', 38, 2, 0, 0x80, 0, 0, 0, 0, 0x01}, 90, 180, 1, 23},
      {24, {0x1B, '*', 39, 2, 0, 0x80, 0, 0, 0, 0, 0x01}, 180, 180, 1, 23},
      {24, {0x1B, '*', 40, 2, 0, 0x80, 0, 0, 0, 0, 0x01}, 360, 180, 1, 23},
      // 8-dot graphics on the 24-pin head: every third pin, 1/60 inch apart.
      {24, {0x1B, '*', 1, 2, 0, 0x80, 0x01}, 120, 60, 1, 7},
  };
  for (const Case& c : cases) {
    PaperSetup setup;
    setup.pins = c.pins;
    InterpreterStats st;
    Printed out = Print(c.cmd + S("\f"), setup, &st);
    const std::string name = std::to_string(c.pins) + " pins, mode " + std::to_string(c.cmd[2]);
    ASSERT_EQ(out.pages.size(), 1u) << name;
    const PageImage& p = out.pages[0];
    EXPECT_EQ(p.XDpi(), c.xdpi) << name;
    EXPECT_EQ(p.YDpi(), c.ydpi) << name;
    EXPECT_TRUE(p.Dot(0, 0)) << name;
    EXPECT_TRUE(p.Dot(c.x1, c.y1)) << name;
    EXPECT_EQ(p.InkedDots(), 2u) << name;
    EXPECT_EQ(st.ignoredCommands, 0u) << name;
  }
}

TEST(EscpGraphics, ModesTheHeadLacksAreSkippedWithTheirData) {
  // 24-dot graphics on a 9-pin head: the three-byte columns are passed over, the text
  // after them prints, nothing else does.
  InterpreterStats st;
  Bytes gfx = {0x1B, '*', 39, 3, 0, 0x1B, '@', 'X', 0x0C, 0x0C, 0x0C, 0x1D, 0x01, 0x01};
  Printed out = Print(gfx + S("-\f"), {}, &st);
  ASSERT_EQ(out.pages.size(), 1u);
  EXPECT_EQ(st.ignoredCommands, 1u);
  EXPECT_EQ(st.ignoredBytes, 5u + 9u);
  EXPECT_GT(out.pages[0].InkedDots(), 0u);
  EXPECT_EQ(FirstInkRow(out.pages[0]), 3);  // the dash, not graphics at row 0
  // ESC + on the 9-pin head, an unknown density: counted, the text goes on.
  Print(Bytes{0x1B, '+', 5, 0x1B, '*', 99, 'A', '\f'}, {}, &st);
  EXPECT_EQ(st.ignoredCommands, 2u);
}

TEST(EscpForm, FormLengthTopMarginAndItsEnd) {
  PaperSetup setup;  // 66 lines of 1/6 inch at 72 dpi: 792 rows
  Printed out = Print(S("A\f"), setup);
  ASSERT_EQ(out.pages.size(), 1u);
  EXPECT_EQ(out.pages[0].Height(), 792);
  EXPECT_EQ(out.pages[0].Width(), 95 * 12);
  // ESC C n lines, ESC C 0 n inches.
  out = Print(Bytes{0x1B, 'C', 33} + S("A\f"));
  EXPECT_EQ(out.pages.at(0).Height(), 396);
  out = Print(Bytes{0x1B, 'C', 0, 4} + S("A\f"));
  EXPECT_EQ(out.pages.at(0).Height(), 288);
  InterpreterStats st;
  out = Print(Bytes{0x1B, 'C', 0, 0} + S("A\f"), setup, &st);  // a form length of 0: ignored
  EXPECT_EQ(out.pages.at(0).Height(), 792);
  EXPECT_EQ(st.ignoredCommands, 1u);
  // Line feeds over the form's end start the next sheet; an FF then feeds no blank one.
  Bytes lines = {0x1B, 'C', 10};
  for (int i = 0; i < 12; ++i) lines = lines + S("L\n");
  out = Print(lines + S("\f"));
  ASSERT_EQ(out.pages.size(), 2u);
  EXPECT_EQ(FirstInkRow(out.pages[1]), 0);
  out = Print(Bytes{0x1B, 'C', 10} + S("L\n\n\n\n\n\n\n\n\n\n\f"));
  EXPECT_EQ(out.pages.size(), 1u);
  // A top margin from the settings; ESC N skips the perforation.
  setup.topUnits = 180;
  out = Print(S("A\f"), setup);
  EXPECT_EQ(FirstInkRow(out.pages.at(0)), 12);
  out = Print(Bytes{0x1B, 'C', 10, 0x1B, 'N', 4} + S("1\n2\n3\n4\n5\n6\n7\f"), setup);
  ASSERT_EQ(out.pages.size(), 2u);
  EXPECT_EQ(FirstInkRow(out.pages[1]), 12);  // line 6 at the top margin of sheet 2
  // A plain FF ejects a blank sheet too: paper went through the printer.
  EXPECT_EQ(Print(S("\f\f")).pages.size(), 2u);
  // The end of a job ejects a sheet with print only.
  EXPECT_EQ(Print(S("A")).pages.size(), 1u);
  EXPECT_EQ(Print(S("\n\n")).pages.size(), 0u);
}

TEST(EscpBadInput, BoundedAndCounted) {
  InterpreterStats st;
  // Truncated sequences at the end of a job.
  for (const Bytes& cut : {Bytes{0x1B}, Bytes{0x1B, '*', 39}, Bytes{0x1B, '$', 5}, Bytes{0x1B, 'D', 8, 16}}) {
    Print(S("A") + cut, {}, &st);
    EXPECT_EQ(st.ignoredBytes, cut.size()) << cut.size();
    EXPECT_EQ(st.ignoredCommands, 1u);
    EXPECT_EQ(st.pages, 1u);
  }
  // Graphics far beyond the paper: clipped, counted, the picture keeps its size.
  Bytes wide = {0x1B, '*', 0, 0xFF, 0xFF};
  wide.resize(wide.size() + 0xFFFF, 0xFF);
  Printed out = Print(wide + S("\f"), {}, &st);
  ASSERT_EQ(out.pages.size(), 1u);
  EXPECT_EQ(out.pages[0].Width(), 570);  // 9.5 inches at 60 dpi
  EXPECT_EQ(st.clippedDots, (0xFFFFu - 570u) * 8u);
  EXPECT_EQ(st.ignoredBytes, 0xFFFFu - 570u);
  // 64 KB of text without a line end: it wraps and runs over several sheets.
  out = Print(Bytes(64 * 1024, 'x'), {}, &st);
  EXPECT_EQ(st.pages, 11u);  // 95 columns a line, 66 lines a sheet
  for (const PageImage& p : out.pages) EXPECT_EQ(p.Height(), 792);
  // Binary noise: no crash, every sheet within the paper.
  std::mt19937 rng(7);
  Bytes noise(1 << 20);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  for (int pins : {9, 24}) {
    PaperSetup s;
    s.pins = pins;
    EscpInterpreter in(s);
    size_t maxBytes = 0;
    in.SetSink([&](const PageImage& p, const SheetInfo&) {
      maxBytes = std::max(maxBytes, p.Stride() * static_cast<size_t>(p.Height()));
      EXPECT_LE(p.WidthUnits(), s.widthUnits);
      EXPECT_LE(p.HeightUnits(), 22 * kUnitsY);
    });
    for (size_t i = 0; i < noise.size(); i += 4096) in.Feed(noise.data() + i, 4096);
    in.EndJob();
    EXPECT_GT(in.Stats().ignoredBytes, 0u);
    EXPECT_LE(maxBytes, size_t{9500} * 360 / 1000 / 8 * 22 * 360 + 22 * 360);  // one sheet at most 360 x 360 dpi
  }
}

TEST(EscpInterpreter, RawPendingCoversParametersAndData) {
  EscpInterpreter in;
  EXPECT_EQ(in.RawPending(), 0u);
  const Bytes head = {0x1B, '*', 1, 3, 0};
  in.Feed(head.data(), 2);
  EXPECT_EQ(in.RawPending(), 3u);
  in.Feed(head.data() + 2, 3);
  EXPECT_EQ(in.RawPending(), 3u);
  const Bytes data = {0x1D, 0x01, 0x01};
  in.Feed(data);
  EXPECT_EQ(in.RawPending(), 0u);
  EXPECT_TRUE(in.SheetInked());
}

TEST(HeadTime, FollowsTheMechanism) {
  auto seconds = [](const Bytes& d, int pins = 9) {
    PaperSetup s;
    s.pins = pins;
    return Print(d + S("\f"), s).infos.at(0).seconds;
  };
  const Bytes line(80, 'x');
  const double one = seconds(line);
  // 80 characters at 300 cps plus the sheet's feed (11 inches at 5 in/s, settle 10 ms).
  EXPECT_NEAR(one, 80.0 / 300 + 11.0 / 5 + 0.010, 0.01);
  const Bytes two = line + S("\r\n") + line;
  const double both = seconds(two);
  const double oneWay = seconds(Bytes{0x1B, 'U', 1} + two);
  EXPECT_GT(oneWay, both);  // the carriage returns empty
  EXPECT_NEAR(oneWay - both, 8.0 / 40, 0.01);
  EXPECT_NEAR(seconds(Bytes{0x1B, 'x', 1} + line, 24) - seconds(line, 24), 80.0 / 90 - 80.0 / 270, 0.01);  // letter quality
  // Dense graphics slow the carriage: 480 columns at 60 dpi vs. 1920 at 240 dpi.
  Bytes g60 = {0x1B, '*', 0, 0xE0, 0x01};
  g60.resize(g60.size() + 480, 0xFF);
  Bytes g240 = {0x1B, '*', 3, 0x80, 0x07};
  g240.resize(g240.size() + 1920, 0xAA);
  EXPECT_NEAR(seconds(g240) - seconds(g60), 8.0 / 7.5 - 8.0 / 30, 0.01);
}

TEST(PagePng, RoundTripKeepsDotsAndResolution) {
  Printed out = Print(Bytes{0x1B, '*', 1, 3, 0, 0x81, 0x42, 0x24} + S("\nInvoice\f"));
  ASSERT_EQ(out.pages.size(), 1u);
  const PageImage& p = out.pages[0];
  const std::string path = ::testing::TempDir() + "/escp_page_test.png";
  ASSERT_TRUE(WritePagePng(p, path));
  PngPicture back;
  ASSERT_TRUE(ReadPng(path, &back));
  EXPECT_EQ(back.width, p.Width());
  EXPECT_EQ(back.height, p.Height());
  EXPECT_EQ(back.xdpi, 120);
  EXPECT_EQ(back.ydpi, 72);
  uint64_t same = 0;
  for (int y = 0; y < p.Height(); ++y)
    for (int x = 0; x < p.Width(); ++x) same += back.Ink(x, y) == p.Dot(x, y);
  EXPECT_EQ(same, static_cast<uint64_t>(p.Width()) * static_cast<uint64_t>(p.Height()));
  EXPECT_TRUE(back.Ink(0, 0));
  EXPECT_TRUE(back.Ink(0, 7));
  std::filesystem::remove(path);
  EXPECT_EQ(PageFileName(12), "page-0012.png");
}

}  // namespace
}  // namespace vprinter::testing
