// The tty calls of the serial backend, kept in one translation unit of their own: any
// speed needs the kernel's termios2 record (BOTHER), whose header cannot live beside the
// C library's <termios.h>. Every call returns 0 or a negative errno value.
#pragma once

#include <cstdint>

namespace plat::linux_world {

// The frame and flow settings a tty carries, in the units of the line record.
struct LineFrame {
  uint32_t baud = 9600;
  uint8_t byteSize = 8;      // 5..8
  uint8_t parity = 0;        // kParityNone .. kParitySpace
  uint8_t stopBits = 0;      // kStopBits1, kStopBits1_5 (5 data bits only), kStopBits2
  bool checkParity = false;  // input parity checking, errors marked in the byte stream
  bool outX = false;         // XON/XOFF on output
  bool inX = false;          // XON/XOFF on input
  bool rtsCts = false;       // hardware output flow control
  uint8_t xonChar = 0x11;
  uint8_t xoffChar = 0x13;
};

// The tty's receive error counters (real UARTs; pseudo-terminals have none).
struct LineErrorCounts {
  uint32_t frame = 0, overrun = 0, parity = 0, brk = 0, bufOverrun = 0;
};

// -ENOTTY when fd is no terminal.
int LineGet(int fd, LineFrame* out);
// Applies the frame to a raw line; -EINVAL for a value the line record cannot carry.
int LineSet(int fd, const LineFrame& f);
// Raw bytes both ways (no echo, no line editing, no output processing), the receiver on,
// modem control ignored for opening and reading, and HUPCL off so that closing the
// port does not drop DTR (which resets some printers). Speed and frame stay as they are.
int LineMakeRaw(int fd);
int LineFlush(int fd, bool input, bool output);
int LineStopOutput(int fd, bool stop);
// Modem status as kModem* bits; -ENOTTY (or -EINVAL) on a tty without modem lines.
int LineModemStatus(int fd, uint32_t* bits);
int LineSetDtr(int fd, bool on);
int LineSetRts(int fd, bool on);
int LineBreak(int fd, bool on);
int LineInQueue(int fd, uint32_t* n);
int LineOutQueue(int fd, uint32_t* n);
// Whether the UART's transmitter (its FIFO and shift register) is empty; -ENOTTY (or
// -EINVAL) when the driver cannot tell (pseudo-terminals, some USB adapters).
int LineTransmitterEmpty(int fd, bool* empty);
// A pseudo-terminal's slave side. Its output is the far end's input the moment it is
// written: nothing waits in the host, and a flush of output would throw away what the
// far end has not read yet.
bool LineIsPseudoTerminal(int fd);
// Refuses further opens of the tty by other programs (TIOCEXCL).
int LineExclusive(int fd);
int LineShared(int fd);
int LineErrors(int fd, LineErrorCounts* out);

}  // namespace plat::linux_world
