// A private CUPS scheduler for tests and benchmarks: its own ServerRoot, spool, cache and
// logs in a temporary folder, listening only on a domain socket there, FileDevice Yes. It
// never touches the machine's own cupsd. Ended (and its folder removed) when the object
// goes, and by the kernel when the test process dies.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "wait.h"

namespace kp_test {

class PrivateCupsd {
 public:
  // requireAuth: administrative requests need the password of a user that does not
  // exist, so every answer is refused. modelFolder: a folder of PPDs the server lists
  // as drivers (lpinfo -m) beside the machine's; the server then runs none of the
  // machine's driver programs, which would look for printers on the network.
  explicit PrivateCupsd(bool requireAuth = false, const std::string& modelFolder = {}) {
    char tmpl[] = "/tmp/kp-cupsd.XXXXXX";
    if (!::mkdtemp(tmpl)) {
      error_ = "mkdtemp failed";
      return;
    }
    folder_ = tmpl;
    ::chmod(folder_.c_str(), 0755);  // the filters run as lp
    for (const char* d : {"root", "spool", "cache", "state", "log"}) std::filesystem::create_directory(folder_ + "/" + d);
    std::filesystem::create_directory(folder_ + "/tmp");
    ::chmod((folder_ + "/tmp").c_str(), 01777);
    socket_ = folder_ + "/cups.sock";
    {
      std::ofstream f(folder_ + "/root/cups-files.conf");
      f << "ServerRoot " << folder_ << "/root\nRequestRoot " << folder_ << "/spool\nCacheDir " << folder_
        << "/cache\nStateDir " << folder_ << "/state\nTempDir " << folder_ << "/tmp\nAccessLog " << folder_
        << "/log/access_log\nErrorLog " << folder_ << "/log/error_log\nPageLog " << folder_
        << "/log/page_log\nFileDevice Yes\nSystemGroup root\n";
      if (::geteuid() == 0) f << "User lp\nGroup lp\n";
      if (!modelFolder.empty()) {
        MirrorWithout("/usr/share/cups", "model", folder_ + "/data");
        std::filesystem::create_directory_symlink(modelFolder, folder_ + "/data/model/" +
                                                                   std::filesystem::path(modelFolder).filename().string());
        MirrorWithout("/usr/lib/cups", "driver", folder_ + "/bin");
        f << "DataDir " << folder_ << "/data\nServerBin " << folder_ << "/bin\n";
      }
    }
    {
      std::ofstream f(folder_ + "/root/cupsd.conf");
      f << "Listen " << socket_ << "\nLogLevel warn\nBrowsing No\nWebInterface No\nPreserveJobHistory Yes\n"
        << "ErrorPolicy abort-job\nMaxLogSize 0\n<Policy default>\n";
      if (requireAuth)
        f << "  <Limit CUPS-Add-Modify-Printer CUPS-Delete-Printer CUPS-Set-Default Purge-Jobs>\n"
             "    AuthType Basic\n    Require user kp-no-such-user\n  </Limit>\n";
      f << "  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n";
    }
    Start();
  }

  ~PrivateCupsd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      if (!WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                     std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    if (!folder_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(folder_, ec);
    }
  }
  PrivateCupsd(const PrivateCupsd&) = delete;
  PrivateCupsd& operator=(const PrivateCupsd&) = delete;

  bool Running() const { return ready_; }
  const std::string& Error() const { return error_; }
  const std::string& Socket() const { return socket_; }
  const std::string& Folder() const { return folder_; }
  std::string Log() const {
    std::ifstream f(folder_ + "/log/error_log");
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

 private:
  void Start() {
    const std::string cupsd = FindCupsd();
    if (cupsd.empty()) {
      error_ = "cupsd is not installed (scripts/install-deps.sh installs cups-daemon)";
      return;
    }
    const std::string conf = folder_ + "/root/cupsd.conf", files = folder_ + "/root/cups-files.conf";
    const std::string out = folder_ + "/log/cupsd.out";
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // A small shell guards cupsd: on SIGTERM (from the destructor, or from the kernel
      // when the test process dies in any way) it ends cupsd and removes the folder.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      static const char* const kGuard =
          "\"$1\" -f -c \"$2\" -s \"$3\" & c=$!\n"
          "trap 'kill $c 2>/dev/null; wait $c; rm -rf \"$4\"; exit 0' TERM\n"
          "wait $c\n";
      ::execl("/bin/sh", "sh", "-c", kGuard, "sh", cupsd.c_str(), conf.c_str(), files.c_str(), folder_.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ < 0) {
      error_ = "fork failed";
      return;
    }
    // Ready when the socket takes a connection (or gone when cupsd ended).
    bool ended = false;
    WaitUntil(
        [&] {
          int status = 0;
          ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
          ready_ = !ended && Connects();
          return ended || ready_;
        },
        std::chrono::seconds(20), Every(std::chrono::milliseconds(5)));
    if (ended) {
      pid_ = -1;
      std::ifstream f(out);
      error_ = "cupsd ended at start: " +
               std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      return;
    }
    if (ready_) return;
    error_ = "cupsd did not answer on " + socket_;
  }

  // `to` holds links to every entry of `from` but `except`, which is an empty folder.
  static void MirrorWithout(const std::string& from, const std::string& except, const std::string& to) {
    std::filesystem::create_directories(to + "/" + except);
    ::chmod(to.c_str(), 0755);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(from, ec))
      if (e.path().filename() != except)
        std::filesystem::create_symlink(e.path(), to + "/" + e.path().filename().string(), ec);
  }

  bool Connects() const {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socket_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    return ok;
  }

  static std::string FindCupsd() {
    for (const char* p : {"/usr/sbin/cupsd", "/usr/local/sbin/cupsd", "/sbin/cupsd"})
      if (::access(p, X_OK) == 0) return p;
    return {};
  }

  std::string folder_, socket_, error_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace kp_test
