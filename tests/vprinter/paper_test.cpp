// Print data through the printer's cables onto paper: graphics bytes that look like
// commands stay dots, the quiet time ends a job, the settings give the form, and the head
// sequence switches the head the pictures are drawn with.
#include <gtest/gtest.h>

#include <mutex>

#include "vp_fixture.h"

namespace vprinter::testing {
namespace {

class PaperTest : public VpTest {
 protected:
  void Make(PrinterConfig cfg = {}) {
    VpTest::Make(std::move(cfg));
    printer().SetPageSink([this](const PageImage& p, const SheetInfo& i) {
      std::lock_guard<std::mutex> lk(mu_);
      pages_.push_back(p);
      infos_.push_back(i);
    });
  }
  size_t Pages() {
    std::lock_guard<std::mutex> lk(mu_);
    return pages_.size();
  }
  PageImage Page(size_t i) {
    std::lock_guard<std::mutex> lk(mu_);
    return pages_.at(i);
  }

  std::mutex mu_;
  std::vector<PageImage> pages_;
  std::vector<SheetInfo> infos_;
};

TEST_F(PaperTest, GraphicsBytesThatLookLikeCommandsAreDots) {
  Make();
  plat::Device* usb = Open(UsbPath());
  ASSERT_NE(usb, nullptr);
  // A band whose columns spell a status query, the handshake and the head sequence.
  Bytes band = Cat({H("1D 01 01"), kHandshake, H("1B 1D 07 0C 00 00 01"), H("1B 5D")});
  Bytes job = Cat({H("1B 40"), H("1B 2A 01"), {static_cast<uint8_t>(band.size()), 0}, band, H("0C")});
  // In pieces that cut the command and its data apart.
  for (size_t i = 0; i < job.size(); i += 3)
    Write(usb, Bytes(job.begin() + static_cast<std::ptrdiff_t>(i), job.begin() + static_cast<std::ptrdiff_t>(std::min(job.size(), i + 3))));
  ASSERT_TRUE(WaitFor([&] { return Pages() == 1; }));
  EXPECT_TRUE(Quiet(usb));  // nothing answered
  const PageImage p = Page(0);
  EXPECT_EQ(p.XDpi(), 120);
  uint64_t bits = 0;
  for (uint8_t b : band) bits += static_cast<uint64_t>(__builtin_popcount(b));
  EXPECT_EQ(p.InkedDots(), bits);
  // The panel's top margin of one line: 12 rows at 72 dpi.
  for (size_t x = 0; x < band.size(); ++x)
    for (int y = 0; y < 8; ++y)
      EXPECT_EQ(p.Dot(static_cast<int>(x), 12 + y), (band[x] >> (7 - y) & 1) != 0) << x << "," << y;
  EXPECT_EQ(printer().Pins(), 9);
  EXPECT_EQ(printer().GetCounters().printBytes, job.size());
  EXPECT_EQ(printer().GetPaperStatus().pages, 1u);
}

TEST_F(PaperTest, QuietTimeEndsTheJobAndTheFormComesFromTheSettings) {
  PrinterConfig cfg;
  cfg.paperIdleMs = 1000;
  Make(cfg);
  // Page length 12 lines (2 inches), paper 8 inches, in the settings block.
  Bytes eds = printer().EdsBlock();
  eds[24 + 4] = 12;
  eds[24 + 5] = 80;
  FillBlockChecksum(&eds);
  printer().SetEdsBlock(eds);
  plat::Device* lpt = Open("lpt1");
  Write(lpt, Str("Total 42.00\r\n"));
  ASSERT_TRUE(WaitFor([&] { return Pages() == 1; }, 30000));
  EXPECT_EQ(Page(0).Height(), 144);  // 2 inches at 72 dpi
  EXPECT_EQ(Page(0).Width(), 960);   // 8 inches at 120 dpi
  EXPECT_GT(printer().GetPaperStatus().lastPageSeconds, 0.0);
  // The 24-pin head: the next job draws at its resolution.
  Write(lpt, Cat({H("1B 40"), H("1B 1D 07 0C 00 00 01 0D 0A"), H("1B 1D 07 00 0D 0A 0C")}));
  ASSERT_TRUE(WaitFor([&] { return printer().Pins() == 24; }));
  const size_t before = Pages();
  Write(lpt, Cat({Str("X"), H("0C")}));
  ASSERT_TRUE(WaitFor([&] { return Pages() == before + 1; }));
  EXPECT_EQ(Page(before).YDpi(), 180);
}

}  // namespace
}  // namespace vprinter::testing
