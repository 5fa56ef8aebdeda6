// The printer application as a client meets it: on a loopback port of its own, its state
// and spool in a temporary folder, the virtual printer on its cables. ipptool's suites,
// and PDF, JPEG and text jobs through an IPP client.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <png.h>

#include "child_process.h"
#include "free_port.h"
#include "invoice_pdf.h"
#include "private_cupsd.h"
#include "wait.h"

namespace {

using kp_test::ChildProcess;

// Starts the printer application as a child server and talks to it over IPP, through libcups,
// ipptool or a private CUPS scheduler. PrinterApp owns the server with its folder and port; its
// constructor waits until the printer answers or 30 seconds are over, so Ready() has to be checked
// before anything is sent. Print() hands over a file and gives the job's id, WaitJob() polls that
// job to its end, and JobBytes() finds its byte count in the server's output. The last test
// compares the sheet the virtual printer saved with poppler's rendering, dot by dot.
int FreePort() { return kp_test::FreeLoopbackPort(); }

// The stream is a temporary, closed at the end of the statement, so a program or request that
// comes next finds the whole file on disk.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

struct RunResult {
  int status;
  std::string output;
};

RunResult RunProgram(std::vector<std::string> args, int timeoutMs = 120000) {
  ChildProcess p(std::move(args));
  const int status = p.Wait(timeoutMs);
  // The end of the process and its last output can arrive apart; this gives the output up to 200
  // ms more before it is copied.
  p.WaitForLine("$^", 200);  // the rest of the output
  return {status, p.Output()};
}

// One server for the life of the object. Each query opens a connection of its own and keeps
// nothing between calls, so the queries can be polled in any order, also while the server is not
// answering.
class PrinterApp {
 public:
  // Folder, link and port come before the start because the server's command line names them. When
  // mkdtemp fails the constructor leaves early: folder_ and link_ stay empty, server_ null and
  // Ready() false, and both the destructor and Log() allow for that.
  explicit PrinterApp(std::vector<std::string> ours = {}) {
    char tmpl[] = "/tmp/norvik-printer-app-test-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    folder_ = tmpl;
    std::filesystem::create_directory(folder_ + "/spool");
    // PAPPL names its control socket after the program: a name of its own per test keeps
    // servers of tests running at the same time apart.
    link_ = folder_ + "/npa-" + std::to_string(::getpid());
    std::filesystem::create_symlink(KP_PRINTER_APP, link_);
    ::setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
    port_ = FreePort();
    std::vector<std::string> args{link_, "--virtual-printer"};
    // The caller's options belong to the application itself and so stand before the `server`
    // subcommand; PAPPL's -o settings follow it. log-file=- puts the log into the child's output,
    // where Log() and JobBytes() read it.
    args.insert(args.end(), ours.begin(), ours.end());
    for (const std::string& a : std::vector<std::string>{"server", "-o", "server-port=" + std::to_string(port_), "-o", "listen-hostname=localhost", "-o",
          "spool-directory=" + folder_ + "/spool", "-o", "state-file=" + folder_ + "/state", "-o", "log-level=info",
          "-o", "log-file=-"})
      args.push_back(a);
    server_ = std::make_unique<ChildProcess>(args);
    // The USB printer is added by itself; wait for it to answer (and for the first second
    // of up time, which IPP's checks want above 0).
    ready_ = kp_test::WaitUntil([&] { return PrinterState() != 0 && UpTime() > 0; },
                                std::chrono::seconds(30),
                                kp_test::Every(std::chrono::milliseconds(100)));
  }
  // The server is stopped before its folder goes, so that it does not lose its spool and state
  // while still running. SIGTERM gets 10 seconds; a negative Wait() is taken as still running and
  // brings SIGKILL.
  ~PrinterApp() {
    if (server_) {
      server_->Signal(SIGTERM);
      if (server_->Wait(10000) < 0) server_->Signal(SIGKILL);
    }
    // Takes the errors of both removals, since an exception leaving a destructor would end the
    // test program. A link ending in /npa-4321 gives the socket /run/npa-4321.sock.
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
    // PAPPL leaves its control socket behind when it is stopped by a signal.
    if (!link_.empty()) std::filesystem::remove("/run/" + link_.substr(link_.rfind('/') + 1) + ".sock", ec);
  }

  bool Ready() const { return ready_; }
  std::string Uri() const { return "ipp://localhost:" + std::to_string(port_) + "/ipp/print"; }
  const std::string& Folder() const { return folder_; }
  std::string Log() { return server_ ? server_->Output() : ""; }

  // printer-state (3 idle, 4 processing, 5 stopped), 0 when the printer does not answer.
  int PrinterState() {
    ipp_t* req = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, Uri().c_str());
    ipp_t* resp = Do(req, nullptr);
    int state = 0;
    // Only the plain OK counts. Any other status leaves 0, which the constructor's wait takes as
    // not ready yet.
    if (resp && ippGetStatusCode(resp) == IPP_STATUS_OK)
      if (ipp_attribute_t* a = ippFindAttribute(resp, "printer-state", IPP_TAG_ENUM)) state = ippGetInteger(a, 0);
    ippDelete(resp);
    return state;
  }

  // printer-state-reasons, as one comma-separated text.
  std::string Reasons() {
    ipp_t* req = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, Uri().c_str());
    ipp_t* resp = Do(req, nullptr);
    // Stays empty without an answer or without the attribute, so WaitReason() simply asks again.
    char text[1024] = "";
    if (ipp_attribute_t* a = resp ? ippFindAttribute(resp, "printer-state-reasons", IPP_TAG_KEYWORD) : nullptr)
      ippAttributeString(a, text, sizeof text);
    ippDelete(resp);
    return text;
  }

  // Waits for printer-state-reasons to name `reason`.
  bool WaitReason(const std::string& reason, int timeoutMs = 20000) {
    // A search within the text, not a comparison: "media-empty" is also found in
    // "media-empty-error" or among several reasons.
    return kp_test::WaitUntil([&] { return Reasons().find(reason) != std::string::npos; },
                              std::chrono::milliseconds(timeoutMs),
                              kp_test::Every(std::chrono::milliseconds(200)));
  }

  // Empty when the server does not answer or the job has no message, so a search in it finds
  // nothing and the test fails in the normal way.
  std::string JobMessage(int id) {
    ipp_t* req = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, Uri().c_str());
    ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", id);
    ipp_t* resp = Do(req, nullptr);
    std::string m;
    if (ipp_attribute_t* a = resp ? ippFindAttribute(resp, "job-state-message", IPP_TAG_TEXT) : nullptr)
      m = ippGetString(a, 0, nullptr);
    ippDelete(resp);
    return m;
  }

  // 0 means no answer as well as the first second of running; the constructor's wait treats both
  // alike.
  int UpTime() {
    ipp_t* req = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, Uri().c_str());
    ipp_t* resp = Do(req, nullptr);
    int up = 0;
    if (ipp_attribute_t* a = resp ? ippFindAttribute(resp, "printer-up-time", IPP_TAG_INTEGER) : nullptr)
      up = ippGetInteger(a, 0);
    ippDelete(resp);
    return up;
  }

  // Print-Job; the job's id, or 0 (with the status in *message).
  int Print(const std::string& file, const std::string& format, std::string* message = nullptr,
            const char* media = nullptr) {
    ipp_t* req = ippNewRequest(IPP_OP_PRINT_JOB);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, Uri().c_str());
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "test");
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, format.c_str());
    // A job attribute, so it comes after the operation attributes, the group IPP wants first. With
    // null nothing is sent and the printer's default paper holds.
    if (media) ippAddString(req, IPP_TAG_JOB, IPP_TAG_KEYWORD, "media", nullptr, media);
    ipp_t* resp = Do(req, file.c_str());
    int id = 0;
    // The successes 0 to 2 count as accepted: a job taken with an attribute ignored or replaced
    // still has an id. A missing response goes the other way, to the error text.
    if (resp && ippGetStatusCode(resp) <= IPP_STATUS_OK_CONFLICTING) {
      if (ipp_attribute_t* a = ippFindAttribute(resp, "job-id", IPP_TAG_INTEGER)) id = ippGetInteger(a, 0);
    } else if (message) {
      *message = cupsLastErrorString();
    }
    ippDelete(resp);
    return id;
  }

  // Waits for the job's end: its job-state (9 completed, 8 aborted, 7 canceled), 0 on time-out.
  int WaitJob(int id, int timeoutMs = 60000) {
    int state = 0;
    const bool ended = kp_test::WaitUntil(
        [&] {
          ipp_t* req = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
          ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, Uri().c_str());
          ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", id);
          ipp_t* resp = Do(req, nullptr);
          // Reset at each poll, so that a request without an answer counts as not ended and does
          // not repeat the state before it.
          state = 0;
          if (ipp_attribute_t* a =
                  resp ? ippFindAttribute(resp, "job-state", IPP_TAG_ENUM) : nullptr)
            state = ippGetInteger(a, 0);
          ippDelete(resp);
          // Canceled 7, aborted 8 and completed 9 are the highest job states, so one comparison
          // finds every end; pending 3 to stopped 6 keep the wait going.
          return state >= IPP_JSTATE_CANCELED;
        },
        std::chrono::milliseconds(timeoutMs), kp_test::Every(std::chrono::milliseconds(100)));
    // After a time-out `state` may still hold a value such as 5 (processing), which must not pass
    // for an end.
    return ended ? state : 0;
  }

  // The byte count the application logged for the job.
  long long JobBytes(int id) {
    // The bracket after the number keeps jobs apart: "Job 1]" does not occur in "Job 11]". From
    // "Job 1] Sent 5120 bytes for 1 page" the first group gives 5120.
    const std::regex re("Job " + std::to_string(id) + "\\].*Sent ([0-9]+) bytes for ([0-9]+) page");
    std::smatch m;
    for (const std::string& line : server_->Lines())
      if (std::regex_search(line, m, re)) return std::stoll(m[1]);
    // Also the answer while the line is not logged yet, so a caller can poll until the count is
    // above 0.
    return -1;
  }

 private:
  // Takes over the request: libcups frees it once sent, and without a connection it is freed here.
  // The response belongs to the caller, who may pass a null one to ippDelete.
  ipp_t* Do(ipp_t* req, const char* file) {
    // A connection attempt ends after 5000 ms, so polling goes on while the server is still
    // starting. AF_UNSPEC allows localhost to be an IPv6 or an IPv4 address.
    http_t* http = httpConnect2("localhost", port_, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
    if (!http) {
      ippDelete(req);
      return nullptr;
    }
    ipp_t* resp = file ? cupsDoFileRequest(http, req, "/ipp/print", file) : cupsDoRequest(http, req, "/ipp/print");
    httpClose(http);
    return resp;
  }

  std::string folder_, link_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<ChildProcess> server_;
};

TEST(PrinterApp, IpptoolSuitesPass) {
  PrinterApp app;
  ASSERT_TRUE(app.Ready()) << app.Log();
  const std::string pdf = app.Folder() + "/invoice.pdf", text = app.Folder() + "/note.txt";
  WriteFile(pdf, kp_test::InvoicePdf());
  WriteFile(text, "Invoice 2026-001872\nTotal due: 1 284.50\n");
  struct Suite {
    const char* test;
    std::string file;
  };
  // ipp-everywhere.test runs its checks until the first sample file it would need.
  for (const Suite& s : {Suite{"get-printer-attributes.test", ""}, Suite{"ipp-everywhere.test", text},
                         Suite{"print-job.test", pdf}}) {
    SCOPED_TRACE(s.test);
    std::vector<std::string> args{"/usr/bin/ipptool", "-t"};
    // Options have to stand before the URI, and the test's name after it. A bare name such as
    // print-job.test is looked up among the files that come with ipptool.
    if (!s.file.empty()) args.insert(args.end(), {"-f", s.file});
    args.insert(args.end(), {app.Uri(), s.test});
    const RunResult r = RunProgram(args);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("[FAIL]"), std::string::npos) << r.output;
    // A run that tested nothing would also be free of [FAIL], so at least one passed test is asked
    // for.
    EXPECT_NE(r.output.find("[PASS]"), std::string::npos) << r.output;
  }
}

TEST(PrinterApp, PdfJpegAndTextJobsPrint) {
  PrinterApp app;
  ASSERT_TRUE(app.Ready()) << app.Log();
  const std::string pdf = app.Folder() + "/invoice.pdf";
  WriteFile(pdf, kp_test::InvoicePdf());
  // The same invoice as a photo-like JPEG, made by poppler.
  const RunResult jpeg = RunProgram({"/usr/bin/pdftoppm", "-jpeg", "-r", "100", "-singlefile", pdf, app.Folder() + "/invoice"});
  // The second job sends this result: pdftoppm adds .jpg to the name it was given, and -singlefile
  // keeps a page number out of it.
  ASSERT_EQ(jpeg.status, 0) << jpeg.output;
  WriteFile(app.Folder() + "/note.txt", "Invoice 2026-001872\n\tTotal due: 1 284.50\n");
  struct Job {
    const char* file;
    const char* format;
  };
  for (const Job& j : {Job{"invoice.pdf", "application/pdf"}, Job{"invoice.jpg", "image/jpeg"},
                       Job{"note.txt", "text/plain"}}) {
    SCOPED_TRACE(j.file);
    std::string message;
    const int id = app.Print(app.Folder() + "/" + j.file, j.format, &message);
    ASSERT_GT(id, 0) << message;
    EXPECT_EQ(app.WaitJob(id), IPP_JSTATE_COMPLETED) << app.Log();
    // A completed state alone would also fit a job that sent nothing to the printer.
    EXPECT_GT(app.JobBytes(id), 0) << app.Log();
  }
}

TEST(PrinterApp, ADocumentItCannotPrintEndsTheJobNotTheServer) {
  PrinterApp app;
  ASSERT_TRUE(app.Ready()) << app.Log();
  const std::string bad = app.Folder() + "/broken.pdf";
  // The first and last lines look like a PDF's, so the job is accepted with an id and the failure
  // comes while it is processed.
  WriteFile(bad, "%PDF-1.4\nthis is no PDF at all\n%%EOF\n");
  const int id = app.Print(bad, "application/pdf");
  ASSERT_GT(id, 0);
  EXPECT_EQ(app.WaitJob(id), IPP_JSTATE_ABORTED) << app.Log();
  // The printer goes on: the next job prints.
  const std::string text = app.Folder() + "/note.txt";
  WriteFile(text, "still here\n");
  const int next = app.Print(text, "text/plain");
  ASSERT_GT(next, 0);
  EXPECT_EQ(app.WaitJob(next), IPP_JSTATE_COMPLETED) << app.Log();
}

TEST(PrinterApp, PaperOutShowsAsAStateReason) {
  PrinterApp app({"--fault", "paper-out"});
  ASSERT_TRUE(app.Ready()) << app.Log();
  // No job is sent: the printer's status alone must bring the reason. Ready() does not wait for
  // it, hence the wait here.
  EXPECT_TRUE(app.WaitReason("media-empty")) << app.Reasons();
}

TEST(PrinterApp, APrinterThatGoesAwayEndsItsJobWithTheReason) {
  // The USB cable is pulled after 3000 bytes of the job.
  PrinterApp app({"--fault", "disconnect-at-byte=3000"});
  ASSERT_TRUE(app.Ready()) << app.Log();
  const std::string pdf = app.Folder() + "/invoice.pdf";
  // The invoice has to make more than 3000 bytes of printer data, or the job would be over before
  // the cable is pulled.
  WriteFile(pdf, kp_test::InvoicePdf());
  const int id = app.Print(pdf, "application/pdf");
  ASSERT_GT(id, 0);
  EXPECT_EQ(app.WaitJob(id), IPP_JSTATE_ABORTED) << app.Log();
  // The cause is told twice, in the job's message for its sender and in the printer's reasons for
  // everyone else.
  EXPECT_NE(app.JobMessage(id).find("cable pulled"), std::string::npos) << app.JobMessage(id);
  EXPECT_TRUE(app.WaitReason("offline")) << app.Reasons();
}

TEST(PrinterApp, TheInstallersDriverlessQueuePrintsThroughCups) {
  PrinterApp app;
  ASSERT_TRUE(app.Ready()) << app.Log();
  // Declared after the application and so destroyed before it: the queue's printer is there for as
  // long as the scheduler.
  kp_test::PrivateCupsd cupsd;
  ASSERT_TRUE(cupsd.Running()) << cupsd.Error();
  const RunResult install = RunProgram({KP_PRNINSTALL, "--virtual-printer", "-h", cupsd.Socket(), "--install",
                                        "澜光7614", "--driverless", "--port", app.Uri()});
  ASSERT_EQ(install.status, 0) << install.output << cupsd.Log();

  // The queue has no driver of ours: CUPS made it from the application's answers.
  http_t* http = httpConnect2(cupsd.Socket().c_str(), 0, nullptr, AF_LOCAL, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
  ASSERT_NE(http, nullptr);
  // The host is only part of the name here. The connection already goes over the private
  // scheduler's socket, and the path picks the queue.
  const std::string queue = "ipp://localhost/printers/Norvik_LM-7614";
  ipp_t* req = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, queue.c_str());
  ipp_t* resp = cupsDoRequest(http, req, "/");
  ASSERT_NE(resp, nullptr);
  ipp_attribute_t* uri = ippFindAttribute(resp, "device-uri", IPP_TAG_URI);
  // A missing attribute becomes an empty text, which fails the comparison; a std::string must not
  // be built from null.
  EXPECT_EQ(std::string(uri ? ippGetString(uri, 0, nullptr) : ""), app.Uri());
  ipp_attribute_t* mm = ippFindAttribute(resp, "printer-make-and-model", IPP_TAG_TEXT);
  EXPECT_EQ(std::string(mm ? ippGetString(mm, 0, nullptr) : "").find(".ppd"), std::string::npos);
  ippDelete(resp);

  // A job through CUPS reaches the application's printer and prints.
  const std::string text = app.Folder() + "/note.txt";
  WriteFile(text, "Invoice 2026-001872 through CUPS\n");
  // cupsDoRequest has freed the first request, so the variable is free to take a new one.
  req = ippNewRequest(IPP_OP_PRINT_JOB);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, queue.c_str());
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "test");
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "text/plain");
  resp = cupsDoFileRequest(http, req, "/printers/Norvik_LM-7614", text.c_str());
  // The redirections start right above the successes, so any success passes. For a null response
  // ippGetStatusCode gives an internal error, which fails here too.
  EXPECT_LT(ippGetStatusCode(resp), IPP_STATUS_REDIRECTION_OTHER_SITE) << cupsLastErrorString();
  ippDelete(resp);
  httpClose(http);
  // CUPS answers when it has queued the job, before the application has printed it, hence the
  // wait. Id 1 is the application's own count, not the scheduler's: this is the first job of a
  // server with a new state file.
  EXPECT_TRUE(kp_test::WaitUntil([&] { return app.JobBytes(1) > 0; }, std::chrono::seconds(30),
                                 kp_test::Every(std::chrono::milliseconds(100))))
      << app.Log() << cupsd.Log();
}

// A 1-bit page: width, height and one byte per dot (1 = ink).
struct Bitmap {
  // A width of 0 marks a page that could not be read; the test checks it before comparing.
  unsigned width = 0, height = 0;
  std::vector<uint8_t> ink;
  // A dot outside the page counts as no ink, so pages of different sizes can be compared over the
  // larger area. Dots lie row by row: at a width of 10, dot (3, 2) is ink[23].
  bool At(unsigned x, unsigned y) const { return x < width && y < height && ink[size_t(y) * width + x]; }
};

Bitmap ReadPng(const std::string& path) {
  Bitmap b;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return b;
  // Set before PNG_IMAGE_SIZE, which works out the buffer from it: one byte per dot, so `grey` and
  // `ink` have the same length.
  img.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> grey(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, grey.data(), 0, nullptr)) return b;
  // Filled in only after the pixels are read, so every failure above returns an empty bitmap.
  b.width = img.width;
  b.height = img.height;
  b.ink.resize(grey.size());
  // Dark is ink: 127 gives 1, 128 gives 0.
  for (size_t i = 0; i < grey.size(); ++i) b.ink[i] = grey[i] < 128;
  return b;
}

// The PDF as poppler draws it at the resolution, 1 bit per dot.
Bitmap RenderPdf(const std::string& pdf, int xdpi, int ydpi, const std::string& out) {
  Bitmap b;
  if (RunProgram({"/usr/bin/pdftoppm", "-mono", "-rx", std::to_string(xdpi), "-ry", std::to_string(ydpi), "-singlefile",
                  pdf, out})
          .status != 0)
    return b;
  // pdftoppm adds .pbm to the name. The file has its type, width and height as text, then the
  // packed rows.
  std::ifstream in(out + ".pbm", std::ios::binary);
  std::string magic;
  in >> magic >> b.width >> b.height;
  // Takes the one whitespace byte after the height; left in place it would shift the whole picture
  // by 8 dots.
  in.get();
  // Each row is filled up to whole bytes: 9 dots take 2.
  const size_t bpl = (b.width + 7) / 8;
  std::vector<uint8_t> row(bpl);
  b.ink.assign(size_t(b.width) * b.height, 0);
  // The highest bit is the leftmost dot: x = 10 is in row[1], shifted right by 5. PBM's 1 is
  // black, so the bit is ink as it stands. Rows a short file lacks stay white.
  for (unsigned y = 0; y < b.height && in.read(reinterpret_cast<char*>(row.data()), long(bpl)); ++y)
    for (unsigned x = 0; x < b.width; ++x) b.ink[size_t(y) * b.width + x] = (row[x / 8] >> (7 - x % 8)) & 1;
  return b;
}

TEST(PrinterApp, AnInvoicePdfComesOutAsItsPage) {
  char tmpl[] = "/tmp/norvik-pages-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string pages = tmpl;
  {
    // The block ends the server before the folder it writes pages to is removed.
    PrinterApp app({"--pages", pages});
    ASSERT_TRUE(app.Ready()) << app.Log();
    const std::string pdf = app.Folder() + "/invoice.pdf";
    WriteFile(pdf, kp_test::InvoicePdf());
    const int id = app.Print(pdf, "application/pdf", nullptr, "om_invoice_241x140mm");
    ASSERT_GT(id, 0);
    ASSERT_EQ(app.WaitJob(id), IPP_JSTATE_COMPLETED) << app.Log();
    // The sheet leaves the printer at the job's form feed.
    kp_test::WaitUntil([&] { return std::filesystem::exists(pages + "/page-0001.png"); },
                       std::chrono::seconds(10), kp_test::Every(std::chrono::milliseconds(100)));
    // If the wait above ran out, the file is missing and the empty bitmap fails the width check
    // below.
    const Bitmap sheet = ReadPng(pages + "/page-0001.png");
    // The LM-7614's default resolution, 120 x 72 dpi.
    const Bitmap want = RenderPdf(pdf, 120, 72, app.Folder() + "/want");
    ASSERT_GT(want.width, 0u);
    ASSERT_GT(sheet.width, 0u) << app.Log();
    // The form is the invoice's 140 mm (5.5" at the printer's line units), the paper 9.5".
    EXPECT_NEAR(sheet.height, 5.5 * 72, 2);
    // The printer starts each form below its own top margin (the panel's, one line of 1/6"
    // by default): the page is that much lower on the sheet, every dot where it belongs.
    const unsigned top = 12;
    // 72 rows an inch / 6 = 12, so dot (100, 0) of the rendering is expected at (100, 12) on the
    // sheet.
    size_t missing = 0, extra = 0, inked = 0;
    // Covers the larger of both areas, so ink beyond either page's edge is counted as well.
    for (unsigned y = 0; y < std::max(sheet.height, want.height + top); ++y)
      for (unsigned x = 0; x < std::max(sheet.width, want.width); ++x) {
        // y is unsigned: asking y >= top first keeps y - top from wrapping round in the top 12
        // rows. Nothing is wanted there, so a dot in them counts as extra.
        const bool w = y >= top && want.At(x, y - top), s = sheet.At(x, y);
        inked += w;
        missing += w && !s;
        extra += s && !w;
      }
    // Two blank pages would agree too; this shows that there was something to compare.
    EXPECT_GT(inked, 1000u);
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(extra, 0u);
    EXPECT_FALSE(std::filesystem::exists(pages + "/page-0002.png"));
  }
  std::error_code ec;
  std::filesystem::remove_all(pages, ec);
}

}  // namespace
