// Spooler printers on a serial or parallel port are re-pointed to "FILE:" while the port
// is opened, and pointed back afterwards.
#include "port_fixture.h"

namespace kp::test {
namespace {

// Notes the printers' ports at the moment the host opens the device.
class SnapshotPeer : public RecordingPeer {
 public:
  explicit SnapshotPeer(plat::MemSpooler* sp) : sp_(sp) {}
  void OnOpen(plat::sim::SimPort&) override {
    std::lock_guard<std::mutex> g(mu_);
    atOpen_.clear();
    for (const auto& p : sp_->Printers()) atOpen_.push_back(p.printerName + "=" + p.portName);
  }
  std::vector<std::string> AtOpen() { std::lock_guard<std::mutex> g(mu_); return atOpen_; }

 private:
  plat::MemSpooler* sp_;
  std::mutex mu_;
  std::vector<std::string> atOpen_;
};

class CBPortSpoolerTest : public SimFixture {
 protected:
  void Add(const std::string& name, const std::string& port) {
    plat::PrinterInfo2 p;
    p.printerName = name;
    p.portName = port;
    p.driverName = "Norvik 9-pin";
    world().memSpooler().AddPrinter(p);
  }
  std::vector<std::string> Now() {
    std::vector<std::string> out;
    for (const auto& p : world().memSpooler().Printers()) out.push_back(p.printerName + "=" + p.portName);
    return out;
  }
};

TEST_F(CBPortSpoolerTest, ParallelOpenRepointsExactPortOnly) {
  auto peer = std::make_shared<SnapshotPeer>(&world().memSpooler());
  world().AttachParallel(1, peer);
  Add("lower", "lpt1:");
  Add("list", "LPT1:,LPT2:");
  Add("other", "LPT2:");
  Add("serial", "COM1:");
  Add("exact", "LPT1:");

  CECP port;
  ASSERT_TRUE(port.Open(nullptr, kDirect));
  EXPECT_EQ(peer->AtOpen(), (std::vector<std::string>{"lower=FILE:", "list=LPT1:,LPT2:", "other=LPT2:",
                                                      "serial=COM1:", "exact=FILE:"}));
  // Pointed back (written in the port's own spelling) and every handle given back.
  EXPECT_EQ(Now(), (std::vector<std::string>{"lower=LPT1:", "list=LPT1:,LPT2:", "other=LPT2:",
                                             "serial=COM1:", "exact=LPT1:"}));
  EXPECT_EQ(world().memSpooler().OpenHandles(), 0u);
  EXPECT_EQ(port.redirectedCount(), 0u);
}

// A printer the user may not manage ends the scan; a device that does not open still
// gets its printers pointed back.
TEST_F(CBPortSpoolerTest, DeniedPrinterStopsScanAndFailedOpenRestores) {
  auto peer = std::make_shared<SnapshotPeer>(&world().memSpooler());
  world().AttachSerial(2, peer);
  Add("first", "COM2:");
  Add("denied", "COM1:");
  Add("late", "COM2:");
  world().memSpooler().DenyOpen("denied", true);

  CUartPort port;
  PortSettings s = Settings(2);
  s.baud = 9600;
  s.byteSize = 8;
  ASSERT_TRUE(port.Open(&s, kDirect));
  EXPECT_EQ(peer->AtOpen(), (std::vector<std::string>{"first=FILE:", "denied=COM1:", "late=COM2:"}));
  EXPECT_EQ(Now(), (std::vector<std::string>{"first=COM2:", "denied=COM1:", "late=COM2:"}));
  EXPECT_TRUE(port.Close());

  // COM3 has no device: the open fails and the printers are as before.
  Add("third", "COM3:");
  world().memSpooler().DenyOpen("denied", false);
  s.portNumber = 3;
  EXPECT_FALSE(port.Open(&s, kDirect));
  EXPECT_EQ(Now(), (std::vector<std::string>{"first=COM2:", "denied=COM1:", "late=COM2:", "third=COM3:"}));
  EXPECT_EQ(world().memSpooler().OpenHandles(), 0u);
}

// A USB port has no spooler port name to free: nothing is touched.
TEST_F(CBPortSpoolerTest, UsbOpenLeavesSpoolerAlone) {
  auto peer = std::make_shared<SnapshotPeer>(&world().memSpooler());
  world().AttachUsb(0x1234, 0x5678, "ABC", peer);
  Add("usb", "USB001");
  Add("lpt", "LPT1:");
  CUSBPort port;
  ASSERT_TRUE(port.Open(nullptr, kDirect));
  EXPECT_EQ(peer->AtOpen(), (std::vector<std::string>{"usb=USB001", "lpt=LPT1:"}));
}

}  // namespace
}  // namespace kp::test
