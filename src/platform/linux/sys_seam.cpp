/*
 * Passes each port operation straight to the kernel and folds the C convention of -1 plus errno
 * into one signed result, so that callers need not read errno. RealSysCalls hands out one shared
 * object without state, built on first use; callers borrow it and do not own it.
 */
#include "platform/linux/sys_seam.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace plat::linux_world {

namespace {

class Real final : public SysCalls {
 public:
  int Open(const std::string& path, int flags) override {
    // O_CLOEXEC is added whatever flags are asked for, so a program started with exec does not
    // inherit the port.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
  }
  int Close(int fd) override { return ::close(fd) == 0 ? 0 : -errno; }
  int Ioctl(int fd, unsigned long request, void* arg) override {
    int rc = ::ioctl(fd, request, arg);
    return rc >= 0 ? rc : -errno;
  }
  ssize_t Read(int fd, void* buf, size_t n) override {
    ssize_t k = ::read(fd, buf, n);
    return k >= 0 ? k : -errno;
  }
  ssize_t Write(int fd, const void* buf, size_t n) override {
    ssize_t k = ::write(fd, buf, n);
    return k >= 0 ? k : -errno;
  }
  int SetNonBlocking(int fd, bool on) override {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0) return -errno;
    int want = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    if (want != fl && ::fcntl(fd, F_SETFL, want) < 0) return -errno;
    return 0;
  }
  void SleepMicroseconds(uint32_t us) override { std::this_thread::sleep_for(std::chrono::microseconds(us)); }
};

}  // namespace

SysCalls& RealSysCalls() {
  static Real real;
  return real;
}

}  // namespace plat::linux_world
