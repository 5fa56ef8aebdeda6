// Files through a real pseudo-terminal to the standalone virtual printer, with both port
// families on the Linux serial backend: every byte written must reach the printer before
// the port closes or purges, and a send that the line did not carry is never reported as
// done.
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
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "com1_on_pty.h"
#include "platform/clock.h"
#include "platform/linux/linux_world.h"
#include "platform/registry.h"
#include "platform/spooler.h"
#include "platform/world.h"
#include "transport/component/ports.h"
#include "transport/tool/iface.h"
#include "vprinter/formats.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Steady = std::chrono::steady_clock;

constexpr int kEventuallyMs = 20000;

// The real device backends with a scaled clock (the port code's pauses), an in-memory
// spooler and registry: nothing of the machine but the pseudo-terminal is touched.
class PtyWorld : public plat::World {
 public:
  explicit PtyWorld(double scale) : clock_(scale) {}
  const char* Name() const override { return "pty-test"; }
  plat::Err OpenDevice(std::string_view name, const plat::OpenOptions& o,
                       std::unique_ptr<plat::Device>* out) override {
    return plat::linux_world::OpenLinuxDevice(name, o, out);
  }
  plat::Registry& registry() override { return reg_; }
  plat::UsbEnumerator& usb() override { return usb_; }
  plat::Spooler& spooler() override { return spooler_; }
  plat::Clock& clock() override { return clock_; }
  plat::Folders& folders() override { std::abort(); }
  std::unique_ptr<plat::InstanceLock> AcquireInstanceLock(std::string_view) override { return nullptr; }

 private:
  struct NoUsb : plat::UsbEnumerator {
    std::vector<plat::UsbPrinterInterface> PresentPrinterInterfaces() override { return {}; }
  } usb_;
  plat::ScaledClock clock_;
  plat::MemRegistry reg_;
  plat::MemSpooler spooler_;
};

// The standalone printer on its pseudo-terminal at 19200 baud 8N1, its record in a file.
class PtyPrinter : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kp-pty-files-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "norvik-printers");
    record_ = dir_ / "record.txt";
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      const std::string rec = record_.string();
      const char* argv[] = {VPRINTER_EXE, "--baud", "19200", "--frame", "8N1", "--restart-ms", "50",
                            "--record", rec.c_str(), nullptr};
      ::execv(VPRINTER_EXE, const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    std::string line = ReadOut('\n');
    size_t at = line.find("/dev/");
    ASSERT_NE(at, std::string::npos) << line;
    const std::string slave = line.substr(at, line.find(' ', at) - at);
    com1_ = std::make_unique<kp_test::Com1OnPty>(dir_, slave);
  }

  void TearDown() override {
    StopPrinter();
    if (out_ >= 0) ::close(out_);
    com1_.reset();
    fs::remove_all(dir_);
  }

  // The program's standard output up to `end` (or what came within the bound).
  std::string ReadOut(char end) {
    std::string text;
    auto until = Steady::now() + std::chrono::milliseconds(kEventuallyMs);
    while (text.find(end) == std::string::npos && Steady::now() < until) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }

  // Ends the printer and gives its last words ("stopped after N bytes from the host").
  std::string StopPrinter() {
    if (pid_ <= 0) return {};
    ::kill(pid_, SIGINT);
    std::string rest = ReadOut('\xff');
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return rest;
  }

  // The printer's record so far, its last lines when it is long.
  std::string RecordTail() {
    std::ifstream f(record_);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string all = ss.str();
    return all.substr(all.size() > 4000 ? all.size() - 4000 : 0);
  }

  // Waits until the record holds `count` lines that match `pattern`; returns them all.
  std::vector<std::smatch> WaitRecord(const std::string& pattern, size_t count) {
    std::regex re(pattern);
    auto until = Steady::now() + std::chrono::milliseconds(kEventuallyMs);
    for (;;) {
      std::ifstream f(record_);
      std::stringstream ss;
      ss << f.rdbuf();
      text_ = ss.str();
      std::vector<std::smatch> found;
      for (auto it = std::sregex_iterator(text_.begin(), text_.end(), re); it != std::sregex_iterator(); ++it)
        found.push_back(*it);
      if (found.size() >= count || Steady::now() >= until) return found;
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 20);  // the record is a file: look again shortly
    }
  }

  plat::ScopedWorld world_{std::make_unique<PtyWorld>(4.0)};
  pid_t pid_ = -1;
  int out_ = -1;
  fs::path dir_, record_;
  std::string text_;
  std::unique_ptr<kp_test::Com1OnPty> com1_;
};

Bytes Body(size_t n, unsigned seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return b;
}

// Firmware images as the configuration tool sends them over the serial cable: panel mode,
// firmware mode, the image, and the port shut down at once. The printer checks every image
// whole; each must arrive complete, send after send.
TEST_F(PtyPrinter, ToolFirmwareSendsArriveWhole) {
  // The tool's pauses at their real length. A pseudo-terminal carries no order between
  // bytes and line changes: the printer sees the host's new speed only when it next looks
  // at the line, and the host's pause after a change (200 ms) is what gives it that time.
  // A quarter of it was shorter than a sanitized printer's stall on a loaded machine, and
  // the panel command then counted as sent at the old speed.
  plat::ScopedWorld realTime{std::make_unique<PtyWorld>(1.0)};
  const size_t sizes[] = {100, 4000, 20000, 70000};
  constexpr int kRounds = 3;
  size_t sends = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (size_t size : sizes) {
      const Bytes image = vprinter::MakeFirmwareFile("FLA", Body(size, static_cast<unsigned>(sends)), "V9.99");
      tool::CUartPort port;
      port.Setup(1, tool::kDefaultTimeoutMs, tool::kDefaultTimeoutMs);
      port.baud = 19200;
      ASSERT_TRUE(port.EnterPanelMode()) << "send " << sends << "\n" << RecordTail();
      ASSERT_TRUE(port.LeavePanelMode(3));
      EXPECT_TRUE(port.Write(image.data(), static_cast<int>(image.size())));
      ASSERT_TRUE(port.Shutdown());
      ++sends;
      auto verdicts = WaitRecord(R"(firmware image (accepted|rejected) \((\d+) bytes\))", sends);
      ASSERT_EQ(verdicts.size(), sends) << text_;
      EXPECT_EQ(verdicts.back()[1], "accepted") << "send " << sends << " of " << image.size() << " bytes\n"
                                                << text_.substr(text_.size() > 4000 ? text_.size() - 4000 : 0);
      EXPECT_EQ(verdicts.back()[2], std::to_string(image.size()));
      // The printer restarts with the new image; the next send waits for it.
      ASSERT_EQ(WaitRecord("back after restart", sends).size(), sends);
    }
  }
}

// The control component's serial port, direct and buffered: files of several sizes
// written and the port purged and closed straight after; the printer counts every byte.
TEST_F(PtyPrinter, ComponentWritesArriveBeforePurgeAndClose) {
  const size_t sizes[] = {1, 700, 5000, 30000};
  uint64_t total = 0;
  for (int round = 0; round < 4; ++round) {
    for (size_t size : sizes) {
      const bool direct = (round % 2) == 0;
      kp::CUartPort port;
      kp::PortSettings s;
      s.portNumber = 1;
      s.readTimeoutMs = s.writeTimeoutMs = 10000;
      s.baud = 19200;
      s.byteSize = 8;
      ASSERT_TRUE(port.Open(&s, direct ? 1 : 0)) << "round " << round;
      // Print data only: letters and line ends, nothing the printer takes for a command.
      Bytes data(size);
      for (size_t i = 0; i < size; ++i) data[i] = i % 64 == 63 ? '\n' : static_cast<uint8_t>('A' + i % 26);
      if (!direct) port.ReleaseWriter();
      for (size_t done = 0; done < size;) {
        unsigned put = 0;
        ASSERT_TRUE(port.Write(data.data() + done, static_cast<unsigned>(size - done), &put));
        done += put;
        // Buffered: the ring takes what fits; the writer empties it.
        if (!direct) {
          ASSERT_TRUE(port.WaitFor(2, 10000));
        }
      }
      port.Purge();
      ASSERT_TRUE(port.Close());
      total += size;
    }
  }
  // The printer takes bytes in order: once it has echoed a handshake it has had all the rest.
  const Bytes handshake = {0x1D, 0x1A, 0x1B, 0x1C, 0x1D, 0x4D, 0x4F, 0x44, 0x45, 0x00};
  kp::CUartPort port;
  kp::PortSettings s;
  s.portNumber = 1;
  s.readTimeoutMs = s.writeTimeoutMs = 10000;
  s.baud = 19200;
  s.byteSize = 8;
  ASSERT_TRUE(port.Open(&s, 1));
  unsigned put = 0;
  ASSERT_TRUE(port.Write(handshake.data(), 10, &put));
  Bytes echo(10);
  for (unsigned got = 0, n = 0; got < 10; got += n) ASSERT_TRUE(port.Read(echo.data() + got, 10 - got, &n));
  EXPECT_EQ(echo, handshake);
  ASSERT_TRUE(port.Close());
  total += handshake.size();
  std::string last = StopPrinter();
  EXPECT_NE(last.find("stopped after " + std::to_string(total) + " bytes from the host"), std::string::npos)
      << last;
}

}  // namespace
