// The virtual printer: one dot-matrix invoice printer with every cable it can hang on
// (USB printer class, parallel port through the class driver, the plain lpt1 file, the raw
// parallel registers, a serial port). It answers the command protocol of the control
// component, the web-panel exchange of the configuration tool, firmware and configuration
// file reception, the register handshake of the parallel download and the 24-pin mode
// sequence, and it can be told to misbehave (faults, scripts) for tests and demos.
//
// Thread safety: every public member may be called from any thread; the peers are called
// by the simulated world's link threads and the host's threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/device.h"
#include "platform/sim/sim_world.h"
#include "vprinter/escp_interpreter.h"

namespace vprinter {

enum class Transport : uint8_t { Usb = 0, Parallel = 1, LptFile = 2, Serial = 3 };
const char* TransportName(Transport t);

// The printer's own serial line (what its panel is set to).
struct SerialSettings {
  uint32_t baud = 9600;
  uint8_t byteSize = 8;
  uint8_t parity = plat::kParityNone;   // plat::kParity*
  uint8_t stopBits = plat::kStopBits1;  // plat::kStopBits*
  bool xonXoff = false;                 // XON/XOFF on the printer's output
  bool operator==(const SerialSettings&) const = default;
};

struct PrinterConfig {
  // IEEE 1284 device ID without its two-byte length prefix.
  std::string deviceId = "MFG:Norvik;MDL:LM-7614;CMD:ESC/P;CLS:PRINTER;";
  uint16_t vid = 0x1FC9;
  uint16_t pid = 0x7614;
  std::string serial = "VP000001";
  std::string model = "LM-7614";
  int pins = 9;  // 9 or 24
  // Link rates. unlimitedRate: every transfer finishes at once (fast tests). Otherwise
  // USB and parallel use the rates below and serial the printer's speed / 10.
  bool unlimitedRate = true;
  uint32_t usbBytesPerSecond = 1'000'000;
  uint32_t parallelBytesPerSecond = 150'000;
  SerialSettings serialLine;
  // Clock milliseconds the printer is away after a restart.
  uint32_t restartMs = 3000;
  // Clock milliseconds a long device test (devTestEx) runs before its verdict.
  uint32_t testTimeMs = 2000;
  // Clock microseconds the register handshake keeps BUSY up after each strobed byte.
  uint32_t lptByteBusyUs = 20;
  // A firmware image of unknown format ends when no byte came for this long.
  uint32_t imageIdleMs = 3000;
  // After a firmware download entered by command, the verdict stays on the status lines
  // this long unless the host resets the printer first; then the printer restarts itself.
  uint32_t verdictHoldMs = 60000;
  // Delay before a restart that follows an answer or an accepted file, so that the
  // answer reaches the host before the device goes away.
  uint32_t restartDelayMs = 1000;
  // A command or panel frame whose bytes stop for longer than this is dropped, so that a
  // host that gave up half way finds the printer ready for its next command.
  uint32_t commandIdleMs = 2000;
  // Print data separated by a longer silence belongs to a new print run.
  uint32_t printRunGapMs = 500;
  // Serial: after the XON/XOFF switch the printer listens at 57600 baud this long for
  // the panel command, then returns to its own line.
  uint32_t serialPanelWaitMs = 5000;
  // Firmware version reported on the status page and by the firmware query.
  std::string firmwareVersion = "V2.10";
  std::string mac = "00:1C:5B:00:00:01";
  std::string ip = "192.168.1.120";
  // Capacity of the stored print data; bytes beyond it are counted, not stored.
  size_t printStoreLimit = 4u << 20;
  // Print data that stops for this long ends the job: a sheet with print on it goes out.
  uint32_t paperIdleMs = 3000;
};

enum class FaultKind : uint8_t {
  None = 0,
  Silent,           // takes every byte, answers nothing
  WrongEcho,        // echoes commands with their last byte changed
  ShortAnswer,      // sends only the first half of each answer
  OversizedLength,  // announces `length` (default 65535) as the data length, sends less
  Garbage,          // answers with pseudo-random bytes
  DisconnectAtByte, // the device goes away when the host has sent `atByte` bytes
  Stall,            // the link takes no more bytes from the host (writes stay pending)
  PowerOff,         // power off: status lines show it, nothing is answered
  PaperOut,         // paper empty in every status format; commands still answered
  NeverBack,        // after the next restart the device never comes back
  // Faults of long work (downloads and tests). "Download bytes" are the bytes of a firmware
  // image or file and print data, counted from SetFault.
  NoVerdict,             // a firmware image entered by command is taken, its verdict never shown
  DisconnectInDownload,  // the cable goes away after `atByte` download bytes
  StallInDownload,       // after `atByte` download bytes the link takes no more until cleared
  EndlessTest,           // long tests (1D 01 61, 1D 01 60 0C/0D) never end until cleared
};
const char* FaultName(FaultKind k);
// Parses a fault name as FaultName writes it ("silent", "wrong-echo", ...); false if unknown.
bool ParseFaultName(const std::string& name, FaultKind* out);

struct Fault {
  FaultKind kind = FaultKind::None;
  uint64_t atByte = 0;      // DisconnectAtByte: host bytes (counted from SetFault) before the cut;
                            // DisconnectInDownload, StallInDownload: download bytes before it
  uint16_t length = 0xFFFF; // OversizedLength: the announced length
};

// One script rule: when the bytes from the host end with `match`, the printer sends
// `answer` (after an echo of `match` when `echo` is set) instead of its own reply to the
// command that byte completes, and forgets that command. Rules are tried in the order they
// were added; `times` < 0 = every time, otherwise the rule is used that often. Rules apply
// in every mode, on every cable.
struct ScriptRule {
  std::vector<uint8_t> match;
  std::vector<uint8_t> answer;
  bool echo = false;
  int times = -1;
};

// What the printer saw and did, for tests and the demo.
struct Counters {
  uint64_t bytesFromHost = 0;
  uint64_t bytesToHost = 0;
  uint64_t commands = 0;       // recognised commands
  uint64_t printBytes = 0;     // print data received (stored or not)
  uint64_t printJobs = 0;      // print data runs (ended by a command or a close)
  uint64_t restarts = 0;
  uint64_t firmwareUpdates = 0;  // images accepted
  uint64_t firmwareRejected = 0;
  uint64_t configUpdates = 0;    // configuration files accepted
  uint64_t panelRequests = 0;    // web-panel requests answered
  uint64_t configRejected = 0;
  uint64_t refusedFrames = 0;    // oversized or malformed input dropped
  uint64_t lineDropped = 0;      // serial bytes lost because host and printer lines differ
};

// What came out on paper (see SetPageSink).
struct PaperStatus {
  uint64_t pages = 0;            // sheets ejected
  double lastPageSeconds = 0;    // head time of the last one
  uint64_t ignoredBytes = 0;     // print data skipped (see docs/virtual-printer.md)
  uint64_t ignoredCommands = 0;
  uint64_t clippedDots = 0;      // dots beside the paper or beyond the right margin
};

// One entry of the traffic record (see SetMonitor).
struct MonitorEvent {
  uint64_t timeMs = 0;  // printer clock
  Transport transport = Transport::Usb;
  char direction = '<';  // '<' from the host, '>' to the host, '*' a note
  std::vector<uint8_t> bytes;
  std::string note;
};

// Verdict of the last firmware or configuration image the printer received.
enum class ImageVerdict : uint8_t { None = 0, Receiving, Accepted, Rejected };

enum class Mode : uint8_t { Command = 0, Panel, FirmwareDownload, FileReception };

class PrinterCore;

class VirtualPrinter {
 public:
  explicit VirtualPrinter(PrinterConfig cfg = {});
  ~VirtualPrinter();
  VirtualPrinter(const VirtualPrinter&) = delete;
  VirtualPrinter& operator=(const VirtualPrinter&) = delete;

  // The cables. One printer, several cables: each call returns the same peer object.
  std::shared_ptr<plat::sim::SimPeer> UsbPeer();
  std::shared_ptr<plat::sim::SimPeer> ParallelPeer();  // LPTn class-driver device
  std::shared_ptr<plat::sim::SimPeer> LptFilePeer();   // plain lpt1 file
  std::shared_ptr<plat::sim::SimPeer> SerialPeer();
  std::shared_ptr<plat::sim::SimRegisterPeer> RegisterPeer();

  // Takes the scale (and the current time) of the world's clock: restarts, tests and the
  // busy time of the register handshake run on it. Without it the printer runs in real time.
  void SetClock(plat::Clock& clock);
  // Tells the printer which port a cable is wired to, so that it can take the device away
  // and bring it back, set line rates and modem lines before the host first opens it.
  // MakeSimWorldWithPrinter does this; call it when wiring the peers yourself.
  void BindPort(Transport t, plat::sim::SimPort* port);
  // Ends the printer's timers and lets go of its ports. Call it before the world the
  // printer is wired to is destroyed: a timed step (a restart taking the devices away and
  // bringing them back) would otherwise reach into a world that is gone. A pending restart
  // never completes; the printer stays in the state it has.
  void Stop();

  const PrinterConfig& config() const { return cfg_; }

  // ---- state -----------------------------------------------------------------------
  void SetPower(bool on);
  bool Power() const;
  void SetOnline(bool online);
  void SetPaperEmpty(bool empty);
  void SetError(bool error);
  bool Present() const;  // false while off, restarting (or after NeverBack)
  Mode CurrentMode(Transport t) const;
  int Pins() const;       // 9 or 24 (the 24-pin sequence switches it)
  std::string FirmwareVersion() const;
  // Restarts now (as the restart command does): the devices go away and come back.
  void Restart();

  // Status in each transport's format.
  uint8_t UsbStatus() const;       // plat::kUsbStatus*
  uint8_t ParallelStatus() const;  // plat::kParStatus*
  uint8_t RegisterStatus() const;  // raw status register (see RegisterPeer)

  // ---- faults and scripts -----------------------------------------------------------
  void SetFault(Fault f);
  void ClearFault() { SetFault({}); }
  Fault CurrentFault() const;
  void AddScript(ScriptRule rule);
  void ClearScripts();

  // ---- settings ---------------------------------------------------------------------
  std::vector<uint8_t> EdsBlock() const;  // header + payload, checksum filled in
  void SetEdsBlock(const std::vector<uint8_t>& block);
  std::vector<uint8_t> EdsPayload() const;
  // Data the printer answers to a data query (table index or raw command bytes).
  void SetQueryData(const std::vector<uint8_t>& command, std::vector<uint8_t> data);
  std::optional<std::vector<uint8_t>> QueryData(const std::vector<uint8_t>& command) const;
  std::vector<uint8_t> ExchangeTable() const;  // the "CTSR" image, empty when deleted
  // Any bytes, unchecked: 1D 03 0D gives them back as they are (a crafted image for tests
  // of the host's checks). The printer's own write command checks what it keeps.
  void SetExchangeTable(std::vector<uint8_t> image);
  std::vector<uint8_t> Mac() const;            // 6 bytes
  SerialSettings SerialLine() const;           // the printer's own serial settings
  // The line takes effect in any case; false (and *error) when the panel settings cannot
  // show it (a speed or frame they do not offer), which then keep their old values.
  bool SetSerialLine(const SerialSettings& s, std::string* error = nullptr);
  // Result byte of one-byte tests, dot tests and long tests (default 00 = passed).
  void SetTestResult(uint8_t result);
  // Value of the numeric test 1D 01 60 <sub> (2 bytes for sub 0B, else 4 bytes).
  void SetTest4Value(uint8_t sub, uint32_t value);
  // Data written with the value commands (1D 02 20 and the like), by command bytes.
  std::optional<std::vector<uint8_t>> DevValue(const std::vector<uint8_t>& command) const;
  void SetTestTimeMs(uint32_t ms);
  void SetRestartMs(uint32_t ms);
  // The web panel's settings (name = value), as "/conf.cfg" lists them.
  std::string Setting(const std::string& name) const;
  // False (and *error) for an unknown name or a value the setting does not take.
  bool SetSetting(const std::string& name, const std::string& value, std::string* error = nullptr);

  // ---- parallel register download --------------------------------------------------
  // Switches the register download mode on (the panel key, or a test).
  void EnterLptDownloadMode();
  bool LptDownloadMode() const;
  ImageVerdict LastImageVerdict() const;

  // ---- what was received -------------------------------------------------------------
  Counters GetCounters() const;
  std::vector<uint8_t> PrintData() const;  // stored print data (up to printStoreLimit)
  void ClearPrintData();
  std::vector<uint8_t> LastFirmwareImage() const;
  std::vector<uint8_t> LastConfigFile() const;

  // ---- paper ---------------------------------------------------------------------------
  // Called with every sheet the printer ejects (its picture and head time), under the
  // printer's lock (the callback must not call the printer). Pass nullptr to stop.
  void SetPageSink(std::function<void(const PageImage&, const SheetInfo&)> fn);
  PaperStatus GetPaperStatus() const;
  // The paper and power-on state of the print language its settings describe now.
  PaperSetup Paper() const;
  // Ends the print job now instead of after the quiet time: a sheet with print goes out.
  void EndPrintJob();

  // Traffic record: called for every byte run from and to the host, under the printer's
  // lock (the callback must not call the printer). Password fields of panel forms are
  // masked. Pass nullptr to stop.
  void SetMonitor(std::function<void(const MonitorEvent&)> fn);

 private:
  PrinterConfig cfg_;
  // Shared with the cable peers, which the world may keep a little longer.
  std::shared_ptr<PrinterCore> core_;
};

}  // namespace vprinter
