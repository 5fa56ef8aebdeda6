// The public interface of the virtual printer over its core (each member takes the
// core's lock and reads or changes its state), the cable peers that the simulated world
// calls, and the fault names.
#include "vprinter/virtual_printer.h"

#include "vprinter/printer_core.h"

namespace vprinter {

const char* TransportName(Transport t) {
  switch (t) {
    case Transport::Usb: return "USB";
    case Transport::Parallel: return "parallel";
    case Transport::LptFile: return "lpt file";
    case Transport::Serial: return "serial";
  }
  // Reached only by a value cast from outside the enum, so the result is never null.
  return "?";
}

namespace {
struct FaultNameEntry {
  FaultKind kind;
  const char* name;
};
// One table serves both FaultName and ParseFaultName, so a name that is written can be read back.
// A new FaultKind needs a row here; without it FaultName gives "?" and the fault cannot be chosen
// by name.
constexpr FaultNameEntry kFaultNames[] = {
    {FaultKind::None, "none"},
    {FaultKind::Silent, "silent"},
    {FaultKind::WrongEcho, "wrong-echo"},
    {FaultKind::ShortAnswer, "short-answer"},
    {FaultKind::OversizedLength, "oversized-length"},
    {FaultKind::Garbage, "garbage"},
    {FaultKind::DisconnectAtByte, "disconnect-at-byte"},
    {FaultKind::Stall, "stall"},
    {FaultKind::PowerOff, "power-off"},
    {FaultKind::PaperOut, "paper-out"},
    {FaultKind::NeverBack, "never-back"},
    {FaultKind::NoVerdict, "no-verdict"},
    {FaultKind::DisconnectInDownload, "disconnect-in-download"},
    {FaultKind::StallInDownload, "stall-in-download"},
    {FaultKind::EndlessTest, "endless-test"},
};
}  // namespace

const char* FaultName(FaultKind k) {
  for (const auto& e : kFaultNames)
    if (e.kind == k) return e.name;
  return "?";
}

// The match is exact, including case: "paper-out" is found, "Paper-Out" is not. "none" counts as a
// known name and returns true. On failure *out keeps its old value, and the "?" of FaultName does
// not parse.
bool ParseFaultName(const std::string& name, FaultKind* out) {
  for (const auto& e : kFaultNames)
    if (name == e.name) {
      *out = e.kind;
      return true;
    }
  return false;
}

// ---- peers ---------------------------------------------------------------------------

namespace {

// One end of a cable. It keeps no printer state: each call goes on to the core with the cable's
// transport and the peer's own address, so the core knows which cable and which peer object is
// speaking. The shared pointer keeps the core alive for calls that arrive after the VirtualPrinter
// is gone.
class CablePeer final : public plat::sim::SimPeer {
 public:
  CablePeer(std::shared_ptr<PrinterCore> core, Transport t) : core_(std::move(core)), t_(t) {}
  // Takes this peer's address out of the core before it dangles. core_ is still valid here, since
  // members are destroyed only after the destructor body.
  ~CablePeer() override { core_->Unbind(t_, this); }
  void OnOpen(plat::sim::SimPort& port) override { core_->OnOpen(t_, this, port); }
  void OnClose(plat::sim::SimPort& port) override { core_->OnClose(t_, this, port); }
  void OnHostData(plat::sim::SimPort& port, const uint8_t* data, size_t n) override {
    core_->OnHostData(t_, this, port, data, n);
  }
  plat::Err OnRequest(plat::sim::SimPort& port, uint32_t code, const std::vector<uint8_t>& in,
                      std::vector<uint8_t>* out) override {
    return core_->OnRequest(t_, this, port, code, in, out);
  }
  void OnLineChange(plat::sim::SimPort& port, const plat::sim::SerialLine& line) override {
    core_->OnLineChange(t_, this, port, line);
  }

 private:
  std::shared_ptr<PrinterCore> core_;
  Transport t_;
};

// The raw register view of the same core. Like CablePeer it takes no lock of its own before
// calling, and it shares ownership of the core.
class Registers final : public plat::sim::SimRegisterPeer {
 public:
  explicit Registers(std::shared_ptr<PrinterCore> core) : core_(std::move(core)) {}
  uint8_t ReadStatus() override { return core_->RegReadStatus(); }
  uint8_t ReadControl() override { return core_->RegReadControl(); }
  uint8_t ReadData() override { return core_->RegReadData(); }
  void WriteData(uint8_t v) override { core_->RegWriteData(v); }
  void WriteControl(uint8_t v) override { core_->RegWriteControl(v); }

 private:
  std::shared_ptr<PrinterCore> core_;
};

}  // namespace

// ---- VirtualPrinter ------------------------------------------------------------------------

using Lock = PrinterCore::Lock;

// cfg_ is declared before core_ and so is initialised first. The core must be built from cfg_,
// because the parameter `cfg` has already been moved from.
VirtualPrinter::VirtualPrinter(PrinterConfig cfg)
    : cfg_(std::move(cfg)), core_(std::make_shared<PrinterCore>(cfg_)) {}

// Gives up only this object's share of the core. Peers that a world still holds keep the core
// alive, and Stop is not called from here.
VirtualPrinter::~VirtualPrinter() = default;

std::shared_ptr<plat::sim::SimPeer> VirtualPrinter::UsbPeer() {
  // The lambda is a recipe that lets the core decide whether a new peer is needed, so that
  // repeated calls can return the same object. It captures by reference and must therefore run
  // before this call returns. The peer it makes owns a share of the core, so a strong pointer held
  // by the core in return would keep both alive forever.
  return core_->PeerFor(Transport::Usb, [&] { return std::make_shared<CablePeer>(core_, Transport::Usb); });
}
std::shared_ptr<plat::sim::SimPeer> VirtualPrinter::ParallelPeer() {
  return core_->PeerFor(Transport::Parallel, [&] { return std::make_shared<CablePeer>(core_, Transport::Parallel); });
}
std::shared_ptr<plat::sim::SimPeer> VirtualPrinter::LptFilePeer() {
  return core_->PeerFor(Transport::LptFile, [&] { return std::make_shared<CablePeer>(core_, Transport::LptFile); });
}
std::shared_ptr<plat::sim::SimPeer> VirtualPrinter::SerialPeer() {
  return core_->PeerFor(Transport::Serial, [&] { return std::make_shared<CablePeer>(core_, Transport::Serial); });
}
std::shared_ptr<plat::sim::SimRegisterPeer> VirtualPrinter::RegisterPeer() {
  return core_->RegisterPeerFor([&] { return std::make_shared<Registers>(core_); });
}

void VirtualPrinter::SetClock(plat::Clock& clock) { core_->SetClock(clock); }
void VirtualPrinter::BindPort(Transport t, plat::sim::SimPort* port) { core_->BindPort(t, port); }
void VirtualPrinter::Stop() { core_->Stop(); }

// ---- state ---------------------------------------------------------------------------------

void VirtualPrinter::SetPower(bool on) {
  // Core methods whose names end in Locked are called with mu_ already held, here and in the rest
  // of these members. Plain fields such as online_ are read and written under the same lock.
  Lock lk(core_->mu_);
  if (on) core_->PowerOnLocked();
  else core_->PowerOffLocked();
}
bool VirtualPrinter::Power() const {
  Lock lk(core_->mu_);
  return core_->power_;
}
void VirtualPrinter::SetOnline(bool online) {
  Lock lk(core_->mu_);
  core_->online_ = online;
}
void VirtualPrinter::SetPaperEmpty(bool empty) {
  Lock lk(core_->mu_);
  core_->paperEmpty_ = empty;
}
void VirtualPrinter::SetError(bool error) {
  Lock lk(core_->mu_);
  core_->error_ = error;
}
// Not the same as Power, which reads the switch alone: a printer that is restarting can be
// switched on and still not be present.
bool VirtualPrinter::Present() const {
  Lock lk(core_->mu_);
  return core_->Up();
}
// The mode belongs to the cable, not to the printer: one transport can be in Panel while another
// is in Command.
Mode VirtualPrinter::CurrentMode(Transport t) const {
  Lock lk(core_->mu_);
  return core_->S(t).mode;
}
int VirtualPrinter::Pins() const {
  Lock lk(core_->mu_);
  return core_->pins_;
}
std::string VirtualPrinter::FirmwareVersion() const {
  Lock lk(core_->mu_);
  return core_->firmwareVersion_;
}
void VirtualPrinter::Restart() {
  Lock lk(core_->mu_);
  core_->RestartLocked("asked for");
}
uint8_t VirtualPrinter::UsbStatus() const {
  Lock lk(core_->mu_);
  return core_->UsbStatusLocked();
}
uint8_t VirtualPrinter::ParallelStatus() const {
  Lock lk(core_->mu_);
  return core_->ParallelStatusLocked();
}
// Takes no Lock, because RegReadStatus is the entry point the register peer also calls without
// holding it.
uint8_t VirtualPrinter::RegisterStatus() const { return core_->RegReadStatus(); }

// ---- faults and scripts ------------------------------------------------------------------------

void VirtualPrinter::SetFault(Fault f) {
  Lock lk(core_->mu_);
  // Goes through the core instead of assigning fault_ directly, because the byte counts of a fault
  // start from this call.
  core_->ChangeFaultLocked(f);
}
Fault VirtualPrinter::CurrentFault() const {
  Lock lk(core_->mu_);
  return core_->fault_;
}
void VirtualPrinter::AddScript(ScriptRule rule) {
  Lock lk(core_->mu_);
  // A rule that is refused is dropped without notice. An empty match would fit after every byte
  // from the host.
  if (rule.match.empty() || rule.match.size() > proto::kMaxScriptMatch) return;
  // Keeps the length of the longest match: rules of 3, 5 and 2 bytes leave 5. It has to be read
  // before the next line moves the rule away.
  core_->scriptMax_ = std::max(core_->scriptMax_, rule.match.size());
  core_->scripts_.push_back(std::move(rule));
}
void VirtualPrinter::ClearScripts() {
  Lock lk(core_->mu_);
  core_->scripts_.clear();
  core_->scriptMax_ = 0;
}

// ---- settings ----------------------------------------------------------------------------------

std::vector<uint8_t> VirtualPrinter::EdsBlock() const {
  Lock lk(core_->mu_);
  return core_->eds_;
}
void VirtualPrinter::SetEdsBlock(const std::vector<uint8_t>& block) {
  Lock lk(core_->mu_);
  std::vector<uint8_t>& eds = core_->eds_;
  eds = block;
  // A block shorter than the header is padded with zeros, so that the length and checksum fields
  // exist before they are written.
  if (eds.size() < proto::kBlockHeader) eds.resize(proto::kBlockHeader, 0);
  // The length is taken from the real size, whatever the caller put there: 20 payload bytes are
  // stored as 00 14. The limit keeps the cast from wrapping, since 70000 would otherwise become
  // 4464; the payload itself is not cut.
  PutBe16(eds.data() + proto::kBlockLengthAt,
          static_cast<uint16_t>(std::min<size_t>(eds.size() - proto::kBlockHeader, 0xFFFF)));
  // Comes last, once the length field has its final value.
  FillBlockChecksum(&eds);
}
// Takes no lock itself, because EdsBlock does so and returns a copy; the slice then works on one
// consistent snapshot. A block with only a header gives an empty payload.
std::vector<uint8_t> VirtualPrinter::EdsPayload() const {
  std::vector<uint8_t> b = EdsBlock();
  return b.size() > proto::kBlockHeader ? std::vector<uint8_t>(b.begin() + proto::kBlockHeader, b.end())
                                        : std::vector<uint8_t>{};
}
// The key is stored as given, without the checks that QueryData makes, and a later call with the
// same bytes replaces the data.
void VirtualPrinter::SetQueryData(const std::vector<uint8_t>& command, std::vector<uint8_t> data) {
  Lock lk(core_->mu_);
  core_->queryData_[command] = std::move(data);
}
std::optional<std::vector<uint8_t>> VirtualPrinter::QueryData(const std::vector<uint8_t>& command) const {
  Lock lk(core_->mu_);
  // The size is checked first, because the bytes at 0 to 2 are read next.
  if (command.size() < 3 || command[0] != proto::kGs) return std::nullopt;
  const CmdDef* def = FindCmd(command[1], command[2]);
  // The length must be exact: four bytes for a query with a sub-code, three for one without. A
  // known command of another kind is refused as well.
  if (!def || def->kind != CmdKind::Query || command.size() != (def->sub ? 4u : 3u)) return std::nullopt;
  return core_->QueryAnswer(command);
}
std::vector<uint8_t> VirtualPrinter::ExchangeTable() const {
  Lock lk(core_->mu_);
  return core_->exchangeTable_;
}
void VirtualPrinter::SetExchangeTable(std::vector<uint8_t> image) {
  Lock lk(core_->mu_);
  core_->exchangeTable_ = std::move(image);
}
std::vector<uint8_t> VirtualPrinter::Mac() const {
  Lock lk(core_->mu_);
  return core_->mac_;
}
// This is the line in use, which may differ from the "baud", "frame" and "handshake" settings
// after SetSerialLine has returned false.
SerialSettings VirtualPrinter::SerialLine() const {
  Lock lk(core_->mu_);
  return core_->ownLine_;
}
bool VirtualPrinter::SetSerialLine(const SerialSettings& s, std::string* error) {
  Lock lk(core_->mu_);
  core_->SetSerialLineLocked(s);
  // The line is in use either way; the panel settings show it only when they offer it.
  const std::string frame = FrameText(s.byteSize, s.parity, s.stopBits);
  // Reads the settings back after the change and compares them as text, so all three must agree:
  // 9600 baud, 8N1 and no XON/XOFF need "9600", "8N1" and "none".
  const bool shown = core_->settings_.Get("baud") == std::to_string(s.baud) &&
                     core_->settings_.Get("frame") == frame &&
                     core_->settings_.Get("handshake") == (s.xonXoff ? "xon/xoff" : "none");
  if (!shown && error) *error = "the panel settings offer no " + std::to_string(s.baud) + " baud " + frame;
  return shown;
}
void VirtualPrinter::SetTestResult(uint8_t result) {
  Lock lk(core_->mu_);
  core_->testResult_ = result;
}
void VirtualPrinter::SetTest4Value(uint8_t sub, uint32_t value) {
  Lock lk(core_->mu_);
  core_->test4_[sub] = value;
}
std::optional<std::vector<uint8_t>> VirtualPrinter::DevValue(const std::vector<uint8_t>& command) const {
  Lock lk(core_->mu_);
  // Uses find so that a command never written gives nullopt, which stays distinct from a stored
  // empty value.
  auto it = core_->devValues_.find(command);
  if (it == core_->devValues_.end()) return std::nullopt;
  return it->second;
}
void VirtualPrinter::SetTestTimeMs(uint32_t ms) {
  Lock lk(core_->mu_);
  core_->testTimeMs_ = ms;
}
void VirtualPrinter::SetRestartMs(uint32_t ms) {
  Lock lk(core_->mu_);
  core_->restartMs_ = ms;
}
std::string VirtualPrinter::Setting(const std::string& name) const {
  Lock lk(core_->mu_);
  return core_->settings_.Get(name);
}
bool VirtualPrinter::SetSetting(const std::string& name, const std::string& value, std::string* error) {
  Lock lk(core_->mu_);
  std::string err;
  bool restart = false;
  // An unknown name fails, since ignoreUnknown is false. `restart` is not passed on, so true means
  // the value was accepted, not that it is in effect yet: no restart is started here.
  if (core_->settings_.Apply({{name, value}}, false, &restart, &err)) return true;
  if (error) *error = err;
  return false;
}

// ---- parallel register download -----------------------------------------------------------------

void VirtualPrinter::EnterLptDownloadMode() {
  Lock lk(core_->mu_);
  core_->EnterLptDownloadLocked();
}
bool VirtualPrinter::LptDownloadMode() const {
  Lock lk(core_->mu_);
  return core_->lptDownload_;
}
ImageVerdict VirtualPrinter::LastImageVerdict() const {
  Lock lk(core_->mu_);
  return core_->verdict_;
}

// ---- what was received ---------------------------------------------------------------------------

void VirtualPrinter::SetPageSink(std::function<void(const PageImage&, const SheetInfo&)> fn) {
  // The sink runs under this same lock, so once this returns the previous function is no longer
  // running. It is also destroyed under the lock, so nothing it owns may call the printer while
  // being destroyed.
  Lock lk(core_->mu_);
  core_->pageSink_ = std::move(fn);
}

PaperStatus VirtualPrinter::GetPaperStatus() const {
  Lock lk(core_->mu_);
  const InterpreterStats& st = core_->escp_->Stats();
  // The values are positional and must follow the field order of PaperStatus. The head time comes
  // from the core, the other four from the interpreter's statistics.
  return {st.pages, core_->lastSheetSeconds_, st.ignoredBytes, st.ignoredCommands, st.clippedDots};
}

PaperSetup VirtualPrinter::Paper() const {
  Lock lk(core_->mu_);
  return core_->PaperLocked();
}

void VirtualPrinter::EndPrintJob() {
  Lock lk(core_->mu_);
  core_->EndPaperJobLocked();
}

// A copy made under the lock, so the counts belong to one moment and do not change afterwards.
Counters VirtualPrinter::GetCounters() const {
  Lock lk(core_->mu_);
  return core_->counters_;
}
// Copies the whole store, which can reach 4 MiB with the default limit, so repeated polling is
// costly.
std::vector<uint8_t> VirtualPrinter::PrintData() const {
  Lock lk(core_->mu_);
  return core_->printData_;
}
// Empties only the stored bytes; the totals in Counters, such as printBytes, stay as they are.
void VirtualPrinter::ClearPrintData() {
  Lock lk(core_->mu_);
  core_->printData_.clear();
}
std::vector<uint8_t> VirtualPrinter::LastFirmwareImage() const {
  Lock lk(core_->mu_);
  return core_->lastFirmware_;
}
std::vector<uint8_t> VirtualPrinter::LastConfigFile() const {
  Lock lk(core_->mu_);
  return core_->lastConfig_;
}
void VirtualPrinter::SetMonitor(std::function<void(const MonitorEvent&)> fn) {
  // As with the page sink, the lock ensures that the old monitor has finished before it is
  // replaced.
  Lock lk(core_->mu_);
  core_->monitor_ = std::move(fn);
}

}  // namespace vprinter
