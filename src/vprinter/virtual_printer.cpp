// The printer's state, its cables and its timers. Protocol parsing lives in
// printer_core.cpp; this file wires it to the simulated ports.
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
  return "?";
}

namespace {
struct FaultNameEntry {
  FaultKind kind;
  const char* name;
};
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
};
}  // namespace

const char* FaultName(FaultKind k) {
  for (const auto& e : kFaultNames)
    if (e.kind == k) return e.name;
  return "?";
}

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

class CablePeer final : public plat::sim::SimPeer {
 public:
  CablePeer(std::shared_ptr<VirtualPrinter::Impl> core, Transport t) : core_(std::move(core)), t_(t) {}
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
  std::shared_ptr<VirtualPrinter::Impl> core_;
  Transport t_;
};

class Registers final : public plat::sim::SimRegisterPeer {
 public:
  explicit Registers(std::shared_ptr<VirtualPrinter::Impl> core) : core_(std::move(core)) {}
  uint8_t ReadStatus() override { return core_->RegReadStatus(); }
  uint8_t ReadControl() override { return core_->RegReadControl(); }
  uint8_t ReadData() override { return core_->RegReadData(); }
  void WriteData(uint8_t v) override { core_->RegWriteData(v); }
  void WriteControl(uint8_t v) override { core_->RegWriteControl(v); }

 private:
  std::shared_ptr<VirtualPrinter::Impl> core_;
};

}  // namespace

// ---- VirtualPrinter ------------------------------------------------------------------------

VirtualPrinter::VirtualPrinter(PrinterConfig cfg)
    : cfg_(std::move(cfg)), impl_(std::make_shared<Impl>(cfg_)) {}

VirtualPrinter::~VirtualPrinter() = default;

std::shared_ptr<plat::sim::SimPeer> VirtualPrinter::UsbPeer() {
  return impl_->PeerFor(Transport::Usb, [&] { return std::make_shared<CablePeer>(impl_, Transport::Usb); });
}
std::shared_ptr<plat::sim::SimPeer> VirtualPrinter::ParallelPeer() {
  return impl_->PeerFor(Transport::Parallel,
                        [&] { return std::make_shared<CablePeer>(impl_, Transport::Parallel); });
}
std::shared_ptr<plat::sim::SimPeer> VirtualPrinter::LptFilePeer() {
  return impl_->PeerFor(Transport::LptFile,
                        [&] { return std::make_shared<CablePeer>(impl_, Transport::LptFile); });
}
std::shared_ptr<plat::sim::SimPeer> VirtualPrinter::SerialPeer() {
  return impl_->PeerFor(Transport::Serial, [&] { return std::make_shared<CablePeer>(impl_, Transport::Serial); });
}
std::shared_ptr<plat::sim::SimRegisterPeer> VirtualPrinter::RegisterPeer() {
  return impl_->RegisterPeerFor([&] { return std::make_shared<Registers>(impl_); });
}

void VirtualPrinter::SetClock(plat::Clock& clock) { impl_->SetClock(clock); }
void VirtualPrinter::BindPort(Transport t, plat::sim::SimPort* port) { impl_->BindPort(t, port); }

void VirtualPrinter::SetPower(bool on) { impl_->SetPower(on); }
bool VirtualPrinter::Power() const { return impl_->Power(); }
void VirtualPrinter::SetOnline(bool online) { impl_->SetOnline(online); }
void VirtualPrinter::SetPaperEmpty(bool empty) { impl_->SetPaperEmpty(empty); }
void VirtualPrinter::SetError(bool error) { impl_->SetError(error); }
bool VirtualPrinter::Present() const { return impl_->Present(); }
Mode VirtualPrinter::CurrentMode(Transport t) const { return impl_->CurrentMode(t); }
int VirtualPrinter::Pins() const { return impl_->Pins(); }
std::string VirtualPrinter::FirmwareVersion() const { return impl_->FirmwareVersion(); }
void VirtualPrinter::Restart() { impl_->RestartNow(); }
uint8_t VirtualPrinter::UsbStatus() const { return impl_->UsbStatus(); }
uint8_t VirtualPrinter::ParallelStatus() const { return impl_->ParallelStatus(); }
uint8_t VirtualPrinter::RegisterStatus() const { return impl_->RegReadStatus(); }

void VirtualPrinter::SetFault(Fault f) { impl_->SetFault(f); }
Fault VirtualPrinter::CurrentFault() const { return impl_->CurrentFault(); }
void VirtualPrinter::AddScript(ScriptRule rule) { impl_->AddScript(std::move(rule)); }
void VirtualPrinter::ClearScripts() { impl_->ClearScripts(); }

std::vector<uint8_t> VirtualPrinter::EdsBlock() const { return impl_->EdsBlock(); }
void VirtualPrinter::SetEdsBlock(const std::vector<uint8_t>& block) { impl_->SetEdsBlock(block); }
std::vector<uint8_t> VirtualPrinter::EdsPayload() const {
  std::vector<uint8_t> b = impl_->EdsBlock();
  return b.size() > 24 ? std::vector<uint8_t>(b.begin() + 24, b.end()) : std::vector<uint8_t>{};
}
void VirtualPrinter::SetQueryData(const std::vector<uint8_t>& command, std::vector<uint8_t> data) {
  impl_->SetQueryData(command, std::move(data));
}
std::optional<std::vector<uint8_t>> VirtualPrinter::QueryData(const std::vector<uint8_t>& command) const {
  return impl_->QueryData(command);
}
std::vector<uint8_t> VirtualPrinter::ExchangeTable() const { return impl_->ExchangeTable(); }
void VirtualPrinter::SetExchangeTable(std::vector<uint8_t> image) { impl_->SetExchangeTable(std::move(image)); }
std::vector<uint8_t> VirtualPrinter::Mac() const { return impl_->Mac(); }
SerialSettings VirtualPrinter::SerialLine() const { return impl_->SerialLine(); }
void VirtualPrinter::SetSerialLine(const SerialSettings& s) { impl_->SetSerialLine(s); }
void VirtualPrinter::SetTestResult(uint8_t result) { impl_->SetTestResult(result); }
void VirtualPrinter::SetTest4Value(uint8_t sub, uint32_t value) { impl_->SetTest4Value(sub, value); }
std::optional<std::vector<uint8_t>> VirtualPrinter::DevValue(const std::vector<uint8_t>& command) const {
  return impl_->DevValue(command);
}
void VirtualPrinter::SetTestTimeMs(uint32_t ms) { impl_->SetTestTimeMs(ms); }
void VirtualPrinter::SetRestartMs(uint32_t ms) { impl_->SetRestartMs(ms); }
std::string VirtualPrinter::Setting(const std::string& name) const { return impl_->Setting(name); }
void VirtualPrinter::SetSetting(const std::string& name, const std::string& value) {
  impl_->SetSetting(name, value);
}

void VirtualPrinter::EnterLptDownloadMode() { impl_->EnterLptDownloadMode(); }
bool VirtualPrinter::LptDownloadMode() const { return impl_->LptDownloadMode(); }
ImageVerdict VirtualPrinter::LastImageVerdict() const { return impl_->LastImageVerdict(); }

Counters VirtualPrinter::GetCounters() const { return impl_->GetCounters(); }
std::vector<uint8_t> VirtualPrinter::PrintData() const { return impl_->PrintData(); }
void VirtualPrinter::ClearPrintData() { impl_->ClearPrintData(); }
std::vector<uint8_t> VirtualPrinter::LastFirmwareImage() const { return impl_->LastFirmwareImage(); }
std::vector<uint8_t> VirtualPrinter::LastConfigFile() const { return impl_->LastConfigFile(); }
void VirtualPrinter::SetMonitor(std::function<void(const MonitorEvent&)> fn) { impl_->SetMonitor(std::move(fn)); }

}  // namespace vprinter
