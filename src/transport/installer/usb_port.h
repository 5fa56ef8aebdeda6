// The installer's USB printer identification: finds the first present USB printer,
// reads its IEEE 1284 device ID, tells whether its maker is one of the family's, and
// finds its printer port ("USB001", ...) in the registry's printer interface keys. It
// transfers no data. On Linux a "USBnnn" port stands for the attached printer's CUPS
// device URI; DeviceUriOfPort is the one place that maps the two.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/device.h"

namespace installer {

// Maker prefixes of the family, compared case-sensitively with the start of the
// maker-and-model text over the length given.
struct MakerPrefix {
  const char* text;
  unsigned length;
};
inline constexpr MakerPrefix kOwnMakers[] = {{"Pellam", 6}, {"PELLAM", 6}, {"Brane", 5}, {"Norvik", 6}};

// Longest wait for the device ID, in clock milliseconds.
inline constexpr uint32_t kDeviceIdWaitMs = 500;

class CUSBPort {
 public:
  CUSBPort() = default;
  virtual ~CUSBPort();
  CUSBPort(const CUSBPort&) = delete;
  CUSBPort& operator=(const CUSBPort&) = delete;

  // Slot 0: opens the first present USB printer whose path carries VID_ and PID_.
  virtual bool OpenFirstPrinter(std::string* vid, std::string* pid);

  // IEEE 1284 device ID (two length bytes first) of the opened printer, at most `size`
  // bytes; false when none is open or it does not answer within kDeviceIdWaitMs.
  bool GetDeviceId(uint8_t* buffer, unsigned size, unsigned* got);
  // Maker text directly followed by model text, with a terminating null; `length`
  // without it (0 on the failures of a missing field or device ID).
  bool GetMakerModel(char* out, unsigned size, unsigned* length);
  bool IsOwnMaker(std::string* makerModel);
  // "USB%03d" of the first present printer's port; the printer stays open.
  bool FindPortName(std::string* portName);
  bool CloseDevice();
  static bool ParseVidPid(std::string_view text, std::string* vid, std::string* pid);
  // One value of the index-th printer interface (table of `which` 0 to 4); REG_DWORD as
  // decimal text. noMore when the index is past the last interface.
  bool QueryInterfaceValue(uint8_t which, unsigned index, std::string* out, unsigned outBytes, bool* noMore);

  // The CUPS device URI of the attached printer on port "USBnnn" (letter case aside):
  // usb://maker/model?serial=..., as CUPS's USB backend names it. false when the port is
  // not a present printer's or its device ID lacks maker or model.
  bool DeviceUriOfPort(std::string_view portName, std::string* uri);

  bool IsOpen() const { return device_ != nullptr; }

 private:
  struct Request;
  void EndRequest();

  std::shared_ptr<plat::Device> device_;
  std::string devicePath_;
  // A device-ID request the printer has not answered yet runs on here until the backend
  // gives up; the device is closed only after it has ended.
  std::shared_ptr<Request> pending_;
  std::thread requestThread_;
};

// Maker and model fields of a device ID text (plat::DeviceIdMakerModel: "MFG:" or "MANUFACTURER:", "MDL:" or
// "MODEL:"); false when one is missing or not ended by ";".
bool DeviceIdMakerModel(std::string_view id, std::string* maker, std::string* model);
// "MDL:" value up to the next ";"; empty when absent.
std::string DeviceIdField(std::string_view id, std::string_view field);

}  // namespace installer
