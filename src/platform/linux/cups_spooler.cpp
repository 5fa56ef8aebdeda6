// The Linux world's spooler on CUPS. The ports ask the spooler to point local printers on a
// port "to FILE:" while they use the port themselves, and back afterwards, so that the
// spooler does not write to the port in between. On CUPS a local printer is a queue whose
// device URI leads to one of our port nodes (serial:, parallel: or file: with a node of the
// device table); its port name is that port ("COM1:", "LPT1:"). Pointing it "to FILE:"
// pauses the queue with a state message of ours: jobs wait instead of being lost or
// written to the port, and a queue left paused by a program that died is still seen as
// pointed to FILE: (and resumed by the next one that points it back).
//
// The user needs the right to pause a queue (CUPS's admin policy); without it the pause
// fails, the port code leaves that printer as it is, and the queue may write to the port.
// No password is ever asked for here: a port open must not stop for a question.
#include <cups/cups.h>

#include <algorithm>
#include <map>

#include "platform/linux/device_table.h"
#include "platform/linux/linux_world.h"
#include "platform/mutex.h"
#include "platform/text.h"

namespace plat::linux_world {

namespace {

// The state message that marks a queue paused by us.
constexpr const char* kPausedMessage = "norvik-printers: the port is in use by a program of the suite";
constexpr const char* kFilePort = "FILE:";
// A local server answers at once; this bounds a hung one.
constexpr int kConnectMs = 5000;
constexpr double kRequestSeconds = 10.0;

int AbortOnTimeout(http_t*, void*) { return 0; }
const char* NoPassword(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

// The node a device URI writes to, for the schemes that write to a local node.
std::string NodeOfUri(const std::string& uri) {
  for (const char* scheme : {"serial:", "parallel:", "file:"}) {
    const size_t n = std::char_traits<char>::length(scheme);
    if (uri.compare(0, n, scheme) != 0) continue;
    std::string rest = uri.substr(n);
    if (rest.compare(0, 2, "//") == 0) rest.erase(0, 2);
    rest = rest.substr(0, rest.find('?'));
    return rest.empty() || rest[0] != '/' ? std::string() : rest;
  }
  return {};
}

// "COMn:" or "LPTn:" for a node of the device table; empty for any other node.
std::string PortOfNode(const std::string& node) {
  if (node.empty()) return {};
  const DeviceTable table = CurrentDeviceTable();
  auto find = [&](DeviceKind kind, const std::map<int, std::string>& overrides, const char* prefix) -> std::string {
    for (int n = 1; n <= 9; ++n)
      if (table.NodeFor(kind, n) == node) return prefix + std::to_string(n) + ":";
    for (const auto& [n, path] : overrides)
      if (path == node) return prefix + std::to_string(n) + ":";
    return {};
  };
  std::string port = find(DeviceKind::Serial, table.serial, "COM");
  if (port.empty()) port = find(DeviceKind::Parallel, table.parallel, "LPT");
  if (port.empty()) port = find(DeviceKind::LptFile, table.lptFile, "LPT");
  return port;
}

struct Queue {
  std::string name, uri, info, location, makeModel, stateMessage;
  int state = IPP_PSTATE_IDLE;
};

class CupsSpooler final : public Spooler {
 public:
  Err EnumLocalPrinters(std::vector<std::string>* names) override {
    names->clear();
    std::vector<Queue> queues;
    Err e = Queues("", &queues);
    if (e != Err::Ok) return e;
    for (const Queue& q : queues)
      if (!PortOfNode(NodeOfUri(q.uri)).empty()) names->push_back(q.name);
    return Err::Ok;
  }

  Err OpenPrinter(std::string_view name, PrinterHandle* out) override {
    *out = kNoPrinter;
    std::vector<Queue> queues;
    Err e = Queues(std::string(name), &queues);
    if (e != Err::Ok) return e;
    if (queues.empty()) return Err::InvalidParameter;  // the spooler's answer for an unknown name
    MutexLock g(mu_);
    *out = next_++;
    handles_[*out] = std::string(name);
    return Err::Ok;
  }

  Err GetPrinter2(PrinterHandle h, PrinterInfo2* out) override {
    std::string name;
    if (!NameOf(h, &name)) return Err::InvalidHandle;
    std::vector<Queue> queues;
    Err e = Queues(name, &queues);
    if (e != Err::Ok) return e;
    if (queues.empty()) return Err::InvalidHandle;  // deleted while open
    const Queue& q = queues.front();
    *out = PrinterInfo2{};
    out->printerName = q.name;
    out->driverName = q.makeModel;
    out->comment = q.info;
    out->location = q.location;
    out->status = q.state == IPP_PSTATE_STOPPED ? 1u : 0u;
    const std::string port = PortOfNode(NodeOfUri(q.uri));
    out->portName = PausedByUs(q) ? kFilePort : (port.empty() ? q.uri : port);
    MutexLock g(mu_);
    ports_[h] = port;
    return Err::Ok;
  }

  // Only the port name is applied: "FILE:" pauses a queue on one of our ports, its own
  // port name resumes a queue we paused. Any other change is refused.
  Err SetPrinter2(PrinterHandle h, const PrinterInfo2& info) override {
    std::string name, port;
    if (!NameOf(h, &name)) return Err::InvalidHandle;
    {
      MutexLock g(mu_);
      port = ports_[h];
    }
    if (port.empty()) return Err::InvalidParameter;
    const std::string wanted = AsciiUpper(info.portName);
    if (wanted == kFilePort) return Send(IPP_OP_PAUSE_PRINTER, name, kPausedMessage);
    if (wanted == port) return Send(IPP_OP_RESUME_PRINTER, name, nullptr);
    return Err::InvalidParameter;
  }

  Err ClosePrinter(PrinterHandle h) override {
    MutexLock g(mu_);
    ports_.erase(h);
    return handles_.erase(h) ? Err::Ok : Err::InvalidHandle;
  }

 private:
  static bool PausedByUs(const Queue& q) {
    return q.state == IPP_PSTATE_STOPPED && q.stateMessage == kPausedMessage;
  }

  bool NameOf(PrinterHandle h, std::string* name) {
    MutexLock g(mu_);
    auto it = handles_.find(h);
    if (it == handles_.end()) return false;
    *name = it->second;
    return true;
  }

  // One request on a connection of its own, bounded in time, never asking for a password.
  static Err Run(ipp_t* req, const char* resource, ipp_t** resp) {
    // The local printers are the default server's, whatever server this thread used last.
    cupsSetServer(nullptr);
    cupsSetPasswordCB2(&NoPassword, nullptr);
    http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kConnectMs, nullptr);
    if (!http) {
      ippDelete(req);
      return Err::NotConnected;
    }
    httpSetTimeout(http, kRequestSeconds, &AbortOnTimeout, nullptr);
    *resp = cupsDoRequest(http, req, resource);
    const ipp_status_t st = cupsLastError();
    httpClose(http);
    if (st < IPP_STATUS_REDIRECTION_OTHER_SITE) return Err::Ok;
    ippDelete(*resp);
    *resp = nullptr;
    switch (st) {
      case IPP_STATUS_ERROR_NOT_AUTHORIZED:
      case IPP_STATUS_ERROR_FORBIDDEN:
      case IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED:
        return Err::AccessDenied;
      case IPP_STATUS_ERROR_NOT_FOUND:
        return Err::FileNotFound;
      case IPP_STATUS_ERROR_SERVICE_UNAVAILABLE:
        return Err::NotConnected;
      default:
        return Err::Io;
    }
  }

  static ipp_t* PrinterRequest(ipp_op_t op, const std::string& name) {
    ipp_t* req = ippNewRequest(op);
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s",
                     name.c_str());
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    return req;
  }

  static Err Send(ipp_op_t op, const std::string& name, const char* message) {
    ipp_t* req = PrinterRequest(op, name);
    if (message) ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_TEXT, "printer-state-message", nullptr, message);
    ipp_t* resp = nullptr;
    Err e = Run(req, "/admin/", &resp);
    ippDelete(resp);
    return e;
  }

  // The queues of the server (one queue when `only` names it), in the server's order.
  static Err Queues(const std::string& only, std::vector<Queue>* out) {
    static const char* const kAttrs[] = {"printer-name",     "device-uri",    "printer-info",
                                         "printer-location", "printer-state", "printer-state-message",
                                         "printer-make-and-model"};
    ipp_t* req = only.empty() ? ippNewRequest(IPP_OP_CUPS_GET_PRINTERS) : PrinterRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, only);
    if (only.empty())
      ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(sizeof kAttrs / sizeof kAttrs[0]), nullptr, kAttrs);
    ipp_t* resp = nullptr;
    Err e = Run(req, "/", &resp);
    if (e == Err::FileNotFound) return Err::Ok;  // no such queue: an empty list
    if (e != Err::Ok) return e;
    Queue q;
    bool have = false;
    auto flush = [&] {
      if (have && !q.name.empty()) out->push_back(q);
      q = Queue{};
      have = false;
    };
    for (ipp_attribute_t* a = ippFirstAttribute(resp); a; a = ippNextAttribute(resp)) {
      if (ippGetGroupTag(a) != IPP_TAG_PRINTER) {
        flush();
        continue;
      }
      have = true;
      const char* n = ippGetName(a);
      if (!n) continue;
      const std::string attr = n;
      const char* text = ippGetString(a, 0, nullptr);
      if (attr == "printer-name" && text) q.name = text;
      else if (attr == "device-uri" && text) q.uri = text;
      else if (attr == "printer-info" && text) q.info = text;
      else if (attr == "printer-location" && text) q.location = text;
      else if (attr == "printer-make-and-model" && text) q.makeModel = text;
      else if (attr == "printer-state-message" && text) q.stateMessage = text;
      else if (attr == "printer-state") q.state = ippGetInteger(a, 0);
    }
    flush();
    ippDelete(resp);
    return Err::Ok;
  }

  Mutex mu_;
  std::map<PrinterHandle, std::string> handles_ KP_GUARDED_BY(mu_);
  std::map<PrinterHandle, std::string> ports_ KP_GUARDED_BY(mu_);  // the port of the last GetPrinter2
  PrinterHandle next_ KP_GUARDED_BY(mu_) = 1;
};

}  // namespace

std::unique_ptr<Spooler> MakeLinuxSpooler() { return std::make_unique<CupsSpooler>(); }

}  // namespace plat::linux_world
