// The printing system on CUPS, through libcups (IPP requests; nothing is run through a
// shell). libcups keeps the server and the password callback per thread, so every call
// sets them for the calling thread before it connects: the installer's worker runs on a
// thread of its own.
#include "platform/linux/linux_world.h"

#if KP_HAVE_CUPS
#include <cups/cups.h>
#include <cups/ipp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <mutex>

namespace plat::linux_world {

#if KP_HAVE_CUPS
namespace {

// A password question answers at most this often per request, so that a wrong password
// ends in "not authorised" instead of an endless loop.
constexpr int kPasswordTries = 3;

struct ThreadAuth {
  int tries = 0;
  std::string answer;
};
thread_local ThreadAuth t_auth;

class CupsPrinterSystem final : public PrinterSystem {
 public:
  void SetServer(std::string server) override {
    std::lock_guard<std::mutex> g(mu_);
    server_ = std::move(server);
  }
  std::string ServerName() override {
    std::lock_guard<std::mutex> g(mu_);
    PrepareThread();
    return cupsServer();
  }
  void SetPasswordQuestion(PasswordQuestion question) override {
    std::lock_guard<std::mutex> g(mu_);
    question_ = std::move(question);
  }
  std::string LastErrorText() override {
    std::lock_guard<std::mutex> g(mu_);
    return lastError_;
  }

  Err ListQueues(std::vector<PrintQueue>* queues) override {
    queues->clear();
    static const char* const kAttrs[] = {"printer-name", "printer-info", "device-uri", "printer-make-and-model",
                                         "printer-state", "printer-is-accepting-jobs"};
    ipp_t* req = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 6, nullptr, kAttrs);
    ipp_t* resp = nullptr;
    Err e = Do(req, "/", nullptr, &resp, /*notFoundIsEmpty=*/true);
    if (e != Err::Ok) return e;
    std::string def;
    {
      ipp_t* dreq = ippNewRequest(IPP_OP_CUPS_GET_DEFAULT);
      ipp_t* dresp = nullptr;
      if (Do(dreq, "/", nullptr, &dresp, true) == Err::Ok && dresp) {
        if (ipp_attribute_t* a = ippFindAttribute(dresp, "printer-name", IPP_TAG_NAME))
          def = ippGetString(a, 0, nullptr);
      }
      ippDelete(dresp);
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
    if (!IsValidQueueName(queue.name)) return Fail(Err::InvalidParameter, "the queue name is not valid for CUPS");
    if (!queue.driverless && ::access(queue.driverPath.c_str(), R_OK) != 0)
      return Fail(Err::InvalidParameter, "the driver file cannot be read: " + queue.driverPath);
    ipp_t* req = PrinterRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER, queue.name);
    ippAddString(req, IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr, queue.deviceUri.c_str());
    if (queue.driverless) ippAddString(req, IPP_TAG_PRINTER, IPP_TAG_NAME, "ppd-name", nullptr, "everywhere");
    ippAddString(req, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-info", nullptr, queue.info.c_str());
    ippAddBoolean(req, IPP_TAG_PRINTER, "printer-is-accepting-jobs", 1);
    ippAddInteger(req, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", IPP_PSTATE_IDLE);
    ipp_t* resp = nullptr;
    Err e = Do(req, "/admin/", queue.driverless ? nullptr : queue.driverPath.c_str(), &resp, false);
    ippDelete(resp);
    if (e != Err::Ok) return e;
    // Enabled and accepting, also where the server keeps a modified queue's old state.
    e = Simple(IPP_OP_RESUME_PRINTER, queue.name);
    if (e == Err::Ok) e = Simple(IPP_OP_CUPS_ACCEPT_JOBS, queue.name);
    if (e != Err::Ok) {
      const std::string why = LastErrorText();
      Simple(IPP_OP_CUPS_DELETE_PRINTER, queue.name);  // no half-made queue stays behind
      return Fail(e, why);
    }
    return Err::Ok;
  }

  Err DeleteQueue(std::string_view name) override { return Simple(IPP_OP_CUPS_DELETE_PRINTER, name); }
  Err PurgeJobs(std::string_view name) override { return Simple(IPP_OP_PURGE_JOBS, name); }
  Err SetDefault(std::string_view name) override { return Simple(IPP_OP_CUPS_SET_DEFAULT, name); }

  Err SetInfo(std::string_view name, std::string_view info) override {
    ipp_t* req = PrinterRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER, name);
    ippAddString(req, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-info", nullptr, std::string(info).c_str());
    ipp_t* resp = nullptr;
    Err e = Do(req, "/admin/", nullptr, &resp, false);
    ippDelete(resp);
    return e;
  }

  Err PrintTestPage(std::string_view name, int* jobId) override {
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
      std::lock_guard<std::mutex> g(self->mu_);
      q = self->question_;
    }
    if (!q || t_auth.tries >= kPasswordTries) return nullptr;
    ++t_auth.tries;
    t_auth.answer.clear();
    if (!q(prompt ? prompt : "Password?", &t_auth.answer)) return nullptr;
    return t_auth.answer.c_str();
  }

  // The server and the question for this thread (libcups keeps them per thread).
  void PrepareThread() {
    cupsSetServer(server_.empty() ? nullptr : server_.c_str());
    cupsSetPasswordCB2(&CupsPrinterSystem::PasswordCallback, this);
  }

  Err Fail(Err e, std::string text) {
    std::lock_guard<std::mutex> g(mu_);
    lastError_ = std::move(text);
    return e;
  }
  void Succeeded() {
    std::lock_guard<std::mutex> g(mu_);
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

  // Sends the request (freed here) on a connection of its own; a file goes with it.
  Err Do(ipp_t* req, const char* resource, const char* file, ipp_t** resp, bool notFoundIsEmpty) {
    std::string server;
    {
      std::lock_guard<std::mutex> g(mu_);
      PrepareThread();
      server = cupsServer();
    }
    http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr);
    if (!http) {
      ippDelete(req);
      return Fail(Err::NotConnected, "the printing system at " + server + " does not answer (is CUPS running?)");
    }
    t_auth.tries = 0;
    *resp = file ? cupsDoFileRequest(http, req, resource, file) : cupsDoRequest(http, req, resource);
    const ipp_status_t st = cupsLastError();
    const std::string text = cupsLastErrorString() ? cupsLastErrorString() : "";
    httpClose(http);
    if (st < IPP_STATUS_REDIRECTION_OTHER_SITE || (notFoundIsEmpty && st == IPP_STATUS_ERROR_NOT_FOUND)) {
      Succeeded();
      return Err::Ok;
    }
    ippDelete(*resp);
    *resp = nullptr;
    switch (st) {
      case IPP_STATUS_ERROR_NOT_AUTHORIZED:
      case IPP_STATUS_ERROR_FORBIDDEN:
      case IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED:
        return Fail(Err::AccessDenied, "not authorised: " + text);
      case IPP_STATUS_ERROR_NOT_FOUND:
        return Fail(Err::FileNotFound, text);
      case IPP_STATUS_ERROR_SERVICE_UNAVAILABLE:
      case IPP_STATUS_ERROR_INTERNAL:
        if (text.find("onnect") != std::string::npos || st == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE)
          return Fail(Err::NotConnected, text);
        return Fail(Err::Io, text);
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

  std::mutex mu_;
  std::string server_;
  PasswordQuestion question_;
  std::string lastError_;
};

}  // namespace

std::unique_ptr<PrinterSystem> MakeLinuxPrinterSystem() { return std::make_unique<CupsPrinterSystem>(); }

#else

std::unique_ptr<PrinterSystem> MakeLinuxPrinterSystem() { return nullptr; }

#endif

}  // namespace plat::linux_world
