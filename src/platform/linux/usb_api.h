// The libusb calls under the USB printer backend, as a narrow adapter: the real one goes
// to libusb-1.0; tests put a fake of libusb's documented behaviour here, so that request
// types, values, indexes, time-outs and error mapping are checked without a device.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plat::linux_world {

// libusb's error codes, by their documented values.
namespace usbrc {
inline constexpr int kSuccess = 0;
inline constexpr int kIo = -1;
inline constexpr int kInvalidParam = -2;
inline constexpr int kAccess = -3;
inline constexpr int kNoDevice = -4;
inline constexpr int kNotFound = -5;
inline constexpr int kBusy = -6;
inline constexpr int kTimeout = -7;
inline constexpr int kOverflow = -8;
inline constexpr int kPipe = -9;  // stall
inline constexpr int kInterrupted = -10;
inline constexpr int kNoMem = -11;
inline constexpr int kNotSupported = -12;
inline constexpr int kOther = -99;
}  // namespace usbrc

// How a bulk transfer ended (libusb's transfer states).
enum class UsbXfer : uint8_t { Completed, Error, TimedOut, Cancelled, Stall, NoDevice, Overflow };

// One alternate setting of a printer-class interface (class 7, subclass 1).
struct UsbAltSetting {
  uint8_t alt = 0;
  uint8_t protocol = 0;  // 1 unidirectional, 2 bidirectional, 3 IEEE 1284.4
  uint8_t epOut = 0;     // bulk OUT endpoint address, 0 none
  uint8_t epIn = 0;      // bulk IN endpoint address, 0 none
  uint16_t inMaxPacket = 64;
};

struct UsbPrinterIface {
  uint8_t number = 0;
  std::vector<UsbAltSetting> alts;
};

// A present USB device that has at least one printer-class interface.
struct UsbDeviceDesc {
  uint8_t bus = 0;
  std::vector<uint8_t> ports;  // port numbers from the root hub down
  uint16_t vid = 0;
  uint16_t pid = 0;
  std::string serial;          // the serial number string, empty when none could be read
  uint8_t numInterfaces = 1;   // of the active configuration
  uint8_t configIndex = 0;     // index of the active configuration
  std::vector<UsbPrinterIface> printers;
};

using UsbDone = std::function<void(UsbXfer status, int actual)>;

// An open device. Destroying it closes it; every submitted transfer must have ended first.
class UsbHandle {
 public:
  virtual ~UsbHandle() = default;
  virtual int SetAutoDetach(bool on) = 0;
  virtual int ClaimInterface(int number) = 0;
  virtual int ReleaseInterface(int number) = 0;
  virtual int SetAltSetting(int number, int alt) = 0;
  virtual int ClearHalt(uint8_t endpoint) = 0;
  // A control transfer: the bytes moved, or an error code. timeoutMs 0: no limit.
  virtual int Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                      uint16_t length, uint32_t timeoutMs) = 0;
  // Starts a bulk transfer (timeoutMs 0: no limit). On success `done` runs exactly once,
  // on the adapter's event thread, with how it ended and the bytes moved; on failure it
  // never runs.
  virtual int SubmitBulk(uint8_t endpoint, uint8_t* buf, int len, uint32_t timeoutMs, UsbDone done,
                         uint64_t* id) = 0;
  // Asks a running transfer to end; it then completes with Cancelled (or has already ended).
  virtual int Cancel(uint64_t id) = 0;
};

class UsbApi {
 public:
  virtual ~UsbApi() = default;
  virtual int List(std::vector<UsbDeviceDesc>* out) = 0;
  virtual int Open(const UsbDeviceDesc& device, std::unique_ptr<UsbHandle>* out) = 0;
};

// libusb-1.0 (a build without it lists nothing).
UsbApi& LibusbApi();

}  // namespace plat::linux_world
