// The encoder's output read back by a small reader of the commands it may use: every page
// prints the dots of its raster and nothing else, the paper ends on the next form's top,
// and the bytes are few.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "escp/raster_encoder.h"

namespace {

using Page = std::vector<std::vector<uint8_t>>;  // lines of packed dots

struct Dot {
  unsigned x, y;
  bool operator<(const Dot& o) const { return y != o.y ? y < o.y : x < o.x; }
  bool operator==(const Dot&) const = default;
};

// Reads the graphics subset back into dots at the raster's resolution. The paper position
// runs on over the pages of continuous paper; FF moves to the next page's top.
struct Reader {
  escp::Resolution res;
  unsigned pageHeight = 0;
  std::vector<std::set<Dot>> pages;
  uint64_t y = 0;         // fine vertical units from the first page's top
  unsigned x = 0;         // fine horizontal units (1/720")
  unsigned lfUnits = 0;   // LF's move in fine units
  unsigned graphicsCommands = 0;
  std::vector<unsigned> graphicsWidths;
  std::string error;

  unsigned Fine() const { return res.pins == 24 ? 360 : 216; }
  unsigned LineFine() const { return Fine() / static_cast<unsigned>(res.ydpi); }
  unsigned ColFine() const { return 720 / static_cast<unsigned>(res.xdpi); }

  void Dots(uint8_t byte, unsigned firstPin, unsigned col) {
    const unsigned pinFine = res.pins == 24 ? 2 : 3;
    for (unsigned b = 0; b < 8; ++b) {
      if (!(byte & (0x80 >> b))) continue;
      const uint64_t fy = y + (firstPin + b) * pinFine;
      if (fy % LineFine()) { error = "dot between raster lines"; return; }
      const uint64_t line = fy / LineFine();
      const size_t page = line / pageHeight;
      if (pages.size() <= page) pages.resize(page + 1);
      pages[page].insert({col, static_cast<unsigned>(line % pageHeight)});
    }
  }

  // Reads `d`; false when it ends inside a command or holds one outside the subset.
  bool Read(const std::vector<uint8_t>& d) {
    size_t i = 0;
    auto need = [&](size_t n) { return i + n <= d.size(); };
    while (i < d.size() && error.empty()) {
      const uint8_t c = d[i++];
      if (c == 0x0D) { x = 0; continue; }
      if (c == 0x0A) { x = 0; y += lfUnits; continue; }
      if (c == 0x0C) {
        x = 0;
        const uint64_t page = res.pins == 24 ? 360 : 216;
        (void)page;
        const uint64_t pageFine = static_cast<uint64_t>(pageHeight) * LineFine();
        y = (y / pageFine + 1) * pageFine;
        continue;
      }
      if (c != 0x1B) { error = "stray byte " + std::to_string(c); break; }
      if (!need(1)) return false;
      const uint8_t cmd = d[i++];
      switch (cmd) {
        case '@': break;
        case '3': case 'C': if (!need(1)) return false; ++i; break;
        case '+': if (!need(1)) return false; lfUnits = d[i++]; break;
        case 'J': {
          if (!need(1)) return false;
          const unsigned n = d[i++];
          y += res.pins == 24 ? n * 2 : n;
          break;
        }
        case '\\': {
          if (!need(2)) return false;
          const unsigned units = d[i] | d[i + 1] << 8;
          i += 2;
          x += units * (res.pins == 24 ? 4 : 6);
          break;
        }
        case 'K': case 'L': case 'Z': case '*': {
          unsigned mode = cmd == 'K' ? 0 : cmd == 'L' ? 1 : cmd == 'Z' ? 3 : 0;
          if (cmd == '*') { if (!need(1)) return false; mode = d[i++]; }
          if (!need(2)) return false;
          const unsigned n = d[i] | d[i + 1] << 8;
          i += 2;
          // The head's modes: 240 dpi is printed by 120-dpi passes and 240-dpi moves.
          const bool allowed = res.pins == 24 ? mode == (res.xdpi == 360 ? 40u : 39u)
                               : res.xdpi == 60 ? mode == 0
                               : res.xdpi == 120 ? mode == 1
                                                 : mode == 1 || mode == 3;
          if (!allowed) { error = "mode " + std::to_string(mode); break; }
          const unsigned density = mode == 0 ? 60 : mode == 1 ? 120 : mode == 3 ? 240 : mode == 39 ? 180 : 360;
          const unsigned step = 720 / density;
          const unsigned cb = res.pins == 24 ? 3 : 1;
          if (!need(static_cast<size_t>(n) * cb)) return false;
          ++graphicsCommands;
          graphicsWidths.push_back(n);
          for (unsigned k = 0; k < n; ++k) {
            const unsigned fx = x + k * step;
            for (unsigned b = 0; b < cb; ++b) {
              const uint8_t v = d[i + k * cb + b];
              if (mode == 3 && k + 1 < n && (v & d[i + (k + 1) * cb + b])) error = "adjacent dots at 240 dpi";
              if (v && fx % ColFine()) error = "dots between raster columns";
              Dots(v, b * 8, fx / ColFine());
            }
          }
          i += static_cast<size_t>(n) * cb;
          x += n * step;
          break;
        }
        default: error = "command ESC " + std::to_string(cmd); break;
      }
    }
    return error.empty();
  }
};

std::set<Dot> DotsOf(const Page& p, unsigned width) {
  std::set<Dot> s;
  for (unsigned y = 0; y < p.size(); ++y)
    for (unsigned x = 0; x < width; ++x)
      if (p[y][x / 8] & (0x80 >> (x % 8))) s.insert({x, y});
  return s;
}

// An invoice-like page: text rows of glyph blocks, a rule, scattered dots, a solid block.
Page MakePage(unsigned width, unsigned height, unsigned seed) {
  std::mt19937 rng(seed);
  Page p(height, std::vector<uint8_t>((width + 7) / 8, 0));
  auto set = [&](unsigned x, unsigned y) {
    if (x < width && y < height) p[y][x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
  };
  for (unsigned row = height / 10; row + 12 < height * 7 / 10; row += height / 8 + 3)
    for (unsigned x = width / 20; x < width * 3 / 5; ++x)
      for (unsigned y = row; y < row + 10; ++y)
        if (rng() % 3 == 0) set(x, y);
  for (unsigned x = 0; x < width; ++x) set(x, height * 3 / 4);  // a full-width rule
  for (int i = 0; i < 200; ++i) set(rng() % width, rng() % height);
  for (unsigned y = height - 5; y < height; ++y) set(width - 1, y);  // the last column, last lines
  return p;
}

struct Encoded {
  std::vector<uint8_t> bytes;
  std::vector<size_t> chunkEnds;
};

Encoded Encode(const escp::Resolution& r, const std::vector<Page>& pages, unsigned width, escp::PageEnd end) {
  Encoded e;
  escp::RasterEncoder enc(r, [&](const uint8_t* d, size_t n) {
    e.bytes.insert(e.bytes.end(), d, d + n);
    e.chunkEnds.push_back(e.bytes.size());
    return true;
  });
  EXPECT_TRUE(enc.StartJob());
  for (const Page& p : pages) {
    EXPECT_TRUE(enc.StartPage(width, static_cast<unsigned>(p.size())));
    for (const auto& line : p) EXPECT_TRUE(enc.AddLine(line.data()));
    EXPECT_TRUE(enc.EndPage(end));
  }
  EXPECT_TRUE(enc.EndJob());
  EXPECT_EQ(enc.BytesOut(), e.bytes.size());
  return e;
}

const escp::Resolution kResolutions[] = {
    {9, 60, 72}, {9, 120, 72}, {9, 240, 72}, {24, 180, 180}, {24, 360, 180}, {24, 360, 360},
};

TEST(RasterEncoder, EveryResolutionPrintsExactlyThePagesDots) {
  for (const escp::Resolution& r : kResolutions) {
    SCOPED_TRACE(std::to_string(r.pins) + " pins " + std::to_string(r.xdpi) + "x" + std::to_string(r.ydpi));
    ASSERT_TRUE(escp::Supported(r));
    // A width that is no whole byte and a height that is no whole band.
    const unsigned width = static_cast<unsigned>(r.xdpi) * 3 + 5;
    const unsigned height = static_cast<unsigned>(r.ydpi) * 2 + 7;
    const std::vector<Page> pages = {MakePage(width, height, 1), MakePage(width, height, 2)};
    for (escp::PageEnd end : {escp::PageEnd::Feed, escp::PageEnd::FormFeed}) {
      const Encoded e = Encode(r, pages, width, end);
      Reader rd{r, height};
      ASSERT_TRUE(rd.Read(e.bytes)) << rd.error;
      ASSERT_EQ(rd.pages.size(), 2u);
      for (size_t i = 0; i < pages.size(); ++i) EXPECT_TRUE(rd.pages[i] == DotsOf(pages[i], width)) << "page " << i;
      // The paper ends on the third form's top: nothing lost, nothing fed twice.
      EXPECT_EQ(rd.y, 2ull * height * rd.LineFine());
      // Every chunk handed over ends with a whole command: a job stopped between two
      // chunks leaves the printer ready for the next one.
      size_t from = 0;
      for (size_t to : e.chunkEnds) {
        Reader part{r, height};
        EXPECT_TRUE(part.Read(std::vector<uint8_t>(e.bytes.begin() + static_cast<ptrdiff_t>(from),
                                                   e.bytes.begin() + static_cast<ptrdiff_t>(to))))
            << "chunk ending at " << to << " " << part.error;
        from = to;
      }
    }
  }
}

TEST(RasterEncoder, BlankSpaceCostsFeedsNotGraphics) {
  const escp::Resolution r{24, 360, 180};
  const unsigned width = 3415, height = 992;  // 241 x 140 mm
  Page p(height, std::vector<uint8_t>((width + 7) / 8, 0));
  // One dot near the right edge, half way down.
  p[500][3000 / 8] = 0x80 >> (3000 % 8);
  const Encoded e = Encode(r, {p}, width, escp::PageEnd::Feed);
  Reader rd{r, height};
  ASSERT_TRUE(rd.Read(e.bytes)) << rd.error;
  ASSERT_EQ(rd.graphicsCommands, 1u);
  // One column sent (the head moved over the blank ones, nothing after it).
  EXPECT_EQ(rd.graphicsWidths[0], 1u);
  EXPECT_LT(e.bytes.size(), 40u);

  // A blank page is feeds only.
  Page blank(height, std::vector<uint8_t>((width + 7) / 8, 0));
  const Encoded b = Encode(r, {blank}, width, escp::PageEnd::Feed);
  Reader rb{r, height};
  ASSERT_TRUE(rb.Read(b.bytes));
  EXPECT_EQ(rb.graphicsCommands, 0u);
  EXPECT_EQ(rb.y, static_cast<uint64_t>(height) * rb.LineFine());
  EXPECT_LT(b.bytes.size(), 20u);
}

TEST(RasterEncoder, LongBlankRunsInsideALineAreMovedOver) {
  const escp::Resolution r{9, 120, 72};
  const unsigned width = 1000;
  Page p(8, std::vector<uint8_t>(width / 8, 0));
  p[0][0] = 0x80;           // column 0
  p[0][1] = 0x40;           // column 9: a short gap stays in the same command
  p[0][100] = 0x80;         // column 800: a long gap is a head move
  const Encoded e = Encode(r, {p}, width, escp::PageEnd::Feed);
  Reader rd{r, 8};
  ASSERT_TRUE(rd.Read(e.bytes)) << rd.error;
  EXPECT_EQ(rd.graphicsWidths, (std::vector<unsigned>{10, 1}));
  EXPECT_TRUE(rd.pages[0] == DotsOf(p, width));
}

TEST(RasterEncoder, OnlyTheHeadsResolutionsAreSupported) {
  EXPECT_FALSE(escp::Supported({9, 180, 180}));
  EXPECT_FALSE(escp::Supported({24, 120, 72}));
  EXPECT_FALSE(escp::Supported({24, 180, 360}));
  EXPECT_FALSE(escp::Supported({12, 120, 72}));
}

// ---- text ------------------------------------------------------------------------------

std::string Text(const escp::TextOptions& o, const std::string& in, bool formFeed) {
  std::string out;
  escp::TextEncoder enc(o, [&](const uint8_t* d, size_t n) {
    out.append(reinterpret_cast<const char*>(d), n);
    return true;
  });
  EXPECT_TRUE(enc.StartJob());
  // Fed in two pieces split inside a UTF-8 sequence when there is one.
  const size_t cut = in.find('\xE4') == std::string::npos ? in.size() / 2 : in.find('\xE4') + 1;
  EXPECT_TRUE(enc.Add(in.data(), cut));
  EXPECT_TRUE(enc.Add(in.data() + cut, in.size() - cut));
  EXPECT_TRUE(enc.EndJob(formFeed));
  return out;
}

TEST(TextEncoder, PrintsTheTextInTheFontWithNoCommandsFromTheDocument) {
  const std::string init10x6 = "\x1B@\x1BP\x1B" "2";
  struct Case {
    const char* name;
    escp::TextOptions o;
    std::string in;
    bool formFeed;
    std::string out;
  };
  const Case cases[] = {
      {"lines", {}, "ab\ncd\r\n", true, init10x6 + "ab\r\ncd\r\n\f"},
      {"12 cpi 8 lpi", {12, 8}, "x", false, std::string("\x1B@\x1BM\x1B" "0") + "x\r\n"},
      {"15 cpi", {15, 6}, "", true, std::string("\x1B@\x1Bg\x1B" "2")},
      {"escape sequences dropped", {}, "a\x1B@b\x07\x1B*\x01", true, init10x6 + "a@b*\f"},
      {"non-ASCII as one ?", {}, "1\xE4\xB8\xADx\xC3", true, init10x6 + "1?x?\f"},
      {"form feed and page length", {10, 6, 2}, "a\nb\nc\fd", true,
       init10x6 + "\x1B" "C\x02" "a\r\nb\r\nc\fd\f"},
      {"tear-off ends on the next form", {10, 6, 3}, "a\n", false, init10x6 + "\x1B" "C\x03" "a\r\n\f"},
      {"tab and overprint", {}, "a\tb\rc", true, init10x6 + "a\tb\rc\f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(c.o, c.in, c.formFeed), c.out);
  }
}

}  // namespace
