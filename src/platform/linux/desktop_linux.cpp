// Desktop services on the real machine: files are shown by the desktop's opener
// (xdg-open, started directly with the path as its one argument, never through a shell),
// and passwords are asked at the controlling terminal with echo off.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/linux/linux_world.h"

extern char** environ;

namespace plat::linux_world {

namespace {

// How long the opener's verdict is waited for.
constexpr int kOpenerVerdictMs = 1000;

class LinuxDesktop final : public Desktop {
 public:
  Err OpenWithViewer(const std::string& path) override {
    if (path.empty()) return Err::InvalidParameter;
    std::string arg = path;
    // A name that starts with "-" would read as an option of the opener.
    if (arg.front() == '-') arg = "./" + arg;
    char* argv[] = {const_cast<char*>("xdg-open"), arg.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The opener runs with SIGPIPE at its default, whatever this process chose for itself.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "xdg-open", &fa, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return rc == ENOENT ? Err::FileNotFound : Err::AccessDenied;
    // The opener hands the file on and ends at once; one that fails (no viewer for the
    // type, no desktop) says so by its status. One still busy after a moment has started
    // something and is reaped without holding the caller up.
    int status = 0;
    for (int i = 0; i < kOpenerVerdictMs / 10; ++i) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Err::Ok : Err::Io;
      if (r < 0 && errno != EINTR) return Err::Ok;
      ::usleep(10000);
    }
    std::thread([pid] {
      int st = 0;
      ::waitpid(pid, &st, 0);
    }).detach();
    return Err::Ok;
  }

  bool AskPassword(const std::string& prompt, std::string* password) override {
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string text = prompt.empty() ? "Password: " : prompt + " ";
    (void)!::write(fd, text.data(), text.size());
    termios old {};
    const bool tty = ::tcgetattr(fd, &old) == 0;
    if (tty) {
      termios quiet = old;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      quiet.c_lflag |= ICANON;
      ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    std::string line;
    bool ended = false;
    char c = 0;
    while (::read(fd, &c, 1) == 1) {
      if (c == '\n' || c == '\r') {
        ended = true;
        break;
      }
      line += c;
    }
    if (tty) ::tcsetattr(fd, TCSAFLUSH, &old);
    (void)!::write(fd, "\n", 1);
    ::close(fd);
    // An empty answer or end of input declines.
    if (!ended || line.empty()) return false;
    *password = std::move(line);
    return true;
  }
};

}  // namespace

std::unique_ptr<Desktop> MakeLinuxDesktop() { return std::make_unique<LinuxDesktop>(); }

}  // namespace plat::linux_world
