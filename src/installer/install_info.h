// The installer's paths, catalogue lookups and printing-system operations.
//
// The catalogue "PrinterInfor.Inf" lies in the program folder with the driver folder
// "NorvikDriver" and the manual folder "NorvikManual". Names: a series (section
// PRINTER_SERIES), a catalogue model (entry of a series section; key of PRINTER_NAME and
// PRINTER_MAN), a printer name (PRINTER_NAME value, maker blank model; key of
// PRINTER_TYPE; the driver's model).
//
// On CUPS a printer is a queue. The queue's description is the printer name users see,
// and every comparison of printer names is made on it; the queue name is derived from the
// printer name once (QueueNameFor), because CUPS refuses blanks and some other characters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/printer_system.h"

namespace installer {

enum PinType : int { kPin24 = 1, kPin9 = 2, kPinNone = -1 };

inline constexpr const char* kSettingsFileName = "PrinterInfor.Inf";
inline constexpr const char* kDriverFolderName = "NorvikDriver";
inline constexpr const char* kManualFolderName = "NorvikManual";
inline constexpr const char* kDefaultManual = "Printer.PDF";
inline constexpr const char* kDriverFile24 = "Norvik 24pin/Norvik.INF";
inline constexpr const char* kDriverFile9 = "Norvik 9pin/Norvik.INF";

// Buffer sizes of the data model, in characters (UTF-16 code units).
inline constexpr unsigned kPathChars = 260;
inline constexpr unsigned kSectionChars = 2048;
inline constexpr unsigned kTypeChars = 20;
inline constexpr unsigned kNameChars = 260;
inline constexpr unsigned kManualChars = 100;
inline constexpr unsigned kCopyNameChars = 128;

// Ports offered when the printing system lists none.
inline constexpr const char* kFallbackPorts[] = {"LPT1:", "LPT2:", "LPT3:", "COM1:", "COM2:",
                                                 "COM3:", "COM4:", "COM5:", "USB001"};

// The mark the installer leaves on the queues it makes: only a queue with it (or, made
// before the mark, with the queue name this installer gives) and with the printer's shown
// name and driver is the same printer of ours and may be replaced.
inline constexpr const char* kQueueMark = "prninstall";

// Waits that give the printing system time, in clock milliseconds.
inline constexpr uint32_t kAfterPrintUiMs = 500;

// A port as the port box shows it: the friendly name, and what it stands for.
struct PortEntry {
  std::string name;  // shown
  std::string uri;   // CUPS device URI
};

// A valid CUPS queue name for a printer name: every run of characters other than ASCII
// letters, digits, "-", "_", "." and "+" becomes one "_"; at most 127 bytes; "" when nothing is left.
std::string QueueNameFor(std::string_view printerName);

// The device URI a port name stands for: a URI as it is; "LPTn:" the parallel port
// (parallel:/dev/lp<n-1>); "COMn:" the serial port (serial:/dev/ttyS<n-1>); "USBnnn" the
// attached USB printer with that port number. "" when none.
std::string DeviceUriForPort(std::string_view port);

class CInstallInfo {
 public:
  // `programFolder` with or without its trailing "/"; empty: the running program's folder.
  explicit CInstallInfo(std::string programFolder = {});

  std::string programFolder;  // ends with "/"
  std::string settingsPath;
  std::string printerName;
  std::string portName;
  std::string infPath;

  // ---- catalogue ----
  // The catalogue is read once per process and again only when the file changes; a
  // catalogue that cannot be read reads as empty. Ok, or why not in words (the path named).
  plat::Err CatalogueState(std::string* why = nullptr) const;
  // Entries of a section; 0 when it is missing or does not fit the 2048-character buffer.
  int ReadSection(std::string_view section, std::vector<std::string>* list) const;
  // True when the value is non-empty and at least two characters shorter than `size`.
  bool ReadValue(std::string_view section, std::string_view key, std::string* value, unsigned size) const;
  bool GetSeriesList(std::vector<std::string>* list) const;
  bool GetModelList(std::string_view series, std::vector<std::string>* list) const;
  bool FindSeriesOfModel(std::string_view model, std::string* series) const;
  bool GetPrinterName(std::string_view model, std::string* name, unsigned size = kNameChars) const;
  int GetPinType(std::string_view printerName) const;
  // infPath for the current printerName: the driver folder comes twice, or once in a
  // data folder that has no second one (the installed layout).
  void BuildInfPath();
  bool BuildManualPath(std::string_view model, std::string* path, unsigned size = kPathChars) const;
  bool CopyPrinterName(std::string* out, unsigned size = kCopyNameChars) const;

  // ---- printing system ----
  // Earlier installations of the printer: queues of ours (the mark, or our queue name for
  // queues made before it) shown under the printer's name (its shown name for the LM
  // family) with the printer's driver; their queue names appended. A user's queue that
  // only carries the same description is not one of them. -1 when the system cannot be
  // asked or has no queue.
  int FindInstalledPrinters(std::string_view printerName, std::vector<std::string>* list);
  // Purges and deletes the queue `queueName`; true when it was deleted.
  bool RemovePrinter(std::string_view queueName);
  bool PurgePrinter(std::string_view queueName);
  // Checks that the printer can be installed on the port (driver, device) without
  // changing anything; the failure is in Problem().
  bool CheckInstallable(std::string_view printerName, std::string_view port);
  // Queue on the chosen port, or (a printer of the maker attached by USB) on the attached
  // printer's own device with the driver matched by its device ID.
  bool InstallPrinter(std::string_view printerName, std::string_view port);
  bool InstallByPnp();
  bool InstallByPrintUi();
  // The driver file (PPD) of the printer name in the folder of infPath, its device ID and
  // the make and model CUPS shows for it.
  bool ReadHardwareId(std::string_view printerName, std::string* driverPath, std::string* deviceId,
                      std::string* makeModel = nullptr) const;
  // Some queue's shown name begins with `name`.
  bool PrinterExists(std::string_view name);
  bool MakeDefaultPrinter(std::string_view name);
  bool PrintTestPage(std::string_view name);
  // Shows the printer under `shownName` (the queue's description).
  bool RenamePrinter(std::string_view name, std::string_view shownName);
  bool ListPorts(std::vector<PortEntry>* list);
  // The attached USB printer's model (mapped to its catalogue model); false when none opened.
  bool ReadUsbModel(std::string* model);

  // The queue shown under `name` ("" when none): the one this installation made when it
  // is shown so, else one of ours, else the first.
  std::string QueueOf(std::string_view name);
  // The queue the last installation made ("" when none).
  const std::string& NewQueue() const { return newQueue_; }
  // What went wrong last, for the user (empty when nothing did).
  const std::string& Problem() const { return problem_; }
  void ClearProblem() { problem_.clear(); }
  void SetProblem(std::string problem) { problem_ = std::move(problem); }

 private:
  bool Fail(std::string problem);
  bool FailFromSystem(const char* what);
  std::string NewQueueName(std::string_view printerName);
  bool PlanInstall(std::string_view printerName, std::string_view port, bool* pnp, std::string* driver,
                   std::string* uri);
  bool AddNewQueue(const std::string& uri, const std::string& driver);
  // After adding: the queue must be there and usable (CUPS could load its driver and
  // finds its filters); otherwise it is removed again.
  bool CheckNewQueue(const std::string& queue);

  std::string problem_;
  std::string newQueue_;
};

// The catalogue model for what a user typed: the model itself, else the first model whose
// printer name it is, else the catalogue model of a model a printer reports (LM-7614);
// otherwise `typed` unchanged, for the caller to report as unknown.
std::string ResolveModel(const CInstallInfo& info, const std::string& typed);

}  // namespace installer
