// Serial ports on a Linux tty (real UART, USB adapter, or a pseudo-terminal).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/device.h"

namespace plat::linux_world {

// The modem lines of a tty. The backend reads and sets them through this, so that the
// DTR/DSR handshake can be tried against lines a test controls.
class ModemLines {
 public:
  virtual ~ModemLines() = default;
  // kModem* bits; NotSupported on a tty without modem lines (pseudo-terminal).
  virtual Err Status(uint32_t* bits) = 0;
  virtual Err SetDtr(bool on) = 0;
  virtual Err SetRts(bool on) = 0;
};

// Decodes the input stream of a tty that marks receive errors (0xFF 0x00 c: c arrived
// with an error; 0xFF 0xFF: one 0xFF byte), across read boundaries.
class MarkedInput {
 public:
  struct Options {
    bool errorChar = false;  // replace a byte received with an error ...
    uint8_t errorValue = 0;  // ... by this one
    bool dropNull = false;   // discard 0x00 data bytes
  };
  // Decodes `n` bytes at `buf` in place; returns the data byte count.
  size_t Decode(uint8_t* buf, size_t n, const Options& o);
  uint32_t TakeErrors();  // receive errors seen since the last call
  void Reset() { state_ = 0; }

 private:
  int state_ = 0;  // 0 plain, 1 after 0xFF, 2 after 0xFF 0x00
  uint32_t errors_ = 0;
};

// Opens the tty at `node` as serial port `name`. `lines` null: the tty's own modem lines.
Err OpenSerialDevice(const std::string& name, const std::string& node, const OpenOptions& options,
                     std::unique_ptr<ModemLines> lines, std::unique_ptr<Device>* out);

}  // namespace plat::linux_world
