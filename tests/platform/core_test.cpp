// The platform layer's own pieces that do not depend on a world's devices: names, the
// registry store, the in-memory spooler, text conversion, the clock and completions.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "platform/device.h"
#include "platform/registry.h"
#include "platform/spooler.h"
#include "platform/text.h"
#include "platform/usb.h"
#include "platform/world.h"
#include "real_clock_world.h"

namespace plat {
namespace {

using kp_test::RealClockWorld;

// A program must choose its machine first: nothing falls back to the real one.
TEST(WorldDeathTest, AskingBeforeSelectingEndsTheProcess) {
  ASSERT_FALSE(WorldSelected());
  // EXPECT_DEATH makes the call in a child process and matches the text against what that child
  // writes to stderr. This process lives on with still no world selected, so the steps below start
  // from a clean state.
  EXPECT_DEATH(world(), "before a world was selected");
  {
    // The scope object owns the world and keeps it selected until the closing brace. The inner
    // block exists so that the check after it runs once the world is deselected again.
    ScopedWorld w(std::make_unique<RealClockWorld>());
    EXPECT_TRUE(WorldSelected());
  }
  EXPECT_FALSE(WorldSelected());
}

// Each row is one spelling with the kind and number it must give. For LPT names the form decides
// the kind: "LPT1:" and "\\.\LPT2" are Parallel, while the bare "lpt1" is LptFile. Letter case
// does not matter, and a trailing colon on a COM name changes nothing.
TEST(DeviceName, ParsesTheNamesThePortCodeUses) {
  struct Case { const char* name; Err err; DeviceKind kind; int number; };
  const Case cases[] = {
      {"\\\\?\\COM1", Err::Ok, DeviceKind::Serial, 1},
      {"COM3", Err::Ok, DeviceKind::Serial, 3},
      {"com12:", Err::Ok, DeviceKind::Serial, 12},
      {"LPT1:", Err::Ok, DeviceKind::Parallel, 1},
      {"\\\\.\\LPT2", Err::Ok, DeviceKind::Parallel, 2},
      {"lpt1", Err::Ok, DeviceKind::LptFile, 1},
      {"\\\\?\\USB#VID_1234&PID_5678#ABC#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}", Err::Ok, DeviceKind::Usb, 0},
      {"COM0", Err::InvalidParameter, DeviceKind::Serial, 0},
      {"COM", Err::InvalidParameter, DeviceKind::Serial, 0},
      {"COM1x", Err::InvalidParameter, DeviceKind::Serial, 0},
      {"/dev/ttyS0", Err::InvalidParameter, DeviceKind::Serial, 0},
      {"USB#VID_1#x#y", Err::InvalidParameter, DeviceKind::Serial, 0},
      {"", Err::InvalidParameter, DeviceKind::Serial, 0},
  };
  for (const auto& c : cases) {
    DeviceName d;
    EXPECT_EQ(ParseDeviceName(c.name, &d), c.err) << c.name;
    // In the rows that must fail, kind and number are only fillers, so they are compared just for
    // names that parse.
    if (c.err == Err::Ok) {
      EXPECT_EQ(d.kind, c.kind) << c.name;
      EXPECT_EQ(d.number, c.number) << c.name;
    }
  }
}

// Each backslash of the instance ID becomes '#', the "\\?\" prefix goes in front and '#' with the
// interface GUID goes behind. The result has the same form as the USB name that ParseDeviceName
// accepts above.
TEST(UsbPath, BuiltFromInstanceId) {
  EXPECT_EQ(UsbDevicePathFromInstanceId("USB\\VID_1234&PID_5678\\ABC", kUsbPrintInterfaceGuid),
            "\\\\?\\USB#VID_1234&PID_5678#ABC#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}");
}

TEST(MemRegistry, ValuesKeysAndEnumeration) {
  MemRegistry r;
  // A caller that passes no output still gets the plain answer that the value is missing.
  EXPECT_EQ(r.GetValue(Hive::LocalMachine, kUsbPrintEnumKey, "Count", nullptr), Err::FileNotFound);
  ASSERT_EQ(r.SetValue(Hive::LocalMachine, kUsbPrintEnumKey, "Count", RegValue::Dword(2)), Err::Ok);
  ASSERT_EQ(r.SetValue(Hive::LocalMachine, kUsbPrintEnumKey, "0", RegValue::Sz("USB\\VID_1234&PID_5678\\A")), Err::Ok);
  RegValue v;
  // Key and value names are matched without regard to case.
  ASSERT_EQ(r.GetValue(Hive::LocalMachine, "system\\currentcontrolset\\services\\USBPRINT\\enum", "count", &v), Err::Ok);
  EXPECT_EQ(v.type, RegType::Dword);
  EXPECT_EQ(v.dword, 2u);
  EXPECT_EQ(r.GetValue(Hive::LocalMachine, kUsbPrintEnumKey, "1", &v), Err::FileNotFound);
  // Hives are separate: the same key path under CurrentUser does not see what was stored under
  // LocalMachine.
  EXPECT_EQ(r.GetValue(Hive::CurrentUser, kUsbPrintEnumKey, "Count", &v), Err::FileNotFound);

  std::string cls = InterfaceClassKey(kUsbPrintInterfaceGuid);
  r.CreateKey(Hive::LocalMachine, cls + "\\b##?#USB#x");
  // Only the deepest key is named, so its parents must come into being with it. The enumeration
  // below then finds "A##?#USB#y" as a direct child and does not list the levels beneath it.
  r.CreateKey(Hive::LocalMachine, cls + "\\A##?#USB#y\\#\\Control");
  std::string name;
  ASSERT_EQ(r.EnumSubkey(Hive::LocalMachine, cls, 0, &name), Err::Ok);
  EXPECT_EQ(name, "A##?#USB#y");  // stable order, case kept
  ASSERT_EQ(r.EnumSubkey(Hive::LocalMachine, cls, 1, &name), Err::Ok);
  EXPECT_EQ(name, "b##?#USB#x");
  // The end of the list is NoMoreItems, while a parent key that does not exist is FileNotFound. A
  // loop over the subkeys can therefore tell an exhausted key from an absent one.
  EXPECT_EQ(r.EnumSubkey(Hive::LocalMachine, cls, 2, &name), Err::NoMoreItems);
  EXPECT_EQ(r.EnumSubkey(Hive::LocalMachine, cls + "\\missing", 0, &name), Err::FileNotFound);
  EXPECT_TRUE(r.KeyExists(Hive::LocalMachine, cls + "\\a##?#usb#Y\\#\\control"));

  EXPECT_EQ(r.DeleteTree(Hive::LocalMachine, cls + "\\A##?#USB#y"), Err::Ok);
  EXPECT_FALSE(r.KeyExists(Hive::LocalMachine, cls + "\\A##?#USB#y\\#"));
  // An empty path would mean the whole hive, so it is refused instead of being deleted.
  EXPECT_EQ(r.DeleteTree(Hive::LocalMachine, ""), Err::InvalidParameter);
  EXPECT_EQ(r.DeleteValue(Hive::LocalMachine, kUsbPrintEnumKey, "nope"), Err::FileNotFound);
}

TEST(MemRegistry, FileRoundTripKeepsEveryType) {
  // The process ID in the name keeps test runs that go on at the same time from writing to one
  // file.
  auto path = std::filesystem::temp_directory_path() / ("kp-reg-" + std::to_string(::getpid()) + ".txt");
  MemRegistry a;
  a.SetValue(Hive::ClassesRoot, "KorPrn.PrnCtrl\\CLSID", "", RegValue::Sz("{A1B2}"));
  // Quotes, backslashes and a line break in both names and data check the escaping of the text
  // file: unescaped, any of them could end a field or a line too early.
  a.SetValue(Hive::ClassesRoot, "Weird\\Key", "quote\"and\\slash", RegValue::Sz("line1\nline2 \"q\""));
  RegValue bin; bin.type = RegType::Binary; bin.bytes = {0, 1, 0xFF};
  a.SetValue(Hive::LocalMachine, "X", "bin", bin);
  a.SetValue(Hive::CurrentUser, "Y", "d", RegValue::Dword(0xDEADBEEF));
  // This key has no values, so it survives only if Save writes keys in their own right and not
  // just as the paths of values.
  a.CreateKey(Hive::CurrentUser, "Empty\\Key");
  ASSERT_EQ(a.Save(path.string()), Err::Ok);

  MemRegistry b;
  ASSERT_EQ(b.Load(path.string()), Err::Ok);
  for (auto [h, k, n] : {std::tuple{Hive::ClassesRoot, "KorPrn.PrnCtrl\\CLSID", ""},
                         std::tuple{Hive::ClassesRoot, "Weird\\Key", "quote\"and\\slash"},
                         std::tuple{Hive::LocalMachine, "X", "bin"}, std::tuple{Hive::CurrentUser, "Y", "d"}}) {
    RegValue x, y;
    ASSERT_EQ(a.GetValue(h, k, n, &x), Err::Ok);
    ASSERT_EQ(b.GetValue(h, k, n, &y), Err::Ok) << k;
    EXPECT_EQ(x, y) << k;
  }
  EXPECT_TRUE(b.KeyExists(Hive::CurrentUser, "Empty\\Key"));
  std::filesystem::remove(path);

  MemRegistry c;
  EXPECT_EQ(c.Load("/nonexistent/dir/registry.txt"), Err::Ok);  // a missing store is empty
}

// Strings are counted in two-byte UTF-16 units with the terminator: "abc" is (3 + 1) * 2 = 8. The
// CJK character takes three bytes in UTF-8 but one unit here, so (1 + 1) * 2 = 4. A Dword is 4
// with no terminator.
TEST(RegValue, WideSizeCountsUtf16AndTerminator) {
  EXPECT_EQ(RegValue::Sz("abc").WideSize(), 8u);
  EXPECT_EQ(RegValue::Sz("\xE4\xB8\xAD").WideSize(), 4u);  // one CJK character
  EXPECT_EQ(RegValue::Dword(7).WideSize(), 4u);
}

TEST(MemSpooler, OpenGetSetClose) {
  MemSpooler s;
  s.AddPrinter({.printerName = "Invoice Printer", .portName = "lpt1:"});
  s.AddPrinter({.printerName = "Other", .portName = "COM1:"});
  std::vector<std::string> names;
  ASSERT_EQ(s.EnumLocalPrinters(&names), Err::Ok);
  EXPECT_EQ(names, (std::vector<std::string>{"Invoice Printer", "Other"}));
  PrinterHandle h;
  ASSERT_EQ(s.OpenPrinter("Invoice Printer", &h), Err::Ok);
  PrinterInfo2 info;
  ASSERT_EQ(s.GetPrinter2(h, &info), Err::Ok);
  info.portName = "FILE:";
  // The record is read, changed in one field and written back whole, so the name and other fields
  // go back as they were.
  ASSERT_EQ(s.SetPrinter2(h, info), Err::Ok);
  ASSERT_TRUE(s.Find("invoice printer", &info));
  EXPECT_EQ(info.portName, "FILE:");
  EXPECT_EQ(s.ClosePrinter(h), Err::Ok);
  // A closed handle stays invalid, both for a second close and for the read that follows.
  EXPECT_EQ(s.ClosePrinter(h), Err::InvalidHandle);
  EXPECT_EQ(s.GetPrinter2(h, &info), Err::InvalidHandle);
  EXPECT_EQ(s.OpenPrinter("Nobody", &h), Err::InvalidParameter);
  s.DenyOpen("Other", true);
  EXPECT_EQ(s.OpenPrinter("Other", &h), Err::AccessDenied);
  // Neither the unknown name nor the denied printer may leave a handle counted as open.
  EXPECT_EQ(s.OpenHandles(), 0u);
}

TEST(Text, Utf16AndCodePage936) {
  // The last character lies above U+FFFF, so it takes a surrogate pair in UTF-16 and four bytes in
  // UTF-8; the round trip fails if the halves are converted one by one.
  std::u16string w = u"A\u4E2D\u6587\U0001F5A8";
  EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(w)), w);
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");  // lone surrogate
  EXPECT_EQ(Utf8ToUtf16("\xFF"), std::u16string(1, char16_t(0xFFFD)));
  std::string gbk, back;
  ASSERT_TRUE(Utf8ToCp936("\xE8\xBF\x9E\xE6\x8E\xA5", &gbk));  // "连接"
  EXPECT_EQ(gbk, "\xC1\xAC\xBD\xD3");
  ASSERT_TRUE(Cp936ToUtf8(gbk, &back));
  EXPECT_EQ(back, "\xE8\xBF\x9E\xE6\x8E\xA5");
  EXPECT_FALSE(Cp936ToUtf8("\x81", &back));  // cut in the middle of a character
  EXPECT_TRUE(EqualsNoCase("Lpt1:", "LPT1:"));
  EXPECT_EQ(AsciiUpper("usb#vid_1a2b"), "USB#VID_1A2B");
}

TEST(ScaledClock, RunsFasterByItsScale) {
  ScaledClock c(100.0);
  auto t0 = std::chrono::steady_clock::now();
  uint64_t m0 = c.NowMs();
  c.Sleep(2000);  // 20 ms real
  auto real = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(c.NowMs() - m0, 2000u);
  // The limit is loose on purpose: a loaded machine may oversleep the 20 ms by far, yet a clock
  // that ignored its scale would need the full 2000 ms and fail.
  EXPECT_LT(real, std::chrono::milliseconds(1500));
  EXPECT_EQ(c.ToReal(1000), std::chrono::milliseconds(10));
}

TEST(AsyncIo, CheckWaitAndCompletionFromAnotherThread) {
  // AsyncIo measures its time-outs on the selected world's clock, which runs at 20 times real
  // speed here.
  ScopedWorld w(std::make_unique<RealClockWorld>(20.0));
  AsyncIo io;
  uint32_t n = 99;
  EXPECT_EQ(io.Check(&n), Err::InvalidParameter);  // never started
  io.Begin();
  EXPECT_TRUE(io.Pending());
  EXPECT_EQ(io.Check(&n), Err::Incomplete);
  // The count is set to 0 while the transfer is pending, so the 99 from above does not linger.
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(io.Wait(200, &n), Err::Incomplete);  // time-out (10 ms real)

  std::thread t([&] { io.Complete(Err::Ok, 42); });
  // It does not matter whether Complete runs before or during this wait: the result is kept in the
  // object, and the Check after the join still reads it.
  EXPECT_EQ(io.Wait(kInfinite, &n), Err::Ok);
  EXPECT_EQ(n, 42u);
  t.join();
  EXPECT_EQ(io.Check(&n), Err::Ok);

  // A finished object may be started again, and Begin clears the earlier result. Wait with 0 then
  // only looks, which is enough because Complete has already run.
  io.Begin();
  io.Complete(Err::Cancelled, 0);
  EXPECT_EQ(io.Wait(0, &n), Err::Cancelled);
}

}  // namespace
}  // namespace plat
