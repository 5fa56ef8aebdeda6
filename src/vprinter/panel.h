// The printer's built-in web panel: HTTP request text in, page bytes out. No HTTP status
// line or headers travel back (the panel link carries the page alone), and nothing is
// compressed whatever the request accepts.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vprinter/settings.h"

namespace vprinter {

// What the pages show about the printer.
struct PanelStatus {
  std::string model, deviceId, firmwareVersion, serial, mac, transport;
  bool power = true, online = true, paperEmpty = false, error = false;
  bool lptDownloadMode = false, exchangeTable = false;
  int pins = 9;
  uint64_t printBytes = 0, printJobs = 0, restarts = 0, firmwareUpdates = 0, configUpdates = 0,
           panelRequests = 0;
  uint64_t uptimeMs = 0;
  uint64_t pages = 0;          // sheets ejected
  double lastPageSeconds = 0;  // head time of the last one
};

// The printer's side of the pages: called with the printer's lock held.
class PanelHost {
 public:
  virtual ~PanelHost() = default;
  virtual Settings& PanelSettings() = 0;
  virtual PanelStatus PanelState() = 0;
  // Panel keys: "online", "formfeed", "linefeed", "tearoff", "download".
  virtual void PanelKey(const std::string& key) = 0;
  // A file uploaded through a form; true when it passed its check and was taken.
  virtual bool PanelFirmware(const std::vector<uint8_t>& file, std::string* why) = 0;
  virtual bool PanelConfig(const std::vector<uint8_t>& file, std::string* why) = 0;
};

struct PanelAnswer {
  std::vector<uint8_t> body;
  bool restart = false;  // the change needs a restart: the printer restarts after answering
  std::string page;      // the page name served (for the record)
};

struct HttpRequest {
  std::string method, target, path;  // path: the target without its query part
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Parses a request text; false when it is not HTTP (no request line).
bool ParseHttpRequest(const std::string& text, HttpRequest* out);
// application/x-www-form-urlencoded -> fields (later duplicates win).
std::map<std::string, std::string> ParseFormBody(const std::string& body);
// A multipart/form-data body (boundary taken from its first line): the fields, and the
// file of the first part that carries filename=.
bool ParseMultipart(const std::string& body, std::map<std::string, std::string>* fields,
                    std::string* fileName, std::string* fileData);

// One request of the panel link.
PanelAnswer HandlePanelRequest(PanelHost& host, const std::string& requestText);

// The page names this panel serves by GET (for tests and the documentation).
std::vector<std::string> PanelPages();

// Replaces the values of password fields in a form body by asterisks of the same length,
// so that a record of the traffic does not hold them.
void MaskSecretFields(std::string* body);

}  // namespace vprinter
