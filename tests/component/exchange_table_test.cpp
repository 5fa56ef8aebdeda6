// The character exchange table: building item by item and entry by entry with its
// refusals, the entry text in both directions, images from the printer that are loaded or
// refused (a crafted image never leads a walk outside it), and the table on the wire.
#include <functional>

#include "component/exchange_table.h"
#include "platform/text.h"
#include "component_fixture.h"

namespace kp::test {
namespace {

using namespace autom;

uint32_t Be32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
// Recomputes the checksum of an image edited by a test.
void Reseal(Bytes& img) {
  uint32_t sum = 0;
  for (size_t i = 20; i < img.size(); ++i) sum += img[i];
  Put32(img, 8, sum);
}

CExchgTbl BuildOne() {
  CExchgTbl t;
  t.Begin();
  EXPECT_TRUE(t.AddItem(1));
  EXPECT_TRUE(t.SetName(u"41"));
  EXPECT_TRUE(t.AddEntry(u"41;0;42;0;0000;0000;0;0;0000;0"));
  EXPECT_TRUE(t.Finish());
  return t;
}

TEST(ExchangeTable, BuildsTheImageItsReadersExpect) {
  CExchgTbl t = BuildOne();
  const Bytes img = t.Image();
  ASSERT_EQ(img.size(), 324u);
  EXPECT_EQ(std::string(img.begin(), img.begin() + 4), "CTSR");
  EXPECT_EQ(Be32(img, 12), 324u);
  EXPECT_EQ(Be32(img, 16), 1u);
  EXPECT_EQ(Be32(img, 20 + 264), 304u);  // item size
  EXPECT_EQ(Be32(img, 20 + 272), 32u);   // entry size: 28 + 1 + 1 rounded up
  EXPECT_TRUE(CExchgTbl::Validate(img.data(), img.size()));
  EXPECT_EQ(t.ItemList(), u"0001;0001");
  EXPECT_EQ(t.ItemName(1), u"41");
  EXPECT_EQ(t.EntryText(1, 0), u"41;00;42;00;0000;0000;00;00;0000;00");
  EXPECT_EQ(t.EntryText(1, 1), std::nullopt);
  EXPECT_EQ(t.EntryText(2, 0), std::nullopt);
}

TEST(ExchangeTable, RefusalsLeaveTheImageAsItWas) {
  CExchgTbl t;
  EXPECT_FALSE(t.AddItem(1));  // not building
  EXPECT_EQ(t.ItemList(), std::nullopt);
  t.Begin();
  EXPECT_FALSE(t.SetName(u"41"));  // no item yet
  EXPECT_FALSE(t.AddEntry(u"41"));
  EXPECT_FALSE(t.AddItem(5));
  EXPECT_FALSE(t.AddItem(0));
  EXPECT_TRUE(t.AddItem(1));
  EXPECT_FALSE(t.AddItem(1));
  EXPECT_FALSE(t.SetName(std::u16string(510, u'A')));  // 255 bytes
  EXPECT_TRUE(t.SetName(std::u16string(508, u'B')));   // 254 bytes
  struct Case {
    const char16_t* text;
    bool ok;
  } entries[] = {
      {u"41;;42", true},
      {u"41;;43", false},    // the same key again
      {u"4142;;00", true},   // longer with the same start: after
      {u"41;;00", false},    // back before
      {u"4G;;00", false},    // stray character in the key
      {u";;00", false},      // empty key
      {u"50;;4X;05", true},  // a stray value counts as empty
  };
  for (const auto& c : entries) EXPECT_EQ(t.AddEntry(c.text), c.ok) << plat::Utf16ToUtf8(c.text);
  EXPECT_EQ(t.ItemList(), std::nullopt);  // nothing while building
  ASSERT_TRUE(t.Finish());
  EXPECT_EQ(t.ItemList(), u"0001;0003");
  EXPECT_EQ(t.ItemName(1), std::u16string(508, u'B'));
  EXPECT_EQ(t.EntryText(1, 2), u"50;00;;00;0000;0000;00;00;0000;00");
}

TEST(ExchangeTable, EntryTextFieldsAndAttributeWord) {
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      // Every field, lower case in, upper case out.
      {u"1b40;0f;0d0a;07;a1b2;c3d4;7;f;e5f6;3", u"1B40;0F;0D0A;07;A1B2;C3D4;07;0F;E5F6;03"},
      // A lone last digit is a byte of its value; bytes beyond a field's size are dropped;
      // F4 = 12 and F10 = 6 reach into F7 and F8, as the attribute word keeps them.
      {u"41;5;42;12345;1;2;3;4;5;6", u"41;05;42;02;0100;0200;03;05;0500;02"},
      // Short fields are zero-filled; missing fields read as zero.
      {u"41", u"41;00;;00;0000;0000;00;00;0000;00"},
      // A stray character ends the reading: the field keeps what came before it.
      {u"41;1;42;2;AB-D;1111", u"41;01;42;02;AB00;0000;00;00;0000;00"},
  };
  for (const auto& c : cases) {
    CExchgTbl t;
    t.Begin();
    ASSERT_TRUE(t.AddItem(2));
    ASSERT_TRUE(t.AddEntry(c.in)) << plat::Utf16ToUtf8(c.in);
    ASSERT_TRUE(t.Finish());
    EXPECT_EQ(t.EntryText(2, 0), std::u16string(c.out)) << plat::Utf16ToUtf8(c.in);
  }
  // Wide values overlap their neighbours in the attribute word, as stored.
  ExchgEntry e = ParseEntryText(u"41;FF;;FF;;;FF;FF;;FF");
  EXPECT_EQ(AttributeWord(e), 0xFu | 0xFFu << 4 | 0xFFu << 7 | 0xFFu << 10 | 0xFFu << 12);
}

TEST(ExchangeTable, ImagesFromThePrinterAreCheckedBeforeAndWhileWalking) {
  const Bytes good = BuildOne().Image();
  CExchgTbl t;
  ASSERT_TRUE(t.Load(good.data(), good.size()));
  EXPECT_EQ(t.ItemList(), u"0001;0001");

  struct Case {
    const char* what;
    std::function<void(Bytes&)> edit;
    bool reseal;
    bool loads;
  } cases[] = {
      {"checksum off by one", [](Bytes& b) { b[8 + 3] ^= 1; }, false, false},
      {"bad magic", [](Bytes& b) { b[0] = 'X'; }, false, false},
      {"length past the data", [](Bytes& b) { Put32(b, 12, 400); }, false, false},
      {"length below the header", [](Bytes& b) { Put32(b, 12, 19); }, false, false},
      {"item size 0", [](Bytes& b) { Put32(b, 20 + 264, 0); }, true, true},
      {"item past the image", [](Bytes& b) { Put32(b, 20 + 264, 100000); }, true, true},
      {"two items where one is", [](Bytes& b) { Put32(b, 16, 2); }, true, true},
      {"item id 5", [](Bytes& b) { Put32(b, 20, 5); }, true, true},
      {"entry size 0", [](Bytes& b) { Put32(b, 20 + 272, 0); }, true, true},
      {"entry past its item", [](Bytes& b) { Put32(b, 20 + 272, 1000); }, true, true},
      {"key longer than its entry", [](Bytes& b) { b[20 + 272 + 24] = 200; }, true, true},
      {"name longer than its area", [](Bytes& b) { Put32(b, 20 + 4, 5000); }, true, true},
  };
  for (const auto& c : cases) {
    Bytes img = good;
    c.edit(img);
    if (c.reseal) Reseal(img);
    CExchgTbl u;
    EXPECT_EQ(u.Load(img.data(), img.size()), c.loads) << c.what;
    // Whatever loaded, reading it never goes wrong; broken parts answer nothing.
    (void)u.ItemList();
    (void)u.ItemName(1);
    for (int i = 0; i < 3; ++i) (void)u.EntryText(1, i);
  }
  Bytes img = good;
  Put32(img, 20 + 272, 0);
  Reseal(img);
  ASSERT_TRUE(t.Load(img.data(), img.size()));
  EXPECT_EQ(t.ItemList(), u"0001;0001");
  EXPECT_EQ(t.EntryText(1, 0), std::nullopt);
  Put32(img, 20, 5);
  Reseal(img);
  ASSERT_TRUE(t.Load(img.data(), img.size()));
  EXPECT_EQ(t.ItemList(), std::nullopt);
}

class ExchangeMembersTest : public ComponentTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ConnectOn(3, GetParam());
    usbPrinter->ClearReceived();
  }
  Bstr Info(int emul, int item) {
    Bstr out = u"unwritten";
    Ctrl()->getExchgTblInfo(static_cast<int16_t>(emul), static_cast<int16_t>(item), &out);
    return out;
  }
  int64_t Set(int emul, int item, const std::string& text = "") {
    return Int("setExchgTblInfo", {I(emul), I(item), S(text)});
  }
};

TEST_P(ExchangeMembersTest, BuildWriteReadBackAndDelete) {
  EXPECT_EQ(Info(-1, 0), u"unwritten");
  EXPECT_EQ(Set(-1, 0), 2);
  EXPECT_EQ(Set(1, -1), 2);
  EXPECT_EQ(Set(1, -2, "41"), 2);
  EXPECT_EQ(Set(1, -3, "41;0;42;0;0000;0000;0;0;0000;0"), 2);
  EXPECT_EQ(Set(5, -1), 1);
  EXPECT_EQ(Set(7, 0), 1);
  const Bytes image = BuildOne().Image();
  const Bytes frame = Cat({Bytes{0x1D, 0x02, 0x63, 0x01, 0x44}, image});
  usbPrinter->Add({frame, 0, {0x00}});
  EXPECT_EQ(Set(-2, 0), 2);
  EXPECT_EQ(usbPrinter->Received(), frame);
  EXPECT_EQ(Info(-1, 0), u"0001;0001");
  EXPECT_EQ(Info(1, -1), u"41");
  EXPECT_EQ(Info(1, 0), u"41;00;42;00;0000;0000;00;00;0000;00");
  EXPECT_EQ(Info(1, 1), u"unwritten");
  // Finishing again: not building any more.
  EXPECT_EQ(Set(-2, 0), 1);
  usbPrinter->ClearReceived();
  usbPrinter->Add({{0x1D, 0x02, 0x63, 0x00, 0x00}, 0, {0x01}});
  EXPECT_EQ(Set(-3, 0), 1);  // refused by the printer
  EXPECT_EQ(Info(-1, 0), u"0001;0001");  // the table in memory stays
}

TEST_P(ExchangeMembersTest, PrintersTableIsLoadedByItsQuery) {
  const Bytes cmd44 = {0x1D, 0x03, 0x0D};
  Bytes image = BuildOne().Image();
  usbPrinter->Query(cmd44, image);
  EXPECT_EQ(Call("getEDS", {I(44), I(1)}).AsString(), u"0001;0001");
  EXPECT_EQ(Info(1, 0), u"41;00;42;00;0000;0000;00;00;0000;00");
  usbPrinter->Clear();
  image[8 + 3] ^= 1;
  usbPrinter->Query(cmd44, image);
  Bstr out = u"unwritten";
  Ctrl()->getEDS(44, 1, &out);
  EXPECT_EQ(out, u"unwritten");
  EXPECT_EQ(Info(-1, 0), u"0001;0001");  // the last good table stays
}

INSTANTIATE_TEST_SUITE_P(IoMode, ExchangeMembersTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "direct" : "rings"; });

}  // namespace
}  // namespace kp::test
