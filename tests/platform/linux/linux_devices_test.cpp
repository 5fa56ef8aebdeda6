// The device table (defaults and the user's devices.conf) and the Linux world's open by
// name, with every name pointed at a pseudo-terminal or a file of the test's own: no
// real port of this machine is opened.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "real_clock_world.h"
#include "platform/linux/device_table.h"
#include "platform/linux/linux_world.h"

namespace plat::linux_world {
namespace {

namespace fs = std::filesystem;

// Port numbers count from 1 and Linux nodes from 0, so COM4 is ttyS3 and the second LPT file is
// lp1. A name without a node, such as serial port 0 or a USB device, gives an empty string.
TEST(DeviceTable, DefaultsFollowTheLinuxNumbering) {
  DeviceTable t;
  EXPECT_EQ(t.NodeFor(DeviceKind::Serial, 1), "/dev/ttyS0");
  EXPECT_EQ(t.NodeFor(DeviceKind::Serial, 4), "/dev/ttyS3");
  EXPECT_EQ(t.NodeFor(DeviceKind::Parallel, 1), "/dev/parport0");
  EXPECT_EQ(t.NodeFor(DeviceKind::LptFile, 1), "/dev/lp0");
  EXPECT_EQ(t.NodeFor(DeviceKind::LptFile, 2), "/dev/lp1");
  EXPECT_EQ(t.NodeFor(DeviceKind::Serial, 0), "");
  EXPECT_EQ(t.NodeFor(DeviceKind::Usb, 1), "");
}

TEST(DeviceTable, UserEntriesOverrideSingleNames) {
  DeviceTable t;
  std::vector<std::string> problems;
  // The accepted lines also check the lenient parts of the syntax: any letter case, spaces or none
  // around '=', a comment after the value and a carriage return at the end.
  ParseDeviceTable(
      "# my printers\n"
      "COM1 = /dev/ttyUSB0\n"
      "  com3=/dev/serial/by-id/usb-FTDI_x-if00-port0   # the invoice printer\n"
      "LPT1 = /dev/parport1\r\n"
      "lpt1-FILE = /dev/usb/lp0\n"
      "\n"
      "com2 /dev/ttyS9\n"       // no '='
      "tty1 = /dev/tty1\n"      // not a port name
      "com0 = /dev/ttyS0\n"     // out of range
      "com256 = /dev/ttyS0\n"
      "lpt2 = relative/path\n"  // not absolute
      "com4 =\n",
      &t, &problems);
  EXPECT_EQ(t.NodeFor(DeviceKind::Serial, 1), "/dev/ttyUSB0");
  EXPECT_EQ(t.NodeFor(DeviceKind::Serial, 3), "/dev/serial/by-id/usb-FTDI_x-if00-port0");
  EXPECT_EQ(t.NodeFor(DeviceKind::Parallel, 1), "/dev/parport1");
  EXPECT_EQ(t.NodeFor(DeviceKind::LptFile, 1), "/dev/usb/lp0");
  EXPECT_EQ(t.NodeFor(DeviceKind::Serial, 2), "/dev/ttyS1");  // the bad lines changed nothing
  // LPT2 keeps its default, which is the node LPT1 was moved to above; an override of one name
  // does not shift or claim another's.
  EXPECT_EQ(t.NodeFor(DeviceKind::Parallel, 2), "/dev/parport1");
  EXPECT_EQ(t.NodeFor(DeviceKind::Serial, 4), "/dev/ttyS3");
  // One problem for each of the lines for com2, tty1, com0, com256, lpt2 and com4. Comment and
  // blank lines count in the numbering, which makes the com2 line number 7.
  ASSERT_EQ(problems.size(), 6u);
  EXPECT_NE(problems[0].find("line 7"), std::string::npos);
}

// Points XDG_CONFIG_HOME at a folder of its own, whose devices.conf leads com5 to a
// pseudo-terminal, lpt3-file to an empty file and both lpt4 entries to nodes that do not exist.
class OpenByName : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kp-devices-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "norvik-printers");
    const char* old = std::getenv("XDG_CONFIG_HOME");
    if (old) oldXdg_ = old;
    // Kept apart from the text, since a variable that was set but empty must be restored as empty
    // and not removed.
    hadXdg_ = old != nullptr;
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);

    // O_NOCTTY keeps the terminal from becoming the controlling one of the test process. The
    // master stays open for the whole test, and the slave can be opened only after grantpt and
    // unlockpt.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    slave_ = ::ptsname(master_);
    std::ofstream(dir_ / "lpt-out.prn").close();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a test reads the table.
    std::ofstream(dir_ / "norvik-printers" / "devices.conf")
        << "com5 = " << slave_ << "\n"
        << "lpt3-file = " << (dir_ / "lpt-out.prn").string() << "\n"
        << "lpt4 = " << (dir_ / "no-such-port").string() << "\n"
        << "lpt4-file = " << (dir_ / "no-such-lp").string() << "\n";
  }
  void TearDown() override {
    ::close(master_);
    if (hadXdg_) {
      ::setenv("XDG_CONFIG_HOME", oldXdg_.c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    fs::remove_all(dir_);
  }

  ScopedWorld world_{std::make_unique<kp_test::RealClockWorld>()};
  fs::path dir_;
  std::string oldXdg_;
  bool hadXdg_ = false;
  int master_ = -1;
  std::string slave_;
};

TEST_F(OpenByName, NamesReachTheNodesOfTheUsersTable) {
  EXPECT_EQ(UserDeviceTablePath(), (dir_ / "norvik-printers" / "devices.conf").string());

  // Every spelling of serial port 5 leads to the pseudo-terminal.
  for (const char* name : {"COM5", "\\\\?\\COM5", "com5:"}) {
    SCOPED_TRACE(name);
    // Declared inside the loop, so the port is closed again before the next spelling opens it.
    std::unique_ptr<Device> dev;
    ASSERT_EQ(OpenLinuxDevice(name, {}, &dev), Err::Ok);
    EXPECT_EQ(dev->Kind(), DeviceKind::Serial);
    // The device reports the spelling it was opened with, not the node behind it.
    EXPECT_EQ(dev->Name(), name);
  }

  // "lpt3" without a colon is the plain file: the bytes land in it unchanged.
  std::unique_ptr<Device> lp;
  ASSERT_EQ(OpenLinuxDevice("lpt3", {}, &lp), Err::Ok);
  EXPECT_EQ(lp->Kind(), DeviceKind::LptFile);
  const uint8_t seq[] = {0x1B, 0x40, 0x1B, 0x1D, 0x07, 0x00, 0x0D, 0x0A, 0x0C};
  uint32_t n = 0;
  ASSERT_EQ(lp->Write(seq, sizeof seq, &n, kp_test::kEventuallyMs), Err::Ok);
  // Closes the device before the file is read back.
  lp.reset();
  std::ifstream f(dir_ / "lpt-out.prn", std::ios::binary);
  std::vector<uint8_t> got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, std::vector<uint8_t>(seq, seq + sizeof seq));
}

// "COM" is an InvalidParameter to ParseDeviceName, but the open reports it as FileNotFound, the
// same as a good name whose node is absent. Callers thus see one answer for a port that is not
// there.
TEST_F(OpenByName, UnknownAndMissingDevices) {
  std::unique_ptr<Device> dev;
  EXPECT_EQ(OpenLinuxDevice("PRN", {}, &dev), Err::FileNotFound);
  EXPECT_EQ(OpenLinuxDevice("COM", {}, &dev), Err::FileNotFound);
  EXPECT_EQ(OpenLinuxDevice("LPT4:", {}, &dev), Err::FileNotFound);
  EXPECT_EQ(OpenLinuxDevice("lpt4", {}, &dev), Err::FileNotFound);
  // None of the failed opens may have put a device in the output.
  EXPECT_EQ(dev, nullptr);
  std::unique_ptr<RawParallel> raw;
  EXPECT_EQ(OpenLinuxRawParallel(4, &raw), Err::FileNotFound);
  EXPECT_EQ(OpenLinuxRawParallel(0, &raw), Err::FileNotFound);
}

}  // namespace
}  // namespace plat::linux_world
