// The printing system on CUPS, through libcups (IPP requests; nothing is run through a
// shell). libcups keeps the server and the password callback per thread, so every call
// sets them for the calling thread before it connects: the installer's worker runs on a
// thread of its own.
//
// Each operation has one deadline for all its requests. libcups's own waits are cut into
// short slices (httpSetTimeout) whose callback ends the request when the deadline has
// passed or AbandonRequests was called, and the answer is read through a counting reader
// that stops at kMaxAnswerBytes, so a server that trickles, never answers or answers
// without end costs neither unbounded time nor memory.
#include "platform/linux/linux_world.h"
#include "platform/mutex.h"

#include <cups/cups.h>
#include <cups/ipp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace plat::linux_world {

namespace {

// A password question answers at most this often per request, so that a wrong password
// ends in "not authorised" instead of an endless loop.
constexpr int kPasswordTries = 3;

struct ThreadAuth {
  int tries = 0;
  std::string answer;
};
thread_local ThreadAuth t_auth;

// The mark the installer leaves on its queues: a printer default of our own, which CUPS
// keeps with the queue and reports under this name.
constexpr const char* kMarkAttribute = "norvik-installer-default";

// How often a wait inside libcups wakes to look at the deadline and the abandon request.
constexpr double kWaitSliceSeconds = 0.1;
// No answer of the requests made here comes near this; a longer one is refused.
constexpr size_t kMaxAnswerBytes = 16u << 20;

using SteadyClock = std::chrono::steady_clock;

// The operation running on this thread: its deadline, the abandon generation it began
// in, and why it was ended.
struct ThreadOperation {
  int depth = 0;
  SteadyClock::time_point deadline{};
  uint32_t deadlineMs = 0;
  uint64_t generation = 0;
  const std::atomic<uint64_t>* abandon = nullptr;
  Err ended = Err::Ok;  // Timeout or Cancelled once the callback has ended a request
};
thread_local ThreadOperation t_op;

// Why the operation on this thread must stop now (Ok: it may go on).
Err OperationStop() {
  if (t_op.abandon && t_op.abandon->load() != t_op.generation) return Err::Cancelled;
  if (t_op.depth > 0 && SteadyClock::now() >= t_op.deadline) return Err::Timeout;
  return Err::Ok;
}

int RemainingMs() {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t_op.deadline - SteadyClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// libcups asks after every slice of a wait: 1 goes on waiting, 0 ends the request.
int WaitSliceCallback(http_t*, void*) {
  const Err stop = OperationStop();
  if (stop == Err::Ok) return 1;
  t_op.ended = stop;
  return 0;
}

// Reads the answer for ippReadIO, counting what arrives.
struct AnswerReader {
  http_t* http = nullptr;
  size_t got = 0;
  bool tooLong = false;
};

ssize_t ReadAnswer(void* data, ipp_uchar_t* buffer, size_t bytes) {
  auto* r = static_cast<AnswerReader*>(data);
  if (r->got + bytes > kMaxAnswerBytes) {
    r->tooLong = true;
    return -1;
  }
  // ippReadIO takes anything short of `bytes` for the end of the answer: fill it.
  size_t have = 0;
  while (have < bytes) {
    if (const Err stop = OperationStop(); stop != Err::Ok) {
      t_op.ended = stop;
      return -1;
    }
    const ssize_t n = httpRead2(r->http, reinterpret_cast<char*>(buffer) + have, bytes - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    r->got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(have);
}

class CupsPrinterSystem final : public PrinterSystem {
 public:
  void SetServer(std::string server) override {
    plat::MutexLock g(mu_);
    server_ = std::move(server);
  }
  // A host with its port, or the domain socket's path.
  std::string ServerName() override {
    plat::MutexLock g(mu_);
    PrepareThread();
    return ServerLocked();
  }
  void SetPasswordQuestion(PasswordQuestion question) override {
    plat::MutexLock g(mu_);
    question_ = std::move(question);
  }
  std::string LastErrorText() override {
    plat::MutexLock g(mu_);
    return lastError_;
  }
  void SetDeadline(uint32_t ms) override { deadlineMs_.store(ms ? ms : kDefaultDeadlineMs); }
  uint32_t Deadline() override { return deadlineMs_.load(); }
  void AbandonRequests() override { abandon_.fetch_add(1); }

  Err ListQueues(std::vector<PrintQueue>* queues) override {
    Operation op(*this);
    queues->clear();
    static const char* const kAttrs[] = {"printer-name",  "printer-info",          "device-uri",
                                         "printer-make-and-model", "printer-state", "printer-is-accepting-jobs",
                                         "printer-state-reasons",  "printer-state-message", kMarkAttribute};
    ipp_t* req = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(sizeof kAttrs / sizeof kAttrs[0]), nullptr, kAttrs);
    ipp_t* resp = nullptr;
    Err e = Do(req, "/", nullptr, &resp, /*notFoundIsEmpty=*/true);
    if (e != Err::Ok) return e;
    std::string def;
    {
      ipp_t* dreq = ippNewRequest(IPP_OP_CUPS_GET_DEFAULT);
      ipp_t* dresp = nullptr;
      const Err de = Do(dreq, "/", nullptr, &dresp, true);
      if (de == Err::Ok && dresp) {
        if (ipp_attribute_t* a = ippFindAttribute(dresp, "printer-name", IPP_TAG_NAME))
          def = ippGetString(a, 0, nullptr);
      }
      ippDelete(dresp);
      // No default is no failure; a server that stopped answering is.
      if (de == Err::Timeout || de == Err::Cancelled || de == Err::NotConnected || de == Err::Io) {
        ippDelete(resp);
        return de;
      }
      Succeeded();
    }
    for (ipp_attribute_t* a = resp ? ippFirstAttribute(resp) : nullptr; a;) {
      while (a && ippGetGroupTag(a) != IPP_TAG_PRINTER) a = ippNextAttribute(resp);
      if (!a) break;
      PrintQueue q;
      for (; a && ippGetGroupTag(a) == IPP_TAG_PRINTER; a = ippNextAttribute(resp)) {
        const std::string n = ippGetName(a) ? ippGetName(a) : "";
        if (n == "printer-name") q.name = Str(a);
        else if (n == "printer-info") q.info = Str(a);
        else if (n == "device-uri") q.deviceUri = Str(a);
        else if (n == "printer-make-and-model") q.makeModel = Str(a);
        else if (n == "printer-state") q.enabled = ippGetInteger(a, 0) != IPP_PSTATE_STOPPED;
        else if (n == "printer-is-accepting-jobs") q.accepting = ippGetBoolean(a, 0) != 0;
        else if (n == "printer-state-message") q.stateMessage = Str(a);
        else if (n == kMarkAttribute) q.mark = Str(a);
        else if (n == "printer-state-reasons") {
          for (int i = 0; i < ippGetCount(a); ++i) {
            const char* r = ippGetString(a, i, nullptr);
            if (!r) continue;
            if (!q.stateReasons.empty()) q.stateReasons += ",";
            q.stateReasons += r;
          }
        }
      }
      if (!q.name.empty()) {
        q.isDefault = q.name == def;
        queues->push_back(std::move(q));
      }
    }
    ippDelete(resp);
    return Err::Ok;
  }

  Err AddQueue(const NewQueue& queue) override {
    Operation op(*this);
    if (!IsValidQueueName(queue.name)) return Fail(Err::InvalidParameter, "the queue name is not valid for CUPS");
    if (!queue.driverless && ::access(queue.driverPath.c_str(), R_OK) != 0)
      return Fail(Err::InvalidParameter, "the driver file cannot be read: " + queue.driverPath);
    ipp_t* req = PrinterRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER, queue.name);
    ippAddString(req, IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr, queue.deviceUri.c_str());
    if (queue.driverless) ippAddString(req, IPP_TAG_PRINTER, IPP_TAG_NAME, "ppd-name", nullptr, "everywhere");
    ippAddString(req, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-info", nullptr, queue.info.c_str());
    ippAddBoolean(req, IPP_TAG_PRINTER, "printer-is-accepting-jobs", 1);
    ippAddInteger(req, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", IPP_PSTATE_IDLE);
    if (!queue.mark.empty())
      ippAddString(req, IPP_TAG_PRINTER, IPP_TAG_NAME, kMarkAttribute, nullptr, queue.mark.c_str());
    ipp_t* resp = nullptr;
    Err e = Do(req, "/admin/", queue.driverless ? nullptr : queue.driverPath.c_str(), &resp, false);
    ippDelete(resp);
    if (e != Err::Ok) return e;
    // Enabled and accepting, also where the server keeps a modified queue's old state.
    e = Simple(IPP_OP_RESUME_PRINTER, queue.name);
    if (e == Err::Ok) e = Simple(IPP_OP_CUPS_ACCEPT_JOBS, queue.name);
    if (e != Err::Ok) {
      const std::string why = LastErrorText();
      if (e != Err::Timeout && e != Err::Cancelled)
        Simple(IPP_OP_CUPS_DELETE_PRINTER, queue.name);  // no half-made queue stays behind
      return Fail(e, why);
    }
    return Err::Ok;
  }

  Err DeleteQueue(std::string_view name) override {
    Operation op(*this);
    return Simple(IPP_OP_CUPS_DELETE_PRINTER, name);
  }
  Err PurgeJobs(std::string_view name) override {
    Operation op(*this);
    return Simple(IPP_OP_PURGE_JOBS, name);
  }
  Err SetDefault(std::string_view name) override {
    Operation op(*this);
    return Simple(IPP_OP_CUPS_SET_DEFAULT, name);
  }

  Err SetInfo(std::string_view name, std::string_view info) override {
    Operation op(*this);
    ipp_t* req = PrinterRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER, name);
    ippAddString(req, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-info", nullptr, std::string(info).c_str());
    ipp_t* resp = nullptr;
    Err e = Do(req, "/admin/", nullptr, &resp, false);
    ippDelete(resp);
    return e;
  }

  Err PrintTestPage(std::string_view name, int* jobId) override {
    Operation op(*this);
    const char* dataDir = std::getenv("CUPS_DATADIR");
    const std::string page = std::string(dataDir && *dataDir ? dataDir : "/usr/share/cups") + "/data/testprint";
    if (::access(page.c_str(), R_OK) != 0) return Fail(Err::FileNotFound, "CUPS's test page is missing: " + page);
    ipp_t* req = PrinterRequest(IPP_OP_PRINT_JOB, name);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "Test Page");
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/octet-stream");  // typed by the server: the page is a banner of its filters
    ipp_t* resp = nullptr;
    const std::string resource = "/printers/" + std::string(name);
    Err e = Do(req, resource.c_str(), page.c_str(), &resp, false);
    if (e == Err::Ok && jobId) {
      ipp_attribute_t* a = resp ? ippFindAttribute(resp, "job-id", IPP_TAG_INTEGER) : nullptr;
      *jobId = a ? ippGetInteger(a, 0) : 0;
    }
    ippDelete(resp);
    return e;
  }

  Err ListJobs(std::string_view name, std::vector<PrintJob>* jobs) override {
    Operation op(*this);
    jobs->clear();
    static const char* const kAttrs[] = {"job-id", "job-name"};
    ipp_t* req = PrinterRequest(IPP_OP_GET_JOBS, name);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, kAttrs);
    ipp_t* resp = nullptr;
    Err e = Do(req, "/", nullptr, &resp, false);
    if (e != Err::Ok) return e;
    for (ipp_attribute_t* a = resp ? ippFirstAttribute(resp) : nullptr; a;) {
      while (a && ippGetGroupTag(a) != IPP_TAG_JOB) a = ippNextAttribute(resp);
      if (!a) break;
      PrintJob j;
      j.queue = std::string(name);
      for (; a && ippGetGroupTag(a) == IPP_TAG_JOB; a = ippNextAttribute(resp)) {
        const std::string n = ippGetName(a) ? ippGetName(a) : "";
        if (n == "job-id") j.id = ippGetInteger(a, 0);
        else if (n == "job-name") j.name = Str(a);
      }
      if (j.id) jobs->push_back(std::move(j));
    }
    ippDelete(resp);
    return Err::Ok;
  }

  Err ListDevices(uint32_t timeoutSeconds, std::vector<PrintDevice>* devices) override {
    Operation op(*this);
    devices->clear();
    // Local cables only: network discovery takes long and gives no printer port.
    static const char* const kSchemes[] = {"usb", "parallel", "serial"};
    ipp_t* req = ippNewRequest(IPP_OP_CUPS_GET_DEVICES);
    ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "timeout", static_cast<int>(timeoutSeconds ? timeoutSeconds : 1));
    ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "include-schemes", 3, nullptr, kSchemes);
    ipp_t* resp = nullptr;
    Err e = Do(req, "/", nullptr, &resp, true);
    if (e != Err::Ok) return e;
    for (ipp_attribute_t* a = resp ? ippFirstAttribute(resp) : nullptr; a;) {
      while (a && ippGetGroupTag(a) != IPP_TAG_PRINTER) a = ippNextAttribute(resp);
      if (!a) break;
      PrintDevice d;
      for (; a && ippGetGroupTag(a) == IPP_TAG_PRINTER; a = ippNextAttribute(resp)) {
        const std::string n = ippGetName(a) ? ippGetName(a) : "";
        if (n == "device-uri") d.uri = Str(a);
        else if (n == "device-info") d.info = Str(a);
        else if (n == "device-make-and-model") d.makeModel = Str(a);
        else if (n == "device-id") d.deviceId = Str(a);
        else if (n == "device-class") d.deviceClass = Str(a);
      }
      if (!d.uri.empty()) devices->push_back(std::move(d));
    }
    ippDelete(resp);
    return Err::Ok;
  }

 private:
  static std::string Str(ipp_attribute_t* a) {
    const char* s = ippGetString(a, 0, nullptr);
    return s ? s : "";
  }

  static const char* PasswordCallback(const char* prompt, http_t* http, const char* method, const char* resource,
                                      void* data) {
    (void)http; (void)method; (void)resource;
    auto* self = static_cast<CupsPrinterSystem*>(data);
    PasswordQuestion q;
    {
      plat::MutexLock g(self->mu_);
      q = self->question_;
    }
    if (!q || t_auth.tries >= kPasswordTries) return nullptr;
    ++t_auth.tries;
    t_auth.answer.clear();
    if (!q(prompt ? prompt : "Password?", &t_auth.answer)) return nullptr;
    return t_auth.answer.c_str();
  }

  // The server and the question for this thread (libcups keeps them per thread).
  void PrepareThread() KP_REQUIRES(mu_) {
    cupsSetServer(server_.empty() ? nullptr : server_.c_str());
    cupsSetPasswordCB2(&CupsPrinterSystem::PasswordCallback, this);
  }

  Err Fail(Err e, std::string text) {
    plat::MutexLock g(mu_);
    lastError_ = std::move(text);
    return e;
  }
  void Succeeded() {
    plat::MutexLock g(mu_);
    lastError_.clear();
  }

  ipp_t* PrinterRequest(ipp_op_t op, std::string_view name) {
    ipp_t* req = ippNewRequest(op);
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s",
                     std::string(name).c_str());
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    return req;
  }

  Err Simple(ipp_op_t op, std::string_view name) {
    if (!IsValidQueueName(name)) return Fail(Err::InvalidParameter, "the queue name is not valid for CUPS");
    ipp_t* resp = nullptr;
    Err e = Do(PrinterRequest(op, name), "/admin/", nullptr, &resp, false);
    ippDelete(resp);
    return e;
  }

  // The deadline of one public operation; nested ones share the outermost.
  class Operation {
   public:
    explicit Operation(CupsPrinterSystem& s) {
      if (t_op.depth++ > 0) return;
      t_op.deadlineMs = s.deadlineMs_.load();
      t_op.deadline = SteadyClock::now() + std::chrono::milliseconds(t_op.deadlineMs);
      t_op.abandon = &s.abandon_;
      t_op.generation = s.abandon_.load();
      t_op.ended = Err::Ok;
    }
    ~Operation() {
      if (--t_op.depth == 0) t_op.abandon = nullptr;
    }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
  };

  std::string ServerLocked() KP_REQUIRES(mu_) {
    const std::string host = cupsServer();
    if (!host.empty() && host.front() == '/') return host;
    return host + ":" + std::to_string(ippPort());
  }

  // Why a request ended early, in words (Timeout, Cancelled).
  Err Stopped(Err why, const std::string& server) {
    if (why == Err::Cancelled) return Fail(Err::Cancelled, "the request to the printing system at " + server + " was abandoned");
    return Fail(Err::Timeout, "the printing system at " + server + " did not finish within " +
                                  std::to_string((t_op.deadlineMs + 999) / 1000) + " s (time-out)");
  }

  // One request and its answer on `http`, with the password question and the retries it
  // brings. Ok with *resp set, or the failure (already in lastError_).
  Err Exchange(http_t* http, ipp_t* req, const char* resource, const char* file, const std::string& server,
               ipp_t** resp) {
    std::vector<char> fileData;
    if (file) {
      std::ifstream in(file, std::ios::binary);
      fileData.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (in.bad()) return Fail(Err::InvalidParameter, std::string("the file cannot be read: ") + file);
    }
    for (int round = 0; round < 2 + kPasswordTries; ++round) {
      if (const Err stop = OperationStop(); stop != Err::Ok) return Stopped(stop, server);
      ippSetState(req, IPP_STATE_IDLE);
      http_status_t st = cupsSendRequest(http, req, resource, ippLength(req) + fileData.size());
      for (size_t at = 0; st == HTTP_STATUS_CONTINUE && at < fileData.size();) {
        const size_t n = std::min<size_t>(fileData.size() - at, 32768);
        st = cupsWriteRequestData(http, fileData.data() + at, n);
        at += n;
      }
      while (st == HTTP_STATUS_CONTINUE) st = httpUpdate(http);
      if (t_op.ended != Err::Ok) return Stopped(t_op.ended, server);
      if (st == HTTP_STATUS_UNAUTHORIZED) {
        httpFlush(http);
        if (cupsDoAuthentication(http, "POST", resource) != 0)
          return Fail(Err::AccessDenied, "not authorised: the printing system at " + server + " refused the request");
        if (httpReconnect2(http, std::max(1, std::min(30000, RemainingMs())), nullptr) != 0)
          return Fail(Err::NotConnected, "the printing system at " + server + " does not answer (is CUPS running?)");
        continue;
      }
      if (st == HTTP_STATUS_ERROR) {
        const int err = httpError(http);
        if (err == ETIMEDOUT) return Stopped(Err::Timeout, server);
        if (err == 0 || err == EPIPE || err == ECONNRESET || err == ENOTCONN)
          return Fail(Err::Io, "the printing system at " + server + " closed the connection without an answer");
        return Fail(Err::Io, "the printing system at " + server + " gave a malformed answer (" + std::strerror(err) + ")");
      }
      if (st != HTTP_STATUS_OK) {
        httpFlush(http);
        const Err e = st == HTTP_STATUS_FORBIDDEN ? Err::AccessDenied : Err::Io;
        return Fail(e, std::string(e == Err::AccessDenied ? "not authorised: " : "") + "the printing system at " +
                           server + " answered HTTP " + std::to_string(static_cast<int>(st)) + " " + httpStatus(st));
      }
      AnswerReader reader;
      reader.http = http;
      ipp_t* answer = ippNew();
      ipp_state_t state;
      do {
        state = ippReadIO(&reader, ReadAnswer, 1, nullptr, answer);
      } while (state != IPP_STATE_DATA && state != IPP_STATE_ERROR);
      if (state != IPP_STATE_DATA) {
        ippDelete(answer);
        if (t_op.ended != Err::Ok) return Stopped(t_op.ended, server);
        if (reader.tooLong)
          return Fail(Err::Io, "the printing system at " + server + " sent an answer longer than " +
                                   std::to_string(kMaxAnswerBytes >> 20) + " MiB");
        if (reader.got == 0 && httpError(http) != 0)
          return Fail(Err::Io, "the printing system at " + server + " closed the connection without an answer");
        return Fail(Err::Io, "the printing system at " + server + " gave a malformed answer (unreadable after " +
                                 std::to_string(reader.got) + " bytes)");
      }
      httpFlush(http);
      *resp = answer;
      return Err::Ok;
    }
    return Fail(Err::AccessDenied, "not authorised: the printing system at " + server + " kept asking for a password");
  }

  // Sends the request (freed here) on a connection of its own; a file goes with it.
  Err Do(ipp_t* req, const char* resource, const char* file, ipp_t** resp, bool notFoundIsEmpty) {
    Operation op(*this);
    *resp = nullptr;
    std::string server;
    {
      plat::MutexLock g(mu_);
      PrepareThread();
      server = ServerLocked();
    }
    if (const Err stop = OperationStop(); stop != Err::Ok) {
      ippDelete(req);
      return Stopped(stop, server);
    }
    t_op.ended = Err::Ok;
    http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                std::max(1, std::min(30000, RemainingMs())), nullptr);
    if (!http) {
      ippDelete(req);
      if (const Err stop = OperationStop(); stop != Err::Ok) return Stopped(stop, server);
      return Fail(Err::NotConnected, "the printing system at " + server + " does not answer (is CUPS running?)");
    }
    httpSetTimeout(http, kWaitSliceSeconds, &WaitSliceCallback, nullptr);
    t_auth.tries = 0;
    ipp_t* answer = nullptr;
    const Err e = Exchange(http, req, resource, file, server, &answer);
    httpClose(http);
    ippDelete(req);
    if (e != Err::Ok) return e;
    const ipp_status_t st = ippGetStatusCode(answer);
    std::string text = ippErrorString(st);
    if (ipp_attribute_t* m = ippFindAttribute(answer, "status-message", IPP_TAG_TEXT)) {
      if (const char* msg = ippGetString(m, 0, nullptr); msg && *msg) text = msg;
    }
    if (st < IPP_STATUS_REDIRECTION_OTHER_SITE || (notFoundIsEmpty && st == IPP_STATUS_ERROR_NOT_FOUND)) {
      *resp = answer;
      Succeeded();
      return Err::Ok;
    }
    ippDelete(answer);
    switch (st) {
      case IPP_STATUS_ERROR_NOT_AUTHORIZED:
      case IPP_STATUS_ERROR_FORBIDDEN:
      case IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED:
        return Fail(Err::AccessDenied, "not authorised: " + text);
      case IPP_STATUS_ERROR_NOT_FOUND:
        return Fail(Err::FileNotFound, text);
      case IPP_STATUS_ERROR_SERVICE_UNAVAILABLE:
        return Fail(Err::NotConnected, text);
      case IPP_STATUS_ERROR_BAD_REQUEST:
      case IPP_STATUS_ERROR_NOT_POSSIBLE:
      case IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES:
      case IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED:
        return Fail(Err::InvalidParameter, text);
      case IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS:
        return Fail(Err::AccessDenied, text);
      default:
        return Fail(Err::Io, text);
    }
  }

  plat::Mutex mu_;
  std::string server_ KP_GUARDED_BY(mu_);
  PasswordQuestion question_ KP_GUARDED_BY(mu_);
  std::string lastError_ KP_GUARDED_BY(mu_);
  std::atomic<uint32_t> deadlineMs_{kDefaultDeadlineMs};
  std::atomic<uint64_t> abandon_{0};
};

}  // namespace

std::unique_ptr<PrinterSystem> MakeLinuxPrinterSystem() { return std::make_unique<CupsPrinterSystem>(); }

}  // namespace plat::linux_world
