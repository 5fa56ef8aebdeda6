// The standalone program's own pseudo-terminal. Creating it is plain POSIX; its line (raw
// bytes, speed and frame) goes through the serial backend's line helpers, so that the
// printer reads the host's settings exactly as the host's own serial port sets them.
#include "pty_port.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/serial_line.h"

namespace vprinter::app {

namespace {
constexpr uint32_t kSpeeds[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
}  // namespace

bool SupportedBaud(uint32_t baud) {
  for (uint32_t s : kSpeeds)
    if (s == baud) return true;
  return false;
}

PtyPort::~PtyPort() {
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
}

bool PtyPort::Create(uint32_t baud, uint8_t byteSize, uint8_t parity, uint8_t stopBits, std::string* error) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    *error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) {
    *error = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  slavePath_ = name;
  slave_ = open(name, O_RDWR | O_NOCTTY);
  if (slave_ < 0) {
    *error = std::string("cannot open ") + name + ": " + std::strerror(errno);
    return false;
  }
  plat::linux_world::LineFrame f;
  f.baud = baud;
  f.byteSize = byteSize;
  f.parity = parity;
  f.stopBits = stopBits;
  int rc = plat::linux_world::LineMakeRaw(slave_);
  if (rc == 0) rc = plat::linux_world::LineSet(slave_, f);
  if (rc != 0) {
    *error = std::string("cannot set the terminal line: ") + std::strerror(-rc);
    return false;
  }
  // Every change the host makes to the slave's settings is announced on the master at once
  // (packet mode, with the slave's external processing on), instead of waiting to be seen.
  termios t{};
  int on = 1;
  if (tcgetattr(slave_, &t) == 0) {
    t.c_lflag |= EXTPROC;
    tcsetattr(slave_, TCSANOW, &t);
  }
  if (ioctl(master_, TIOCPKT, &on) != 0) {
    *error = std::string("cannot watch the terminal line: ") + std::strerror(errno);
    return false;
  }
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  return true;
}

plat::sim::SerialLine PtyPort::ReadLine() const {
  plat::sim::SerialLine line;
  plat::linux_world::LineFrame f;
  if (plat::linux_world::LineGet(slave_, &f) != 0) return line;
  plat::Dcb& d = line.config.dcb;
  d.baudRate = f.baud;
  d.byteSize = f.byteSize;
  d.parity = f.parity;
  d.stopBits = f.stopBits;
  d.fOutX = f.outX;
  // A pseudo-terminal has no modem lines: DTR counts as raised.
  line.dtr = true;
  line.rts = true;
  return line;
}

void PtyPort::SendToHost(const uint8_t* data, size_t n) {
  if (!present_ || n == 0) return;
  plat::MutexLock g(writeMu_);
  size_t done = 0;
  int idle = 0;
  while (done < n) {
    ssize_t k = write(master_, data + done, n - done);
    if (k > 0) {
      done += static_cast<size_t>(k);
      idle = 0;
      continue;
    }
    if (k < 0 && errno != EAGAIN && errno != EINTR) return;
    // The terminal's buffer is full: wait a little for the host to read, then give up.
    pollfd p{master_, POLLOUT, 0};
    if (poll(&p, 1, 100) == 0 && ++idle > 50) return;
  }
}

}  // namespace vprinter::app
