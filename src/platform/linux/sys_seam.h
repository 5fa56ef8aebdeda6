// The system calls under the parallel-port backends (ppdev and the lp file). The real
// one goes to the kernel; tests put a fake of the kernel's documented behaviour here, so
// that the mapping from the port code's requests to ppdev is checked value by value
// without touching a real port.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace plat::linux_world {

class SysCalls {
 public:
  virtual ~SysCalls() = default;
  // Each returns a non-negative result, or a negative errno value.
  virtual int Open(const std::string& path, int flags) = 0;
  virtual int Close(int fd) = 0;
  virtual int Ioctl(int fd, unsigned long request, void* arg) = 0;
  virtual ssize_t Read(int fd, void* buf, size_t n) = 0;
  virtual ssize_t Write(int fd, const void* buf, size_t n) = 0;
  virtual int SetNonBlocking(int fd, bool on) = 0;
  // Protocol timing (the INIT pulse width): a fake only records it.
  virtual void SleepMicroseconds(uint32_t us) = 0;
};

SysCalls& RealSysCalls();

}  // namespace plat::linux_world
