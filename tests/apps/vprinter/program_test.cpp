// The standalone program: a printer on a pseudo-terminal that a shell can talk to.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vprinter/page_png.h"

#include "wait.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs the program with `args`; stdout comes back through a pipe.
struct Child {
  // Positive only while there is a process to reap. The destructor's test matters, because kill
  // with -1 would signal every process the user may signal.
  pid_t pid = -1;
  // Read end of the pipe, owned by this struct.
  int out = -1;
  ~Child() {
    if (pid > 0) {
      // A killed child remains a zombie until it is waited for, so a test that fails early still
      // leaves no process behind.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
};

// Returns void because the fatal assertions need it. The arguments are taken by value since execv
// wants writable strings, which must live until the call.
void Start(Child* c, std::vector<std::string> args) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  c->pid = fork();
  ASSERT_GE(c->pid, 0);
  if (c->pid == 0) {
    dup2(p[1], 1);
    close(p[0]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(VPRINTER_EXE));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(VPRINTER_EXE, argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffered output copied from
    // the test process; 127 is the shell's code for a command not found.
    _exit(127);
  }
  // While the parent held the write end, the reader would never see end of file and would run to
  // its deadline.
  close(p[1]);
  c->out = p[0];
}

// Bytes from `fd` until `pred` holds on them or the deadline passes (only a failure bound).
std::string ReadUntil(int fd, const std::function<bool(const std::string&)>& pred, int seconds = 30) {
  std::string s;
  auto end = Clock::now() + std::chrono::seconds(seconds);
  while (!pred(s) && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 100 ms so that the deadline is checked even when nothing arrives.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    // End of file or a read error ends the loop; what was read so far is returned.
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

// Returns the exit code, 128 plus the signal number for a killed child (SIGKILL, 9, gives 137), or
// -1 on timeout. After a timeout pid is kept, so the destructor still ends the process.
int WaitExit(Child* c, int seconds = 30) {
  int status = 0;
  if (!kp_test::WaitUntil([&] { return waitpid(c->pid, &status, WNOHANG) == c->pid; },
                          std::chrono::seconds(seconds)))
    return -1;
  // The child is reaped and its number may be given to another process, so the destructor must not
  // signal it.
  c->pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(VprinterProgram, EchoesTheHandshakeWrittenWithPrintfOnItsTerminal) {
  char rec[] = "/tmp/vprinter-record-XXXXXX";
  int recFd = mkstemp(rec);
  ASSERT_GE(recFd, 0);
  // Only the unique name is needed; the program opens the file itself.
  close(recFd);
  Child c;
  Start(&c, {"--record", rec});
  std::string first = ReadUntil(c.out, [](const std::string& s) { return s.find('\n') != std::string::npos; });
  ASSERT_NE(first.find("at 9600 baud 8N1"), std::string::npos) << first;
  size_t at = first.find("/dev/");
  ASSERT_NE(at, std::string::npos) << first;
  // Cuts the terminal's path out of the line, from "/dev/" up to the next space.
  std::string slave = first.substr(at, first.find(' ', at) - at);

  // Held open before the shell writes, so that the shell's close is not the last one. O_NOCTTY
  // keeps it from becoming the test's controlling terminal.
  int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0) << slave;
  // The doubled backslashes leave the octal escapes for printf to decode: \035 is 1D, \032 is 1A,
  // and \000 the closing zero.
  std::string cmd = "printf '\\035\\032\\033\\034\\035MODE\\000' > " + slave;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string echo = ReadUntil(fd, [](const std::string& s) { return s.size() >= 10; });
  // The length is given because the tenth byte is a zero, at which a plain literal would be cut.
  EXPECT_EQ(echo, std::string("\x1D\x1A\x1B\x1C\x1DMODE\x00", 10));
  close(fd);

  kill(c.pid, SIGINT);
  // Waiting for the exit first means the record is complete when it is read.
  EXPECT_EQ(WaitExit(&c), 0);
  std::ifstream in(rec);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("1D 1A 1B 1C 1D 4D 4F 44 45 00"), std::string::npos) << ss.str();
  EXPECT_NE(ss.str().find("to host"), std::string::npos);
  unlink(rec);
}

TEST(VprinterProgram, HelpDemoAndBadOptions) {
  {
    Child c;
    Start(&c, {"--help"});
    // The condition is never true, so this reads until the program closes its output.
    std::string out = ReadUntil(c.out, [](const std::string&) { return false; }, 10);
    EXPECT_NE(out.find("Usage: vprinter"), std::string::npos);
    EXPECT_EQ(WaitExit(&c), 0);
  }
  {
    Child c;
    Start(&c, {"--demo"});
    std::string out = ReadUntil(c.out, [](const std::string&) { return false; }, 30);
    EXPECT_NE(out.find("echoed 1D 1A 1B 1C 1D 4D 4F 44 45 00"), std::string::npos) << out;
    EXPECT_EQ(WaitExit(&c), 0);
  }
  for (std::vector<std::string> bad : {std::vector<std::string>{"--fault", "bogus"},
                                       std::vector<std::string>{"--baud", "12345"},
                                       std::vector<std::string>{"--nothing"}}) {
    Child c;
    Start(&c, bad);
    // Unusable options exit with 2, while a missing print file, tested below, exits with 1.
    EXPECT_EQ(WaitExit(&c), 2) << bad[0];
  }
}

TEST(VprinterProgram, RendersACapturedPrintFileIntoPagePictures) {
  const std::string dir = ::testing::TempDir() + "/vprinter_pages_" + std::to_string(getpid());
  const std::string file = std::string(KP_SOURCE_DIR) + "/data/korprn/sample-invoice.prn";
  for (int run = 0; run < 2; ++run) {
    Child c;
    Start(&c, {"--pages", dir, file});
    std::string out = ReadUntil(c.out, [](const std::string&) { return false; }, 30);
    EXPECT_EQ(WaitExit(&c), 0) << out;
    // The sample is 763 lines of text: 12 sheets of 66 lines (one a top margin).
    EXPECT_NE(out.find("12 pages from 60073 bytes, printed in "), std::string::npos) << out;
    EXPECT_NE(out.find("page 1 printed in "), std::string::npos) << out;
    // A second run adds its sheets after those of the first.
    EXPECT_NE(out.find(run == 0 ? "/page-0001.png" : "/page-0013.png"), std::string::npos) << out;
  }
  vprinter::PngPicture pic;
  ASSERT_TRUE(vprinter::ReadPng(dir + "/page-0001.png", &pic));
  EXPECT_EQ(pic.width, 1140);  // 9.5 inches at 120 dpi
  EXPECT_EQ(pic.height, 792);  // 11 inches at 72 dpi
  EXPECT_EQ(pic.xdpi, 120);
  EXPECT_EQ(pic.ydpi, 72);
  size_t ink = 0;
  for (uint8_t v : pic.ink) ink += v;
  // A loose bound that only rules out a blank or nearly blank page.
  EXPECT_GT(ink, 10000u);
  std::error_code ec;
  // With an error code passed in, a failed clean-up does not throw and fail the test.
  std::filesystem::remove_all(dir, ec);

  Child missing;
  Start(&missing, {"/nonexistent/job.prn"});
  EXPECT_EQ(WaitExit(&missing), 1);
}

}  // namespace
