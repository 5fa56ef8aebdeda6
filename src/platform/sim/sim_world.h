// The simulated world: devices wired to peers (virtual printers, or a test's own peer),
// an in-memory registry and spooler, a scaled clock, and program folders of the test's
// choosing. Nothing here touches the machine's devices or spooler.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/world.h"

namespace plat::sim {

class SimPort;

// The serial line as the host has set it.
struct SerialLine {
  CommConfig config;       // baud, frame, flow control
  CommTimeouts timeouts;
  bool dtr = false;
  bool rts = false;
};

// The far end of a simulated device. Callbacks run on the world's link threads or on the
// host's calling thread; a peer must not block in them for long (it may call SimPort
// functions from inside them, but not the host's Device). The callbacks of one device
// never run at the same time, and arrive in the order the host caused them.
class SimPeer {
 public:
  virtual ~SimPeer() = default;
  virtual void OnOpen(SimPort& port) { (void)port; }
  virtual void OnClose(SimPort& port) { (void)port; }
  // Bytes that crossed the link from the host, in order.
  virtual void OnHostData(SimPort& port, const uint8_t* data, size_t n) = 0;
  // Device request by code. Default: InvalidFunction.
  virtual Err OnRequest(SimPort& port, uint32_t code, const std::vector<uint8_t>& in,
                        std::vector<uint8_t>* out);
  // Serial: the host changed the line record, the time-outs, DTR or RTS.
  virtual void OnLineChange(SimPort& port, const SerialLine& line) { (void)port; (void)line; }
  // Serial: the host purged its buffers.
  virtual void OnPurge(SimPort& port, uint32_t flags) { (void)port; (void)flags; }
};

// Register-level parallel peer (the byte-by-byte download handshake).
class SimRegisterPeer {
 public:
  virtual ~SimRegisterPeer() = default;
  virtual uint8_t ReadStatus() = 0;
  virtual uint8_t ReadControl() = 0;
  virtual uint8_t ReadData() = 0;
  virtual void WriteData(uint8_t v) = 0;
  virtual void WriteControl(uint8_t v) = 0;
};

// One simulated device (the wire between the host's device handle and the peer).
// Lives as long as the world; the peer's side API is thread-safe.
class SimPort {
 public:
  virtual ~SimPort() = default;
  virtual const std::string& Name() const = 0;
  virtual DeviceKind Kind() const = 0;

  // Peer -> host bytes; they reach the host's reads at the line rate.
  virtual void SendToHost(const uint8_t* data, size_t n) = 0;
  void SendToHost(const std::vector<uint8_t>& v) { SendToHost(v.data(), v.size()); }
  // Modem lines the host reads (kModemDsrOn, kModemCtsOn, ...).
  virtual void SetModemStatus(uint32_t bits) = 0;
  virtual SerialLine HostLine() const = 0;

  // Link speed in bytes per second in each direction; 0 = unlimited (transfers finish at once).
  virtual void SetRate(uint32_t bytesPerSecond) = 0;
  // While stalled the link takes no bytes from the host: writes stay pending.
  virtual void SetStalled(bool stalled) = 0;
  // Present: the device can be opened. Taking it away fails every open handle's
  // transfers with GenFailure (pending ones at once) and later opens with FileNotFound.
  virtual void SetPresent(bool present) = 0;
  virtual bool Present() const = 0;
  virtual bool OpenByHost() const = 0;
  // Drops the bytes waiting for the host (a printer that resets).
  virtual void ClearToHost() = 0;
  // Bytes the host has written in total (across opens).
  virtual uint64_t BytesFromHost() const = 0;
};

// Folders: ProgramFolder() is `programFolder`; UserConfigFolder(), UserDataFolder() and
// TempFolder() are "config", "data" and "tmp" below `userFolder`, created on first use.
// A program folder the world created itself is removed with the world.
struct SimOptions {
  double timeScale = 1.0;          // clock ms per real ms
  std::string programFolder;       // default: a fresh temporary folder
  std::string userFolder;          // default: <programFolder>/user
  bool programFolderInstalled = false;  // the program folder is a package's: never written
};

// Every Device opened on a world must be closed before the world is destroyed (checked
// by an assertion in debug builds; a handle that outlives it only fails its calls).
// Serial reads follow the line's read time-outs (CommTimeouts); a blocking Read is in
// addition bounded by its own time-out, and a read that ends without a byte gives Timeout
// (with all-zero read time-outs it may end by time-out after part of its bytes: Timeout
// with *n = the bytes it got). Serial ports lose what arrives while nobody has them open;
// a fresh open empties their buffers and raises DTR and RTS as the line record says,
// and the last close drops them.
class SimWorld : public World {
 public:
  explicit SimWorld(SimOptions options = {});
  ~SimWorld() override;

  const char* Name() const override { return "sim"; }
  Err OpenDevice(std::string_view name, const OpenOptions& options, std::unique_ptr<Device>* out) override;
  Err OpenRawParallel(int portNumber, std::unique_ptr<RawParallel>* out) override;
  Registry& registry() override { return registry_; }
  UsbEnumerator& usb() override;
  Spooler& spooler() override { return spooler_; }
  Clock& clock() override { return clock_; }
  Folders& folders() override;
  std::unique_ptr<InstanceLock> AcquireInstanceLock(std::string_view name) override;
  PrinterSystem& printers() override { return external_ ? *external_ : printers_; }
  Desktop& desktop() override { return externalDesktop_ ? *externalDesktop_ : desktop_; }
  // The real desktop (its PDF viewer) in place of the recording one.
  void UseDesktop(std::unique_ptr<Desktop> desktop) { externalDesktop_ = std::move(desktop); }
  // A real printing system (a CUPS server) in place of the in-memory one, beside the
  // simulated devices: a virtual printer installed into a real scheduler.
  void UsePrinterSystem(std::unique_ptr<PrinterSystem> system) { external_ = std::move(system); }

  MemRegistry& memRegistry() { return registry_; }
  MemSpooler& memSpooler() { return spooler_; }
  MemPrinterSystem& memPrinters() { return printers_; }
  RecordingDesktop& recordingDesktop() { return desktop_; }

  // Wiring. Serial ports are named "COMn", parallel "LPTn" (class driver), "lptn" (plain file).
  SimPort& AttachSerial(int n, std::shared_ptr<SimPeer> peer);
  SimPort& AttachParallel(int n, std::shared_ptr<SimPeer> peer);
  SimPort& AttachLptFile(int n, std::shared_ptr<SimPeer> peer);
  // A USB printer interface: enumerated, listed in the usbprint Enum key ("Count", "0",
  // "1", ... in attach order), and given its interface class key with "DeviceInstance",
  // "#\SymbolicLink", "#\Control\Linked" (1 while present), "#\Device Parameters\Port
  // Description" and "Port Number". Taking it away (SetPresent(false)) removes "Linked"
  // and the enumeration entry; the Enum list keeps it, as the service's list does.
  SimPort& AttachUsb(uint16_t vid, uint16_t pid, const std::string& serial, std::shared_ptr<SimPeer> peer);
  void AttachRawParallel(int n, std::shared_ptr<SimRegisterPeer> peer);
  // nullptr when no such device is wired. Takes the wired name ("COM1", "LPT1", "lpt1",
  // a USB device path) or any device name that opens it ("\\?\COM1", "LPT1:").
  SimPort* Port(std::string_view name);
  // Swaps the peer of a wired device (a test replaces the printer).
  void SetPeer(std::string_view name, std::shared_ptr<SimPeer> peer);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  ScaledClock clock_;
  MemRegistry registry_;
  MemSpooler spooler_;
  MemPrinterSystem printers_;
  std::unique_ptr<PrinterSystem> external_;
  RecordingDesktop desktop_;
  std::unique_ptr<Desktop> externalDesktop_;
};

// A peer that sends back every byte it gets (the layer's own tests).
class EchoPeer : public SimPeer {
 public:
  void OnHostData(SimPort& port, const uint8_t* data, size_t n) override { port.SendToHost(data, n); }
};

}  // namespace plat::sim
