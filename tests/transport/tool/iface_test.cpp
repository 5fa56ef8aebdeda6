// The configuration tool's port family against scripted peers in the simulated world.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/sim/sim_world.h"
#include "platform/text.h"
#include "transport/tool/iface.h"
#include "transport/tool/port_set.h"
#include "panel_peer.h"

namespace {

using kp_test::Block;
using kp_test::Bytes;
using kp_test::PanelPeer;
using kp_test::Text;
using kp_test::Unit;

constexpr uint16_t kVid = 0x1FC9, kPid = 0x7614;

Bytes EnterEcho() { return Bytes(tool::kEnterPanelCommand.begin(), tool::kEnterPanelCommand.end()); }

// One simulated machine with a scripted printer on USB, LPT1 and COM1 (one peer each), and
// the tool's three port objects configured as the tool does it.
class ToolPortTest : public ::testing::Test {
 protected:
  explicit ToolPortTest(double scale = 100.0) {
    plat::sim::SimOptions o;
    // 10 s of silence cost 100 ms; the shortest wait that matters is the 10 s time-out.
    o.timeScale = scale;
    auto w = std::make_unique<plat::sim::SimWorld>(o);
    world = w.get();
    scoped = std::make_unique<plat::ScopedWorld>(std::move(w));
    usbPort = &world->AttachUsb(kVid, kPid, "SN1", usbPeer);
    lptPort = &world->AttachParallel(1, lptPeer);
    comPort = &world->AttachSerial(1, comPeer);
    ports = std::make_unique<tool::PortSet>();
  }
  ~ToolPortTest() override {
    ports.reset();  // every device closed before the world goes
    scoped.reset();
  }

  tool::CIface* Select(int kind, int number = 1, int baud = 1, int format = 0) {
    return ports->SelectPort(kind, number, baud, format);
  }
  plat::sim::SimPort& WireOf(int kind) {
    return kind == tool::kKindUsb ? *usbPort : kind == tool::kKindParallel ? *lptPort : *comPort;
  }
  PanelPeer& PeerOf(int kind) {
    return kind == tool::kKindUsb ? *usbPeer : kind == tool::kKindParallel ? *lptPeer : *comPeer;
  }

  plat::sim::SimWorld* world = nullptr;
  std::unique_ptr<plat::ScopedWorld> scoped;
  std::shared_ptr<PanelPeer> usbPeer = std::make_shared<PanelPeer>();
  std::shared_ptr<PanelPeer> lptPeer = std::make_shared<PanelPeer>();
  std::shared_ptr<PanelPeer> comPeer = std::make_shared<PanelPeer>();
  plat::sim::SimPort* usbPort = nullptr;
  plat::sim::SimPort* lptPort = nullptr;
  plat::sim::SimPort* comPort = nullptr;
  std::unique_ptr<tool::PortSet> ports;
};

class EachKind : public ToolPortTest, public ::testing::WithParamInterface<int> {};

std::string KindName(const ::testing::TestParamInfo<int>& info) {
  return info.param == tool::kKindUsb ? "Usb" : info.param == tool::kKindParallel ? "Parallel" : "Serial";
}

// ---- the whole panel session on each kind ------------------------------------------------

TEST_P(EachKind, EnterExchangeLeave) {
  const int kind = GetParam();
  PanelPeer& peer = PeerOf(kind);
  tool::CIface* port = Select(kind);
  ASSERT_NE(port, nullptr);

  ASSERT_TRUE(port->EnterPanelMode());
  EXPECT_TRUE(port->IsOpen());
  EXPECT_EQ(port->mode, 1);
  EXPECT_EQ(port->redirectOnOpen, 0);

  // One request frame, one block back.
  Bytes frame = {0x1D, 0x1A, 0x1B, 0x1C, 0x1D, 'M', 'O', 'D', 'E', 0x7A, 0x00, 0x03, 'a', 'b', 'c', 0x1B, 0x5C};
  ASSERT_TRUE(port->Write(frame.data(), static_cast<int>(frame.size())));
  uint8_t buf[64];
  int len = sizeof buf;
  ASSERT_TRUE(port->ReadBlock(buf, &len));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(len)), "<html>page</html>");

  ASSERT_TRUE(port->LeavePanelMode(1));
  EXPECT_FALSE(port->IsOpen());
  EXPECT_EQ(port->mode, 0);

  std::vector<uint8_t> fns = peer.CommandFunctions();
  EXPECT_EQ(fns, (std::vector<uint8_t>{0x15, 0x16}));
  const Bytes raw = peer.Raw();
  if (kind == tool::kKindUsb) {
    // Commands go out as 64-byte writes; the vendor request switches the mode both ways.
    Bytes enter64 = EnterEcho();
    enter64.resize(64, 0);
    EXPECT_TRUE(std::equal(enter64.begin(), enter64.end(), raw.begin()));
    const auto reqs = peer.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].first, plat::req::kUsbVendorSetCommand);
    EXPECT_EQ(reqs[0].second, (Bytes{0x1D, 0x1A, 0x01}));
    EXPECT_EQ(reqs[1].second, (Bytes{0x1D, 0x1A, 0x1B}));
    EXPECT_EQ(raw.size(), 64u + frame.size() + 64u);
  } else if (kind == tool::kKindParallel) {
    const auto reqs = peer.Requests();
    ASSERT_GE(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].first, plat::req::kIeee1284Negotiate);
    EXPECT_EQ(reqs[0].second, (Bytes{0x08, 0x00, 0x02, 0x00}));
    EXPECT_EQ(raw.size(), 10u + frame.size() + 10u);
  } else {
    // Ten XON/XOFF pairs wake the receiver before the switch to the panel speed.
    ASSERT_GE(raw.size(), 20u);
    for (size_t i = 0; i < 20; ++i) EXPECT_EQ(raw[i], i % 2 == 0 ? 0x11 : 0x13) << i;
    EXPECT_EQ(raw.size(), 20u + 10u + frame.size() + 10u);
  }
}

// The printer's answer to the enter command decides.
struct EchoCase {
  const char* name;
  std::function<Bytes()> answer;  // empty: silent
  bool ok;
};

TEST_P(EachKind, EnterPanelModeChecksTheEcho) {
  const int kind = GetParam();
  const Bytes echo = EnterEcho();
  Bytes nine(echo.begin(), echo.begin() + 9);
  Bytes differs = echo;
  differs[9] = 0x16;
  Bytes longer = echo;
  longer.insert(longer.end(), {'O', 'K', 0, 1, 2});
  const EchoCase cases[] = {
      {"echo", [&] { return Block(echo); }, true},
      {"echo with more payload", [&] { return Block(longer); }, true},
      {"echo with marker", [&] { return Block(echo, true); }, true},
      {"silent", [] { return Bytes{}; }, false},
      {"nine bytes", [&] { return Block(nine); }, false},
      {"ten bytes that differ", [&] { return Block(differs); }, false},
      {"longer than the reply buffer", [&] { return Block(Bytes(tool::kReplySize + 1, 0x1D)); }, false},
      {"cut short", [&] { Bytes b = Block(echo); b.resize(b.size() - 3); return b; }, false},
      {"garbage", [] { return Bytes{0xFF, 0xFF, 0x13, 0x37, 0x00}; }, false},
  };
  for (const EchoCase& c : cases) {
    SCOPED_TRACE(c.name);
    PeerOf(kind).answer = [&](const Unit& u) -> Bytes {
      if (u.kind == Unit::Command && u.function == 0x15) return c.answer();
      return {};
    };
    tool::CIface* port = Select(kind);
    EXPECT_EQ(port->EnterPanelMode(), c.ok);
    // A failed switch leaves the port open; the caller shuts it down.
    EXPECT_TRUE(port->Shutdown() || kind == tool::kKindUsb);
    EXPECT_FALSE(port->IsOpen());
    WireOf(kind).ClearToHost();  // what a refused answer left unread
  }
}

TEST_P(EachKind, StaleInputFromAnEarlierSessionIsNotTakenForTheEcho) {
  // The rest of an answer that was refused as too long still waits on the link.
  const int kind = GetParam();
  WireOf(kind).SendToHost(Text("<!DOCTYPE html><html>rest of a long page</html>"));
  tool::CIface* port = Select(kind);
  EXPECT_TRUE(port->EnterPanelMode());
  port->LeavePanelMode(1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EachKind,
                         ::testing::Values(tool::kKindUsb, tool::kKindParallel, tool::kKindSerial),
                         KindName);

// ---- block framing -------------------------------------------------------------------------

TEST_F(ToolPortTest, BlockMarkersLengthsAndCapacity) {
  tool::CIface* port = Select(tool::kKindSerial);
  ASSERT_TRUE(port->EnterPanelMode());
  struct Case {
    const char* name;
    Bytes wire;
    int capacity;
    bool ok;
    int length;
    int marker;  // -1: not checked
  } cases[] = {
      {"marker", {0x00, 0x0A, 0x55, 0xAA, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 100, true, 10, 1},
      {"no marker", {0x00, 0x0A, 0x00, 0x00, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 100, true, 10, 0},
      {"half marker", {0x00, 0x01, 0x55, 0x00, 7}, 100, true, 1, 0},
      {"empty payload", {0x00, 0x00, 0x00, 0x00}, 100, true, 0, 0},
      {"exactly the capacity", Block(Bytes(300, 'x')), 300, true, 300, 0},
      {"one byte over the capacity", Block(Bytes(301, 'x')), 300, false, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    comPort->SendToHost(c.wire);
    std::vector<uint8_t> buf(static_cast<size_t>(c.capacity) + 8, 0xEE);
    int len = c.capacity;
    ASSERT_EQ(port->ReadBlock(buf.data(), &len), c.ok);
    if (c.ok) {
      EXPECT_EQ(len, c.length);
      EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + len, c.wire.begin() + 4));
      // Nothing is written past the payload.
      EXPECT_EQ(buf[static_cast<size_t>(len)], 0xEE);
    } else {
      EXPECT_EQ(buf[0], 0xEE);  // an oversized payload is not read at all
    }
    if (c.marker >= 0) {
      EXPECT_EQ(port->markerSeen, c.marker);
    }
    comPort->ClearToHost();
  }
}

TEST_F(ToolPortTest, BlockCutShortOrMissingFailsAfterTheSilence) {
  for (int kind : {tool::kKindUsb, tool::kKindParallel, tool::kKindSerial}) {
    SCOPED_TRACE(kind);
    tool::CIface* port = Select(kind);
    ASSERT_TRUE(port->EnterPanelMode());
    plat::sim::SimPort* wire = &WireOf(kind);
    uint8_t buf[256];
    int len = sizeof buf;
    // Nothing at all.
    const uint32_t t0 = plat::TickCount();
    EXPECT_FALSE(port->ReadBlock(buf, &len));
    EXPECT_GE(plat::TickCount() - t0, port->readTimeoutMs - 5);
    // Announced 100, sent 40.
    Bytes b = Block(Bytes(100, 'p'));
    b.resize(44);
    wire->SendToHost(b);
    len = sizeof buf;
    EXPECT_FALSE(port->ReadBlock(buf, &len));
    // Header cut short.
    wire->SendToHost(Bytes{0x00, 0x05});
    len = sizeof buf;
    EXPECT_FALSE(port->ReadBlock(buf, &len));
    port->Shutdown();
  }
}

TEST_F(ToolPortTest, UsbBlockArrivingInPiecesIsReadWhole) {
  // A slow link hands the answer over in several reads; the page must not be cut.
  tool::CIface* port = Select(tool::kKindUsb);
  ASSERT_TRUE(port->EnterPanelMode());
  usbPort->SetRate(20000);  // 20 bytes per clock ms
  Bytes page(5000);
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 7);
  usbPort->SendToHost(Block(page));
  std::vector<uint8_t> buf(20000);
  int len = static_cast<int>(buf.size());
  ASSERT_TRUE(port->ReadBlock(buf.data(), &len));
  ASSERT_EQ(len, 5000);
  EXPECT_TRUE(std::equal(page.begin(), page.end(), buf.begin()));
  usbPort->SetRate(0);
}

// ---- parallel specifics ---------------------------------------------------------------------

TEST_F(ToolPortTest, ParallelReopensAfterEveryBlock) {
  tool::CIface* port = Select(tool::kKindParallel);
  ASSERT_TRUE(port->EnterPanelMode());
  const int opens = lptPeer->Opens();
  lptPort->SendToHost(Block(Text("one")));
  uint8_t buf[16];
  int len = sizeof buf;
  ASSERT_TRUE(port->ReadBlock(buf, &len));
  EXPECT_EQ(lptPeer->Opens(), opens + 1);
  EXPECT_TRUE(port->IsOpen());
  port->LeavePanelMode(1);
}

TEST_F(ToolPortTest, ParallelSetModeNeedsTheReadyBytes) {
  struct Case {
    const char* name;
    Bytes ready;
    uint16_t mask;
    plat::Err result;
    bool ok;
  } cases[] = {
      {"ready", {0x1B, 0x5C}, 0x0008, plat::Err::Ok, true},
      {"not connected still answers", {0x1B, 0x5C}, 0x0008, plat::Err::NotConnected, true},
      {"wrong ready bytes", {0x1B, 0x5D}, 0x0008, plat::Err::Ok, false},
      {"one ready byte", {0x1B}, 0x0008, plat::Err::Ok, false},
      {"mask without a common bit", {0x1B, 0x5C}, 0x0010, plat::Err::Ok, false},
      {"refused", {0x1B, 0x5C}, 0x0008, plat::Err::InvalidFunction, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lptPeer->readyAfterNegotiation = c.ready;
    lptPeer->negotiateReadMask = c.mask;
    lptPeer->negotiateResult = c.result;
    tool::CIface* port = Select(tool::kKindParallel);
    EXPECT_EQ(port->EnterPanelMode(), c.ok);
    port->Shutdown();
    lptPort->ClearToHost();
  }
}

TEST_F(ToolPortTest, ParallelWriteEndsAfterItsTimeOut) {
  tool::CIface* port = Select(tool::kKindParallel);
  ASSERT_TRUE(port->EnterPanelMode());
  port->writeTimeoutMs = 500;
  lptPort->SetStalled(true);
  const Bytes data(100, 'd');
  const uint32_t t0 = plat::TickCount();
  EXPECT_FALSE(port->Write(data.data(), static_cast<int>(data.size())));
  const uint32_t took = plat::TickCount() - t0;
  EXPECT_GE(took, 495u);
  EXPECT_LT(took, 10000u);  // its own time-out, not the default one
  lptPort->SetStalled(false);
  port->Shutdown();
}

TEST_F(ToolPortTest, SerialWriteFailsOnlyOnAStandstill) {
  tool::CIface* port = Select(tool::kKindSerial);
  ASSERT_TRUE(port->EnterPanelMode());
  // 20 s of clock are 200 ms of real time here: a time-out well above the scheduling
  // noise of a loaded or sanitized run, in which a link step can come tens of real
  // milliseconds late (a 2 s time-out, 20 ms, failed the write on such a pause).
  port->writeTimeoutMs = 20000;
  // A slow but moving line: 2000 bytes at 50 bytes per clock second take 40 s, longer
  // than the time-out, and still go through.
  comPort->SetRate(50);
  const Bytes data(2000, 'd');
  EXPECT_TRUE(port->Write(data.data(), static_cast<int>(data.size())));
  comPort->SetRate(0);
  comPort->SetStalled(true);
  EXPECT_FALSE(port->Write(data.data(), 10));
  comPort->SetStalled(false);
  port->Shutdown();
}

// A serial printer that takes no bytes: the switch into panel mode fails after one write
// time-out (not one for each of its twenty wake-up bytes), and shutting the port down adds
// no second wait.
TEST_F(ToolPortTest, StalledSerialLineFailsTheSwitchWithinOneTimeOut) {
  tool::CIface* port = Select(tool::kKindSerial);
  comPort->SetStalled(true);
  const uint32_t t0 = plat::TickCount();
  EXPECT_FALSE(port->EnterPanelMode());
  port->Shutdown();
  const uint32_t took = plat::TickCount() - t0;
  EXPECT_GE(took, tool::kDefaultTimeoutMs - 5);
  // One time-out, not twenty: the bound leaves room for a slow (sanitized, loaded) run on
  // the scaled clock and still catches a wait per wake-up byte (twenty time-outs).
  EXPECT_LT(took, tool::kDefaultTimeoutMs * 5);
  comPort->SetStalled(false);
}

// ---- serial line ------------------------------------------------------------------------

TEST_F(ToolPortTest, SerialOpenAppliesTheChoiceAndCloseRestoresTheLine) {
  auto com3 = std::make_shared<PanelPeer>();
  plat::sim::SimPort& wire = world->AttachSerial(3, com3);
  const plat::CommConfig before = wire.HostLine().config;

  tool::CIface* port = Select(tool::kKindSerial, 3, /*baud*/ 1, /*format*/ 2);
  ASSERT_TRUE(port->Open());
  EXPECT_EQ(port->path, "COM3");
  const plat::sim::SerialLine line = wire.HostLine();
  EXPECT_EQ(line.config.dcb.baudRate, 9600u);
  EXPECT_EQ(line.config.dcb.byteSize, 8);
  EXPECT_EQ(line.config.dcb.parity, plat::kParityEven);
  EXPECT_TRUE(line.config.dcb.fParity);
  EXPECT_EQ(line.config.dcb.stopBits, plat::kStopBits1);
  EXPECT_FALSE(line.config.dcb.fOutX);
  EXPECT_EQ(line.config.dcb.fDtrControl, plat::DtrControl::Enable);
  EXPECT_EQ(line.config.dcb.fRtsControl, plat::RtsControl::Disable);
  EXPECT_EQ(line.timeouts.readInterval, plat::CommTimeouts::kMaxDword);
  EXPECT_EQ(line.timeouts.readTotalMultiplier, plat::CommTimeouts::kMaxDword);
  EXPECT_EQ(line.timeouts.readTotalConstant, 10000u);
  EXPECT_FALSE(port->Open());  // already open

  ASSERT_TRUE(port->Close());
  EXPECT_EQ(wire.HostLine().config.dcb, before.dcb);
}

TEST_F(ToolPortTest, SerialPanelAndFirmwareModeLines) {
  tool::CIface* port = Select(tool::kKindSerial, 1, 5, 1);  // 600 baud, 8N2 at first
  ASSERT_TRUE(port->EnterPanelMode());
  plat::Dcb d = comPort->HostLine().config.dcb;
  EXPECT_EQ(d.baudRate, 57600u);
  EXPECT_EQ(d.parity, plat::kParityNone);
  EXPECT_EQ(d.stopBits, plat::kStopBits1);
  EXPECT_FALSE(d.fOutX);

  // Firmware mode: its own command, XON/XOFF on output, and the port stays open.
  ASSERT_TRUE(port->LeavePanelMode(3));
  EXPECT_TRUE(port->IsOpen());
  d = comPort->HostLine().config.dcb;
  EXPECT_EQ(d.baudRate, 57600u);
  EXPECT_TRUE(d.fOutX);
  EXPECT_EQ(comPeer->CommandFunctions(), (std::vector<uint8_t>{0x15, 0x55}));
  // The leave command itself is untouched by the firmware variant.
  EXPECT_EQ(tool::kLeavePanelCommand[9], 0x16);
  EXPECT_TRUE(port->Shutdown());
  EXPECT_FALSE(port->IsOpen());
}

TEST(SerialTables, FormatBytesAndIndexLimits) {
  const struct {
    int index;
    uint8_t bits, stop, parity;
  } formats[] = {
      {0, 8, plat::kStopBits1, plat::kParityNone}, {1, 8, plat::kStopBits2, plat::kParityNone},
      {2, 8, plat::kStopBits1, plat::kParityEven}, {3, 8, plat::kStopBits1, plat::kParityOdd},
      {4, 8, plat::kStopBits1, plat::kParityMark}, {5, 8, plat::kStopBits1, plat::kParitySpace},
  };
  for (const auto& f : formats) {
    tool::SerialFormat s;
    tool::DecodeFormatByte(tool::kFormatBytes[static_cast<size_t>(f.index)], &s);
    EXPECT_EQ(s.byteSize, f.bits) << f.index;
    EXPECT_EQ(s.stopBits, f.stop) << f.index;
    EXPECT_EQ(s.parity, f.parity) << f.index;
  }
  // Seven data bits; an unknown parity pattern keeps the parity it had.
  tool::SerialFormat s{8, plat::kStopBits1, plat::kParityMark};
  tool::DecodeFormatByte(0x1C | 0x01, &s);
  EXPECT_EQ(s.byteSize, 7);
  EXPECT_EQ(s.parity, plat::kParityMark);

  EXPECT_EQ(tool::LimitSerialIndex(0), 0);
  EXPECT_EQ(tool::LimitSerialIndex(5), 5);
  EXPECT_EQ(tool::LimitSerialIndex(6), 5);
  EXPECT_EQ(tool::LimitSerialIndex(200), 5);
  EXPECT_EQ(tool::LimitSerialIndex(-1), 5);  // no selection, as a byte
}

TEST_F(ToolPortTest, PortFactory) {
  tool::CUartPort* s = static_cast<tool::CUartPort*>(Select(tool::kKindSerial, 4, 5, 1));
  EXPECT_EQ(s, &ports->serial);
  EXPECT_EQ(s->portNumber, 4);
  EXPECT_EQ(s->baud, 600u);
  EXPECT_EQ(s->byteSize, 8);
  EXPECT_EQ(s->stopBits, plat::kStopBits2);
  EXPECT_EQ(s->parity, plat::kParityNone);
  EXPECT_EQ(s->baudIndex, 5);
  EXPECT_EQ(s->formatIndex, 1);
  EXPECT_EQ(s->readTimeoutMs, 10000u);
  Select(tool::kKindSerial, 1, 9, 7);
  EXPECT_EQ(ports->serial.baudIndex, 5);
  EXPECT_EQ(ports->serial.formatIndex, 5);
  EXPECT_EQ(ports->serial.parity, plat::kParitySpace);

  // USB starts with 1 s time-outs; selecting it gives both 10 s.
  EXPECT_EQ(ports->usb.readTimeoutMs, 1000u);
  EXPECT_EQ(Select(tool::kKindUsb, 2), &ports->usb);
  EXPECT_EQ(ports->usb.readTimeoutMs, 10000u);
  EXPECT_EQ(ports->usb.writeTimeoutMs, 10000u);
  EXPECT_EQ(ports->usb.portNumber, 2);
  EXPECT_EQ(Select(tool::kKindParallel, 3), &ports->parallel);
  EXPECT_EQ(ports->parallel.portNumber, 3);
  EXPECT_EQ(Select(3), nullptr);
  EXPECT_EQ(Select(-1), nullptr);
  Select(tool::kKindParallel, 300);
  EXPECT_EQ(ports->parallel.portNumber, 0);
}

// ---- USB device paths --------------------------------------------------------------------

TEST_F(ToolPortTest, UsbPathByIndex) {
  std::string path;
  ASSERT_TRUE(tool::UsbDevicePathForIndex(0, &path));
  EXPECT_EQ(path, "\\\\?\\USB#VID_1FC9&PID_7614#SN1#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}");
  EXPECT_FALSE(tool::UsbDevicePathForIndex(1, &path));
  EXPECT_FALSE(tool::UsbDevicePathForIndex(-1, &path));

  // Port number 1 reaches it, 2 and 0 do not.
  EXPECT_TRUE(Select(tool::kKindUsb, 1)->Open());
  ports->usb.Close();
  EXPECT_FALSE(Select(tool::kKindUsb, 2)->Open());
  EXPECT_FALSE(Select(tool::kKindUsb, 0)->Open());

  plat::Registry& reg = world->registry();
  const struct {
    const char* id;
    const char* path;  // nullptr: none
  } cases[] = {
      {"USB\\VID_04B8&Pid_0005\\X1", "\\\\?\\USB#VID_04B8&Pid_0005#X1#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}"},
      {"USB\\VID_04B8&PID_0005\\A\\B", "\\\\?\\USB#VID_04B8&PID_0005#A\\B#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}"},
      {"USB\\VID_04B8&pid_0005\\X1", nullptr},
      {"USB\\VID_04B8&PID_0005", nullptr},
      {"", nullptr},
  };
  reg.SetValue(plat::Hive::LocalMachine, plat::kUsbPrintEnumKey, "Count", plat::RegValue::Dword(2));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    reg.SetValue(plat::Hive::LocalMachine, plat::kUsbPrintEnumKey, "1", plat::RegValue::Sz(c.id));
    const bool found = tool::UsbDevicePathForIndex(1, &path);
    EXPECT_EQ(found, c.path != nullptr);
    if (c.path != nullptr && found) {
      EXPECT_EQ(path, c.path);
    }
  }
  reg.DeleteValue(plat::Hive::LocalMachine, plat::kUsbPrintEnumKey, "Count");
  EXPECT_FALSE(tool::UsbDevicePathForIndex(0, &path));
}

// ---- spooler re-pointing -----------------------------------------------------------------

class RedirectTest : public ToolPortTest {
 protected:
  RedirectTest() {
    Add("Invoice lower", "lpt1:");
    Add("Two ports", "LPT1:,LPT2:");
    Add("Other", "LPT2:");
    Add("Serial one", "COM1:");
  }
  void Add(const std::string& name, const std::string& port) {
    plat::PrinterInfo2 p;
    p.printerName = name;
    p.portName = port;
    world->memSpooler().AddPrinter(p);
  }
  std::string PortOf(const std::string& name) {
    plat::PrinterInfo2 p;
    world->memSpooler().Find(name, &p);
    return p.portName;
  }
};

TEST_F(RedirectTest, PrintersOfTheOpenedPortArePointedAwayUntilLeave) {
  tool::CIface* port = Select(tool::kKindParallel);
  ASSERT_TRUE(port->EnterPanelMode());
  EXPECT_EQ(PortOf("Invoice lower"), "FILE:");
  EXPECT_EQ(PortOf("Two ports"), "LPT1:,LPT2:");
  EXPECT_EQ(PortOf("Other"), "LPT2:");
  EXPECT_EQ(PortOf("Serial one"), "COM1:");
  EXPECT_EQ(port->redirected.Count(), 1);
  // Reads reopen the device without re-pointing again.
  lptPort->SendToHost(Block(Text("x")));
  uint8_t buf[8];
  int len = sizeof buf;
  ASSERT_TRUE(port->ReadBlock(buf, &len));
  EXPECT_EQ(port->redirected.Count(), 1);

  // Leaving without a command (the printer restarts) still gives them back.
  EXPECT_TRUE(port->LeavePanelMode(0));
  EXPECT_EQ(PortOf("Invoice lower"), "LPT1:");
  EXPECT_EQ(port->redirectOnOpen, 1);
  EXPECT_EQ(lptPeer->CommandFunctions(), (std::vector<uint8_t>{0x15}));
  EXPECT_EQ(world->memSpooler().OpenHandles(), 0u);
}

TEST_F(RedirectTest, SerialAndUsb) {
  tool::CIface* port = Select(tool::kKindSerial);
  ASSERT_TRUE(port->EnterPanelMode());
  EXPECT_EQ(PortOf("Serial one"), "FILE:");
  EXPECT_EQ(PortOf("Invoice lower"), "lpt1:");
  port->LeavePanelMode(1);
  EXPECT_EQ(PortOf("Serial one"), "COM1:");

  Add("Usb queue", "USB001");
  port = Select(tool::kKindUsb);
  ASSERT_TRUE(port->EnterPanelMode());
  EXPECT_EQ(port->redirected.Count(), 0);
  EXPECT_EQ(PortOf("Usb queue"), "USB001");
  port->LeavePanelMode(1);
}

TEST_F(RedirectTest, PrintersComeBackAfterAFailedExchangeOrConnect) {
  // The link broke and was closed; the user then disconnects.
  tool::CIface* port = Select(tool::kKindParallel);
  ASSERT_TRUE(port->EnterPanelMode());
  port->Close();
  EXPECT_EQ(PortOf("Invoice lower"), "FILE:");
  EXPECT_FALSE(port->LeavePanelMode(1));
  EXPECT_EQ(PortOf("Invoice lower"), "LPT1:");

  // A failed connect shuts the port down; the next connect re-points again.
  lptPeer->answer = [](const Unit&) { return Bytes{}; };
  port = Select(tool::kKindParallel);
  EXPECT_FALSE(port->EnterPanelMode());
  EXPECT_TRUE(port->Shutdown());
  EXPECT_EQ(PortOf("Invoice lower"), "LPT1:");
  lptPeer->answer = [](const Unit& u) { return u.function == 0x15 ? Block(u.bytes) : Bytes{}; };
  port = Select(tool::kKindParallel);
  ASSERT_TRUE(port->EnterPanelMode());
  EXPECT_EQ(PortOf("Invoice lower"), "FILE:");
  port->Shutdown();
  EXPECT_EQ(PortOf("Invoice lower"), "LPT1:");
}

TEST_F(RedirectTest, APrinterThatCannotBeOpenedEndsTheScan) {
  world->memSpooler().DenyOpen("Two ports", true);
  tool::CIface* port = Select(tool::kKindParallel);
  ASSERT_TRUE(port->Open());
  // Enumeration order: the scan stops at the refused printer.
  std::vector<std::string> names;
  world->spooler().EnumLocalPrinters(&names);
  const bool lowerFirst = names.front() == "Invoice lower";
  EXPECT_EQ(PortOf("Invoice lower"), lowerFirst ? "FILE:" : "lpt1:");
  port->Shutdown();
  EXPECT_EQ(world->memSpooler().OpenHandles(), 0u);
}

}  // namespace
