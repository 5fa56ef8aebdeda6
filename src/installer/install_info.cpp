/*
 * Reads a printer catalogue and turns a printer name and a port into a working CUPS queue, or
 * finds, renames, purges and removes such queues. An installation goes through PlanInstall, which
 * sets printerName, portName and infPath and chooses a route; InstallByPnp or InstallByPrintUi
 * then adds the queue with AddNewQueue and tests it with CheckNewQueue. Catalogue lookups share
 * one parsed copy per process, guarded by a mutex. BuildInfPath has to run before ReadHardwareId,
 * which searches for drivers beside the file infPath names. Failures of the printing-system calls
 * mostly leave their text in problem_, and newQueue_ remembers the queue just made.
 */
#include "installer/install_info.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "installer/name_table.h"
#include "platform/files.h"
#include "platform/mutex.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "platform/world.h"
#include "transport/installer/usb_port.h"

namespace installer {

namespace {

// A driver file larger than this is no PPD of ours.
constexpr uintmax_t kMaxDriverBytes = 4u << 20;

plat::PrinterSystem& Printers() { return plat::world().printers(); }

// substr clamps the count to the length of s, so a text shorter than the prefix compares unequal;
// an empty prefix matches any text.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// One "*Keyword: "value"" of a driver file; "" when absent.
std::string PpdValue(const std::string& text, std::string_view keyword) {
  const std::string key = "*" + std::string(keyword) + ":";
  size_t at = 0;
  while ((at = text.find(key, at)) != std::string::npos) {
    // The keyword counts only at the start of a line, so a mention inside a comment or a value is
    // passed over. The star in the key also keeps "*NickName:" from matching inside
    // "*ShortNickName:".
    if (at == 0 || text[at - 1] == '\n') {
      size_t q1 = text.find('"', at + key.size());
      size_t eol = text.find('\n', at);
      // The opening quote must stand on the keyword's own line; otherwise an unquoted entry would
      // pick up the quoted value of a later line.
      if (q1 == std::string::npos || (eol != std::string::npos && q1 > eol)) return {};
      // The closing quote may be on a later line, so a value that spans lines comes back with its
      // line breaks.
      size_t q2 = text.find('"', q1 + 1);
      if (q2 == std::string::npos) return {};
      return text.substr(q1 + 1, q2 - q1 - 1);
    }
    at += key.size();
  }
  return {};
}

// Maker and model of a device ID, for comparing a printer with a driver.
bool SameDevice(std::string_view a, std::string_view b) {
  std::string ma, mda, mb, mdb;
  // Both IDs must yield a maker and a model, so two IDs that cannot be parsed do not count as the
  // same device.
  return DeviceIdMakerModel(a, &ma, &mda) && DeviceIdMakerModel(b, &mb, &mdb) && ma == mb && mda == mdb;
}

}  // namespace

std::string QueueNameFor(std::string_view printerName) {
  std::string out;
  for (char ch : printerName) {
    const auto c = static_cast<unsigned char>(ch);
    // The unsigned value matters: isalnum is undefined for negative char values. Testing below
    // 0x80 first keeps the result to ASCII whatever the locale, so the bytes of a UTF-8 character
    // are replaced.
    const bool keep = (c < 0x80 && std::isalnum(c)) || ch == '-' || ch == '_' || ch == '.' || ch == '+';
    // Looking at the last character written collapses runs: "A B (C)" gives "A_B_C", because the
    // "(" finds "_" already there and the final "_" is stripped. Refused characters at the start
    // leave nothing.
    if (keep) out += ch;
    else if (!out.empty() && out.back() != '_') out += '_';
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  if (out.size() > 120) out.resize(120);  // room for a "_n" suffix within CUPS's 127
  return out;
}

std::string DeviceUriForPort(std::string_view port) {
  if (port.find(":/") != std::string_view::npos) {
    // A URI with a blank or control character is refused. The cast lets UTF-8 bytes from 0x80 up
    // pass, which as signed chars would be negative and compare below the blank.
    for (char c : port)
      if (static_cast<unsigned char>(c) <= ' ') return {};
    return std::string(port);
  }
  std::string up = plat::AsciiUpper(port);
  if (!up.empty() && up.back() == ':') up.pop_back();
  // Reads the one or two digits that end the port name: "LPT1" gives 1 and "COM12" gives 12, while
  // "LPT", "LPT123" and "COMX" give -1. The length limit also rules out overflow.
  auto number = [&](size_t from) {
    if (up.size() <= from || up.size() > from + 2) return -1;
    int n = 0;
    for (size_t i = from; i < up.size(); ++i) {
      if (up[i] < '0' || up[i] > '9') return -1;
      n = n * 10 + (up[i] - '0');
    }
    return n;
  };
  if (StartsWith(up, "LPT")) {
    int n = number(3);
    // Requiring at least 1 refuses both the -1 of a malformed number and port 0, which would
    // become device -1. "LPT1:" gives "parallel:/dev/lp0".
    return n >= 1 ? "parallel:/dev/lp" + std::to_string(n - 1) : std::string();
  }
  if (StartsWith(up, "COM")) {
    int n = number(3);
    return n >= 1 ? "serial:/dev/ttyS" + std::to_string(n - 1) + "?baud=9600" : std::string();
  }
  if (StartsWith(up, "USB")) {
    CUSBPort usb;
    std::string uri;
    // The port is passed on in its original spelling; the upper-case copy without the colon serves
    // only to recognise the prefix.
    return usb.DeviceUriOfPort(port, &uri) ? uri : std::string();
  }
  return {};
}

CInstallInfo::CInstallInfo(std::string folder) {
  if (folder.empty()) folder = plat::world().folders().ProgramFolder();
  // The empty test comes first because back() on an empty string is undefined. If the program
  // folder is unknown too, the path becomes "/".
  if (folder.empty() || folder.back() != '/') folder += '/';
  programFolder = std::move(folder);
  settingsPath = programFolder + kSettingsFileName;
}

// ---- catalogue ---------------------------------------------------------------------

namespace {

// The catalogue as last read, shared by every CInstallInfo of the process (window and
// worker alike): read and parsed once, again only when the file changes (one look at
// the file per lookup tells).
struct LoadedCatalogue {
  // A snapshot that is not changed once it is published through the pointer to const, so readers
  // may use it without holding the mutex.
  std::string path;
  plat::FileStamp stamp;
  plat::Err err = plat::Err::FileNotFound;
  plat::ProfileFile profile;
};

plat::Mutex g_catalogueMu;
// Shared ownership keeps an old snapshot alive for a caller still reading it while another thread
// puts a newer one here.
std::shared_ptr<const LoadedCatalogue> g_catalogue KP_GUARDED_BY(g_catalogueMu);

std::shared_ptr<const LoadedCatalogue> CatalogueAt(const std::string& path) {
  // The stamp is taken before the file is read. If the file changes during the load, the stored
  // stamp is already out of date and the next lookup reads it again.
  const plat::FileStamp now = plat::StampOf(path);
  {
    plat::MutexLock g(g_catalogueMu);
    // There is one slot for all paths, so the path is compared as well; objects with different
    // settingsPath values displace each other's snapshot.
    if (g_catalogue && g_catalogue->path == path && g_catalogue->stamp == now) return g_catalogue;
  }
  auto loaded = std::make_shared<LoadedCatalogue>();
  loaded->path = path;
  loaded->stamp = now;
  // Loading happens outside the lock, so a slow read does not hold up other threads. Two threads
  // may both load; each returns its own copy and the last one stays in the slot. A failed load is
  // kept too, and is not retried until the stamp changes.
  loaded->err = loaded->profile.Load(path);
  plat::MutexLock g(g_catalogueMu);
  g_catalogue = loaded;
  return loaded;
}

}  // namespace

plat::Err CInstallInfo::CatalogueState(std::string* why) const {
  const auto c = CatalogueAt(settingsPath);
  if (why) {
    // Cleared first, so that on Ok the caller is not left with the text of an earlier call.
    why->clear();
    const std::string& p = settingsPath;
    switch (c->err) {
      case plat::Err::Ok: break;
      case plat::Err::FileNotFound: *why = "the catalogue " + p + " is missing"; break;
      case plat::Err::InvalidParameter:
        *why = "the catalogue " + p + " is refused: " + std::to_string(c->stamp.size) + " bytes, more than the " +
               std::to_string(plat::ProfileFile::kMaxBytes >> 20) + " MiB a catalogue may have";
        break;
      default:
        *why = "the catalogue " + p + (c->stamp.kind == plat::FileStamp::Folder  ? " is a folder, not a file"
                                       : c->stamp.kind == plat::FileStamp::Other ? " is not a regular file"
                                                                                 : " cannot be read");
        break;
    }
  }
  return c->err;
}

int CInstallInfo::ReadSection(std::string_view section, std::vector<std::string>* list) const {
  const auto catalogue = CatalogueAt(settingsPath);
  std::vector<std::string> lines;
  const uint32_t n = catalogue->profile.ReadSection(section, kSectionChars, &lines);
  // A result of 2046, the buffer size less two, means the section was cut. It is then refused
  // whole instead of giving a list that silently lacks entries. The caller's list is untouched
  // here and otherwise appended to, not replaced.
  if (n == 0 || n == kSectionChars - 2) return 0;  // missing, or did not fit
  if (list) list->insert(list->end(), lines.begin(), lines.end());
  return static_cast<int>(lines.size());
}

bool CInstallInfo::ReadValue(std::string_view section, std::string_view key, std::string* value, unsigned size) const {
  const auto catalogue = CatalogueAt(settingsPath);
  std::string v;
  const uint32_t n = catalogue->profile.ReadString(section, key, size, &v);
  // With a size of 20 a value of 18 characters passes and one of 19 counts as cut. Adding to n,
  // instead of subtracting from size, avoids unsigned wrap for sizes below 2. On false, *value
  // keeps its old content.
  if (n == 0 || n + 2 > size) return false;  // missing, or cut by the buffer
  *value = std::move(v);
  return true;
}

bool CInstallInfo::GetSeriesList(std::vector<std::string>* list) const { return ReadSection("PRINTER_SERIES", list) > 0; }

bool CInstallInfo::GetModelList(std::string_view series, std::vector<std::string>* list) const {
  return ReadSection(series, list) > 0;
}

bool CInstallInfo::FindSeriesOfModel(std::string_view model, std::string* series) const {
  std::vector<std::string> all;
  GetSeriesList(&all);
  for (const std::string& s : all) {
    // Declared inside the loop because ReadSection appends; a list kept across turns would credit
    // a model to a later series.
    std::vector<std::string> models;
    ReadSection(s, &models);
    if (std::find(models.begin(), models.end(), model) != models.end()) {
      *series = s;
      return true;
    }
  }
  return false;
}

bool CInstallInfo::GetPrinterName(std::string_view model, std::string* name, unsigned size) const {
  return ReadValue("PRINTER_NAME", model, name, size);
}

int CInstallInfo::GetPinType(std::string_view name) const {
  std::string v;
  // The key is the printer name, not the catalogue model. A missing entry and any text other than
  // exactly "24" or "9" both end as kPinNone.
  if (!ReadValue("PRINTER_TYPE", name, &v, kTypeChars)) return kPinNone;
  if (v == "24") return kPin24;
  if (v == "9") return kPin9;
  return kPinNone;
}

void CInstallInfo::BuildInfPath() {
  // The catalogue's layout has the driver folder twice. An installed data folder has it
  // once (its drivers live in the printing system's PPD folder, linked from there).
  infPath = programFolder + kDriverFolderName + "/";
  std::error_code ec;
  // The second level is added when it exists or when even the first is missing. Under "/opt/p/"
  // the installed layout gives "/opt/p/NorvikDriver/" and the others
  // "/opt/p/NorvikDriver/NorvikDriver/". The error code overloads answer false where the plain
  // ones would throw.
  if (std::filesystem::is_directory(infPath + kDriverFolderName, ec) || !std::filesystem::is_directory(infPath, ec))
    infPath += std::string(kDriverFolderName) + "/";
  // Without a known pin type infPath stays a folder. ReadHardwareId then fails its regular-file
  // test, so such a printer is reported as having no driver.
  switch (GetPinType(printerName)) {
    case kPin24: infPath += kDriverFile24; break;
    case kPin9: infPath += kDriverFile9; break;
    default: break;
  }
}

bool CInstallInfo::BuildManualPath(std::string_view model, std::string* path, unsigned size) const {
  std::string p = programFolder + kManualFolderName + "/";
  std::string file;
  p += ReadValue("PRINTER_MAN", model, &file, kManualChars) ? file : std::string(kDefaultManual);
  // Reaching the size is already too long, as one unit is kept for a terminator: with 260 the
  // longest path has 259 units. *path is left alone on refusal.
  if (plat::Utf16Length(p) >= size) return false;  // beyond the data model
  *path = std::move(p);
  return true;
}

bool CInstallInfo::CopyPrinterName(std::string* out, unsigned size) const {
  // Zero is refused before size - 1 could wrap to a huge length. Unlike a path, a name that is too
  // long is cut, to 127 units for the default size.
  if (size == 0) return false;
  *out = plat::CutUtf16(printerName, size - 1);
  return true;
}

// ---- printing system ---------------------------------------------------------------

bool CInstallInfo::Fail(std::string problem) {
  // The result is false by design, so callers can write "return Fail(...)" or "ok ||
  // FailFromSystem(...)". A later success does not clear the text; ClearProblem does that.
  problem_ = std::move(problem);
  return false;
}

bool CInstallInfo::FailFromSystem(const char* what) {
  std::string why = Printers().LastErrorText();
  return Fail(std::string(what) + (why.empty() ? "" : ": " + why));
}

std::string CInstallInfo::QueueOf(std::string_view name) {
  std::vector<plat::PrintQueue> queues;
  if (Printers().ListQueues(&queues) != plat::Err::Ok) return {};
  const plat::PrintQueue* first = nullptr;
  const plat::PrintQueue* ours = nullptr;
  for (const plat::PrintQueue& q : queues) {
    if (q.ShownName() != name) continue;
    // The queue just made wins at once. The weaker candidates are only remembered, since a better
    // one may follow in the list; the pointers stay valid because the list is not changed
    // meanwhile.
    if (!newQueue_.empty() && plat::EqualsNoCase(q.name, newQueue_)) return q.name;
    if (!ours && q.mark == kQueueMark) ours = &q;
    if (!first) first = &q;
  }
  return ours ? ours->name : first ? first->name : std::string();
}

int CInstallInfo::FindInstalledPrinters(std::string_view name, std::vector<std::string>* list) {
  const std::string shown = ShownNameOfPrinter(name);
  std::vector<plat::PrintQueue> queues;
  if (Printers().ListQueues(&queues) != plat::Err::Ok) {
    FailFromSystem("the printing system cannot list its printers");
    return -1;
  }
  if (queues.empty()) return -1;
  // The printer's own driver, as CUPS names it on a queue.
  std::string makeModel, driver;
  {
    // A separate object does the lookup so that this one's printerName and infPath stay as they
    // are. settingsPath is copied because it may have been set apart from the program folder.
    CInstallInfo probe(programFolder);
    probe.settingsPath = settingsPath;
    probe.printerName = std::string(name);
    probe.BuildInfPath();
    if (!probe.ReadHardwareId(name, &driver, nullptr, &makeModel)) makeModel.clear();
  }
  const std::string base = QueueNameFor(name);
  auto ourQueueName = [&](const std::string& q) {
    if (q == base) return true;
    // For the base "A_B" this accepts "A_B_2" and refuses "A_B_x". The length test refuses a bare
    // "A_B_", for which all_of over an empty range would answer true.
    if (q.size() <= base.size() + 1 || q.compare(0, base.size() + 1, base + "_") != 0) return false;
    return std::all_of(q.begin() + static_cast<std::ptrdiff_t>(base.size() + 1), q.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
  };
  int n = 0;
  for (const plat::PrintQueue& q : queues) {
    if (q.ShownName() != shown) continue;
    // With no known driver nothing matches. Comparing an empty make and model would otherwise
    // claim queues that have none either.
    if (makeModel.empty() || q.makeModel != makeModel) continue;
    if (q.mark != kQueueMark && !ourQueueName(q.name)) continue;
    if (list) list->push_back(q.name);
    ++n;
  }
  return n;
}

bool CInstallInfo::PurgePrinter(std::string_view queueName) {
  return Printers().PurgeJobs(queueName) == plat::Err::Ok || FailFromSystem("the old printer's jobs stay");
}

bool CInstallInfo::RemovePrinter(std::string_view queueName) {
  if (queueName.empty()) return Fail("no printer to remove");
  // A failed purge does not stop the deletion; the return value speaks for the deletion alone.
  PurgePrinter(queueName);
  if (Printers().DeleteQueue(queueName) != plat::Err::Ok) return FailFromSystem("the old printer could not be removed");
  return true;
}


bool CInstallInfo::ReadHardwareId(std::string_view name, std::string* driverPath, std::string* deviceId,
                                  std::string* makeModel) const {
  std::error_code ec;
  // The file named by infPath is only required to exist. The data is read from the PPD files in
  // the same folder, and the first whose ModelName equals the name exactly is taken.
  if (!std::filesystem::is_regular_file(infPath, ec)) return false;
  const std::filesystem::path folder = std::filesystem::path(infPath).parent_path();
  std::vector<std::filesystem::path> files;
  // Stepped with an error code: a folder that goes away while it is listed ends the list.
  for (std::filesystem::directory_iterator it(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    if (it->path().extension() == ".ppd") files.push_back(it->path());
  // Directory order is unspecified; sorting makes the same file win each time if two carry the
  // same ModelName.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::error_code fileEc;
    // A folder named like a driver, a file that has vanished or one that is too large is skipped
    // without ending the search. The size is checked before the buffer is allocated.
    if (!std::filesystem::is_regular_file(f, fileEc)) continue;
    const uintmax_t size = std::filesystem::file_size(f, fileEc);
    if (fileEc || size > kMaxDriverBytes) continue;
    std::ifstream in(f, std::ios::binary);
    std::string text(static_cast<size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(size));  // sets badbit on failure, never throws
    // Cut to what was really read: a file that did not open becomes an empty text, and a short
    // read leaves no padding of zero bytes.
    text.resize(static_cast<size_t>(in.gcount()));
    if (PpdValue(text, "ModelName") != name) continue;
    *driverPath = f.string();
    if (deviceId) *deviceId = PpdValue(text, "1284DeviceID");
    if (makeModel) *makeModel = PpdValue(text, "NickName");
    return true;
  }
  return false;
}

std::string CInstallInfo::NewQueueName(std::string_view name) {
  const std::string base = QueueNameFor(name);
  std::vector<plat::PrintQueue> queues;
  Printers().ListQueues(&queues);
  // CUPS finds queue names without regard to case: a name that differs from another
  // queue's only in case would modify that queue.
  auto taken = [&](const std::string& q) {
    return std::any_of(queues.begin(), queues.end(), [&](const plat::PrintQueue& x) { return plat::EqualsNoCase(x.name, q); });
  };
  // Another printer's queue of that name is left alone: the new one takes a free name.
  std::string q = base;
  // If "A_B" is taken, "A_B_2" is tried next, then "A_B_3". The suffix is at most three
  // characters, so a base of 120 gives 123. FindInstalledPrinters recognises the same pattern.
  for (int i = 2; taken(q) && i < 100; ++i) q = base + "_" + std::to_string(i);
  return q;
}

bool CInstallInfo::PlanInstall(std::string_view name, std::string_view port, bool* pnp, std::string* driver,
                               std::string* uri) {
  // These members are set even when the plan fails or is only a check. The install routes read
  // them instead of taking parameters.
  printerName = std::string(name);
  portName = std::string(port);
  BuildInfPath();
  // Refused before the driver search, where an empty name would equal the missing ModelName of
  // some driver file.
  if (name.empty()) return Fail("the model has no printer name in the catalogue");
  if (QueueNameFor(name).empty()) return Fail("the printer name has no character a queue name can hold");
  if (plat::Utf16Length(infPath) >= kPathChars) return Fail("the driver path is too long: " + infPath);

  CUSBPort usb;
  std::string usbPort, vid, pid, makerModel;
  usb.FindPortName(&usbPort);
  // If makerModel stays empty, find() below reports it at position 0, so pnp becomes false and the
  // chosen port is used.
  if (usb.OpenFirstPrinter(&vid, &pid)) usb.IsOwnMaker(&makerModel);
  std::vector<uint8_t> id(1024, 0);
  unsigned got = 0;
  std::string attachedId;
  // A 1284 device ID starts with a two-byte length, which is skipped: 50 bytes received give 48
  // characters of text, and 2 or fewer give none.
  if (usb.IsOpen() && usb.GetDeviceId(id.data(), static_cast<unsigned>(id.size()), &got) && got > 2)
    attachedId.assign(reinterpret_cast<const char*>(id.data()) + 2, got - 2);
  usb.CloseDevice();
  // An attached printer of the maker takes the device's own way, unless the printer name
  // begins with its maker and model text (by the naming convention it does not).
  *pnp = StartsWith(usbPort, "USB") && printerName.find(makerModel) != 0;

  std::string driverId;
  // The driver is needed on both routes. On the device's own route the port argument is not used;
  // instead the driver's ID must name the same maker and model as the attached printer.
  if (!ReadHardwareId(name, driver, &driverId))
    return Fail("no driver for " + std::string(name) + " in " + infPath);
  if (*pnp) {
    if (!SameDevice(driverId, attachedId))
      return Fail("the driver of " + std::string(name) + " does not fit the attached printer (" + makerModel + ")");
    if (!usb.DeviceUriOfPort(usbPort, uri)) return Fail("the attached printer on " + usbPort + " does not answer");
  } else {
    *uri = DeviceUriForPort(portName);
    if (uri->empty()) return Fail("unknown port " + portName);
  }
  return true;
}

bool CInstallInfo::CheckInstallable(std::string_view name, std::string_view port) {
  bool pnp = false;
  std::string driver, uri;
  return PlanInstall(name, port, &pnp, &driver, &uri);
}

bool CInstallInfo::InstallPrinter(std::string_view name, std::string_view port) {
  // Cleared before planning, so a failed attempt does not leave NewQueue() naming the queue of an
  // earlier installation.
  newQueue_.clear();
  bool pnp = false;
  std::string driver, uri;
  if (!PlanInstall(name, port, &pnp, &driver, &uri)) return false;
  // The driver and URI from the plan are not handed on; each route looks them up again from the
  // members, which lets it also be called on its own once printerName, and for InstallByPrintUi
  // portName, is set.
  return pnp ? InstallByPnp() : InstallByPrintUi();
}

bool CInstallInfo::AddNewQueue(const std::string& uri, const std::string& driver) {
  plat::NewQueue q{NewQueueName(printerName), printerName, uri, driver, kQueueMark};
  if (Printers().AddQueue(q) != plat::Err::Ok) return FailFromSystem("the printer could not be added");
  // Recorded only after the queue was accepted; from here QueueOf prefers it over other queues
  // shown under the same name.
  newQueue_ = q.name;
  return true;
}

bool CInstallInfo::CheckNewQueue(const std::string& queue) {
  std::vector<plat::PrintQueue> queues;
  // Without a listing the queue is left in place and newQueue_ keeps its name; the deletion below
  // needs a trouble that was actually seen.
  if (Printers().ListQueues(&queues) != plat::Err::Ok) return FailFromSystem("the new printer's state is unknown");
  auto it = std::find_if(queues.begin(), queues.end(),
                         [&](const plat::PrintQueue& x) { return plat::EqualsNoCase(x.name, queue); });
  if (it == queues.end()) return Fail("the new printer is not in the printer list");
  // CUPS takes a driver it cannot load or whose filters are missing, and shows the
  // trouble only in the queue's make and model and its state.
  std::string why;
  // The first cause found is the one reported. The "-error" test catches any state reason with
  // that severity suffix, such as "media-jam-error", while "-warning" and "-report" reasons pass.
  if (it->makeModel == "Bad PPD File") why = "CUPS cannot load its driver";
  else if (!it->enabled) why = "the queue is stopped";
  else if (it->stateReasons.find("cups-missing-filter") != std::string::npos ||
           it->stateReasons.find("cups-insecure-filter") != std::string::npos ||
           it->stateReasons.find("-error") != std::string::npos)
    why = it->stateReasons;
  if (why.empty()) return true;
  if (!it->stateMessage.empty()) why += " (" + it->stateMessage + ")";
  Printers().DeleteQueue(it->name);  // no unusable queue stays behind
  // Both callers pass newQueue_ itself by reference, so `queue` is empty from here on and must not
  // be read any more.
  newQueue_.clear();
  return Fail("the printer " + printerName + " cannot print: " + why);
}

bool CInstallInfo::InstallByPrintUi() {
  BuildInfPath();
  std::string driver;
  if (!ReadHardwareId(printerName, &driver, nullptr)) return Fail("no driver for " + printerName + " in " + infPath);
  const std::string uri = DeviceUriForPort(portName);
  if (uri.empty()) return Fail("unknown port " + portName);
  if (!AddNewQueue(uri, driver)) return false;
  plat::Sleep(kAfterPrintUiMs);
  // Looks for the shown name, after the pause; CheckNewQueue then looks for the exact queue by its
  // queue name.
  if (!PrinterExists(printerName)) return Fail("the new printer is not in the printer list");
  return CheckNewQueue(newQueue_);
}

bool CInstallInfo::InstallByPnp() {
  BuildInfPath();
  std::string driver, driverId;
  if (!ReadHardwareId(printerName, &driver, &driverId)) return Fail("no driver for " + printerName + " in " + infPath);
  CUSBPort usb;
  std::string usbPort, uri;
  // The port is found afresh from the attached device; portName plays no part on this route.
  usb.FindPortName(&usbPort);
  usb.CloseDevice();
  if (!usb.DeviceUriOfPort(usbPort, &uri)) return Fail("the attached printer does not answer");
  // The && matters: after a failed AddNewQueue there is no queue to check, and its error text must
  // not be replaced.
  return AddNewQueue(uri, driver) && CheckNewQueue(newQueue_);
}

bool CInstallInfo::PrinterExists(std::string_view name) {
  std::vector<plat::PrintQueue> queues;
  if (Printers().ListQueues(&queues) != plat::Err::Ok) return false;
  // A prefix test: "Norvik 1" is also satisfied by a queue shown as "Norvik 10". A failed listing
  // gives the same false as no match.
  return std::any_of(queues.begin(), queues.end(),
                     [&](const plat::PrintQueue& q) { return StartsWith(q.ShownName(), name); });
}

bool CInstallInfo::MakeDefaultPrinter(std::string_view name) {
  const std::string queue = QueueOf(name);
  if (queue.empty()) return Fail("no printer named " + std::string(name));
  return Printers().SetDefault(queue) == plat::Err::Ok || FailFromSystem("the default printer was not set");
}

bool CInstallInfo::PrintTestPage(std::string_view name) {
  const std::string queue = QueueOf(name);
  if (queue.empty()) return Fail("no printer named " + std::string(name));
  int job = 0;
  return Printers().PrintTestPage(queue, &job) == plat::Err::Ok || FailFromSystem("the test page was not printed");
}

bool CInstallInfo::RenamePrinter(std::string_view name, std::string_view shownName) {
  const std::string queue = QueueOf(name);
  if (queue.empty()) return Fail("no printer named " + std::string(name));
  // Only the description changes. Later calls must use the new shown name, because QueueOf
  // searches by it; the queue name stays the same.
  return Printers().SetInfo(queue, shownName) == plat::Err::Ok || FailFromSystem("the printer was not renamed");
}

bool CInstallInfo::ListPorts(std::vector<PortEntry>* list) {
  std::vector<plat::PrintDevice> devices;
  if (Printers().ListDevices(5, &devices) != plat::Err::Ok) return FailFromSystem("the printing system lists no ports");
  // An empty list returns false without setting a problem, unlike a failed request, so the caller
  // can tell the two apart by Problem().
  if (devices.empty()) return false;
  for (const plat::PrintDevice& d : devices) list->push_back({d.info.empty() ? d.uri : d.info, d.uri});
  return true;
}

bool CInstallInfo::ReadUsbModel(std::string* model) {
  CUSBPort usb;
  std::string vid, pid;
  const bool opened = usb.OpenFirstPrinter(&vid, &pid);
  std::vector<uint8_t> buf(1024, 0);
  unsigned got = 0;
  std::string m;
  if (usb.GetDeviceId(buf.data(), static_cast<unsigned>(buf.size()), &got) && got > 2) {
    std::string id(reinterpret_cast<const char*>(buf.data()) + 2, got - 2);
    // Ends the text at the first zero byte, so padding sent by the device does not become part of
    // a field.
    id.resize(std::strlen(id.c_str()));
    std::string conv;
    m = DeviceIdField(id, "MDL:");
    // Bytes that are not valid UTF-8 do not survive the round trip through UTF-16 and are then
    // read as code page 936. ASCII text survives and stays as it is; if the conversion fails, the
    // raw text is kept.
    if (plat::Utf16ToUtf8(plat::Utf8ToUtf16(m)) != m && plat::Cp936ToUtf8(m, &conv)) m = conv;
  }
  usb.CloseDevice();
  m = CatalogueModelOfUsbModel(m);
  if (!opened) {
    model->clear();
    return false;
  }
  *model = m;
  return true;
}

std::string ResolveModel(const CInstallInfo& info, const std::string& typed) {
  std::vector<std::string> series;
  info.GetSeriesList(&series);
  std::string byName;
  for (const std::string& s : series) {
    std::vector<std::string> models;
    info.GetModelList(s, &models);
    for (const std::string& m : models) {
      // Returns at once, so an exact model beats a printer name matched earlier in the scan; that
      // match is only remembered until all series have been searched.
      if (m == typed) return m;
      std::string name;
      if (byName.empty() && info.GetPrinterName(m, &name) && name == typed) byName = m;
    }
  }
  if (!byName.empty()) return byName;
  const std::string mapped = CatalogueModelOfUsbModel(typed);
  std::string s;
  // If the mapping changed nothing, the loop above has already searched for that text. A mapped
  // model counts only when the catalogue lists it in a series.
  if (mapped != typed && info.FindSeriesOfModel(mapped, &s)) return mapped;
  return typed;
}

}  // namespace installer
