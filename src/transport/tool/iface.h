// The configuration tool's port family: blocking transfers on a device opened without
// asynchronous I/O, no worker threads, and the printer's web-panel mode (switched on and
// off with two 10-byte commands; answers arrive as length-prefixed blocks, block.h).
//
// These classes share their names with the control component's ports but nothing else,
// so they live in their own namespace.
//
// Every operation reports by its truth value and never throws; nothing is shown or logged
// here. A port object is used by one thread at a time (the caller serialises).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/spooler.h"
#include "transport/tool/block.h"

namespace tool {

// Kind byte of this family (not the component's numbering).
enum : uint8_t { kKindUsb = 0, kKindParallel = 1, kKindSerial = 2 };

// The mode-switch commands: the panel signature and one function byte.
inline constexpr int kPanelCommandSize = 10;
inline constexpr std::array<uint8_t, 9> kPanelSignature = {0x1D, 0x1A, 0x1B, 0x1C, 0x1D,
                                                           'M',  'O',  'D',  'E'};
inline constexpr uint8_t kFnEnter = 0x15;
inline constexpr uint8_t kFnLeave = 0x16;
inline constexpr uint8_t kFnFirmwareMode = 0x55;
inline constexpr uint8_t kFnRequest = 0x7A;
constexpr std::array<uint8_t, kPanelCommandSize> PanelCommand(uint8_t function) {
  std::array<uint8_t, kPanelCommandSize> command{};
  for (size_t i = 0; i < kPanelSignature.size(); ++i) command[i] = kPanelSignature[i];
  command[kPanelSignature.size()] = function;
  return command;
}
inline constexpr auto kEnterPanelCommand = PanelCommand(kFnEnter);
inline constexpr auto kLeavePanelCommand = PanelCommand(kFnLeave);
inline constexpr auto kFirmwareModeCommand = PanelCommand(kFnFirmwareMode);
// Over USB each command goes out as one 64-byte write, zero-padded.
inline constexpr int kUsbCommandWriteSize = 64;

// The parallel port's answer to the switch into panel mode: ESC and backslash.
inline constexpr uint8_t kParallelReady0 = 0x1B;
inline constexpr uint8_t kParallelReady1 = 0x5C;

// Vendor request bytes of the USB mode switch.
inline constexpr std::array<uint8_t, 3> kUsbPanelOn = {0x1D, 0x1A, 0x01};
inline constexpr std::array<uint8_t, 3> kUsbPanelOff = {0x1D, 0x1A, 0x1B};

// Time-outs and limits.
inline constexpr uint32_t kUsbDefaultTimeoutMs = 1000;
inline constexpr uint32_t kDefaultTimeoutMs = 10000;     // parallel, serial
inline constexpr uint32_t kUsbHeaderTimeoutMs = 10000;   // the echo of the enter command
inline constexpr uint32_t kNegotiateLimitMs = 10000;     // parallel IEEE 1284 negotiation
inline constexpr size_t kMaxPathChars = 259;              // 260 with the terminator
inline constexpr size_t kReplySize = 1024;                // the mode-switch answers
inline constexpr size_t kMaxDiscard = 1 << 20;            // stale input dropped before a switch

// Serial line while the printer is in panel mode, and in firmware mode.
inline constexpr uint32_t kPanelBaud = 57600;

// The tool's serial settings tables (index -> value); an index above 5 counts as 5.
inline constexpr int kSerialTableSize = 6;
inline constexpr std::array<uint32_t, 6> kBaudRates = {19200, 9600, 4800, 2400, 1200, 600};
inline constexpr std::array<uint8_t, 6> kFormatBytes = {0x13, 0x33, 0x03, 0x07, 0x0F, 0x0B};
// The lists hand over "no selection" as -1, which the byte-sized index of the settings
// turns into a large value: it counts as 5 as well.
int LimitSerialIndex(int index);

// A decoded format byte. `parity` keeps the value it had when the byte's parity bits
// match none of the five patterns.
struct SerialFormat {
  uint8_t byteSize = 8;
  uint8_t stopBits = plat::kStopBits1;
  uint8_t parity = plat::kParityNone;
};
void DecodeFormatByte(uint8_t format, SerialFormat* inOut);

// Device path of the USB printer at list index `index` (0 = the first printer) from the
// usbprint service's Enum key; false when there is none.
bool UsbDevicePathForIndex(int index, std::string* path);

// ---- the base ---------------------------------------------------------------------------

class CIface {
 public:
  explicit CIface(uint8_t kind);
  CIface(const CIface&) = delete;
  CIface& operator=(const CIface&) = delete;

  // Virtual operations in their fixed order.
  virtual ~CIface();
  virtual bool Setup(uint8_t portNumber, uint32_t readTimeoutMs, uint32_t writeTimeoutMs);
  virtual bool EnterPanelMode();
  // how: 0 close without a command (the printer restarts), 1 leave, 3 (serial) firmware mode.
  virtual bool LeavePanelMode(uint8_t how);
  virtual bool Open();
  virtual bool Close();
  // `*length`: capacity on entry, payload length on exit.
  virtual bool ReadBlock(uint8_t* buffer, int* length);
  virtual bool Write(const uint8_t* buffer, int length);
  virtual bool SetMode(uint8_t mode);
  virtual bool Shutdown();

  bool IsOpen() const { return device != nullptr; }

  // Fields (public: the tool's workflow and download read and set some of them).
  const uint8_t kind;
  uint8_t portNumber = 0;        // LPTn, COMn, or the n-th USB printer
  uint8_t mode = 0;              // 1 while the printer is in panel mode
  uint32_t readTimeoutMs;        // silence that ends a block read
  uint32_t writeTimeoutMs;       // bound of one write
  std::unique_ptr<plat::Device> device;
  std::string path;              // device name last opened
  uint8_t markerSeen = 0;        // the last block header carried 0x55 0xAA
  std::array<uint8_t, kReplySize> reply{};
  plat::PrinterRedirect redirected;    // spooler printers re-pointed to "FILE:"
  uint8_t redirectOnOpen = 1;

 protected:
  // Opens `path` as this kind's device.
  bool OpenPath();
  // The shared enter sequence; each kind passes its differences.
  bool EnterPanelModeWith(bool setModeMustSucceed, uint32_t pauseAfterSetModeMs,
                          int commandWriteSize, uint32_t headerTimeoutMs);
  bool WriteCommand(const std::array<uint8_t, 10>& command, int writeSize);
  // Drops the bytes already waiting on the device (up to kMaxDiscard), without waiting.
  void DiscardPendingInput();
  // Block read with time-outs counted from the last byte (parallel, serial; USB too).
  bool ReadBlockTimed(uint8_t* buffer, int* length, uint32_t headerTimeoutMs);
  // One write of the whole buffer that may take as long as bytes keep leaving the host
  // (no `writeTimeoutMs` of standstill), then a flush.
  bool WriteStreaming(const uint8_t* buffer, int length);
  // Waits (at most `writeTimeoutMs`) until written bytes have left the host.
  bool DrainOutput();
  std::string SpoolerPortName() const;  // "LPTn:" / "COMn:"
  // The link is let go: printers pointed back, out of panel mode, the next open re-points.
  void ReleaseLink();
};

// ---- parallel ---------------------------------------------------------------------------

class CECP : public CIface {
 public:
  CECP();
  bool Setup(uint8_t portNumber, uint32_t readTimeoutMs, uint32_t writeTimeoutMs) override;
  bool EnterPanelMode() override;
  bool LeavePanelMode(uint8_t how) override;
  bool Open() override;
  bool ReadBlock(uint8_t* buffer, int* length) override;
  // One write bounded by `writeTimeoutMs` as a whole.
  bool Write(const uint8_t* buffer, int length) override;
  bool SetMode(uint8_t mode) override;
  bool Shutdown() override;

 private:
  bool Reopen();
};

// ---- serial -----------------------------------------------------------------------------

class CUartPort : public CIface {
 public:
  CUartPort();
  // Gives the line back as it was found when the port is still open at the end.
  ~CUartPort() override;
  bool Setup(uint8_t portNumber, uint32_t readTimeoutMs, uint32_t writeTimeoutMs) override;
  bool EnterPanelMode() override;
  bool LeavePanelMode(uint8_t how) override;
  bool Open() override;
  bool Close() override;
  bool ReadBlock(uint8_t* buffer, int* length) override;
  bool Write(const uint8_t* buffer, int length) override;
  bool SetMode(uint8_t mode) override;
  bool Shutdown() override;

  // Line configuration: applies baud, frame and flow control, the read time-out
  // (`readTimeoutMs`, returning as soon as a byte is there), and purges. With `saveCurrent`
  // the configuration found is kept and restored by Close. Result: the configuration set.
  bool ConfigureLine(uint32_t baud, uint8_t parity, uint8_t stopBits, uint8_t byteSize,
                     bool saveCurrent, bool xonXoff);

  // The tool's serial choice (applied by Open).
  uint32_t baud = 9600;
  uint8_t byteSize = 8;
  uint8_t stopBits = plat::kStopBits1;
  uint8_t parity = plat::kParityNone;
  // The limited table indexes the choice came from (remembered in the settings file).
  uint8_t baudIndex = 1;
  uint8_t formatIndex = 0;

  plat::CommConfig savedConfig;
  bool hasSavedConfig = false;
};

// ---- USB --------------------------------------------------------------------------------

class CUSBPort : public CIface {
 public:
  CUSBPort();
  bool EnterPanelMode() override;
  bool LeavePanelMode(uint8_t how) override;
  bool Open() override;
  bool ReadBlock(uint8_t* buffer, int* length) override;
  bool Write(const uint8_t* buffer, int length) override;
  bool SetMode(uint8_t mode) override;
  bool Shutdown() override;
};

}  // namespace tool
