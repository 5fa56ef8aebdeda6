#include "apps/printer-app/app_system.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <ctime>
#include <cstring>
#include <filesystem>

#include "apps/printer-app/device_uri.h"
#include "apps/printer-app/devices.h"
#include "apps/printer-app/driver.h"
#include "apps/printer-app/models.h"

namespace printerapp {

namespace {

constexpr const char* kName = "norvik-printer-app";

pappl_loglevel_t LogLevel(const char* s) {
  if (!s) return PAPPL_LOGLEVEL_WARN;
  if (!std::strcmp(s, "fatal")) return PAPPL_LOGLEVEL_FATAL;
  if (!std::strcmp(s, "error")) return PAPPL_LOGLEVEL_ERROR;
  if (!std::strcmp(s, "info")) return PAPPL_LOGLEVEL_INFO;
  if (!std::strcmp(s, "debug")) return PAPPL_LOGLEVEL_DEBUG;
  return PAPPL_LOGLEVEL_WARN;
}

bool Loopback(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

bool SaveState(pappl_system_t* system, void* data) {
  return papplSystemSaveState(system, static_cast<const char*>(data));
}

void CollectSerial(pappl_printer_t* printer, void* data) {
  DeviceUri u;
  const char* uri = papplPrinterGetDeviceURI(printer);
  if (uri && ParseDeviceUri(uri, &u) && u.kind == DeviceUri::Kind::Usb)
    static_cast<std::vector<std::string>*>(data)->push_back(u.serial);
}

// A printer of the family plugged in on USB gets a printer with its model's driver; the
// first printer of the system becomes its default (ipp://host:port/ipp/print).
void AutoAddUsb(pappl_system_t* system) {
  std::vector<std::string> known;
  papplSystemIteratePrinters(system, CollectSerial, &known);
  for (const FoundDevice& f : NewUsbPrinters(known)) {
    const char* driver = AutoAddCallback(f.info.c_str(), f.uri.c_str(), f.deviceId.c_str(), nullptr);
    if (!driver) continue;
    std::string name = std::string("Norvik ") + DeviceIdModel(f.deviceId);
    DeviceUri u;
    if (ParseDeviceUri(f.uri, &u) && !known.empty()) name += " " + u.serial;
    pappl_printer_t* printer = papplPrinterCreate(system, 0, name.c_str(), driver, f.deviceId.c_str(), f.uri.c_str());
    if (printer && known.empty()) papplSystemSetDefaultPrinterID(system, papplPrinterGetID(printer));
    known.push_back(u.serial);
  }
}

// The timer runs on the system's main loop, which holds the system's lock: the look runs
// on a thread of its own (one at a time).
std::atomic<bool> lookRunning{false};
bool AutoAddTimer(pappl_system_t* system, void*) {
  if (!papplSystemIsShutdown(system) && !lookRunning.exchange(true)) {
    std::thread([system] {
      if (!papplSystemIsShutdown(system)) AutoAddUsb(system);
      lookRunning = false;
    }).detach();
  }
  return true;  // keep looking
}

}  // namespace

std::string StateFilePath() {
  if (geteuid() == 0) return std::string("/var/lib/") + kName + "/" + kName + ".state";
  std::string base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) base = x;
  else if (const char* h = std::getenv("HOME"); h && *h) base = std::string(h) + "/.config";
  else base = "/tmp";
  return base + "/" + kName + ".state";
}

pappl_system_t* MakeSystem(int num_options, cups_option_t* options, void*) {
  auto opt = [&](const char* name) { return cupsGetOption(name, num_options, options); };
  // A fixed port by default, so that CUPS queues and other computers find the printers
  // again after a restart (the installer's driverless queues point there).
  int port = 8631;
  if (const char* p = opt("server-port")) {
    port = std::atoi(p);
    if (port <= 0 || port > 65535) port = 8631;
  }
  std::string host = opt("listen-hostname") ? opt("listen-hostname") : "localhost";
  if (Loopback(host)) {
    // Nothing to announce on the network for a printer no other computer can reach: the
    // DNS-SD client finds no message bus and registers nothing.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/norvik-printer-app", 1);
  }
  const char* logFile = opt("log-file") ? opt("log-file") : "-";
  pappl_soptions_t soptions =
      PAPPL_SOPTIONS_MULTI_QUEUE | PAPPL_SOPTIONS_WEB_INTERFACE | PAPPL_SOPTIONS_WEB_LOG | PAPPL_SOPTIONS_WEB_SECURITY;
  // TLS protects what crosses a network; on the loopback interface it only costs.
  if (Loopback(host)) soptions |= PAPPL_SOPTIONS_NO_TLS;
  pappl_system_t* system = papplSystemCreate(soptions,
      "Norvik Printer Application", port, "_print,_universal", opt("spool-directory"), logFile,
      LogLevel(opt("log-level")), opt("auth-service"), false);
  if (!system) return nullptr;
  if (!papplSystemAddListeners(system, host == "*" ? nullptr : host.c_str())) {
    papplSystemDelete(system);
    return nullptr;
  }
  if (const char* g = opt("admin-group")) papplSystemSetAdminGroup(system, g);
  papplSystemSetFooterHTML(system,
                           "Norvik printer application. The printer's full settings: <code>cfgpanel --serve</code>.");
  static pappl_version_t version = {"norvik-printer-app", "", "2.0.0", {2, 0, 0, 0}};
  papplSystemSetVersions(system, 1, &version);
  std::vector<pappl_pr_driver_t>& drivers = DriverTable();
  papplSystemSetPrinterDrivers(system, static_cast<int>(drivers.size()), drivers.data(), AutoAddCallback, nullptr,
                               DriverCallback, nullptr);
  AddFilters(system);

  static std::string stateFile;
  stateFile = opt("state-file") ? opt("state-file") : StateFilePath();
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(stateFile).parent_path(), ec);
  papplSystemLoadState(system, stateFile.c_str());
  papplSystemSetSaveCallback(system, SaveState, const_cast<char*>(stateFile.c_str()));
  // The printers plugged in now are added before the system runs; later ones by the timer.
  AutoAddUsb(system);
  papplSystemAddTimerCallback(system, time(nullptr) + 5, 5, AutoAddTimer, nullptr);
  return system;
}

}  // namespace printerapp
