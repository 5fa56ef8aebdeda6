// Internal to the virtual printer: its state and protocol logic behind the public class.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "vprinter/formats.h"
#include "vprinter/panel.h"
#include "vprinter/settings.h"
#include "vprinter/virtual_printer.h"

namespace vprinter {

// Limits that keep every buffer bounded whatever the host sends.
inline constexpr size_t kMaxEdsPayload = 4096;
inline constexpr size_t kMaxValueData = 1024;
inline constexpr size_t kMaxMacFrame = 4096;
inline constexpr size_t kMaxPanelRequest = 4096;
inline constexpr size_t kMaxHeldOutput = 64 * 1024;
inline constexpr size_t kMaxScriptMatch = 4096;
inline constexpr size_t kMaxLongTestParams = 16;
inline constexpr size_t kMaxConfigFile = 0xFFFF + 15;

// What one cable's conversation is in the middle of.
struct Session {
  enum class Cmd : uint8_t {
    Idle, Gs, Group, Sub, ModeSig, ModeFn, Esc, EscGs, EscGsBel, EscGsBelParams, FileHead,
    Collect,  // a write command's data (see `collect`)
  };
  enum class Collect : uint8_t { None, EdsHeader, EdsPayload, Dots, ValueLen, ValueData, MacHead, MacData,
                                 TableLen, TableData };
  enum class Pan : uint8_t { Sync, Fn, Len, Body };
  enum class File : uint8_t { None, FirmwareHead, Firmware, ConfigHead, ConfigBody };

  Transport t = Transport::Usb;
  plat::sim::SimPort* port = nullptr;
  const void* boundBy = nullptr;
  bool open = false;
  bool disconnected = false;  // taken away by the disconnect fault
  Mode mode = Mode::Command;

  // Command mode.
  Cmd cmd = Cmd::Idle;
  uint64_t lastByteMs = 0;     // when the last byte of a command or frame came
  std::vector<uint8_t> bytes;  // the command so far (bounded)
  Collect collect = Collect::None;
  size_t need = 0;             // bytes still to collect
  size_t declared = 0;         // length the command announced
  bool draining = false;       // too long: counted, not kept
  std::vector<uint8_t> data;   // collected data (bounded)
  uint8_t escFn = 0;
  size_t escParams = 0;
  uint8_t param = 0;           // the P byte of a settings-block write
  bool inPrintRun = false;
  uint64_t lastPrintMs = 0;
  int padSkip = 0;             // USB: zero bytes that fill a 64-byte mode command
  uint64_t longTestUntil = 0;  // devTestEx running: bytes until then are its parameters
  size_t longTestParams = 0;
  int xonRun = 0;              // serial: alternating XON/XOFF bytes seen
  uint64_t switchToken = 0;    // serial: identifies the last switch to the panel line
  uint64_t switchAtMs = 0;

  // Panel mode.
  Pan pan = Pan::Sync;
  size_t sigAt = 0;
  std::vector<uint8_t> frame;  // request text being collected
  size_t frameLen = 0;
  size_t frameNeed = 0;

  // File reception and firmware download.
  File file = File::None;
  std::vector<uint8_t> fileBuf;
  size_t fileNeed = 0;
  std::unique_ptr<ImageReceiver> image;
  bool holdVerdict = false;    // entered by command: the verdict is signalled and held
  uint64_t lastImageMs = 0;
  uint64_t imageEpoch = 0;     // tells the idle check which image it belongs to

  // Transport state.
  bool panelChannel = false;   // USB: vendor request 1D 1A 01 seen
  bool nibbleArmed = false;    // parallel: announce the reverse channel at the next open
  bool nibbleNegotiated = false;
  SerialSettings line;         // serial: the line the printer listens on now
  plat::sim::SerialLine hostLine;
  bool hostLineKnown = false;
  bool outPaused = false;      // XOFF from the host
  std::vector<uint8_t> held;
  bool dtr = false;
  int dtrFalls = 0;
  uint64_t lastDtrFallMs = 0;

  std::vector<uint8_t> window;  // recent host bytes for the script rules
};

struct VirtualPrinter::Impl final : public PanelHost {
  explicit Impl(const PrinterConfig& cfg);
  ~Impl() override;

  // Peers.
  std::shared_ptr<plat::sim::SimPeer> PeerFor(Transport t, const std::function<std::shared_ptr<plat::sim::SimPeer>()>& make);
  std::shared_ptr<plat::sim::SimRegisterPeer> RegisterPeerFor(
      const std::function<std::shared_ptr<plat::sim::SimRegisterPeer>()>& make);
  void Unbind(Transport t, const void* peer);
  void BindPort(Transport t, plat::sim::SimPort* port);
  void SetClock(plat::Clock& clock);

  void OnOpen(Transport t, const void* peer, plat::sim::SimPort& port);
  void OnClose(Transport t, const void* peer, plat::sim::SimPort& port);
  void OnHostData(Transport t, const void* peer, plat::sim::SimPort& port, const uint8_t* d, size_t n);
  plat::Err OnRequest(Transport t, const void* peer, plat::sim::SimPort& port, uint32_t code,
                      const std::vector<uint8_t>& in, std::vector<uint8_t>* out);
  void OnLineChange(Transport t, const void* peer, plat::sim::SimPort& port, const plat::sim::SerialLine& line);

  uint8_t RegReadStatus();
  uint8_t RegReadControl();
  uint8_t RegReadData();
  void RegWriteData(uint8_t v);
  void RegWriteControl(uint8_t v);

  // Public API.
  void SetPower(bool on);
  bool Power();
  void SetOnline(bool online);
  void SetPaperEmpty(bool empty);
  void SetError(bool error);
  bool Present();
  Mode CurrentMode(Transport t);
  int Pins();
  std::string FirmwareVersion();
  void RestartNow();
  uint8_t UsbStatus();
  uint8_t ParallelStatus();
  void SetFault(Fault f);
  Fault CurrentFault();
  void AddScript(ScriptRule rule);
  void ClearScripts();
  std::vector<uint8_t> EdsBlock();
  void SetEdsBlock(const std::vector<uint8_t>& block);
  void SetQueryData(const std::vector<uint8_t>& command, std::vector<uint8_t> data);
  std::optional<std::vector<uint8_t>> QueryData(const std::vector<uint8_t>& command);
  std::vector<uint8_t> ExchangeTable();
  void SetExchangeTable(std::vector<uint8_t> image);
  std::vector<uint8_t> Mac();
  SerialSettings SerialLine();
  void SetSerialLine(const SerialSettings& s);
  void SetTestResult(uint8_t r);
  void SetTest4Value(uint8_t sub, uint32_t v);
  std::optional<std::vector<uint8_t>> DevValue(const std::vector<uint8_t>& command);
  void SetTestTimeMs(uint32_t ms);
  void SetRestartMs(uint32_t ms);
  std::string Setting(const std::string& name);
  void SetSetting(const std::string& name, const std::string& value);
  void EnterLptDownloadMode();
  bool LptDownloadMode();
  ImageVerdict LastImageVerdict();
  Counters GetCounters();
  std::vector<uint8_t> PrintData();
  void ClearPrintData();
  std::vector<uint8_t> LastFirmwareImage();
  std::vector<uint8_t> LastConfigFile();
  void SetMonitor(std::function<void(const MonitorEvent&)> fn);

  // PanelHost (called with mu_ held).
  Settings& PanelSettings() override { return settings_; }
  PanelStatus PanelState() override;
  void PanelKey(const std::string& key) override;
  bool PanelFirmware(const std::vector<uint8_t>& file, std::string* why) override;
  bool PanelConfig(const std::vector<uint8_t>& file, std::string* why) override;

 private:
  using Lock = std::unique_lock<std::mutex>;
  enum class Signal : uint8_t { None, Success, Failure };

  struct Answer {
    std::vector<uint8_t> bytes;
    size_t echoAt = 0, echoLen = 0;  // the echo inside the answer
    int lenAt = -1;                  // a 2-byte length inside the answer
  };

  // Time and timers.
  uint64_t NowMs();
  void Schedule(uint32_t delayMs, std::function<void()> fn);
  void TimerLoop();

  Session& S(Transport t) { return sessions_[static_cast<size_t>(t)]; }
  void Learn(Session& s, const void* peer, plat::sim::SimPort& port);
  uint32_t RateFor(const Session& s) const;
  void ApplyRate(Session& s);
  void ApplyStall();
  void ApplyModem(Session& s);

  // Output.
  void Record(Session& s, char dir, const uint8_t* d, size_t n, const std::string& note = {});
  void Note(Session& s, const std::string& note) { Record(s, '*', nullptr, 0, note); }
  void Emit(Session& s, const uint8_t* d, size_t n);
  void Emit(Session& s, const std::vector<uint8_t>& v) { Emit(s, v.data(), v.size()); }
  void Reply(Session& s, Answer a);
  void ReplyEcho(Session& s);
  void ReplyQuery(Session& s, const std::vector<uint8_t>& data);
  void ReplyStatus(Session& s, bool accepted);
  void ReplyTestResult(Session& s);
  void ReplyBlock(Session& s, const std::vector<uint8_t>& payload, bool marker, size_t echoLen = 0);
  bool LinePasses(const Session& s) const;

  // Input.
  void Feed(Session& s, const uint8_t* d, size_t n);
  bool ScriptHit(Session& s, uint8_t b);
  void CommandByte(Session& s, uint8_t b, bool lastInChunk);
  void PrintByte(Session& s, uint8_t b);
  void PrintBytes(Session& s, const uint8_t* d, size_t n);
  void EndPrintRun(Session& s);
  void ResetParser(Session& s);
  void Dispatch(Session& s);
  void ModeCommand(Session& s, uint8_t fn);
  void CollectByte(Session& s, uint8_t b);
  void FinishCollect(Session& s);
  void EscSequenceDone(Session& s);
  void PanelByte(Session& s, uint8_t b);
  void PanelRequest(Session& s);
  void FileByte(Session& s, const uint8_t* d, size_t n, size_t* used);
  void FirmwareBytes(Session& s, const uint8_t* d, size_t n, size_t* used);
  void SerialFlowByte(Session& s, uint8_t b, bool* consumed);

  // Actions.
  std::vector<uint8_t> QueryAnswer(const std::vector<uint8_t>& cmd);
  void EnterPanel(Session& s);
  void LeavePanel(Session& s);
  void SetSessionLine(Session& s, const SerialSettings& line);
  void StartFirmwareDownload(Session& s, bool holdVerdict);
  void ImageIdleCheck(Transport t, uint64_t epoch);
  void FinishImage(Session& s, bool valid);
  void FirmwareVerdict(bool valid, const std::string& version);
  bool TakeConfig(const std::vector<uint8_t>& file, std::string* why);
  void HostReset(Session& s, uint32_t leadMs);
  void SoftInit(Session& s);
  void RestartLocked(const char* why);
  void RestartLater(uint32_t delayMs, const char* why);
  void ComeBack(uint64_t epoch);
  void BootLocked();
  void ResetSession(Session& s);
  void PowerOffLocked();
  void PowerOnLocked();
  void ResetRow(Session& s);
  void EnterLptDownloadLocked();
  uint8_t UsbStatusLocked() const;
  uint8_t ParallelStatusLocked() const;
  std::vector<uint8_t> DeviceIdBytes() const;
  std::vector<uint8_t> DefaultEds() const;
  void FlushHeld(Session& s);
  void LptImageDone(bool valid);
  void LptIdleCheck(uint64_t epoch);
  bool Up() const { return power_ && !away_; }

  PrinterConfig cfg_;
  mutable std::mutex mu_;
  std::condition_variable timerCv_;
  std::multimap<uint64_t, std::function<void()>> tasks_;
  std::thread timer_;
  bool stop_ = false;
  std::unique_ptr<plat::ScaledClock> clock_;
  int64_t clockOffset_ = 0;
  double scale_ = 1.0;

  std::weak_ptr<plat::sim::SimPeer> peers_[4];
  std::weak_ptr<plat::sim::SimRegisterPeer> regPeer_;
  Session sessions_[4];

  // Printer state.
  bool power_ = true, online_ = true, paperEmpty_ = false, error_ = false;
  bool away_ = false;        // restarting (or never back)
  uint64_t epoch_ = 0;       // bumped at every restart and power change: stale timers do nothing
  int pins_ = 9, pendingPins_ = 0;
  std::string firmwareVersion_, pendingVersion_;
  Settings settings_;
  SerialSettings ownLine_;
  std::vector<uint8_t> eds_;
  std::map<std::vector<uint8_t>, std::vector<uint8_t>> queryData_;
  std::map<std::vector<uint8_t>, std::vector<uint8_t>> devValues_;
  std::map<uint8_t, std::vector<std::vector<uint8_t>>> settingBlocks_;
  std::vector<uint8_t> exchangeTable_;
  std::vector<uint8_t> mac_;
  std::vector<uint8_t> dots_;
  uint8_t testResult_ = 0;
  std::map<uint8_t, uint32_t> test4_;
  uint32_t testTimeMs_, restartMs_;
  Fault fault_;
  uint64_t faultBytes_ = 0;
  uint32_t rng_ = 0x1234567u;
  std::vector<ScriptRule> scripts_;
  size_t scriptMax_ = 0;
  Counters counters_;
  std::vector<uint8_t> printData_;
  std::vector<uint8_t> lastFirmware_, lastConfig_;
  ImageVerdict verdict_ = ImageVerdict::None;
  Signal signal_ = Signal::None;
  Transport signalOn_ = Transport::Usb;
  uint64_t bootMs_ = 0;
  bool comebackScheduled_ = false;
  std::map<std::string, std::string> bootSettings_;  // settings as the last boot applied them
  Transport currentTransport_ = Transport::Usb;      // of the panel request being answered
  uint64_t tokens_ = 0;
  uint64_t feedNowMs_ = 0;  // arrival time of the chunk being parsed
  std::function<void(const MonitorEvent&)> monitor_;

  // Register handshake.
  bool lptDownload_ = false;
  bool lptRejected_ = false;
  std::unique_ptr<ImageReceiver> lptImage_;
  uint64_t lptLastByteMs_ = 0;
  uint64_t lptEpoch_ = 0;
  uint8_t regData_ = 0, regControl_ = 0x04;
  std::chrono::steady_clock::time_point lptBusyUntil_{};
};

}  // namespace vprinter
