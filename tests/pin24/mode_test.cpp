// The 24-pin mode sequence at the virtual printer's plain lpt1 device, the failures a
// user is told about (no port, a port in use, a printer that takes nothing), and the
// window logic that sends on a worker.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "pin24/mode_switch.h"
#include "platform/sim/sim_world.h"
#include "vprinter/sim_setup.h"

namespace pin24 {
namespace {

using Bytes = std::vector<uint8_t>;

class Pin24Test : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = std::make_unique<plat::ScopedWorld>(vprinter::MakeSimWorldWithPrinter(&printer_, {.timeScale = 50.0}));
    printer_->SetMonitor([this](const vprinter::MonitorEvent& e) {
      if (e.transport != vprinter::Transport::LptFile || e.direction != '<') return;
      std::lock_guard<std::mutex> g(mu_);
      seen_.insert(seen_.end(), e.bytes.begin(), e.bytes.end());
    });
  }
  void TearDown() override {
    printer_->SetMonitor(nullptr);
    world_.reset();
  }
  Bytes Seen() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }
  plat::sim::SimWorld& Sim() { return dynamic_cast<plat::sim::SimWorld&>(plat::world()); }

  std::shared_ptr<vprinter::VirtualPrinter> printer_;
  std::unique_ptr<plat::ScopedWorld> world_;
  std::mutex mu_;
  Bytes seen_;
};

const Bytes kAll = {0x1B, 0x40, 0x1B, 0x1D, 0x07, 0x0C, 0x00, 0x00, 0x01, 0x0D, 0x0A,
                    0x1B, 0x1D, 0x07, 0x00, 0x0D, 0x0A, 0x0C};

TEST_F(Pin24Test, EighteenBytesNulsIncludedAndThePrinterTurnsTo24Pins) {
  EXPECT_EQ(printer_->Pins(), 9);
  SendResult r = SendPin24Mode();
  ASSERT_EQ(r.err, plat::Err::Ok);
  EXPECT_EQ(r.bytesWritten, 18u);
  EXPECT_EQ(Sim().Port("lpt1")->BytesFromHost(), 18u);
  EXPECT_EQ(Seen(), kAll);
  EXPECT_EQ(printer_->Pins(), 24);
  EXPECT_FALSE(Sim().Port("lpt1")->OpenByHost());  // closed after the writes
  // Every click sends it all again.
  ASSERT_EQ(SendPin24Mode().err, plat::Err::Ok);
  Bytes twice = kAll;
  twice.insert(twice.end(), kAll.begin(), kAll.end());
  EXPECT_EQ(Seen(), twice);
  EXPECT_EQ(Sequence()[1].size(), 9u);
}

TEST_F(Pin24Test, FailuresAreToldInWords) {
  // A port another holder has open.
  std::unique_ptr<plat::Device> holder;
  ASSERT_EQ(plat::world().OpenDevice("lpt1", {}, &holder), plat::Err::Ok);
  SendResult held = SendPin24Mode();
  EXPECT_EQ(held.err, plat::Err::AccessDenied);
  EXPECT_NE(FailureText(held).find("正被其他程序使用"), std::string::npos);
  holder.reset();

  // A printer that takes nothing: the write gives up after its time.
  Sim().Port("lpt1")->SetStalled(true);
  SendResult stalled = SendPin24Mode(2000);
  EXPECT_EQ(stalled.err, plat::Err::Timeout);
  EXPECT_NE(FailureText(stalled).find("打印机没有接收数据"), std::string::npos);
  Sim().Port("lpt1")->SetStalled(false);

  // No port at all.
  Sim().Port("lpt1")->SetPresent(false);
  SendResult missing = SendPin24Mode();
  EXPECT_EQ(missing.err, plat::Err::FileNotFound);
  EXPECT_NE(FailureText(missing).find("没有找到"), std::string::npos);

  SendResult denied;
  denied.err = plat::Err::AccessDenied;
  denied.device = "/dev/lp0";
  denied.group = "lp";
  EXPECT_NE(FailureText(denied).find("加入“lp”组"), std::string::npos);
  EXPECT_EQ(FailureText(SendResult{}), "");
}

class RecordingView : public IPin24View {
 public:
  std::vector<bool> busy;
  std::vector<std::string> failures;
  void SetBusy(bool b) override { busy.push_back(b); }
  void ShowFailure(const std::string& t) override { failures.push_back(t); }
};

TEST_F(Pin24Test, WindowLogicSendsOnAWorkerAndReportsOnlyFailures) {
  RecordingView view;
  CPin24Mode logic(view);
  logic.OnClick();
  logic.OnClick();  // while a send runs: nothing more
  while (logic.OnTimer()) std::this_thread::yield();
  EXPECT_EQ(view.busy, (std::vector<bool>{true, false}));
  EXPECT_TRUE(view.failures.empty());
  EXPECT_EQ(Seen(), kAll);

  Sim().Port("lpt1")->SetPresent(false);
  logic.OnClick();
  while (logic.OnTimer()) std::this_thread::yield();
  ASSERT_EQ(view.failures.size(), 1u);
  EXPECT_FALSE(logic.Busy());
}

}  // namespace
}  // namespace pin24
