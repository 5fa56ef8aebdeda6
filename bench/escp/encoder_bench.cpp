// The encoder against the PPD queue's filter, in one run: the same invoice page (241 x 140
// mm) as raster at each resolution of the catalogue, encoded by us and by CUPS's
// rastertoepson with the shipped PPD; bytes per page and their ratio (target <= 0.5).
// Then the encoder's invoice pages per second at 360 x 180 dpi on one core (target >= 100),
// and a page of text in text mode against the same text as graphics (bytes, head passes).
//
//   escp_encoder_bench <driver folder with "Norvik 9pin" and "Norvik 24pin"> [escp_invoice_pdf]
// With the second argument, the end-to-end print test's invoice is measured too.
#include <cups/raster.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "escp/raster_encoder.h"
#include "support/invoice_pdf.h"

namespace {

constexpr double kWidthIn = 241 / 25.4, kHeightIn = 140 / 25.4;

struct Raster {
  unsigned width, height, bpl;
  std::vector<uint8_t> bits;
  uint8_t* Line(unsigned y) { return &bits[static_cast<size_t>(y) * bpl]; }
  void Set(unsigned x, unsigned y) {
    if (x < width && y < height) Line(y)[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
  }
};

// The invoice PDF rendered by poppler (as the application renders PDF jobs) at the
// resolution, one bit per dot.
Raster Invoice(const std::string& pdfPath, int xdpi, int ydpi) {
  Raster r{0, 0, 0, {}};
  const std::string cmd = "pdftoppm -mono -rx " + std::to_string(xdpi) + " -ry " + std::to_string(ydpi) + " '" +
                          pdfPath + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  unsigned w = 0, h = 0;
  if (std::fscanf(p, "P4 %u %u", &w, &h) == 2 && std::fgetc(p) != EOF) {
    r.width = w;
    r.height = h;
    r.bpl = (w + 7) / 8;
    r.bits.assign(static_cast<size_t>(r.bpl) * h, 0);
    if (std::fread(r.bits.data(), 1, r.bits.size(), p) != r.bits.size()) r.width = r.height = 0;
  }
  pclose(p);
  return r;
}

uint64_t OurBytes(const escp::Resolution& res, Raster& page) {
  uint64_t n = 0;
  escp::RasterEncoder enc(res, [&](const uint8_t*, size_t k) { n += k; return true; });
  enc.StartJob();
  enc.StartPage(page.width, page.height);
  for (unsigned y = 0; y < page.height; ++y) enc.AddLine(page.Line(y));
  enc.EndPage(escp::PageEnd::Feed);
  enc.EndJob();
  return n;
}

// rastertoepson's bytes for the page, or -1 when it could not run.
long long FilterBytes(const std::string& ppd, int xdpi, int ydpi, Raster& page) {
  char rasterPath[] = "/tmp/escp-bench-XXXXXX";
  const int fd = mkstemp(rasterPath);
  if (fd < 0) return -1;
  cups_raster_t* ras = cupsRasterOpen(fd, CUPS_RASTER_WRITE);
  cups_page_header2_t h{};
  h.HWResolution[0] = static_cast<unsigned>(xdpi);
  h.HWResolution[1] = static_cast<unsigned>(ydpi);
  h.PageSize[0] = static_cast<unsigned>(kWidthIn * 72 + 0.5);
  h.PageSize[1] = static_cast<unsigned>(kHeightIn * 72 + 0.5);
  h.cupsWidth = page.width;
  h.cupsHeight = page.height;
  h.cupsBitsPerColor = 1;
  h.cupsBitsPerPixel = 1;
  h.cupsBytesPerLine = page.bpl;
  h.cupsColorOrder = CUPS_ORDER_CHUNKED;
  h.cupsColorSpace = CUPS_CSPACE_K;
  h.NumCopies = 1;
  cupsRasterWriteHeader2(ras, &h);
  for (unsigned y = 0; y < page.height; ++y) cupsRasterWritePixels(ras, page.Line(y), page.bpl);
  cupsRasterClose(ras);
  close(fd);
  const std::string cmd = "PPD='" + ppd + "' /usr/lib/cups/filter/rastertoepson 1 bench bench 1 '' " +
                          rasterPath + " 2>/dev/null | wc -c";
  long long bytes = -1;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    if (fscanf(p, "%lld", &bytes) != 1) bytes = -1;
    pclose(p);
  }
  unlink(rasterPath);
  return bytes > 0 ? bytes : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string drivers = argc > 1 ? argv[1] : ".";
  char pdfPath[] = "/tmp/escp-invoice-XXXXXX";
  char formPath[] = "/tmp/escp-form-XXXXXX";
  for (auto [path, ruled] : {std::pair<char*, bool>{pdfPath, true}, {formPath, false}}) {
    const int fd = mkstemp(path);
    if (fd < 0) return 1;
    const std::string pdf = kp_test::InvoicePdf(ruled);
    if (write(fd, pdf.data(), pdf.size()) != static_cast<ssize_t>(pdf.size())) return 1;
    close(fd);
  }
  struct Row {
    escp::Resolution res;
    const char* ppd;
  };
  const Row rows[] = {
      {{9, 60, 72}, "Norvik 9pin/nlm7614.ppd"},     {{9, 120, 72}, "Norvik 9pin/nlm7614.ppd"},
      {{9, 240, 72}, "Norvik 9pin/nlm7614.ppd"},    {{24, 180, 180}, "Norvik 24pin/nlm7625.ppd"},
      {{24, 360, 180}, "Norvik 24pin/nlm7625.ppd"}, {{24, 360, 360}, "Norvik 24pin/nlm7625.ppd"},
  };
  int failures = 0;
  char e2ePath[] = "/tmp/escp-e2e-XXXXXX";
  std::vector<std::pair<const char*, const char*>> invoices = {{pdfPath, "ruled table"},
                                                               {formPath, "text on a pre-printed form"}};
  if (argc > 2) {
    const int fd = mkstemp(e2ePath);
    if (fd >= 0) {
      close(fd);
      const std::string cmd = std::string("'") + argv[2] + "' " + e2ePath;
      if (std::system(cmd.c_str()) == 0) invoices.push_back({e2ePath, "the end-to-end test's invoice"});
    }
  }
  for (auto [path, label] : invoices) {
  std::printf("Bytes per invoice page (241 x 140 mm, %s): ours, the PPD queue's filter, ratio (target <= 0.5)\n", label);
  for (const Row& row : rows) {
    Raster page = Invoice(path, row.res.xdpi, row.res.ydpi);
    if (!page.height) {
      std::printf("  pdftoppm did not render the invoice\n");
      return 1;
    }
    const uint64_t ours = OurBytes(row.res, page);
    const long long theirs = FilterBytes(drivers + "/" + row.ppd, row.res.xdpi, row.res.ydpi, page);
    if (theirs < 0) {
      std::printf("  %2d-pin %3dx%-3d  %8llu  (filter did not run)\n", row.res.pins, row.res.xdpi, row.res.ydpi,
                  static_cast<unsigned long long>(ours));
      continue;
    }
    const double ratio = static_cast<double>(ours) / static_cast<double>(theirs);
    std::printf("  %2d-pin %3dx%-3d  %8llu  %8lld  %.3f%s   (%.1f s at 9600 baud)\n", row.res.pins, row.res.xdpi,
                row.res.ydpi, static_cast<unsigned long long>(ours), theirs, ratio, ratio <= 0.5 ? "" : "  ABOVE TARGET",
                static_cast<double>(ours) / 960.0);
    if (ratio > 0.5) ++failures;
  }

  }

  {
    const escp::Resolution res{24, 360, 180};
    Raster page = Invoice(pdfPath, res.xdpi, res.ydpi);
    uint64_t sink = 0;
    escp::RasterEncoder enc(res, [&](const uint8_t*, size_t k) { sink += k; return true; });
    enc.StartJob();
    int pages = 0;
    const auto t0 = std::chrono::steady_clock::now();
    double secs = 0;
    while (secs < 1.0) {
      enc.StartPage(page.width, page.height);
      for (unsigned y = 0; y < page.height; ++y) enc.AddLine(page.Line(y));
      enc.EndPage(escp::PageEnd::Feed);
      ++pages;
      secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const double rate = pages / secs;
    std::printf("Encoder at 360 x 180 dpi, one core: %.0f invoice pages/s (target >= 100)%s\n", rate,
                rate >= 100 ? "" : "  BELOW TARGET");
    if (rate < 100) ++failures;
  }

  {
    // 40 lines of 80 characters: text mode against glyphs as 9-pin graphics at 120 x 72.
    std::string doc;
    std::mt19937 rng(7);
    for (int l = 0; l < 40; ++l) {
      for (int c = 0; c < 80; ++c) doc += static_cast<char>(rng() % 6 ? 'A' + rng() % 26 : ' ');
      doc += '\n';
    }
    uint64_t textBytes = 0;
    escp::TextOptions to;
    escp::TextEncoder te(to, [&](const uint8_t*, size_t k) { textBytes += k; return true; });
    te.StartJob();
    te.Add(doc.data(), doc.size());
    te.EndJob(true);
    // The same lines as 10 cpi glyphs of 12 x 9 dots at 120 x 72 dpi, 1/6" apart.
    Raster g;
    g.width = 80 * 12;
    g.height = 40 * 12;
    g.bpl = (g.width + 7) / 8;
    g.bits.assign(static_cast<size_t>(g.bpl) * g.height, 0);
    std::mt19937 dots(8);
    for (int l = 0; l < 40; ++l)
      for (int c = 0; c < 80; ++c)
        if (doc[static_cast<size_t>(l * 81 + c)] != ' ')
          for (unsigned y = 0; y < 7; ++y)
            for (unsigned x = 0; x < 10; ++x)
              if (dots() % 3 == 0) g.Set(static_cast<unsigned>(c * 12) + x, static_cast<unsigned>(l * 12) + y);
    const uint64_t graphicsBytes = OurBytes({9, 120, 72}, g);
    // Head passes: one per text line; graphics take one per 8-dot band that has ink (the
    // 9-pin head prints a 7-dot glyph row in one band only when it is aligned to it).
    std::printf("A page of text (40 x 80): text mode %llu bytes, 40 passes; as graphics %llu bytes (%.1fx), "
                "at least 40 passes of graphics density\n",
                static_cast<unsigned long long>(textBytes), static_cast<unsigned long long>(graphicsBytes),
                static_cast<double>(graphicsBytes) / static_cast<double>(textBytes));
  }
  unlink(pdfPath);
  unlink(formPath);
  if (argc > 2) unlink(e2ePath);
  // Misses are printed, not turned into a failed run: the figures are read side by side.
  (void)failures;
  return 0;
}
