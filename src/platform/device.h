// Devices: the byte channels to a printer (serial, parallel, USB printer class, the plain
// line-printer file), opened by the names the port code uses:
//   "\\?\COM1", "COM3", "COM3:"          serial port n
//   "LPT1:", "\\.\LPT1"                   parallel port n through the parallel class driver
//   "lpt1" (no colon)                     the line-printer device opened as a plain file
//   "\\?\USB#VID_1234&PID_5678#ABC#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}"
//                                         a USB printer interface, by its device path
// Names are matched without regard to letter case.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace plat {

// ---- request codes (device I/O control) ------------------------------------------------

namespace req {
// USB printer class
inline constexpr uint32_t kUsbGetLptStatus = 0x220030;    // out: 1 port status byte
inline constexpr uint32_t kUsbGet1284Id = 0x220034;       // out: IEEE 1284 device ID (2-byte length first)
inline constexpr uint32_t kUsbVendorSetCommand = 0x220038;  // in: 3 bytes (request, value hi, value lo)
inline constexpr uint32_t kUsbSoftReset = 0x22003C;       // no in/out
// Parallel class
inline constexpr uint32_t kParQueryInformation = 0x160004;  // out: 1 status byte (kParStatus*)
inline constexpr uint32_t kParSetInformation = 0x160008;    // in: 1 byte, kParInit pulses INIT
inline constexpr uint32_t kParQueryDeviceId = 0x16000C;     // out: IEEE 1284 device ID
inline constexpr uint32_t kIeee1284Negotiate = 0x160018;    // in/out: u16 read mask, u16 write mask
inline constexpr uint32_t kParSetWriteAddress = 0x16001C;   // in: 1 byte channel address
inline constexpr uint32_t kParSetReadAddress = 0x160020;    // in: 1 byte channel address
}  // namespace req

// Status byte of kParQueryInformation.
inline constexpr uint8_t kParStatusPaperEmpty = 0x04;
inline constexpr uint8_t kParStatusOffline = 0x08;
inline constexpr uint8_t kParStatusPowerOff = 0x10;
inline constexpr uint8_t kParStatusNotConnected = 0x20;
inline constexpr uint8_t kParStatusBusy = 0x40;
inline constexpr uint8_t kParStatusSelected = 0x80;
inline constexpr uint8_t kParInit = 0x01;  // input byte of kParSetInformation

// IEEE 1284 mode bits of the negotiation masks.
inline constexpr uint16_t kModeCentronics = 0x0001;
inline constexpr uint16_t kModeCompatibility = 0x0002;
inline constexpr uint16_t kModeNibble = 0x0004;
inline constexpr uint16_t kModeChannelNibble = 0x0008;
inline constexpr uint16_t kModeByteBidir = 0x0010;
inline constexpr uint16_t kModeEppAny = 0x0060;
inline constexpr uint16_t kModeEcpAny = 0x0780;

// USB port status byte of kUsbGetLptStatus.
inline constexpr uint8_t kUsbStatusNotError = 0x08;
inline constexpr uint8_t kUsbStatusSelect = 0x10;
inline constexpr uint8_t kUsbStatusPaperEmpty = 0x20;

// ---- serial line control ---------------------------------------------------------------

enum class DtrControl : uint8_t { Disable = 0, Enable = 1, Handshake = 2 };
enum class RtsControl : uint8_t { Disable = 0, Enable = 1, Handshake = 2, Toggle = 3 };

// Parity codes and stop-bit codes as the line record carries them.
inline constexpr uint8_t kParityNone = 0, kParityOdd = 1, kParityEven = 2, kParityMark = 3,
                         kParitySpace = 4;
inline constexpr uint8_t kStopBits1 = 0, kStopBits1_5 = 1, kStopBits2 = 2;

// The serial line record (baud rate, frame, flow control, special characters).
struct Dcb {
  uint32_t baudRate = 9600;
  bool fBinary = true;
  bool fParity = false;  // parity checking on input
  bool fOutxCtsFlow = false;
  bool fOutxDsrFlow = false;
  DtrControl fDtrControl = DtrControl::Enable;
  bool fDsrSensitivity = false;
  bool fTXContinueOnXoff = false;
  bool fOutX = false;  // XON/XOFF on output
  bool fInX = false;
  bool fErrorChar = false;
  bool fNull = false;
  RtsControl fRtsControl = RtsControl::Disable;
  bool fAbortOnError = false;
  uint16_t xonLim = 512;
  uint16_t xoffLim = 2048;
  uint8_t byteSize = 8;
  uint8_t parity = kParityNone;
  uint8_t stopBits = kStopBits1;
  uint8_t xonChar = 0x11;
  uint8_t xoffChar = 0x13;
  uint8_t errorChar = 0;
  uint8_t eofChar = 0;
  uint8_t evtChar = 0;

  bool operator==(const Dcb&) const = default;
};

// Size of the communications configuration record, as callers pass it and backends check it.
inline constexpr uint32_t kCommConfigSize = 52;

// The communications configuration record; `size` is the record size the callers pass.
struct CommConfig {
  uint32_t size = kCommConfigSize;
  Dcb dcb;
  bool operator==(const CommConfig&) const = default;
};

// Read and write time-outs of blocking transfers on a serial device.
//  - all read fields 0: a read returns only when all its bytes have arrived;
//  - readInterval = readTotalMultiplier = kMaxDword and readTotalConstant = c: a read
//    returns as soon as a byte is there, or after c ms with what it has (possibly none);
//  - readInterval = kMaxDword, the rest 0: a read returns at once with what is there.
struct CommTimeouts {
  static constexpr uint32_t kMaxDword = 0xFFFFFFFFu;
  uint32_t readInterval = 0;
  uint32_t readTotalMultiplier = 0;
  uint32_t readTotalConstant = 0;
  uint32_t writeTotalMultiplier = 0;
  uint32_t writeTotalConstant = 0;
  bool operator==(const CommTimeouts&) const = default;
};

// What a serial driver accepts in a line record (speed, 5 to 8 data bits, the parity,
// stop-bit and control codes above).
bool ValidDcb(const Dcb& d);

// How a printer's serial line is set, in the terms both printer port families use.
struct PrinterLine {
  uint32_t baud = 9600;
  uint8_t byteSize = 8;
  uint8_t stopBits = kStopBits1;
  bool setParity = true;        // false: the record's parity scheme stays as the driver has it
  uint8_t parity = kParityNone;
  bool checkParity = false;
  bool xonXoffOutput = false;   // the printer holds our output with XOFF
  bool dsrHandshake = false;    // output waits for DSR, input counts only while it is on
  DtrControl dtr = DtrControl::Enable;
};
// Fills `d` with a printer's line: binary, the given frame and flow control, RTS off, no
// input flow control, the usual XON/XOFF characters and limits, no special characters.
// Fields the printer's line does not name keep the driver's values.
void SetPrinterLine(Dcb* d, const PrinterLine& line);

// When a read on a serial device ends under its read time-outs (see CommTimeouts). Every
// world's serial device follows this one reading of the record.
struct SerialReadRule {
  enum class End : uint8_t {
    Any,        // as soon as at least one byte is there
    All,        // when every byte is there
    Immediate,  // after one look, with whatever was there
  };
  End end = End::All;
  uint64_t totalMs = 0;     // the read ends (Ok, with what it has) this long after its start; 0: no limit
  uint32_t intervalMs = 0;  // ... or this long after a byte, once one has come; 0: no limit
};
SerialReadRule SerialReadRuleFor(const CommTimeouts& t, uint32_t len);
// The total time-out of a `len`-byte write on a serial device, in ms; 0: no limit.
uint64_t SerialWriteLimitMs(const CommTimeouts& t, uint32_t len);

inline constexpr uint32_t kPurgeTxAbort = 0x1, kPurgeRxAbort = 0x2, kPurgeTxClear = 0x4,
                          kPurgeRxClear = 0x8;
inline constexpr uint32_t kPurgeAll = 0xF;

inline constexpr uint32_t kModemCtsOn = 0x10, kModemDsrOn = 0x20, kModemRingOn = 0x40,
                          kModemRlsdOn = 0x80;

// Receive errors reported by Device::ClearCommError.
inline constexpr uint32_t kCommErrorRxOver = 0x01;    // input buffer overflow
inline constexpr uint32_t kCommErrorOverrun = 0x02;   // character overrun
inline constexpr uint32_t kCommErrorParity = 0x04;    // parity error
inline constexpr uint32_t kCommErrorFrame = 0x08;     // framing error
inline constexpr uint32_t kCommErrorBreak = 0x10;     // break received

enum class EscapeFn : uint8_t { SetXoff, SetXon, SetRts, ClrRts, SetDtr, ClrDtr, SetBreak, ClrBreak };

struct CommStat {
  uint32_t inQueue = 0;
  uint32_t outQueue = 0;
};

// ---- asynchronous transfers ------------------------------------------------------------

// One asynchronous transfer in flight (the overlapped record and its event in one).
// Owned by the caller; it must outlive the transfer (until its completion is observed or
// the device is closed). Reusable once the transfer has completed.
class AsyncIo {
 public:
  AsyncIo() = default;
  AsyncIo(const AsyncIo&) = delete;
  AsyncIo& operator=(const AsyncIo&) = delete;

  // Completion check without waiting: Ok with the byte count, Incomplete while running,
  // or the transfer's error (Cancelled, GenFailure, ...). A transfer never started gives
  // InvalidParameter.
  Err Check(uint32_t* transferred);
  // Waits up to `ms` (clock milliseconds; kInfinite: no limit) for the completion; then as
  // Check. Wakes on the completion itself, not by polling.
  Err Wait(uint32_t ms, uint32_t* transferred);
  bool Pending();

  // For backends: mark the start and the end of a transfer.
  void Begin();
  void Complete(Err result, uint32_t transferred);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  enum class State : uint8_t { Idle, Pending, Done } state_ = State::Idle;
  Err result_ = Err::Ok;
  uint32_t transferred_ = 0;
};

// ---- devices ---------------------------------------------------------------------------

enum class DeviceKind : uint8_t { Serial, Parallel, LptFile, Usb };

struct OpenOptions {
  bool exclusive = true;    // no sharing: a second open fails with AccessDenied
  bool overlapped = false;  // the asynchronous calls may be used
};

// An open device. Destroying it closes it: pending transfers complete with Cancelled.
// All calls are safe from several threads at once (one reader, one writer, one caller
// issuing requests), as the worker-thread code needs.
class Device {
 public:
  virtual ~Device() = default;
  virtual DeviceKind Kind() const = 0;
  virtual const std::string& Name() const = 0;

  // Asynchronous transfers (OpenOptions::overlapped). Result: Ok when finished at once
  // (*n set, `io` completed too), Pending when running (complete later through `io`), or
  // an error. A read finishes as soon as at least one byte is there, except on a serial
  // device whose read time-outs are all 0: then it finishes when all `len` bytes arrived.
  // A write finishes when all its bytes have left the host.
  virtual Err ReadAsync(void* buf, uint32_t len, AsyncIo& io, uint32_t* n) = 0;
  virtual Err WriteAsync(const void* buf, uint32_t len, AsyncIo& io, uint32_t* n) = 0;
  // Cancels every transfer of this device in flight; they complete with Cancelled.
  virtual Err CancelIo() = 0;

  // Blocking transfers. Read returns as soon as at least one byte is there (Ok, *n > 0),
  // or after `timeoutMs` with Timeout and *n = 0. Write returns when all bytes have left
  // the host (Ok, *n = len), or after `timeoutMs` with Timeout and *n = the bytes that got
  // out. kInfinite waits without limit.
  virtual Err Read(void* buf, uint32_t len, uint32_t* n, uint32_t timeoutMs) = 0;
  virtual Err Write(const void* buf, uint32_t len, uint32_t* n, uint32_t timeoutMs) = 0;
  // Waits until written bytes have left the host: Ok, or Timeout when they have not after
  // `timeoutMs` (kInfinite: no limit). Nothing is dropped by a drain that times out.
  virtual Err Flush(uint32_t timeoutMs) = 0;

  // Device I/O control by request code (plat::req). Completes before returning.
  // *returned = bytes written to `out`. Unknown codes give InvalidFunction.
  virtual Err Request(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                      uint32_t* returned) = 0;

  // Serial line control; other kinds give NotSupported.
  virtual Err GetCommConfig(CommConfig* cfg) { (void)cfg; return Err::NotSupported; }
  virtual Err SetCommConfig(const CommConfig& cfg) { (void)cfg; return Err::NotSupported; }
  virtual Err GetCommTimeouts(CommTimeouts* t) { (void)t; return Err::NotSupported; }
  virtual Err SetCommTimeouts(const CommTimeouts& t) { (void)t; return Err::NotSupported; }
  virtual Err Purge(uint32_t flags) { (void)flags; return Err::NotSupported; }
  virtual Err ClearCommError(uint32_t* errors, CommStat* stat) {
    (void)errors; (void)stat; return Err::NotSupported;
  }
  virtual Err Escape(EscapeFn fn) { (void)fn; return Err::NotSupported; }
  virtual Err GetModemStatus(uint32_t* status) { (void)status; return Err::NotSupported; }
};

// For backends: hands a request's answer to the caller. An answer longer than the
// caller's buffer is cut to it (MoreData); *returned is what was written.
Err CopyAnswer(const void* data, size_t size, void* out, uint32_t outLen, uint32_t* returned);

// A parsed device name.
struct DeviceName {
  DeviceKind kind = DeviceKind::Serial;
  int number = 0;           // COMn / LPTn / lptn
  std::string usbPath;      // for Usb: the path as given
};

// Parses the names listed at the top of this file; InvalidParameter for anything else.
Err ParseDeviceName(std::string_view name, DeviceName* out);

// Raw parallel-port registers (data at base, status at base+1, control at base+2), the
// values being those of the PC registers: for the byte-by-byte download handshake.
class RawParallel {
 public:
  virtual ~RawParallel() = default;
  virtual uint8_t ReadStatus() = 0;
  virtual uint8_t ReadControl() = 0;
  virtual uint8_t ReadData() = 0;
  virtual void WriteData(uint8_t v) = 0;
  virtual void WriteControl(uint8_t v) = 0;
};

}  // namespace plat
