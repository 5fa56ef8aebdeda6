// A program run by a test: its standard input written to, its output lines collected.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "wait.h"

extern char** environ;

namespace kp_test {

// Runs one program with pipes on its standard streams. A reader thread gathers the output,
// standard error included, while the test sends input and waits for lines or for the exit.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> args) {
    int in[2], out[2];
    // Close-on-exec keeps the pipe ends out of the child; the copies made on 0, 1 and 2 below do
    // not carry the flag. A failure here leaves `pid_` at -1, so Started() is false.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // argv[0] is taken as a path with no search through PATH, and the child inherits the test's
    // environment.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    reader_ = std::thread([this] { Read(); });
  }
  ~ChildProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      Wait(10000);
    }
    // The order matters: the reader still reads `stdout_`, so it is joined before that descriptor
    // is closed.
    if (stdin_ >= 0) ::close(stdin_);
    if (reader_.joinable()) reader_.join();
    if (stdout_ >= 0) ::close(stdout_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  int Pid() const { return pid_; }
  void Send(const std::string& line) {
    const std::string l = line + "\n";
    if (stdin_ >= 0) (void)!::write(stdin_, l.data(), l.size());
  }
  void CloseInput() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // Waits (real time) for an output line matching `pattern` after line `from`; its index, or -1.
  int WaitForLine(const std::string& pattern, int timeoutMs, size_t from = 0) {
    const std::regex re(pattern);
    std::unique_lock<std::mutex> lock(mu_);
    int found = -1;
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (size_t i = from; i < lines_.size(); ++i)
        if (std::regex_search(lines_[i], re)) return (found = static_cast<int>(i)), true;
      // Once the output has ended no further line can come, so the wait stops early and returns -1
      // instead of using up the timeout.
      return closed_;
    });
    return found;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  std::string Output() {
    std::string all;
    for (const auto& l : Lines()) all += l + "\n";
    return all;
  }
  // The exit status, or -1 when the program did not end in time.
  int Wait(int timeoutMs) {
    int status = 0;
    if (!WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                   std::chrono::milliseconds(timeoutMs)))
      return -1;
    exited_ = true;
    // Death by a signal is reported the way shells do it: SIGKILL, number 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  void Read() {
    std::string partial;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      // The end is seen once the write ends of the pipe are closed, which is why the constructor
      // closes its own copy after the spawn.
      if (n <= 0) break;
      partial.append(buf, static_cast<size_t>(n));
      size_t nl;
      // A read may stop inside a line, so the rest waits in `partial`: "ab" followed by "c\nd"
      // stores "abc" and keeps "d".
      while ((nl = partial.find('\n')) != std::string::npos) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          lines_.push_back(partial.substr(0, nl));
        }
        partial.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  // Set once the child has been reaped, so that the destructor does not kill a process id the
  // system may have given to another process.
  bool exited_ = false;
  int stdin_ = -1, stdout_ = -1;
  std::thread reader_;
  // Guards `lines_` and `closed_`, which the reader thread writes and the test's thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

}  // namespace kp_test

// The page-bridge tests name it from their own namespace.
namespace bridge_test {
using kp_test::ChildProcess;
}  // namespace bridge_test
