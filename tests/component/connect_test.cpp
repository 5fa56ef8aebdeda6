// Connect on every port kind, reuse of an open port, the serial fall-back, what closes a
// connection, and the connection shared by all objects of the process.
#include <atomic>
#include <chrono>
#include <thread>

#include "component_fixture.h"

namespace kp::test {
namespace {

using namespace autom;

class ConnectTest : public ComponentTest {
 protected:
  std::string OpenLog() {
    logPath_ = TempPath("connect.log");
    Call("openLogFile", {S(logPath_)});
    return logPath_;
  }
  std::string Log() {
    Call("saveLogFile");
    return ReadFile(logPath_);
  }
  std::string logPath_;
};

TEST_F(ConnectTest, EveryPortKindAnswersWithItsNumberAndLogsTheOpen) {
  struct Case {
    int portType;
    int want;
    const char* logLine;
  } cases[] = {
      {3, 1, " : open usb\r\n"},
      {2, 2, " : open lpt nibble 1\r\n"},
      {1, 3, " : open uart\r\n"},
      {0, 1, " : open usb\r\n"},  // automatic: USB first
  };
  for (const auto& c : cases) {
    for (int direct : {1, 0}) {
      SCOPED_TRACE("portType " + std::to_string(c.portType) + " ioMode " + std::to_string(direct));
      OpenLog();
      Put("Timeout", I(kTestTimeoutMs));
      Put("ioMode", I(direct));
      PrinterFor(c.portType == 0 ? 3 : c.portType).AnswerHandshake();
      EXPECT_EQ(Int("Connect", {I(c.portType)}), c.want);
      EXPECT_EQ(Int("isConnected"), 1);
      const std::string log = Log();
      EXPECT_NE(log.find(" : Connect device ver 2.0.0.12\r\n"), std::string::npos);
      EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
      // The handshake went out and came back, both logged with their bytes.
      EXPECT_NE(log.find("Write Data\r\n\t1D 1A 1B 1C 1D 4D 4F 44 45 00 "), std::string::npos);
      EXPECT_NE(log.find("Read Data\r\n\t1D 1A 1B 1C 1D 4D 4F 44 45 00 "), std::string::npos);
      Call("closeLogfile");
      Call("restartDev");  // closes the port for the next round
      usbPrinter->Clear();
      lptPrinter->Clear();
      comPrinter->Clear();
    }
  }
}

TEST_F(ConnectTest, UnknownKindOpensNothing) {
  Put("Timeout", I(kTestTimeoutMs));
  usbPrinter->AnswerHandshake();
  EXPECT_EQ(Int("Connect", {I(4)}), 0);
  EXPECT_EQ(Int("isConnected"), 0);
  EXPECT_TRUE(usbPrinter->Received().empty());
  EXPECT_FALSE(usbPort->OpenByHost());
}

TEST_F(ConnectTest, AutomaticFallsToTheParallelPortOnlyWhenUsbDoesNotOpen) {
  OpenLog();
  Put("Timeout", I(kTestTimeoutMs));
  lptPrinter->AnswerHandshake();
  // A USB printer that opens but stays silent ends the automatic connect.
  EXPECT_EQ(Int("Connect", {I(0)}), 0);
  EXPECT_FALSE(usbPort->OpenByHost());
  EXPECT_TRUE(lptPrinter->Received().empty());
  // Without a USB printer the parallel port is tried, in the stored mode.
  usbPort->SetPresent(false);
  EXPECT_EQ(Int("Connect", {I(0)}), 2);
  EXPECT_NE(Log().find(" : open lpt nibble 1\r\n"), std::string::npos);
  // The serial port is never tried automatically.
  EXPECT_TRUE(comPrinter->Received().empty());
}

TEST_F(ConnectTest, SerialFallsBackTo38400AndKeepsIt) {
  comPrinter = std::make_shared<TestPrinter>(38400);
  world_->SetPeer("COM1", comPrinter);
  Put("Timeout", I(kTestTimeoutMs));
  comPrinter->AnswerHandshake();
  EXPECT_EQ(Int("baud"), 9600);
  EXPECT_EQ(Int("Connect", {I(1)}), 3);
  EXPECT_EQ(Int("baud"), 38400);
  EXPECT_EQ(comPort->HostLine().config.dcb.baudRate, 38400u);
  EXPECT_EQ(comPort->HostLine().config.dcb.byteSize, 8);
  // A printer that answers at neither speed: no connection, the speed stays.
  Call("restartDev");
  comPrinter->Clear();
  Put("baud", I(9600));
  EXPECT_EQ(Int("Connect", {I(1)}), 0);
  EXPECT_EQ(Int("baud"), 9600);
  EXPECT_FALSE(comPort->OpenByHost());
}

TEST_F(ConnectTest, ReusesTheOpenPortAndRepeatsTheHandshake) {
  ConnectOn(3);
  EXPECT_EQ(usbPrinter->Count(kHandshake), 1u);
  EXPECT_EQ(Int("Connect", {I(3)}), 1);
  EXPECT_EQ(usbPrinter->Count(kHandshake), 2u);
  EXPECT_EQ(Int("Connect", {I(0)}), 1);  // automatic accepts the open USB port
  EXPECT_EQ(usbPrinter->Count(kHandshake), 3u);
  // Another kind replaces it.
  lptPrinter->AnswerHandshake();
  EXPECT_EQ(Int("Connect", {I(2)}), 2);
  EXPECT_FALSE(usbPort->OpenByHost());
  EXPECT_EQ(Int("Connect", {I(2)}), 2);  // same number, same mode: handshake on the open port
  EXPECT_EQ(lptPrinter->Count(kHandshake), 2u);
  // A changed mode reopens (ECP logged).
  OpenLog();
  Put("LPTMode", I(1));
  EXPECT_EQ(Int("Connect", {I(2)}), 2);
  EXPECT_NE(Log().find(" : open lpt ECP 1\r\n"), std::string::npos);
}

TEST_F(ConnectTest, DisconnectKeepsThePortAndObjectsShareIt) {
  ConnectOn(2);
  auto second = NewObject();
  EXPECT_EQ(Call("isConnected", {}, nullptr, second.get()).AsInt64(), 1);
  OpenLog();
  EXPECT_EQ(Int("Disconnect"), 1);
  EXPECT_EQ(Int("isConnected"), 1);
  EXPECT_NE(Log().find(" : Disconnect\r\n"), std::string::npos);
  // Settings are the module's too.
  Put("Timeout", I(1234), second.get());
  EXPECT_EQ(Int("Timeout"), 1234);
}

TEST_F(ConnectTest, ChangingTheUsbFilterClosesThePort) {
  ConnectOn(3);
  Put("PID", I(0));  // the same value: the port stays
  EXPECT_EQ(Int("isConnected"), 1);
  Put("PID", I(0x7614));
  EXPECT_EQ(Int("isConnected"), 0);
  EXPECT_FALSE(usbPort->OpenByHost());
  EXPECT_EQ(Int("Connect", {I(3)}), 1);  // our printer passes the filter
  EXPECT_EQ(Int("isConnected"), 1);
  Put("VID", I(0x1234));
  EXPECT_EQ(Int("isConnected"), 0);
  EXPECT_FALSE(usbPort->OpenByHost());
}

TEST_F(ConnectTest, RingModeAfterDirectModeReallyUsesRings) {
  ConnectOn(3, true);
  Call("restartDev");
  ConnectOn(3, false);
  // The reply arrives through the port's workers only in ring mode.
  usbPrinter->Query({0x1D, 0x01, 0x01}, {1, 2, 3});
  EXPECT_EQ(Call("getEDS", {I(22), I(1)}).AsString(), u"010203");
  EXPECT_EQ(KorPrnModule::Get().Current()->options() & DirectIo, 0u);
  EXPECT_TRUE(KorPrnModule::Get().Current()->ReaderRunning());
}

// A host's Ctrl+C: another thread ends a Connect that waits on a silent printer, in both
// port modes; the next call runs in full.
TEST_F(ConnectTest, CancelCallsEndsTheCallInFlightOnly) {
  autom::ICancelCalls* cancel = nullptr;
  ASSERT_EQ(autom::QueryAs(Obj(), autom::IID_ICancelCalls, &cancel), autom::S_OK);
  for (int io : {1, 0}) {
    SCOPED_TRACE(io);
    Put("ioMode", I(io));
    Put("Timeout", I(600000));  // a minute of real time per answer: far beyond the test
    std::atomic<bool> done{false};
    int64_t got = -1;
    std::thread call([&] {
      got = Int("Connect", {I(1)});
      done = true;
    });
    EXPECT_TRUE(kp_test::WaitUntil(
        [&] {
          if (done.load()) return true;
          EXPECT_EQ(cancel->CancelCalls(), autom::S_OK);
          return false;
        },
        std::chrono::seconds(30), kp_test::Every(std::chrono::milliseconds(20))))
        << "the cancelled Connect still waits";
    call.join();
    EXPECT_EQ(got, 0);
    // Nothing is left cancelled: the next Connect waits for and gets its answer.
    Put("Timeout", I(kTestTimeoutMs));
    comPrinter->AnswerHandshake();
    EXPECT_EQ(Int("Connect", {I(1)}), 3);
    comPrinter->Clear();
    Call("restartDev");
  }
  cancel->Release();
}

}  // namespace
}  // namespace kp::test
