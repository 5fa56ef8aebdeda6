// The simulated world's wiring: device names, exclusive opens, requests, the USB views of
// the registry and enumeration, raw parallel registers, folders, the instance lock and
// the scaled clock.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/usb.h"
#include "sim_test_peer.h"

namespace plat::sim::testing {
namespace {

class SimWorldTest : public SimTest {};

// Three devices share the number 1, so the spelling alone decides which one opens. The serial port
// is reached with or without the prefix, with a trailing colon and in lower case. "LPT1:" and
// "\\.\LPT1" give the parallel port, while a bare "lpt1" gives the LPT file device.
TEST_F(SimWorldTest, DeviceNamesReachTheirWiredDevice) {
  MakeWorld(1);
  world().AttachSerial(1, std::make_shared<RecordingPeer>());
  world().AttachParallel(1, std::make_shared<RecordingPeer>());
  world().AttachLptFile(1, std::make_shared<RecordingPeer>());
  SimPort& usb = world().AttachUsb(0x1234, 0x5678, "ABC", std::make_shared<RecordingPeer>());
  struct Case { std::string name; DeviceKind kind; };
  const Case cases[] = {
      {"\\\\?\\COM1", DeviceKind::Serial},
      {"COM1", DeviceKind::Serial},
      {"com1:", DeviceKind::Serial},
      {"LPT1:", DeviceKind::Parallel},
      {"\\\\.\\LPT1", DeviceKind::Parallel},
      {"lpt1", DeviceKind::LptFile},
      {"\\\\?\\usb#vid_1234&pid_5678#abc#{28D78FAD-5A12-11D1-AE5B-0000F803A8C2}", DeviceKind::Usb},
  };
  for (const auto& c : cases) {
    auto dev = Open(c.name);
    ASSERT_TRUE(dev) << c.name;
    EXPECT_EQ(dev->Kind(), c.kind) << c.name;
    // The opened device reports the spelling the caller used, not the port's own name.
    EXPECT_EQ(dev->Name(), c.name);
  }
  // The port's own name has its ids and serial in upper case and the GUID in lower case. The USB
  // case above opened it with both reversed, so matching must ignore case.
  EXPECT_EQ(usb.Name(), "\\\\?\\USB#VID_1234&PID_5678#ABC#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}");
  EXPECT_EQ(world().Port("\\\\?\\COM1"), world().Port("COM1"));
  EXPECT_NE(world().Port("LPT1"), world().Port("lpt1"));
  EXPECT_EQ(world().Port("COM7"), nullptr);

  // The last name has the right vendor and product ids but the serial XYZ instead of ABC, so the
  // serial must take part in the match. A failed open must also leave the output pointer null.
  for (const char* unknown : {"COM2", "LPT2:", "FOO", "", "\\\\?\\USB#VID_1234&PID_5678#XYZ#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}"}) {
    std::unique_ptr<Device> d;
    EXPECT_EQ(world().OpenDevice(unknown, {}, &d), Err::FileNotFound) << unknown;
    EXPECT_FALSE(d);
  }
}

TEST_F(SimWorldTest, ExclusiveOpensShutOutEveryOtherOpen) {
  MakeWorld(1);
  auto peer = std::make_shared<RecordingPeer>();
  SimPort& port = world().AttachSerial(1, peer);
  struct Case { bool firstExclusive, secondExclusive; Err second; };
  // The rule is symmetric: an exclusive open is refused while a shared one is held, just as a
  // shared one is refused under an exclusive holder. Two shared opens coexist.
  const Case cases[] = {
      {true, true, Err::AccessDenied},
      {true, false, Err::AccessDenied},
      {false, true, Err::AccessDenied},
      {false, false, Err::Ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.firstExclusive << c.secondExclusive);
    auto first = Open("COM1", true, c.firstExclusive);
    std::unique_ptr<Device> second;
    OpenOptions o;
    o.exclusive = c.secondExclusive;
    // The second open uses the other spelling of the same port, so exclusion has to be kept per
    // port and not per name.
    EXPECT_EQ(world().OpenDevice("\\\\?\\COM1", o, &second), c.second);
    EXPECT_TRUE(port.OpenByHost());
    // After a refusal `second` is null and its reset does nothing. In the shared round both
    // handles must go before the port counts as closed.
    first.reset();
    second.reset();
    EXPECT_FALSE(port.OpenByHost());
    EXPECT_TRUE(Open("COM1"));  // free again
  }
}

TEST_F(SimWorldTest, RequestsGoToThePeer) {
  MakeWorld(1);
  auto peer = std::make_shared<RecordingPeer>();
  const std::vector<uint8_t> id = {0, 12, 'M', 'F', 'G', ':', 'P', 'e', 'l', 'l', 'a', 'm', ';', ' '};
  peer->SetDeviceId(id);
  SimPort& port = world().AttachUsb(0x1234, 0x5678, "R", peer);
  auto dev = Open(port.Name());
  uint8_t out[64];
  uint32_t n = 0;
  ASSERT_EQ(dev->Request(req::kUsbGet1284Id, nullptr, 0, out, sizeof out, &n), Err::Ok);
  // All 14 bytes given to the peer come back unaltered, the two leading ones and the trailing
  // blank included.
  EXPECT_EQ(std::vector<uint8_t>(out, out + n), id);

  // Cut to the caller's buffer, and said so.
  EXPECT_EQ(dev->Request(req::kUsbGet1284Id, nullptr, 0, out, 4, &n), Err::MoreData);
  // The count tells what was written to the buffer, 4, not the 14 bytes the full answer has.
  EXPECT_EQ(n, 4u);

  const uint8_t in[3] = {1, 0, 7};
  EXPECT_EQ(dev->Request(req::kUsbVendorSetCommand, in, 3, nullptr, 0, &n), Err::InvalidFunction);
  // The refusal comes after delivery: the peer has recorded the three input bytes although the
  // caller got InvalidFunction.
  EXPECT_EQ(peer->RequestInput(), std::vector<uint8_t>(in, in + 3));
  // A null output buffer with a size of 8 is a contradiction and is turned down as a bad
  // parameter.
  EXPECT_EQ(dev->Request(req::kUsbGet1284Id, nullptr, 0, nullptr, 8, &n), Err::InvalidParameter);

  // The printer behind the interface is gone.
  world().SetPeer(port.Name(), nullptr);
  EXPECT_EQ(dev->Request(req::kUsbGet1284Id, nullptr, 0, out, sizeof out, &n), Err::NotConnected);
}

TEST_F(SimWorldTest, UsbPrintersShowInTheRegistryAndTheEnumeration) {
  MakeWorld(1);
  SimPort& first = world().AttachUsb(0x1234, 0x5678, "ABC", std::make_shared<RecordingPeer>());
  // Ids with leading zeros check the padding: 0x00CD must appear as PID_00CD, four digits wide.
  world().AttachUsb(0x0A0B, 0x00CD, "SN9", std::make_shared<RecordingPeer>());
  Registry& reg = world().registry();
  const auto LM = Hive::LocalMachine;
  RegValue v;
  ASSERT_EQ(reg.GetValue(LM, kUsbPrintEnumKey, "Count", &v), Err::Ok);
  EXPECT_EQ(v, RegValue::Dword(2));
  // Value names in this list count from "0" in order of attachment, whereas the port numbers
  // checked further down start at 1.
  ASSERT_EQ(reg.GetValue(LM, kUsbPrintEnumKey, "0", &v), Err::Ok);
  EXPECT_EQ(v, RegValue::Sz("USB\\VID_1234&PID_5678\\ABC"));
  ASSERT_EQ(reg.GetValue(LM, kUsbPrintEnumKey, "1", &v), Err::Ok);
  EXPECT_EQ(v, RegValue::Sz("USB\\VID_0A0B&PID_00CD\\SN9"));

  const std::string cls = InterfaceClassKey(kUsbPrintInterfaceGuid);
  // The subkey is the device path with each backslash turned into '#', since a backslash separates
  // keys: "\\?\USB#..." becomes "##?#USB#...".
  const std::string key1 = cls + "\\##?#USB#VID_1234&PID_5678#ABC#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";
  const std::string key2 = cls + "\\##?#USB#VID_0A0B&PID_00CD#SN9#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";
  std::string name;
  std::vector<std::string> subkeys;
  // The walk ends at the first index that does not return Ok, so the size check also catches a
  // surplus subkey.
  for (uint32_t i = 0; reg.EnumSubkey(LM, cls, i, &name) == Err::Ok; ++i) subkeys.push_back(name);
  EXPECT_EQ(subkeys.size(), 2u);
  struct Value { std::string key, name; RegValue value; };
  const Value values[] = {
      {key1, "DeviceInstance", RegValue::Sz("USB\\VID_1234&PID_5678\\ABC")},
      {key1 + "\\#", "SymbolicLink", RegValue::Sz(first.Name())},
      {key1 + "\\#\\Control", "Linked", RegValue::Dword(1)},
      {key1 + "\\#\\Device Parameters", "Port Description", RegValue::Sz("Virtual printer port")},
      {key1 + "\\#\\Device Parameters", "Port Number", RegValue::Dword(1)},
      {key2 + "\\#\\Device Parameters", "Port Number", RegValue::Dword(2)},
      {key2 + "\\#\\Control", "Linked", RegValue::Dword(1)},
  };
  for (const auto& e : values) {
    ASSERT_EQ(reg.GetValue(LM, e.key, e.name, &v), Err::Ok) << e.key << " " << e.name;
    EXPECT_EQ(v, e.value) << e.key << " " << e.name;
  }

  auto present = world().usb().PresentPrinterInterfaces();
  ASSERT_EQ(present.size(), 2u);
  EXPECT_EQ(present[0].devicePath, first.Name());
  EXPECT_EQ(present[0].instanceId, "USB\\VID_1234&PID_5678\\ABC");
  EXPECT_EQ(present[0].vid, 0x1234);
  EXPECT_EQ(present[0].pid, 0x5678);
  EXPECT_EQ(present[0].serial, "ABC");
  EXPECT_EQ(present[0].portNumber, 1);
  EXPECT_EQ(present[1].serial, "SN9");
  EXPECT_EQ(present[1].portNumber, 2);

  // Unplugged: no longer linked nor enumerated; the service's list keeps it.
  first.SetPresent(false);
  EXPECT_EQ(reg.GetValue(LM, key1 + "\\#\\Control", "Linked", &v), Err::FileNotFound);
  ASSERT_EQ(world().usb().PresentPrinterInterfaces().size(), 1u);
  // With the first printer unplugged the second moves from index 1 to index 0, so a position in
  // this list does not identify a printer.
  EXPECT_EQ(world().usb().PresentPrinterInterfaces()[0].serial, "SN9");
  ASSERT_EQ(reg.GetValue(LM, kUsbPrintEnumKey, "Count", &v), Err::Ok);
  EXPECT_EQ(v, RegValue::Dword(2));
  first.SetPresent(true);
  // Plugging in again brings the link and the enumeration entry back without a new attach.
  EXPECT_EQ(reg.GetValue(LM, key1 + "\\#\\Control", "Linked", &v), Err::Ok);
  EXPECT_EQ(world().usb().PresentPrinterInterfaces().size(), 2u);
}

TEST_F(SimWorldTest, RawParallelRegistersForwardToTheRegisterPeer) {
  // Data and control act as plain latches that read back the last write, while status is a
  // constant, so each register gives a distinguishable value.
  struct Regs : SimRegisterPeer {
    uint8_t data = 0, control = 0;
    uint8_t ReadStatus() override { return 0x78; }
    uint8_t ReadControl() override { return control; }
    uint8_t ReadData() override { return data; }
    void WriteData(uint8_t v) override { data = v; }
    void WriteControl(uint8_t v) override { control = v; }
  };
  MakeWorld(1);
  std::unique_ptr<RawParallel> raw;
  // Nothing is wired to number 1 yet; the same call succeeds once the register peer is attached.
  EXPECT_EQ(world().OpenRawParallel(1, &raw), Err::FileNotFound);
  auto regs = std::make_shared<Regs>();
  world().AttachRawParallel(1, regs);
  ASSERT_EQ(world().OpenRawParallel(1, &raw), Err::Ok);
  raw->WriteData(0xA5);
  raw->WriteControl(0x0C);
  EXPECT_EQ(raw->ReadData(), 0xA5);
  EXPECT_EQ(raw->ReadControl(), 0x0C);
  EXPECT_EQ(raw->ReadStatus(), 0x78);
  // Looking at the peer itself shows that the write arrived there and was not merely remembered by
  // the handle.
  EXPECT_EQ(regs->data, 0xA5);
  std::unique_ptr<RawParallel> other;
  EXPECT_EQ(world().OpenRawParallel(2, &other), Err::FileNotFound);
}

TEST(SimWorldFolders, OwnTemporaryFolderIsRemovedAGivenOneIsKept) {
  std::string own;
  {
    SimWorld w;
    own = w.folders().ProgramFolder();
    ASSERT_TRUE(std::filesystem::is_directory(own));
    std::string cfg = w.folders().UserConfigFolder();
    EXPECT_EQ(cfg.rfind(own, 0), 0u);  // below the program folder
    EXPECT_TRUE(std::filesystem::is_directory(cfg));
    EXPECT_NE(w.folders().UserDataFolder(), cfg);
  }
  // The world's destructor ran at the end of the block above, which is what removes the folder.
  EXPECT_FALSE(std::filesystem::exists(own));

  std::string given;
  {
    SimWorld scratch;  // only for a fresh folder that outlives the next world
    // The given folder lies in the temporary folder of `scratch`, so `scratch` has to stay alive
    // until the last check on it.
    given = scratch.folders().TempFolder() + "/given";
    std::filesystem::create_directories(given);
    {
      SimOptions o;
      o.programFolder = given;
      o.userFolder = given + "/u";
      SimWorld w(o);
      EXPECT_EQ(w.folders().ProgramFolder(), given);
      EXPECT_EQ(w.folders().UserDataFolder().rfind(given + "/u", 0), 0u);
    }
    // Checked after `w` is gone but while `scratch` still lives, so only the cleanup by `w` could
    // have removed it.
    EXPECT_TRUE(std::filesystem::is_directory(given));
  }
}

TEST(SimWorldLock, SecondHolderOfANameIsRefusedUntilReleased) {
  SimWorld w;
  // The lock lasts as long as the returned holder, so it must be kept in a variable.
  auto a = w.AcquireInstanceLock("larkspur_webpanel");
  ASSERT_TRUE(a);
  EXPECT_FALSE(w.AcquireInstanceLock("larkspur_webpanel"));
  // A different name is free while the first is held, and keeping it held does not hinder taking
  // the first again later.
  auto other = w.AcquireInstanceLock("another");
  EXPECT_TRUE(other);
  a.reset();
  EXPECT_TRUE(w.AcquireInstanceLock("larkspur_webpanel"));
}

TEST(SimWorldLifetime, ADeviceLeftOpenIsCaughtInDebugAndHarmlessOtherwise) {
  // This style runs the death test's child as a fresh start of the test binary instead of
  // continuing from a bare fork, which matters once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::unique_ptr<Device> dev;
  // In a debug build the block runs in a child process, so `dev` stays null here and the part
  // below is skipped. With NDEBUG it runs in this process and leaves `dev` open on a destroyed
  // world.
  EXPECT_DEBUG_DEATH(
      {
        auto w = std::make_unique<SimWorld>();
        w->AttachSerial(1, std::make_shared<RecordingPeer>());
        ASSERT_EQ(w->OpenDevice("COM1", {}, &dev), Err::Ok);
        w.reset();
      },
      "still open");
  if (dev) {  // release build: the handle only fails its calls now
    uint8_t b = 0;
    uint32_t n = 0;
    EXPECT_EQ(dev->Write(&b, 1, &n, 10), Err::GenFailure);
    EXPECT_EQ(dev->Read(&b, 1, &n, 10), Err::GenFailure);
    // Closing the handle after its world has gone must work too.
    dev.reset();
  }
}

TEST(SimWorldClock, RunsAtItsScale) {
  SimWorld w(SimOptions{100.0, {}, {}});
  EXPECT_EQ(w.clock().Scale(), 100.0);
  auto r0 = std::chrono::steady_clock::now();
  uint64_t t0 = w.clock().NowMs();
  w.clock().Sleep(5000);
  auto real = std::chrono::steady_clock::now() - r0;
  // At scale 100 a sleep of 5000 simulated ms takes about 50 ms of real time. The simulated clock
  // must show the full 5000, while the real lower bound of 45 leaves a little slack.
  EXPECT_GE(w.clock().NowMs() - t0, 5000u);
  EXPECT_GE(real, std::chrono::milliseconds(45));
  EXPECT_LT(real, std::chrono::milliseconds(2500));  // far below the unscaled 5 s
}

}  // namespace
}  // namespace plat::sim::testing
