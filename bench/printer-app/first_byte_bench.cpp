// The printer application on the virtual printer: from the moment a client starts sending
// a job (the invoice PDF, a text) to the moment the application hands the job's first bytes
// to the printer's cable, read from the application's log (millisecond time stamps of the
// same clock). Target: at most 0.3 s. The median of several jobs is reported.
//
//   printer_app_first_byte_bench <norvik-printer-app>
#include <cups/cups.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "free_port.h"
#include "invoice_pdf.h"

// Launches the application given on the command line as a child process with its spool, state and
// log in a fresh temporary directory, then polls it over IPP until it answers. Each format is then
// submitted five times, one job at a time, and the job id from the response picks that job's line
// out of the child's log. Subtracting the send time taken here from that line's stamp gives one
// sample. Whatever the outcome of the polling, the child is stopped and reaped before its
// directory is deleted.
extern char** environ;

namespace {

int FreePort() { return kp_test::FreeLoopbackPort(); }

// Wall-clock time, because the result is subtracted from calendar stamps; a monotonic clock counts
// from another origin.
double NowMs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// "2026-12-18T09:54:38.948Z" as milliseconds since the epoch.
double StampMs(const std::string& s) {
  std::tm tm{};
  int ms = 0;
  // All seven fields must convert; otherwise the 0 returned reads as "not found yet" in main's
  // wait loop. The fraction is taken as a whole number, so it needs three digits: ".948" gives
  // 948.
  if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &ms) != 7)
    return 0;
  // tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11. timegm then reads
  // the fields as UTC, whatever the local time zone.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(timegm(&tm)) * 1000.0 + ms;
}

// Consumes `req` on every path: the CUPS calls free it, so only the failed connection has to
// delete it here. The caller owns the response, which may be null.
ipp_t* Do(int port, ipp_t* req, const char* file) {
  http_t* http = httpConnect2("localhost", port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
  if (!http) {
    ippDelete(req);
    return nullptr;
  }
  ipp_t* r = file ? cupsDoFileRequest(http, req, "/ipp/print", file) : cupsDoRequest(http, req, "/ipp/print");
  httpClose(http);
  return r;
}

}  // namespace

// Returns 2 without an argument and 1 when setup, startup or a whole format fails; a median above
// the target is only printed.
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  char tmpl[] = "/tmp/printer-app-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl, link = dir + "/npa-bench-" + std::to_string(::getpid());
  std::filesystem::create_directory(dir + "/spool");
  std::filesystem::create_symlink(argv[1], link);
  std::ofstream(dir + "/invoice.pdf", std::ios::binary) << kp_test::InvoicePdf();
  std::ofstream(dir + "/note.txt") << "Invoice 2026-001872\nTotal due: 1 284.50\n";
  const int port = FreePort();
  const std::string uri = "ipp://localhost:" + std::to_string(port) + "/ipp/print";
  std::vector<std::string> args{link, "--virtual-printer", "server", "-o", "server-port=" + std::to_string(port),
                                "-o", "listen-hostname=localhost", "-o", "spool-directory=" + dir + "/spool",
                                "-o", "state-file=" + dir + "/state", "-o", "log-level=info",
                                "-o", "log-file=" + dir + "/log"};
  // These pointers refer into the strings of `args`, which must stay unchanged until the spawn.
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, av[0], nullptr, nullptr, av.data(), environ) != 0) return 1;

  bool ready = false;
  // Up to 200 tries with 100 ms pauses, so about 20 s plus the time the requests take.
  for (int i = 0; i < 200 && !ready; ++i) {
    ipp_t* req = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ipp_t* resp = Do(port, req, nullptr);
    ready = resp && ippGetStatusCode(resp) == IPP_STATUS_OK;
    ippDelete(resp);
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  int failures = 0;
  if (ready) {
    for (const auto& [file, format] : {std::pair<const char*, const char*>{"invoice.pdf", "application/pdf"},
                                       {"note.txt", "text/plain"}}) {
      std::vector<double> times;
      for (int i = 0; i < 5; ++i) {
        ipp_t* req = ippNewRequest(IPP_OP_PRINT_JOB);
        ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
        ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "bench");
        ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, format);
        // Taken after the request is built but before connecting, so connection and upload count
        // towards the sample.
        const double t0 = NowMs();
        ipp_t* resp = Do(port, req, (dir + "/" + file).c_str());
        ipp_attribute_t* a = resp ? ippFindAttribute(resp, "job-id", IPP_TAG_INTEGER) : nullptr;
        const int id = a ? ippGetInteger(a, 0) : 0;
        ippDelete(resp);
        // The bracket after the id keeps job 1 from matching job 12.
        const std::regex re("\\[([0-9T:.Z-]+)\\] \\[Job " + std::to_string(id) + "\\] First bytes sent");
        double t1 = 0;
        // Rereads the log from its start each round, for about 5 s at most.
        for (int w = 0; w < 100 && t1 == 0; ++w) {
          std::ifstream log(dir + "/log");
          std::string line;
          std::smatch m;
          while (std::getline(log, line))
            if (std::regex_search(line, m, re)) t1 = StampMs(m[1]);
          if (t1 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (id && t1 > 0) times.push_back(t1 - t0);
      }
      std::sort(times.begin(), times.end());
      if (times.empty()) {
        std::printf("%s: no first byte seen\n", format);
        ++failures;
        continue;
      }
      // With five samples this is the third smallest; with an even count, the upper of the middle
      // two.
      const double median = times[times.size() / 2];
      std::printf("Submission to first byte on the cable, %s: median %.0f ms of %zu jobs (target <= 300 ms)%s\n",
                  format, median, times.size(), median <= 300 ? "" : "  ABOVE TARGET");
    }
  } else {
    std::printf("the printer application did not start\n");
    ++failures;
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  // The socket name follows the symlink's name, which carries this process's id.
  std::filesystem::remove("/run/" + link.substr(link.rfind('/') + 1) + ".sock", ec);
  return failures ? 1 : 0;
}
