// Internal to the virtual printer: the printer's state, the per-cable sessions and every
// protocol step, behind the public class VirtualPrinter. One lock (mu_) guards it all;
// members named ...Locked, the parsers and every timer callback run with it held.
//
// Where each part lives:
//   printer_core.cpp   construction, clock and timers, wiring to ports, output and
//                      replies (with the answer faults), fault changes, status formats
//   host_events.cpp    what the simulated ports report: open, close, data, device
//                      requests, serial line changes
//   parser.cpp         command-mode input: the chunk loop, scripts, print data, one
//                      handler per parser state, the mode and head sequences
//   commands.cpp       the command table, its dispatch, collected write data and answers
//   panel_mode.cpp     web-panel mode: entering and leaving, request frames, the pages' host
//   downloads.cpp      firmware images, configuration files, the register handshake
//   power.cpp          host resets, restarts, power off and on
//   print_pages.cpp    print data onto paper: the ESC/P interpreter, its sheets, the quiet
//                      time that ends a job
//   virtual_printer.cpp  the public interface over this core, the cable peers
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/mutex.h"
#include "vprinter/command_table.h"
#include "vprinter/escp_interpreter.h"
#include "vprinter/formats.h"
#include "vprinter/panel.h"
#include "vprinter/protocol.h"
#include "vprinter/settings.h"
#include "vprinter/virtual_printer.h"

namespace vprinter {

// Command mode: the command being read and the data a write command collects.
struct CommandParser {
  enum class State : uint8_t {
    Idle, Gs, Group, Sub, ModeSig, ModeFn, Esc, EscGs, EscGsBel, EscGsBelParams, FileHead,
    Collect,  // a write command's data (see `collect`)
  };
  enum class Collect : uint8_t { None, EdsHeader, EdsPayload, Dots, ValueLen, ValueData, MacHead, MacData,
                                 TableLen, TableData };
  State state = State::Idle;
  Collect collect = Collect::None;
  size_t need = 0;             // bytes still to collect
  size_t declared = 0;         // length the command announced
  bool draining = false;       // too long: counted, not kept
  std::vector<uint8_t> data;   // collected data (bounded)
  uint8_t escFn = 0;           // ESC GS BEL function
  size_t escParams = 0;        // its parameter bytes still to come
  uint8_t param = 0;           // the P byte of a settings-block write
  int padSkip = 0;             // USB: zero bytes that fill a 64-byte mode command
  uint64_t longTestUntil = 0;  // a long test runs: bytes until then are its parameters
  size_t longTestParams = 0;
  std::optional<std::vector<uint8_t>> heldAnswer;  // a numeric long test's answer (endless-test fault)
};

// longTestUntil of a test that never ends.
inline constexpr uint64_t kForever = UINT64_MAX;

// Print data between commands.
struct PrintRun {
  bool active = false;
  uint64_t lastMs = 0;
};

// Panel mode: the mode signature, then a panel command or a request frame.
struct PanelParser {
  enum class State : uint8_t { Sync, Fn, Len, Body };
  State state = State::Sync;
  size_t sigAt = 0;            // bytes of the signature matched
  std::vector<uint8_t> frame;  // request text being collected
  size_t frameLen = 0;
  size_t frameNeed = 0;
  bool draining = false;       // too long: read to its end, not kept
};

// A firmware image or a configuration file coming in.
struct Reception {
  enum class File : uint8_t { None, ConfigHead, ConfigBody };
  File file = File::None;
  std::vector<uint8_t> buf;    // the configuration file so far
  size_t need = 0;
  std::unique_ptr<ImageReceiver> image;
  bool holdVerdict = false;    // entered by command: the verdict is signalled and held
  uint64_t lastByteMs = 0;
  uint64_t epoch = 0;          // tells the idle check which image it belongs to
};

// The serial cable: both ends' lines, flow control, the DTR reset train and the switch
// to the panel line.
struct SerialState {
  SerialSettings line;         // the line the printer listens on now
  plat::sim::SerialLine hostLine;
  bool hostLineKnown = false;
  bool outPaused = false;      // XOFF from the host
  std::vector<uint8_t> held;   // output waiting for XON (bounded)
  bool dtr = false;
  int dtrFalls = 0;
  uint64_t lastDtrFallMs = 0;
  int xonRun = 0;              // alternating XON/XOFF bytes seen
  uint64_t switchToken = 0;    // identifies the last switch to the panel line
  uint64_t switchAtMs = 0;
};

// What one cable's conversation is in the middle of.
struct Session {
  Transport t = Transport::Usb;
  plat::sim::SimPort* port = nullptr;
  const void* boundBy = nullptr;
  bool open = false;
  bool disconnected = false;   // taken away by a disconnect fault
  bool downloadStalled = false;  // the link stalled by the stall-in-download fault
  std::vector<uint8_t> stash;    // bytes that came while stalled, parsed when the stall ends
  Mode mode = Mode::Command;

  uint64_t lastByteMs = 0;     // when the last byte of a command or frame came
  std::vector<uint8_t> bytes;  // the command so far, either parser (bounded): its echo

  CommandParser cmd;
  PrintRun print;
  PanelParser panel;
  Reception rx;
  SerialState serial;

  bool panelChannel = false;      // USB: vendor request 1D 1A 01 seen
  bool nibbleArmed = false;       // parallel: announce the reverse channel at the next open
  bool nibbleNegotiated = false;

  std::vector<uint8_t> window;  // recent host bytes for the script rules
};

class PrinterCore final : public PanelHost {
 public:
  using Lock = plat::MutexLock;

  explicit PrinterCore(const PrinterConfig& cfg);
  ~PrinterCore() override;

  // Wiring (printer_core.cpp).
  std::shared_ptr<plat::sim::SimPeer> PeerFor(Transport t,
                                              const std::function<std::shared_ptr<plat::sim::SimPeer>()>& make);
  std::shared_ptr<plat::sim::SimRegisterPeer> RegisterPeerFor(
      const std::function<std::shared_ptr<plat::sim::SimRegisterPeer>()>& make);
  void Unbind(Transport t, const void* peer);
  void BindPort(Transport t, plat::sim::SimPort* port);
  void SetClock(plat::Clock& clock);
  // Ends the timer thread (pending steps are dropped, later ones never run) and lets go
  // of the ports; for the end of the world the printer is wired to.
  void Stop() KP_EXCLUDES(mu_);

  // What the ports report (host_events.cpp).
  void OnOpen(Transport t, const void* peer, plat::sim::SimPort& port);
  void OnClose(Transport t, const void* peer, plat::sim::SimPort& port);
  void OnHostData(Transport t, const void* peer, plat::sim::SimPort& port, const uint8_t* d, size_t n);
  plat::Err OnRequest(Transport t, const void* peer, plat::sim::SimPort& port, uint32_t code,
                      const std::vector<uint8_t>& in, std::vector<uint8_t>* out);
  void OnLineChange(Transport t, const void* peer, plat::sim::SimPort& port, const plat::sim::SerialLine& line);

  // The raw parallel registers (downloads.cpp).
  uint8_t RegReadStatus();
  uint8_t RegReadControl();
  uint8_t RegReadData();
  void RegWriteData(uint8_t v);
  void RegWriteControl(uint8_t v);

  // PanelHost, called with mu_ held (panel_mode.cpp).
  Settings& PanelSettings() override KP_REQUIRES(mu_) { return settings_; }
  PanelStatus PanelState() override KP_REQUIRES(mu_);
  void PanelKey(const std::string& key) override KP_REQUIRES(mu_);
  bool PanelFirmware(const std::vector<uint8_t>& file, std::string* why) override KP_REQUIRES(mu_);
  bool PanelConfig(const std::vector<uint8_t>& file, std::string* why) override KP_REQUIRES(mu_);

 private:
  friend class VirtualPrinter;  // the public interface reads and sets state under mu_
  enum class Signal : uint8_t { None, Success, Failure };

  struct Answer {
    std::vector<uint8_t> bytes;
    size_t echoAt = 0, echoLen = 0;  // the echo inside the answer
    int lenAt = -1;                  // a 2-byte length inside the answer
  };

  // ---- printer_core.cpp --------------------------------------------------------------
  uint64_t NowMs() KP_REQUIRES(mu_);
  // Runs fn on the timer thread after delayMs clock milliseconds, with mu_ held.
  void Schedule(uint32_t delayMs, std::function<void()> fn) KP_REQUIRES(mu_);
  void TimerLoop() KP_EXCLUDES(mu_);

  Session& S(Transport t) KP_REQUIRES(mu_) { return sessions_[static_cast<size_t>(t)]; }
  void Learn(Session& s, const void* peer, plat::sim::SimPort& port) KP_REQUIRES(mu_);
  uint32_t RateFor(const Session& s) const KP_REQUIRES(mu_);
  void ApplyRate(Session& s) KP_REQUIRES(mu_);
  void ApplyStall() KP_REQUIRES(mu_);
  void ApplyModem(Session& s) KP_REQUIRES(mu_);
  void ChangeFaultLocked(Fault f) KP_REQUIRES(mu_);
  void EndDownloadStall() KP_REQUIRES(mu_);
  void EndEndlessTests() KP_REQUIRES(mu_);
  // The download faults: how many download bytes may still come, counting them, and
  // what happens when they are used up.
  size_t DownloadRoom() const KP_REQUIRES(mu_);
  void CountDownload(Session& s, size_t n) KP_REQUIRES(mu_);
  void TripDownloadFault(Session& s) KP_REQUIRES(mu_);
  void PullCable(Session& s, const std::string& why) KP_REQUIRES(mu_);

  void Record(Session& s, char dir, const uint8_t* d, size_t n, const std::string& note = {}) KP_REQUIRES(mu_);
  void Note(Session& s, const std::string& note) KP_REQUIRES(mu_) { Record(s, '*', nullptr, 0, note); }
  void Emit(Session& s, const uint8_t* d, size_t n) KP_REQUIRES(mu_);
  void Emit(Session& s, const std::vector<uint8_t>& v) KP_REQUIRES(mu_) { Emit(s, v.data(), v.size()); }
  void FlushHeld(Session& s) KP_REQUIRES(mu_);
  bool LinePasses(const Session& s) const KP_REQUIRES(mu_);
  // Every answer goes out here, where the answer faults change it.
  void Reply(Session& s, Answer a) KP_REQUIRES(mu_);
  void ReplyEcho(Session& s) KP_REQUIRES(mu_);
  void ReplyQuery(Session& s, const std::vector<uint8_t>& data) KP_REQUIRES(mu_);
  void ReplyStatus(Session& s, bool accepted) KP_REQUIRES(mu_);
  void ReplyTestResult(Session& s) KP_REQUIRES(mu_);
  void ReplyBlock(Session& s, const std::vector<uint8_t>& payload, bool marker, size_t echoLen = 0) KP_REQUIRES(mu_);

  uint8_t UsbStatusLocked() const KP_REQUIRES(mu_);
  uint8_t ParallelStatusLocked() const KP_REQUIRES(mu_);
  std::vector<uint8_t> DeviceIdBytes() const KP_REQUIRES(mu_);
  std::vector<uint8_t> DefaultEds() const KP_REQUIRES(mu_);
  std::vector<uint8_t> DefaultMac() const KP_REQUIRES(mu_);
  bool Up() const KP_REQUIRES(mu_) { return power_ && !away_; }

  // ---- parser.cpp ------------------------------------------------------------------------
  void Feed(Session& s, const uint8_t* d, size_t n) KP_REQUIRES(mu_);
  bool TakePrintRun(Session& s, const uint8_t* d, size_t n, size_t* i, std::vector<uint8_t>* raw) KP_REQUIRES(mu_);
  bool ScriptHit(Session& s, uint8_t b) KP_REQUIRES(mu_);
  void ResetParser(Session& s) KP_REQUIRES(mu_);
  void PrintByte(Session& s, uint8_t b) KP_REQUIRES(mu_);
  void PrintBytes(Session& s, const uint8_t* d, size_t n) KP_REQUIRES(mu_);
  void EndPrintRun(Session& s) KP_REQUIRES(mu_) { s.print.active = false; }
  void SerialFlowByte(Session& s, uint8_t b) KP_REQUIRES(mu_);
  void CommandByte(Session& s, uint8_t b, bool lastInChunk) KP_REQUIRES(mu_);
  // One handler per parser state.
  void OnIdle(Session& s, uint8_t b, bool lastInChunk) KP_REQUIRES(mu_);
  void OnGs(Session& s, uint8_t b, bool lastInChunk) KP_REQUIRES(mu_);
  void OnGroup(Session& s, uint8_t b) KP_REQUIRES(mu_);
  void OnModeSig(Session& s, uint8_t b, bool lastInChunk) KP_REQUIRES(mu_);
  void OnEsc(Session& s, uint8_t b) KP_REQUIRES(mu_);
  void OnEscGs(Session& s, uint8_t b, bool lastInChunk) KP_REQUIRES(mu_);
  void OnEscGsBel(Session& s, uint8_t b) KP_REQUIRES(mu_);
  void OnEscGsBelParam(Session& s, uint8_t b) KP_REQUIRES(mu_);
  void OnFileHead(Session& s, uint8_t b) KP_REQUIRES(mu_);
  void Refeed(Session& s, uint8_t b, bool lastInChunk) KP_REQUIRES(mu_);
  void ModeCommand(Session& s, uint8_t fn) KP_REQUIRES(mu_);
  void HeadSequenceDone(Session& s) KP_REQUIRES(mu_);

  // ---- commands.cpp ----------------------------------------------------------------------
  void Dispatch(Session& s) KP_REQUIRES(mu_);
  void StartCollect(Session& s, CommandParser::Collect what, size_t need) KP_REQUIRES(mu_);
  void CollectByte(Session& s, uint8_t b) KP_REQUIRES(mu_);
  void FinishCollect(Session& s) KP_REQUIRES(mu_);
  bool TakeSettingBlocks(Session& s) KP_REQUIRES(mu_);
  bool TakeExchangeTable(Session& s) KP_REQUIRES(mu_);
  void NumericTest(Session& s) KP_REQUIRES(mu_);
  void LongTest(Session& s) KP_REQUIRES(mu_);
  void ResetRow(Session& s, const CmdDef& def) KP_REQUIRES(mu_);
  std::vector<uint8_t> QueryAnswer(const std::vector<uint8_t>& cmd) KP_REQUIRES(mu_);
  std::vector<uint8_t> StatusBytes() const KP_REQUIRES(mu_);

  // ---- panel_mode.cpp --------------------------------------------------------------------
  void EnterPanel(Session& s) KP_REQUIRES(mu_);
  void LeavePanel(Session& s) KP_REQUIRES(mu_);
  void SetSessionLine(Session& s, const SerialSettings& line) KP_REQUIRES(mu_);
  void SwitchToPanelLine(Session& s) KP_REQUIRES(mu_);
  void PanelByte(Session& s, uint8_t b) KP_REQUIRES(mu_);
  void PanelSync(Session& s, uint8_t b) KP_REQUIRES(mu_);
  void PanelCommand(Session& s, uint8_t fn) KP_REQUIRES(mu_);
  void PanelRequest(Session& s) KP_REQUIRES(mu_);
  void RecordPanelRequest(Session& s, const std::string& text) KP_REQUIRES(mu_);

  // ---- downloads.cpp ---------------------------------------------------------------------
  void StartFirmwareDownload(Session& s, bool holdVerdict) KP_REQUIRES(mu_);
  void StartFileReception(Session& s, bool firmware) KP_REQUIRES(mu_);
  void FirmwareBytes(Session& s, const uint8_t* d, size_t n, size_t* used) KP_REQUIRES(mu_);
  void FileBytes(Session& s, const uint8_t* d, size_t n, size_t* used) KP_REQUIRES(mu_);
  void ImageIdleCheck(Transport t, uint64_t epoch) KP_REQUIRES(mu_);
  void FinishImage(Session& s, bool valid) KP_REQUIRES(mu_);
  void FirmwareVerdict(bool valid, const std::string& version) KP_REQUIRES(mu_);
  bool TakeConfig(const std::vector<uint8_t>& file, std::string* why) KP_REQUIRES(mu_);
  void EnterLptDownloadLocked() KP_REQUIRES(mu_);
  void LptImageDone(bool valid) KP_REQUIRES(mu_);
  void LptTailCheck(uint64_t epoch) KP_REQUIRES(mu_);
  void LptIdleCheck(uint64_t epoch) KP_REQUIRES(mu_);

  // ---- power.cpp -------------------------------------------------------------------------
  void HostReset(Session& s, uint32_t leadMs) KP_REQUIRES(mu_);
  void SoftInit(Session& s) KP_REQUIRES(mu_);
  void RestartLocked(const char* why) KP_REQUIRES(mu_);
  void RestartLater(uint32_t delayMs, const char* why) KP_REQUIRES(mu_);
  void ComeBack(uint64_t epoch) KP_REQUIRES(mu_);
  void BootLocked() KP_REQUIRES(mu_);
  void ResetSession(Session& s) KP_REQUIRES(mu_);
  void PowerOffLocked() KP_REQUIRES(mu_);
  void PowerOnLocked() KP_REQUIRES(mu_);
  void SetSerialLineLocked(const SerialSettings& l) KP_REQUIRES(mu_);

  // ---- print_pages.cpp -------------------------------------------------------------------
  // The paper and power-on state the settings (block and panel) describe.
  PaperSetup PaperLocked() const KP_REQUIRES(mu_);
  // Print data of session s onto paper.
  void ToPaper(Session& s, const uint8_t* d, size_t n) KP_REQUIRES(mu_);
  // Bytes a print command still owes (graphics data, parameters) go to paper whatever their
  // value, past the command parser. True when it took bytes from d at *i.
  bool TakeOwedPrintData(Session& s, const uint8_t* d, size_t n, size_t* i, std::vector<uint8_t>* raw)
      KP_REQUIRES(mu_);
  void SheetOut(const PageImage& page, const SheetInfo& info) KP_REQUIRES(mu_);
  void PaperIdleCheck(uint64_t epoch) KP_REQUIRES(mu_);
  void EndPaperJobLocked() KP_REQUIRES(mu_);

  // ---- state -----------------------------------------------------------------------------
  const PrinterConfig cfg_;
  mutable plat::Mutex mu_;  // guards everything below but the timer's condition
  std::condition_variable timerCv_;
  std::multimap<uint64_t, std::function<void()>> tasks_ KP_GUARDED_BY(mu_);
  std::thread timer_ KP_GUARDED_BY(mu_);
  bool stop_ KP_GUARDED_BY(mu_) = false;
  std::unique_ptr<plat::ScaledClock> clock_ KP_GUARDED_BY(mu_);
  int64_t clockOffset_ KP_GUARDED_BY(mu_) = 0;
  double scale_ KP_GUARDED_BY(mu_) = 1.0;

  std::weak_ptr<plat::sim::SimPeer> peers_[4] KP_GUARDED_BY(mu_);
  std::weak_ptr<plat::sim::SimRegisterPeer> regPeer_ KP_GUARDED_BY(mu_);
  Session sessions_[4] KP_GUARDED_BY(mu_);

  // The printer.
  bool power_ KP_GUARDED_BY(mu_) = true;
  bool online_ KP_GUARDED_BY(mu_) = true;
  bool paperEmpty_ KP_GUARDED_BY(mu_) = false;
  bool error_ KP_GUARDED_BY(mu_) = false;
  bool away_ KP_GUARDED_BY(mu_) = false;        // restarting (or never back)
  uint64_t epoch_ KP_GUARDED_BY(mu_) = 0;       // bumped at every restart and power change: stale timers do nothing
  int pins_ KP_GUARDED_BY(mu_) = 9;
  int pendingPins_ KP_GUARDED_BY(mu_) = 0;
  std::string firmwareVersion_ KP_GUARDED_BY(mu_);
  std::string pendingVersion_ KP_GUARDED_BY(mu_);
  Settings settings_ KP_GUARDED_BY(mu_);
  SerialSettings ownLine_ KP_GUARDED_BY(mu_);
  std::map<std::string, std::string> bootSettings_ KP_GUARDED_BY(mu_);  // settings as the last boot applied them
  uint64_t bootMs_ KP_GUARDED_BY(mu_) = 0;
  bool comebackScheduled_ KP_GUARDED_BY(mu_) = false;

  // What the commands read and write.
  std::vector<uint8_t> eds_ KP_GUARDED_BY(mu_);
  std::map<std::vector<uint8_t>, std::vector<uint8_t>> queryData_ KP_GUARDED_BY(mu_);
  std::map<std::vector<uint8_t>, std::vector<uint8_t>> devValues_ KP_GUARDED_BY(mu_);
  std::map<uint8_t, std::vector<std::vector<uint8_t>>> settingBlocks_ KP_GUARDED_BY(mu_);
  std::vector<uint8_t> exchangeTable_ KP_GUARDED_BY(mu_);
  std::vector<uint8_t> mac_ KP_GUARDED_BY(mu_);
  std::vector<uint8_t> dots_ KP_GUARDED_BY(mu_);
  uint8_t testResult_ KP_GUARDED_BY(mu_) = 0;
  std::map<uint8_t, uint32_t> test4_ KP_GUARDED_BY(mu_);
  uint32_t testTimeMs_ KP_GUARDED_BY(mu_);
  uint32_t restartMs_ KP_GUARDED_BY(mu_);

  // Faults, scripts, the record.
  Fault fault_ KP_GUARDED_BY(mu_);
  uint64_t faultBytes_ KP_GUARDED_BY(mu_) = 0;
  uint32_t rng_ KP_GUARDED_BY(mu_) = 0x1234567u;
  std::vector<ScriptRule> scripts_ KP_GUARDED_BY(mu_);
  size_t scriptMax_ KP_GUARDED_BY(mu_) = 0;
  std::function<void(const MonitorEvent&)> monitor_ KP_GUARDED_BY(mu_);

  // What came in.
  Counters counters_ KP_GUARDED_BY(mu_);
  std::vector<uint8_t> printData_ KP_GUARDED_BY(mu_);
  std::vector<uint8_t> lastFirmware_ KP_GUARDED_BY(mu_);
  std::vector<uint8_t> lastConfig_ KP_GUARDED_BY(mu_);
  ImageVerdict verdict_ KP_GUARDED_BY(mu_) = ImageVerdict::None;
  Signal signal_ KP_GUARDED_BY(mu_) = Signal::None;   // a held firmware verdict on the status lines
  Transport signalOn_ KP_GUARDED_BY(mu_) = Transport::Usb;
  Transport currentTransport_ KP_GUARDED_BY(mu_) = Transport::Usb;  // of the panel request being answered
  uint64_t tokens_ KP_GUARDED_BY(mu_) = 0;
  uint64_t feedNowMs_ KP_GUARDED_BY(mu_) = 0;  // arrival time of the chunk being parsed

  // Paper.
  std::unique_ptr<EscpInterpreter> escp_ KP_GUARDED_BY(mu_);
  std::function<void(const PageImage&, const SheetInfo&)> pageSink_ KP_GUARDED_BY(mu_);
  Transport paperFrom_ KP_GUARDED_BY(mu_) = Transport::Usb;  // the cable of the last print data
  uint64_t lastPaperMs_ KP_GUARDED_BY(mu_) = 0;
  bool paperCheckScheduled_ KP_GUARDED_BY(mu_) = false;
  double lastSheetSeconds_ KP_GUARDED_BY(mu_) = 0;

  // Register handshake.
  bool lptDownload_ KP_GUARDED_BY(mu_) = false;
  bool lptRejected_ KP_GUARDED_BY(mu_) = false;
  std::unique_ptr<ImageReceiver> lptImage_ KP_GUARDED_BY(mu_);
  // After the image's end the loader still takes what the file holds after it (the line
  // end of its last record) until the line is quiet; then it restarts or shows the error.
  bool lptTail_ KP_GUARDED_BY(mu_) = false;
  bool lptTailValid_ KP_GUARDED_BY(mu_) = false;
  size_t lptImageBytes_ KP_GUARDED_BY(mu_) = 0;
  uint64_t lptLastByteMs_ KP_GUARDED_BY(mu_) = 0;
  uint64_t lptEpoch_ KP_GUARDED_BY(mu_) = 0;
  uint8_t regData_ KP_GUARDED_BY(mu_) = 0;
  uint8_t regControl_ KP_GUARDED_BY(mu_) = proto::kRegControlIdle;
  std::chrono::steady_clock::time_point lptBusyUntil_ KP_GUARDED_BY(mu_) = {};
};

}  // namespace vprinter
