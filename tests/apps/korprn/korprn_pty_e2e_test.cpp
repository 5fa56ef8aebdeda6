// korprn on the real serial path: the standalone virtual printer serves a pseudo-terminal,
// devices.conf points COM1 at it, and the component talks to it through the Linux world's
// serial backend, as it talks to a printer on a cable.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "child_process.h"

#ifndef KORPRN_EXE
#error "KORPRN_EXE names the built korprn program"
#endif
#ifndef VPRINTER_EXE
#error "VPRINTER_EXE names the built vprinter program"
#endif

namespace {

namespace fs = std::filesystem;
using bridge_test::ChildProcess;

constexpr int kWaitMs = 60000;  // only a failure bound

class KorprnOnPty : public ::testing::Test {
 protected:
  KorprnOnPty() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("korprn-pty-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_ / "config" / "norvik-printers");
    std::ofstream(dir_ / "config" / "norvik-printers" / "devices.conf") << "com1 = " << Line() << "\n";
  }
  ~KorprnOnPty() override {
    if (printer_) {
      printer_->Signal(SIGINT);
      printer_->Wait(kWaitMs);
    }
    fs::remove_all(dir_);
  }

  std::string Line() const { return (dir_ / "tty").string(); }

  // The printer on its pseudo-terminal, reached through the link COM1 names.
  // With `record`, the printer writes its traffic record as it goes (and answers a little
  // later for it, as it does when run by hand).
  void StartPrinter(const std::string& baud, bool record = false) {
    printer_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        VPRINTER_EXE, record ? "--record" : "--quiet", record ? "-" : "--quiet", "--baud", baud, "--link", Line()});
    ASSERT_TRUE(printer_->Started());
    ASSERT_GE(printer_->WaitForLine("serial printer on ", kWaitMs), 0) << printer_->Output();
  }

  // korprn with the test's own configuration and registry, registered for this "user".
  std::vector<std::string> Korprn(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"/usr/bin/env", "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                     "XDG_DATA_HOME=" + (dir_ / "data").string(),
                                     "NORVIK_SYSTEM_REGISTRY=" + (dir_ / "system.txt").string(), KORPRN_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  void Register() {
    ChildProcess reg(Korprn({"--register"}));
    ASSERT_EQ(reg.Wait(kWaitMs), 0) << reg.Output();
  }

  fs::path dir_;
  std::unique_ptr<ChildProcess> printer_;
};

TEST_F(KorprnOnPty, ConnectAtASlowerSpeedFindsThePrintersAndConnectsAgain) {
  StartPrinter("38400");
  Register();
  ChildProcess k(Korprn({"-e", "baud = 9600", "-e", "Timeout = 3000", "-e", "Connect 1", "-e", "? baud", "-e",
                         "Disconnect", "-e", "Connect 1", "-e", "? baud", "-e", "getEDS 2 2", "-e", "Disconnect"}));
  ASSERT_EQ(k.Wait(kWaitMs), 0) << k.Output();
  EXPECT_EQ(k.Output(),
            "Connect(1) => 3\n38400\nDisconnect => 1\nConnect(1) => 3\n38400\ngetEDS(2, 2) => \"LM-7614\"\n"
            "Disconnect => 1\n");
}

// Another program uses the line between the component's sessions and leaves without
// reading the printer's answer; it may still be on its way when the component starts.
TEST_F(KorprnOnPty, AnswersLeftByAnotherProgramDoNotEmptyTheNextQuery) {
  StartPrinter("9600", true);
  Register();
  const uint8_t handshake[] = {0x1D, 0x1A, 0x1B, 0x1C, 0x1D, 0x4D, 0x4F, 0x44, 0x45, 0x00};
  auto otherProgram = [&] {
    const int fd = ::open(Line().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, B9600);
    t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSTOPB | PARENB)) | CLOCAL | CREAD;
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
    ASSERT_EQ(::write(fd, handshake, sizeof handshake), static_cast<ssize_t>(sizeof handshake));
    ::close(fd);
  };
  for (const char* ioMode : {"0", "1"}) {
    ChildProcess k(Korprn({"-i"}));
    k.Send("Timeout = 2000");
    k.Send(std::string("ioMode = ") + ioMode);
    int empty = 0;
    constexpr int kSessions = 300;
    size_t seen = 0;
    for (int i = 0; i < kSessions; ++i) {
      otherProgram();
      k.Send("Connect 1");
      k.Send("getEDS 0 1");
      k.Send("Disconnect");
      const int at = k.WaitForLine("^Disconnect => ", kWaitMs, seen);
      ASSERT_GE(at, 0) << k.Output();
      const auto lines = k.Lines();
      for (size_t l = seen; l < static_cast<size_t>(at); ++l)
        if (lines[l] == "getEDS(0, 1) => \"\"") ++empty;
      seen = static_cast<size_t>(at) + 1;
    }
    EXPECT_EQ(empty, 0) << "ioMode " << ioMode << ": " << empty << " empty answers in " << kSessions << " sessions";
    k.CloseInput();
    EXPECT_EQ(k.Wait(kWaitMs), 0) << k.Output();
  }
}

}  // namespace
