// The ESC/P interpreter: sheets per second of processor time on one core for the print
// data of an invoice at 360 x 180 dpi (target 200), the memory it holds against one
// sheet's picture, and per resolution the bytes on the wire and the head time of a sheet
// for the shipped sample invoice and the invoice PDF of the end-to-end test.
//
// The PDF's print data comes from CUPS's own filters run without a scheduler (cupsfilter
// down to CUPS raster, then rastertoepson with the shipped PPD), as a queue would make it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vprinter/escp_interpreter.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Runs a program with standard output to `out`; true on exit status 0.
bool RunTo(std::vector<std::string> args, const std::string& out,
           const std::vector<std::string>& env = {}) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> e = env;
  for (char** p = environ; *p; ++p) e.emplace_back(*p);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Print data of the invoice PDF for one PPD and resolution; empty when a tool is missing.
Bytes FilterPdf(const std::string& pdf, const std::string& ppd, const std::string& resolution,
                const std::string& dir) {
  const std::string ras = dir + "/invoice.ras", prn = dir + "/invoice-" + resolution + ".prn";
  if (!RunTo({"/usr/sbin/cupsfilter", "-p", ppd, "-m", "application/vnd.cups-raster", "-o",
              "PageSize=140.05x240.95mmRotated", "-o", "Resolution=" + resolution, pdf},
             ras))
    return {};
  if (!RunTo({"/usr/lib/cups/filter/rastertoepson", "1", "bench", "invoice", "1", "", ras}, prn,
             {"PPD=" + ppd}))
    return {};
  return ReadAll(prn);
}

struct Sheets {
  uint64_t pages = 0;
  double seconds = 0;  // head time of them all
};

Sheets Render(const Bytes& data, int pins, size_t* sheetBytes = nullptr) {
  vprinter::PaperSetup setup;
  setup.pins = pins;
  vprinter::EscpInterpreter escp(setup);
  Sheets s;
  escp.SetSink([&](const vprinter::PageImage& p, const vprinter::SheetInfo& info) {
    ++s.pages;
    s.seconds += info.seconds;
    if (sheetBytes)
      *sheetBytes = std::max(*sheetBytes, p.Stride() * static_cast<size_t>(p.Height()));
  });
  escp.Feed(data);
  escp.EndJob();
  return s;
}

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

long RssKb() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, rss = 0;
  f >> pages >> rss;
  return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

void Row(const char* what, const char* resolution, const Bytes& data, int pins) {
  if (data.empty()) {
    std::printf("  %-28s %-11s (not made: CUPS's filters or the PDF are missing)\n", what,
                resolution);
    return;
  }
  const Sheets s = Render(data, pins);
  std::printf("  %-28s %-11s %6llu pages %9.0f bytes/page %7.1f s/page (head)\n", what, resolution,
              static_cast<unsigned long long>(s.pages),
              static_cast<double>(data.size()) / static_cast<double>(s.pages),
              s.seconds / static_cast<double>(s.pages));
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/kp-escp-bench.XXXXXX";
  const std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";
  const std::string pdf = dir + "/invoice.pdf";
  const bool havePdf = RunTo({INVOICE_PDF_EXE, pdf}, "/dev/null");
  const std::string ppd9 =
      std::string(KP_INSTALLER_DATA) + "/NorvikDriver/NorvikDriver/Norvik 9pin/nlm7614.ppd";
  const std::string ppd24 =
      std::string(KP_INSTALLER_DATA) + "/NorvikDriver/NorvikDriver/Norvik 24pin/nlm7625.ppd";
  auto pdfData = [&](const std::string& ppd, const char* res) {
    return havePdf ? FilterPdf(pdf, ppd, res, dir) : Bytes{};
  };

  std::printf("Bytes on the wire and head time per sheet:\n");
  const Bytes sample = ReadAll(KP_SAMPLE_INVOICE);
  Row("sample invoice (text)", "9-pin", sample, 9);
  Row("sample invoice (text)", "24-pin", sample, 24);
  Bytes at360x180;
  for (const char* res : {"60x72dpi", "120x72dpi", "240x72dpi"})
    Row("invoice PDF, 9-pin", res, pdfData(ppd9, res), 9);
  for (const char* res : {"180dpi", "360x180dpi", "360dpi"}) {
    Bytes d = pdfData(ppd24, res);
    if (std::string(res) == "360x180dpi") at360x180 = d;
    Row("invoice PDF, 24-pin", res, d, 24);
  }
  std::printf("\n");

  if (at360x180.empty()) {
    std::printf("invoice pages per second at 360x180 dpi: not measured (no print data)\n");
    return 0;
  }
  // Sheets per second of this thread's processor time, the whole job each time (every
  // sheet allocated, drawn and handed out).
  size_t sheetBytes = 0;
  Render(at360x180, 24, &sheetBytes);  // warm
  const long rssBefore = RssKb();
  uint64_t pages = 0;
  const double t0 = CpuSeconds();
  double t = 0;
  while ((t = CpuSeconds() - t0) < 3.0) pages += Render(at360x180, 24).pages;
  const long rssAfter = RssKb();
  const double perSecond = static_cast<double>(pages) / t;
  std::printf(
      "invoice pages per second at 360x180 dpi (one core): %.0f  (%.2f x the target of 200)\n",
      perSecond, perSecond / 200);
  std::printf(
      "memory: one sheet's picture %zu bytes; resident size grew by %.2f sheets over %llu sheets\n",
      sheetBytes,
      static_cast<double>(rssAfter - rssBefore) * 1024 / static_cast<double>(sheetBytes),
      static_cast<unsigned long long>(pages));
  std::string rm = "rm -rf " + dir;
  if (dir != "/tmp") (void)!std::system(rm.c_str());
  return 0;
}
