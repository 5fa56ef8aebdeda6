// The standalone program's own pseudo-terminal: POSIX calls are fine here, this program
// serves its own terminal and is not part of the platform layer.
#include "pty_port.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vprinter::app {

namespace {
struct SpeedEntry {
  uint32_t baud;
  speed_t code;
};
constexpr SpeedEntry kSpeeds[] = {{300, B300},       {600, B600},       {1200, B1200},     {2400, B2400},
                                  {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
                                  {57600, B57600},   {115200, B115200}, {230400, B230400}};
}  // namespace

unsigned BaudToSpeed(uint32_t baud) {
  for (const auto& s : kSpeeds)
    if (s.baud == baud) return s.code;
  return 0;
}

uint32_t SpeedToBaud(unsigned speed) {
  for (const auto& s : kSpeeds)
    if (s.code == speed) return s.baud;
  return 0;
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
  termios t{};
  tcgetattr(slave_, &t);
  cfmakeraw(&t);
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  t.c_cflag |= CLOCAL | CREAD | (byteSize == 7 ? CS7 : CS8);
  if (parity != plat::kParityNone) t.c_cflag |= PARENB;
  if (parity == plat::kParityOdd || parity == plat::kParityMark) t.c_cflag |= PARODD;
  if (parity == plat::kParityMark || parity == plat::kParitySpace) t.c_cflag |= CMSPAR;
  if (stopBits == plat::kStopBits2) t.c_cflag |= CSTOPB;
  speed_t sp = BaudToSpeed(baud);
  if (sp) {
    cfsetispeed(&t, sp);
    cfsetospeed(&t, sp);
  }
  if (tcsetattr(slave_, TCSANOW, &t) != 0) {
    *error = std::string("cannot set the terminal line: ") + std::strerror(errno);
    return false;
  }
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  return true;
}

plat::sim::SerialLine PtyPort::ReadLine() const {
  plat::sim::SerialLine line;
  termios t{};
  if (tcgetattr(slave_, &t) != 0) return line;
  plat::Dcb& d = line.config.dcb;
  d.baudRate = SpeedToBaud(cfgetospeed(&t));
  d.byteSize = (t.c_cflag & CSIZE) == CS7 ? 7 : (t.c_cflag & CSIZE) == CS6 ? 6 : (t.c_cflag & CSIZE) == CS5 ? 5 : 8;
  if (!(t.c_cflag & PARENB)) d.parity = plat::kParityNone;
  else if (t.c_cflag & CMSPAR) d.parity = (t.c_cflag & PARODD) ? plat::kParityMark : plat::kParitySpace;
  else d.parity = (t.c_cflag & PARODD) ? plat::kParityOdd : plat::kParityEven;
  d.stopBits = (t.c_cflag & CSTOPB) ? plat::kStopBits2 : plat::kStopBits1;
  d.fOutX = (t.c_iflag & IXON) != 0;
  // A pseudo-terminal has no modem lines: DTR counts as raised.
  line.dtr = true;
  line.rts = true;
  return line;
}

void PtyPort::SendToHost(const uint8_t* data, size_t n) {
  if (!present_ || n == 0) return;
  std::lock_guard<std::mutex> g(writeMu_);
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
