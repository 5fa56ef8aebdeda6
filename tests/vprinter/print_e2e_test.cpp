// A PDF invoice printed the way a shop prints it: a queue made by prninstall --install on
// the shipped PPD of a 9-pin and a 24-pin model in a private CUPS scheduler, CUPS's own
// filters down to its ESC/P filter, a file device, and that file fed to the virtual
// printer over its USB cable. Its page picture must match the same PDF rendered directly
// by Ghostscript at the head's resolution, band by band; a band shifted by one dot row, a
// wrong density or a dropped band must fail the same comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "installer/private_cupsd.h"
#include "vprinter/sim_setup.h"
#include "vprinter/virtual_printer.h"

namespace vprinter::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// A picture as ink dots, whatever it came from.
struct Dots {
  int width = 0, height = 0;
  std::vector<uint8_t> ink;
  bool At(int x, int y) const {
    return x >= 0 && y >= 0 && x < width && y < height &&
           ink[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
  }
};

Dots FromPage(const PageImage& p) {
  Dots d{p.Width(), p.Height(), {}};
  d.ink.resize(static_cast<size_t>(d.width) * static_cast<size_t>(d.height));
  for (int y = 0; y < d.height; ++y)
    for (int x = 0; x < d.width; ++x)
      d.ink[static_cast<size_t>(y) * static_cast<size_t>(d.width) + static_cast<size_t>(x)] =
          p.Dot(x, y);
  return d;
}

// A raw PBM (P4) as Ghostscript's pbmraw device writes it.
bool ReadPbm(const std::string& path, Dots* out) {
  std::ifstream f(path, std::ios::binary);
  std::string magic;
  f >> magic;
  // Comment lines may follow the magic number.
  while (f >> std::ws && f.peek() == '#') f.ignore(1 << 20, '\n');
  f >> out->width >> out->height;
  f.get();
  if (magic != "P4" || !f || out->width <= 0 || out->height <= 0) return false;
  const size_t stride = (static_cast<size_t>(out->width) + 7) / 8;
  std::vector<uint8_t> row(stride);
  out->ink.assign(static_cast<size_t>(out->width) * static_cast<size_t>(out->height), 0);
  for (int y = 0; y < out->height; ++y) {
    f.read(reinterpret_cast<char*>(row.data()), static_cast<std::streamsize>(stride));
    for (int x = 0; x < out->width; ++x)
      out->ink[static_cast<size_t>(y) * static_cast<size_t>(out->width) + static_cast<size_t>(x)] =
          row[static_cast<size_t>(x) / 8] >> (7 - x % 8) & 1;
  }
  return static_cast<bool>(f);
}

// How well the printed page matches the reference: the share of agreeing dots among all
// inked ones (both inked / either inked), over the page and per band of the head's height.
struct Match {
  double page = 0;
  double worstBand = 1;
  int worstBandTop = -1;
  int dx = 0, dy = 0;  // where the reference lies on the page
  std::string Describe() const {
    std::ostringstream o;
    o << "agreeing dots " << page * 100 << "% of the inked ones; ";
    if (worstBandTop < 0)
      o << "every strip agrees";
    else
      o << "worst strip at row " << worstBandTop << ": " << worstBand * 100 << "%";
    o << " (reference at " << dx << "," << dy << ")";
    return o.str();
  }
};

Match ComparePages(const Dots& page, const Dots& ref, int band, int dx0, int dy0) {
  Match best;
  best.page = -1;
  // The inked dots of each picture: far fewer than the page's dots.
  std::vector<std::pair<int, int>> pageInk, refInk;
  for (int y = 0; y < page.height; ++y)
    for (int x = 0; x < page.width; ++x)
      if (page.At(x, y)) pageInk.emplace_back(x, y);
  for (int y = 0; y < ref.height; ++y)
    for (int x = 0; x < ref.width; ++x)
      if (ref.At(x, y)) refInk.emplace_back(x, y);
  // The raster CUPS prints starts at the PPD's hardware margins; the filter places it to
  // 1/60 inch: look a few dots around where it should be.
  for (int dy = dy0 - 3; dy <= dy0 + 3; ++dy)
    for (int dx = dx0 - 4; dx <= dx0 + 4; ++dx) {
      uint64_t both = 0, refOnPage = 0;
      for (const auto& [x, y] : pageInk) both += ref.At(x + dx, y + dy);
      for (const auto& [x, y] : refInk)
        refOnPage += x - dx >= 0 && y - dy >= 0 && x - dx < page.width && y - dy < page.height;
      const uint64_t either = pageInk.size() + refOnPage - both;
      const double share = either ? static_cast<double>(both) / static_cast<double>(either) : 1;
      if (share > best.page) {
        best.page = share;
        best.dx = dx;
        best.dy = dy;
      }
    }
  // Bands with enough ink to judge.
  for (int top = 0; top < page.height; top += band) {
    uint64_t both = 0, either = 0;
    for (int y = top; y < std::min(page.height, top + band); ++y)
      for (int x = 0; x < page.width; ++x) {
        const bool a = page.At(x, y), b = ref.At(x + best.dx, y + best.dy);
        both += a && b;
        either += a || b;
      }
    if (either < 200) continue;
    const double share = static_cast<double>(both) / static_cast<double>(either);
    if (share < best.worstBand) {
      best.worstBand = share;
      best.worstBandTop = top;
    }
  }
  return best;
}

int RunProgram(const std::vector<std::string>& args, std::string* output = nullptr,
               int timeoutMs = 120000) {
  kp_test::ChildProcess c(args);
  if (!c.Started()) return -1;
  c.WaitForLine("(?!)", timeoutMs);  // all of its output, up to its end
  const int rc = c.Wait(timeoutMs);
  if (output) *output = c.Output();
  return rc;
}

Bytes ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Positions of the graphics commands (ESC * m nL nH) in what the filter sent, read the way
// the filter writes: its own few commands and their parameters.
struct Band {
  size_t at = 0, size = 0;
  int line = 0;  // paper moves before it: commands with the same number print one band
};
std::vector<Band> GraphicsCommands(const Bytes& d) {
  std::vector<Band> out;
  size_t i = 0;
  int line = 0;
  while (i + 1 < d.size()) {
    if (d[i] != 0x1B) {
      line += d[i] == '\n';
      ++i;
      continue;
    }
    const uint8_t c = d[i + 1];
    if (c == '*' && i + 4 < d.size()) {
      const int m = d[i + 2];
      const size_t cols = d[i + 3] | static_cast<size_t>(d[i + 4]) << 8;
      const size_t per = m == 72 ? 6 : m >= 32 ? 3 : 1;
      out.push_back({i, 5 + cols * per, line});
      i += 5 + cols * per;
    } else if (c == '$' || c == '\\') {
      i += 4;
    } else if (std::string("xUlQCN3+JA").find(static_cast<char>(c)) != std::string::npos) {
      line += c == 'J';
      i += 3;
    } else {
      i += 2;
    }
  }
  return out;
}

class PrintE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cupsd_.Running()) << cupsd_.Error();
    dir_ = cupsd_.Folder() + "/tmp/e2e";
    std::filesystem::create_directories(dir_);
    std::filesystem::permissions(dir_, std::filesystem::perms::all);
    pdf_ = dir_ + "/invoice.pdf";
    std::string out;
    ASSERT_EQ(RunProgram({INVOICE_PDF_EXE, pdf_}, &out), 0) << out;
  }

  // Installs `model` on a file device with prninstall; the queue's name.
  std::string Install(const std::string& model, const std::string& file) {
    std::string out;
    EXPECT_EQ(RunProgram({PRNINSTALL_EXE, "--lang", "en", "-h", cupsd_.Socket(), "--data", KP_INSTALLER_DATA,
                          "--install", model, "--port", "file:" + file},
                         &out),
              0)
        << out;
    // The queue takes the printer name with its blanks made underscores; whatever the
    // language of the messages, CUPS says where it prints.
    std::string queue = model;
    std::replace(queue.begin(), queue.end(), ' ', '_');
    std::string device;
    if (RunProgram({"/usr/bin/lpstat", "-h", cupsd_.Socket(), "-v", queue}, &device) == 0 &&
        device.find(file) != std::string::npos)
      return queue;
    ADD_FAILURE() << "no queue " << queue << " printing to " << file << ":\n" << device << out;
    return {};
  }

  // Prints the invoice on `queue` at `resolution`; what the file device received.
  Bytes PrintInvoice(const std::string& queue, const std::string& file,
                     const std::string& resolution) {
    std::filesystem::remove(file);
    std::string out;
    EXPECT_EQ(
        RunProgram({"/usr/bin/lp", "-h", cupsd_.Socket(), "-d", queue, "-o",
                    "PageSize=140.05x240.95mmRotated", "-o", "Resolution=" + resolution, pdf_},
                   &out),
        0)
        << out;
    // "request id is QUEUE-N (1 file(s))": done when that job is among the completed ones.
    const size_t at = out.find("request id is ");
    EXPECT_NE(at, std::string::npos) << out;
    const std::string id =
        at == std::string::npos ? queue : out.substr(at + 14, out.find(' ', at + 14) - at - 14);
    const bool done = kp_test::WaitUntil(
        [&] {
          std::string jobs;
          RunProgram({"/usr/bin/lpstat", "-h", cupsd_.Socket(), "-W", "completed", "-o", queue},
                     &jobs);
          return jobs.find(id + " ") != std::string::npos;
        },
        std::chrono::seconds(120), kp_test::Every(std::chrono::milliseconds(100)));
    EXPECT_TRUE(done) << id << " did not complete";
    Bytes data = ReadAll(file);
    if (data.empty()) {
      std::string jobs;
      RunProgram({"/usr/bin/lpstat", "-h", cupsd_.Socket(), "-W", "all", "-l", "-o", queue}, &jobs);
      ADD_FAILURE() << "the job left nothing on the file device\n" << jobs << cupsd_.Log();
    }
    return data;
  }

  // The printer's pages from print data fed over USB.
  std::vector<PageImage> Printed(int pins, const Bytes& data) {
    PrinterConfig cfg;
    cfg.pins = pins;
    std::shared_ptr<VirtualPrinter> printer;
    plat::sim::SimOptions o;
    o.timeScale = 50;
    auto world = MakeSimWorldWithPrinter(&printer, o, cfg);
    // The form's top under the head: the raster's first row is the paper's.
    EXPECT_TRUE(printer->SetSetting("top_margin", "0"));
    std::mutex mu;
    std::vector<PageImage> pages;
    printer->SetPageSink([&](const PageImage& p, const SheetInfo&) {
      std::lock_guard<std::mutex> lk(mu);
      pages.push_back(p);
    });
    std::unique_ptr<plat::Device> usb;
    const std::string path = plat::UsbDevicePathFromInstanceId(
        "USB\\VID_1FC9&PID_7614\\" + cfg.serial, plat::kUsbPrintInterfaceGuid);
    EXPECT_EQ(world->OpenDevice(path, plat::OpenOptions{}, &usb), plat::Err::Ok);
    if (usb) {
      for (size_t i = 0; i < data.size(); i += 4096) {
        uint32_t n = 0;
        const uint32_t len = static_cast<uint32_t>(std::min<size_t>(4096, data.size() - i));
        EXPECT_EQ(usb->Write(data.data() + i, len, &n, 60000), plat::Err::Ok);
      }
      usb.reset();
    }
    printer->EndPrintJob();
    printer->SetPageSink(nullptr);
    printer->Stop();
    std::lock_guard<std::mutex> lk(mu);
    return pages;
  }

  Dots Reference(int xdpi, int ydpi) {
    const std::string pbm =
        dir_ + "/ref-" + std::to_string(xdpi) + "x" + std::to_string(ydpi) + ".pbm";
    std::string out;
    EXPECT_EQ(
        RunProgram({"/usr/bin/gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pbmraw",
                    "-r" + std::to_string(xdpi) + "x" + std::to_string(ydpi), "-o", pbm, pdf_},
                   &out),
        0)
        << out;
    Dots d;
    EXPECT_TRUE(ReadPbm(pbm, &d)) << pbm;
    return d;
  }

  kp_test::PrivateCupsd cupsd_;
  std::string dir_, pdf_;
};

TEST_F(PrintE2eTest, InvoiceThroughCupsMatchesThePdfOnBothHeads) {
  struct Case {
    const char* model;
    int pins;
    const char* resolution;
    int xdpi, ydpi;
  } cases[] = {
      {"Norvik LM-7614", 9, "120x72dpi", 120, 72},
      {"Norvik LM-7614", 9, "240x72dpi", 240, 72},
      {"Norvik LM-7625", 24, "360x180dpi", 360, 180},
      {"Norvik LM-7625", 24, "360dpi", 360, 360},
  };
  // The filter feeds the paper in steps of 8 dot rows whatever the head: strips of that
  // height each lie within one pass.
  constexpr int kStrip = 8;
  // Thresholds: what the two renderings of one PDF share once placed alike. A band moved
  // by one dot row, a wrong density or a dropped band falls far below them.
  // The two renderings agree on every dot here; other filter chains may differ at edges.
  constexpr double kPageShare = 0.97, kBandShare = 0.95;
  std::map<std::string, std::string> queues;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " at " + c.resolution);
    const std::string file = dir_ + "/out-" + std::to_string(c.pins) + ".prn";
    if (!queues.count(c.model)) queues[c.model] = Install(c.model, file);
    ASSERT_FALSE(queues[c.model].empty());
    const Bytes data = PrintInvoice(queues[c.model], file, c.resolution);
    ASSERT_FALSE(data.empty());
    std::vector<PageImage> pages = Printed(c.pins, data);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].XDpi(), c.xdpi);
    EXPECT_EQ(pages[0].YDpi(), c.ydpi);
    // 241 x 140 mm: the paper's width, the form length the filter set.
    EXPECT_EQ(pages[0].Width(), 95 * c.xdpi / 10);
    EXPECT_EQ(pages[0].Height(), c.ydpi * 11 / 2);
    const Dots ref = Reference(c.xdpi, c.ydpi);
    const Dots page = FromPage(pages[0]);
    // The hardware margins of the PPD: 9 points.
    const int dx0 = c.xdpi / 8, dy0 = c.ydpi / 8;
    const Match m = ComparePages(page, ref, kStrip, dx0, dy0);
    std::printf("%s at %s: %zu bytes; %s\n", c.model, c.resolution, data.size(),
                m.Describe().c_str());
    EXPECT_GE(m.page, kPageShare) << m.Describe();
    EXPECT_GE(m.worstBand, kBandShare) << m.Describe();

    // The same comparison fails on real faults. The band with the most data: every
    // graphics command printed between the same two paper moves.
    std::vector<Band> bands = GraphicsCommands(data);
    ASSERT_GT(bands.size(), 3u);
    const Band biggest = *std::max_element(
        bands.begin(), bands.end(), [](const Band& a, const Band& b) { return a.size < b.size; });
    size_t first = data.size(), last = 0;
    for (const Band& b : bands)
      if (b.line == biggest.line) {
        first = std::min(first, b.at);
        last = std::max(last, b.at + b.size);
      }
    auto check = [&](const char* fault, const Bytes& changed) {
      std::vector<PageImage> bad = Printed(c.pins, changed);
      if (bad.size() != 1) {  // the fault shows already in the number of sheets
        std::printf("  with %s: %zu sheets\n", fault, bad.size());
        return;
      }
      const Match f = ComparePages(FromPage(bad[0]), ref, kStrip, dx0, dy0);
      std::printf("  with %s: %s\n", fault, f.Describe().c_str());
      EXPECT_TRUE(f.page < kPageShare || f.worstBand < kBandShare) << fault << ": " << f.Describe();
    };
    auto splice = [&](const Bytes& before, bool keepBand, const Bytes& after) {
      Bytes out(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(first));
      out.insert(out.end(), before.begin(), before.end());
      if (keepBand)
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(first),
                   data.begin() + static_cast<std::ptrdiff_t>(last));
      out.insert(out.end(), after.begin(), after.end());
      out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(last), data.end());
      return out;
    };
    // The band one dot row lower: fed down before it and back after it.
    if (c.pins == 9)
      check("a band one row lower", splice({0x1B, 'J', 3}, true, {0x1B, 'j', 3}));
    else if (c.ydpi == 180)
      check("a band one row lower", splice({0x1B, 'J', 1}, true, {0x1B, 'j', 1}));
    else
      check("a band one row lower",
            splice({0x1B, '(', 'v', 2, 0, 1, 0}, true, {0x1B, '(', 'v', 2, 0, 0xFF, 0xFF}));
    check("a dropped band", splice({}, false, {}));
    // Every band at the next density down (half the columns per inch).
    Bytes density = data;
    for (const Band& b : bands) {
      uint8_t& m = density[b.at + 2];
      m = m == 1 ? 0 : m == 3 ? 1 : m == 40 ? 39 : m == 39 ? 33 : m == 72 ? 40 : m;
    }
    if (density != data) check("a wrong density", density);
  }
}

}  // namespace
}  // namespace vprinter::testing
