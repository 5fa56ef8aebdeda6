#include "platform/child_output.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace plat {

namespace {

class PipeChild final : public ChildOutput {
 public:
  PipeChild(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  ~PipeChild() override {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  long Read(void* buf, size_t size) override {
    while (true) {
      const ssize_t n = ::read(fd_, buf, size);
      if (n >= 0) return static_cast<long>(n);
      if (errno != EINTR) return -1;
    }
  }
  void Stop() override {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  int Wait() override {
    if (pid_ <= 0) return status_;
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return status_;
  }

 private:
  pid_t pid_;
  int fd_;
  int status_ = -1;
};

}  // namespace

Err StartChildOutput(const std::vector<std::string>& args, std::unique_ptr<ChildOutput>* out) {
  if (args.empty()) return Err::InvalidParameter;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err::Io;
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return rc == ENOENT ? Err::FileNotFound : Err::AccessDenied;
  }
  *out = std::make_unique<PipeChild>(pid, fds[0]);
  return Err::Ok;
}

}  // namespace plat
