// The print spooler: the local printers, their ports, and (for the installer) queues and
// drivers. Printer names are the names users see; a backend maps them to its own queue
// names where it must.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/mutex.h"

namespace plat {

using PrinterHandle = uint64_t;  // 0 = none
inline constexpr PrinterHandle kNoPrinter = 0;

// The printer record at the detailed level (name, port, driver and the rest).
struct PrinterInfo2 {
  std::string serverName;
  std::string printerName;
  std::string shareName;
  std::string portName;      // may be a list "LPT1:,LPT2:"
  std::string driverName;
  std::string comment;
  std::string location;
  uint32_t attributes = 0;
  uint32_t status = 0;
  bool operator==(const PrinterInfo2&) const = default;
};

class Spooler {
 public:
  virtual ~Spooler() = default;
  // Names of the local printers in the spooler's order.
  virtual Err EnumLocalPrinters(std::vector<std::string>* names) = 0;
  virtual Err OpenPrinter(std::string_view name, PrinterHandle* out) = 0;
  virtual Err GetPrinter2(PrinterHandle h, PrinterInfo2* out) = 0;
  // Applies the record (the port name is what the port code changes).
  virtual Err SetPrinter2(PrinterHandle h, const PrinterInfo2& info) = 0;
  virtual Err ClosePrinter(PrinterHandle h) = 0;
};

// A spooler held in memory: the simulated world's, and a fixture for tests.
class MemSpooler : public Spooler {
 public:
  Err EnumLocalPrinters(std::vector<std::string>* names) override;
  Err OpenPrinter(std::string_view name, PrinterHandle* out) override;
  Err GetPrinter2(PrinterHandle h, PrinterInfo2* out) override;
  Err SetPrinter2(PrinterHandle h, const PrinterInfo2& info) override;
  Err ClosePrinter(PrinterHandle h) override;

  // Test and set-up helpers.
  void AddPrinter(const PrinterInfo2& info);
  bool RemovePrinter(std::string_view name);
  bool Find(std::string_view name, PrinterInfo2* out);
  std::vector<PrinterInfo2> Printers();
  size_t OpenHandles();
  // Makes OpenPrinter fail for this name (AccessDenied), to model a printer the user may not manage.
  void DenyOpen(std::string_view name, bool deny);

 private:
  struct Entry { PrinterInfo2 info; bool denyOpen = false; };
  Mutex mu_;
  std::vector<Entry> printers_ KP_GUARDED_BY(mu_);
  std::vector<std::pair<PrinterHandle, std::string>> handles_ KP_GUARDED_BY(mu_);
  PrinterHandle next_ KP_GUARDED_BY(mu_) = 1;
};

// Points the local printers on a port "to FILE:" while a program uses the port itself, and
// back afterwards, so that the spooler does not write to the port in between. Both port
// families use it on the world's spooler.
class PrinterRedirect {
 public:
  // More local printers than this and none is touched; at most this many are held.
  static constexpr size_t kMaxPrinters = 256;
  // Points to "FILE:" the printers whose whole port name equals `portName` (compared in
  // upper case). A printer that cannot be opened ends the scan: the later ones stay as
  // they are. Does nothing while printers are still held from an earlier call.
  void Redirect(const std::string& portName);
  // Points the held printers back to the port they were taken from, and lets them go.
  void Restore();
  uint16_t Count() const { return static_cast<uint16_t>(handles_.size()); }

 private:
  std::vector<PrinterHandle> handles_;
  std::string portName_;
};

}  // namespace plat
