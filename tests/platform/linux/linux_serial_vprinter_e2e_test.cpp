// The serial backend end to end: the standalone virtual printer serves a pseudo-terminal,
// the user's devices.conf points COM1 at it, and the Linux world's open by name, line
// record and transfers carry the connect handshake (command 15) and its echo.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "com1_on_pty.h"
#include "real_clock_world.h"
#include "platform/linux/linux_world.h"
#include "bytes.h"

namespace plat::linux_world {
namespace {

namespace fs = std::filesystem;
using kp_test::Bytes;
using kp_test::kEventuallyMs;

using kp_test::kHandshake;

class VprinterOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      const char* argv[] = {VPRINTER_EXE, "--quiet", "--baud", "19200", "--frame", "8N1", nullptr};
      ::execv(VPRINTER_EXE, const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    // First line: "vprinter: serial printer on /dev/pts/N at 19200 baud 8N1".
    std::string line;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventuallyMs);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    size_t at = line.find("/dev/");
    ASSERT_NE(at, std::string::npos) << line;
    std::string slave = line.substr(at, line.find(' ', at) - at);

    dir_ = fs::temp_directory_path() / ("kp-vprinter-e2e-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "norvik-printers");
    com1_ = std::make_unique<kp_test::Com1OnPty>(dir_, slave);
  }

  void TearDown() override {
    dev_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
    com1_.reset();
    fs::remove_all(dir_);
  }

  Err SetLine(uint32_t baud) {
    CommConfig c;
    EXPECT_EQ(dev_->GetCommConfig(&c), Err::Ok);
    c.dcb.baudRate = baud;
    c.dcb.byteSize = 8;
    c.dcb.parity = kParityNone;
    c.dcb.stopBits = kStopBits1;
    c.dcb.fOutX = false;
    c.dcb.fDtrControl = DtrControl::Enable;
    return dev_->SetCommConfig(c);
  }

  ScopedWorld world_{std::make_unique<kp_test::RealClockWorld>()};
  pid_t pid_ = -1;
  int out_ = -1;
  fs::path dir_;
  std::unique_ptr<kp_test::Com1OnPty> com1_;
  std::unique_ptr<Device> dev_;
};

TEST_F(VprinterOnPty, HandshakeEchoedOnceTheLineAgrees) {
  ASSERT_EQ(OpenLinuxDevice("\\\\?\\COM1", {true, true}, &dev_), Err::Ok);
  ASSERT_EQ(dev_->SetCommTimeouts(CommTimeouts{}), Err::Ok);  // reads wait for every byte

  // A pseudo-terminal has no speed: the printer learns the host's line by looking at it,
  // and takes bytes already waiting at the line it knew. So, as hosts do, the line settles
  // (a quiet moment, here a read that finds nothing) before bytes follow a change.
  auto settle = [&] {
    uint8_t b;
    uint32_t k = 0;
    EXPECT_EQ(dev_->Read(&b, 1, &k, 300), Err::Timeout);
  };

  // At the wrong speed the printer hears noise and answers nothing.
  ASSERT_EQ(SetLine(9600), Err::Ok);
  settle();
  uint32_t n = 0;
  ASSERT_EQ(dev_->Write(kHandshake.data(), 10, &n, kEventuallyMs), Err::Ok);
  Bytes echo(10);
  EXPECT_EQ(dev_->Read(echo.data(), 10, &n, 300), Err::Timeout);
  ASSERT_EQ(dev_->Purge(kPurgeAll), Err::Ok);

  // At the printer's speed: the handshake, overlapped as the component sends it.
  ASSERT_EQ(SetLine(19200), Err::Ok);
  settle();
  AsyncIo w, r;
  ASSERT_EQ(dev_->WriteAsync(kHandshake.data(), 10, w, &n), Err::Pending);
  ASSERT_EQ(w.Wait(kEventuallyMs, &n), Err::Ok);
  EXPECT_EQ(n, 10u);
  ASSERT_EQ(dev_->ReadAsync(echo.data(), 10, r, &n), Err::Pending);
  ASSERT_EQ(r.Wait(kEventuallyMs, &n), Err::Ok);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(echo, kHandshake);

  // And blocking, as the configuration tool's port reads: a byte or the time-out.
  CommTimeouts quick;
  quick.readInterval = quick.readTotalMultiplier = CommTimeouts::kMaxDword;
  quick.readTotalConstant = kEventuallyMs;
  ASSERT_EQ(dev_->SetCommTimeouts(quick), Err::Ok);
  ASSERT_EQ(dev_->Write(kHandshake.data(), 10, &n, kEventuallyMs), Err::Ok);
  Bytes got;
  while (got.size() < 10) {
    uint8_t buf[10];
    ASSERT_EQ(dev_->Read(buf, sizeof buf, &n, kEventuallyMs), Err::Ok);
    got.insert(got.end(), buf, buf + n);
  }
  EXPECT_EQ(got, kHandshake);
}

}  // namespace
}  // namespace plat::linux_world
