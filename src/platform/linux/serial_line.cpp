// Deliberately without <termios.h>: termios2 comes from the kernel's own header.
#include "platform/linux/serial_line.h"

#include <asm/termbits.h>
#include <linux/major.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "platform/device.h"

namespace plat::linux_world {

namespace {

int Call(int fd, unsigned long req, void* arg) { return ::ioctl(fd, req, arg) == 0 ? 0 : -errno; }
int CallValue(int fd, unsigned long req, unsigned long arg) { return ::ioctl(fd, req, arg) == 0 ? 0 : -errno; }

struct SpeedCode {
  tcflag_t code;
  uint32_t baud;
};
constexpr SpeedCode kSpeedCodes[] = {
    {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},         {B150, 150},
    {B200, 200},         {B300, 300},         {B600, 600},         {B1200, 1200},       {B1800, 1800},
    {B2400, 2400},       {B4800, 4800},       {B9600, 9600},       {B19200, 19200},     {B38400, 38400},
    {B57600, 57600},     {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000},
    {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000}};

uint32_t SpeedOf(const termios2& t) {
  if ((t.c_cflag & CBAUD) == BOTHER) return t.c_ospeed;
  // c_ospeed normally mirrors the rate code, but not on every driver.
  for (const SpeedCode& c : kSpeedCodes) {
    if ((t.c_cflag & CBAUD) == c.code) return c.baud;
  }
  return t.c_ospeed;
}

// The rate code of a usual speed, so that programs reading the line the old way (stty,
// tcgetattr) see it too; any other speed goes by its number.
tcflag_t CodeOf(uint32_t baud) {
  for (const SpeedCode& c : kSpeedCodes) {
    if (c.baud == baud) return c.code;
  }
  return BOTHER;
}

}  // namespace

int LineGet(int fd, LineFrame* out) {
  termios2 t{};
  if (int e = Call(fd, TCGETS2, &t)) return e;
  LineFrame f;
  f.baud = SpeedOf(t);
  switch (t.c_cflag & CSIZE) {
    case CS5: f.byteSize = 5; break;
    case CS6: f.byteSize = 6; break;
    case CS7: f.byteSize = 7; break;
    default: f.byteSize = 8; break;
  }
  if (!(t.c_cflag & PARENB)) {
    f.parity = kParityNone;
  } else if (t.c_cflag & CMSPAR) {
    // With stick parity the odd flag chooses the level: set = mark, clear = space.
    f.parity = (t.c_cflag & PARODD) ? kParityMark : kParitySpace;
  } else {
    f.parity = (t.c_cflag & PARODD) ? kParityOdd : kParityEven;
  }
  f.stopBits = (t.c_cflag & CSTOPB) ? (f.byteSize == 5 ? kStopBits1_5 : kStopBits2) : kStopBits1;
  f.checkParity = (t.c_iflag & INPCK) != 0;
  f.outX = (t.c_iflag & IXON) != 0;
  f.inX = (t.c_iflag & IXOFF) != 0;
  f.rtsCts = (t.c_cflag & CRTSCTS) != 0;
  f.xonChar = t.c_cc[VSTART];
  f.xoffChar = t.c_cc[VSTOP];
  *out = f;
  return 0;
}

int LineSet(int fd, const LineFrame& f) {
  if (f.baud == 0 || f.byteSize < 5 || f.byteSize > 8 || f.parity > kParitySpace) return -EINVAL;
  if (f.stopBits > kStopBits2 || (f.stopBits == kStopBits1_5 && f.byteSize != 5) ||
      (f.stopBits == kStopBits2 && f.byteSize == 5)) {
    return -EINVAL;  // 5 data bits with CSTOPB is 1.5 stop bits; the line knows no other 1.5
  }
  termios2 t{};
  if (int e = Call(fd, TCGETS2, &t)) return e;

  t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT) | CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS | HUPCL);
  t.c_cflag |= CodeOf(f.baud) | CREAD | CLOCAL;
  t.c_ispeed = t.c_ospeed = f.baud;  // input speed bits 0: the same as output
  t.c_cflag |= f.byteSize == 5 ? CS5 : f.byteSize == 6 ? CS6 : f.byteSize == 7 ? CS7 : CS8;
  if (f.stopBits != kStopBits1) t.c_cflag |= CSTOPB;
  switch (f.parity) {
    case kParityOdd: t.c_cflag |= PARENB | PARODD; break;
    case kParityEven: t.c_cflag |= PARENB; break;
    case kParityMark: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case kParitySpace: t.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  if (f.rtsCts) t.c_cflag |= CRTSCTS;

  // Raw input; parity errors, when checked, arrive marked (0xFF 0x00 byte) so that the
  // byte itself is kept and the error can be counted, instead of a silent 0x00.
  t.c_iflag &= ~(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                 IXANY | IUCLC | IMAXBEL);
  if (f.checkParity) t.c_iflag |= INPCK | PARMRK;
  if (f.outX) t.c_iflag |= IXON;
  if (f.inX) t.c_iflag |= IXOFF;
  t.c_cc[VSTART] = f.xonChar;
  t.c_cc[VSTOP] = f.xoffChar;
  return Call(fd, TCSETS2, &t);
}

int LineMakeRaw(int fd) {
  termios2 t{};
  if (int e = Call(fd, TCGETS2, &t)) return e;
  t.c_iflag &= ~(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                 IXANY | IUCLC | IMAXBEL);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN | NOFLSH | TOSTOP);
  t.c_cflag &= ~HUPCL;
  t.c_cflag |= CREAD | CLOCAL;
  // One byte minimum: with the descriptor non-blocking an empty line then reads as
  // EAGAIN, and 0 means the line has hung up.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return Call(fd, TCSETS2, &t);
}

int LineFlush(int fd, bool input, bool output) {
  if (!input && !output) return 0;
  return CallValue(fd, TCFLSH, input && output ? TCIOFLUSH : input ? TCIFLUSH : TCOFLUSH);
}

int LineStopOutput(int fd, bool stop) { return CallValue(fd, TCXONC, stop ? TCOOFF : TCOON); }

int LineModemStatus(int fd, uint32_t* bits) {
  int m = 0;
  if (int e = Call(fd, TIOCMGET, &m)) return e;
  uint32_t b = 0;
  if (m & TIOCM_CTS) b |= kModemCtsOn;
  if (m & TIOCM_DSR) b |= kModemDsrOn;
  if (m & TIOCM_RI) b |= kModemRingOn;
  if (m & TIOCM_CD) b |= kModemRlsdOn;
  *bits = b;
  return 0;
}

int LineSetDtr(int fd, bool on) {
  int m = TIOCM_DTR;
  return Call(fd, on ? TIOCMBIS : TIOCMBIC, &m);
}

int LineSetRts(int fd, bool on) {
  int m = TIOCM_RTS;
  return Call(fd, on ? TIOCMBIS : TIOCMBIC, &m);
}

int LineBreak(int fd, bool on) { return CallValue(fd, on ? TIOCSBRK : TIOCCBRK, 0); }

int LineInQueue(int fd, uint32_t* n) {
  int v = 0;
  if (int e = Call(fd, TIOCINQ, &v)) return e;
  *n = v > 0 ? static_cast<uint32_t>(v) : 0;
  return 0;
}

int LineOutQueue(int fd, uint32_t* n) {
  int v = 0;
  if (int e = Call(fd, TIOCOUTQ, &v)) return e;
  *n = v > 0 ? static_cast<uint32_t>(v) : 0;
  return 0;
}

int LineTransmitterEmpty(int fd, bool* empty) {
  unsigned int lsr = 0;
  if (int e = Call(fd, TIOCSERGETLSR, &lsr)) return e;
  *empty = (lsr & TIOCSER_TEMT) != 0;
  return 0;
}

bool LineIsPseudoTerminal(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  unsigned m = major(st.st_rdev);
  // Unix 98 slaves (/dev/pts/N) and the old BSD-style slaves (/dev/ttyp0 ...).
  return (m >= UNIX98_PTY_SLAVE_MAJOR && m < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT) ||
         m == PTY_SLAVE_MAJOR;
}

int LineExclusive(int fd) { return CallValue(fd, TIOCEXCL, 0); }

int LineShared(int fd) { return CallValue(fd, TIOCNXCL, 0); }

int LineErrors(int fd, LineErrorCounts* out) {
  serial_icounter_struct ic{};
  if (int e = Call(fd, TIOCGICOUNT, &ic)) return e;
  out->frame = static_cast<uint32_t>(ic.frame);
  out->overrun = static_cast<uint32_t>(ic.overrun);
  out->parity = static_cast<uint32_t>(ic.parity);
  out->brk = static_cast<uint32_t>(ic.brk);
  out->bufOverrun = static_cast<uint32_t>(ic.buf_overrun);
  return 0;
}

}  // namespace plat::linux_world
