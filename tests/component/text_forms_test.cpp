// Hex text, the text forms of byte strings, the command table and variant conversion.
#include <gtest/gtest.h>

#include "component/automation/variant.h"
#include "component/command_protocol.h"
#include "bytes.h"

namespace kp {
namespace {

using kp_test::Bytes;

// Pins down conversions between text and bytes by comparing whole results: hex text to bytes, byte
// strings to their triplet, hex and character forms, triplets back to bytes, and variants to other
// types. The tests share no state, so a table row can be added without touching the rest.
// HexTextToBytes is also run over the entries of CommandTable, which ties the table's contents to
// the parser. The last test covers the bounds, elements and copies of a variant array.
TEST(HexTextToBytes, DigitsPairsOddDigitsAndStops) {
  struct Case {
    std::u16string text;
    size_t max;
    Bytes want;
  } cases[] = {
      {u"1D0301", 100, {0x1D, 0x03, 0x01}},
      {u"123", 100, {0x12, 0x03}},               // a lone last digit is a byte of its value
      {u"abCD", 100, {0xAB, 0xCD}},
      {u"1D0G12", 100, {0x1D, 0x00}},            // G ends it: the digits 1 D 0
      {u"1D 03", 100, {0x1D}},                   // so does a blank
      {std::u16string(u"1D\0" u"03", 5), 100, {0x1D}},  // and a NUL
      {u"1D0301", 3, {0x1D, 0x00}},              // at most `max` characters
      {u"", 100, {}},
      {u"zz", 100, {}},
      {u"\uFF11\uFF12", 100, {}},                // full-width digits are no digits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexTextToBytes(c.text, c.max), c.want) << std::string(c.text.begin(), c.text.end());
  }
}

TEST(TextForms, TripletsHexAndCharacters) {
  const Bytes data = {0x0A, 0x0B, 0x0C};
  // Two upper-case digits a byte, with no length in front.
  EXPECT_EQ(EdsTextForm(data, 1), u"0A0B0C");
  // The length 3 comes first as its high and low byte, 000 and 003, then the data as 010, 011 and
  // 012.
  EXPECT_EQ(EdsTextForm(data, 0), u"000003010011012");
  EXPECT_EQ(EdsTextForm({0x41, 0x00, 0x42}, 2), u"A");  // characters stop at a zero byte
  EXPECT_EQ(EdsTextForm({0x41, 0x00, 0x42}, 7), u"A");  // any other form is characters
  EXPECT_EQ(EdsTextForm({1, 200}, 0), u"000002001200");
  // Each byte becomes the UTF-16 unit of the same value; no code page is applied.
  EXPECT_EQ(EdsTextForm({0xFF, 0x80}, 2), std::u16string({u'\u00FF', u'\u0080'}));

  // The length triplets carry both bytes of the length.
  const Bytes big(300, 7);
  const std::u16string t = EdsTextForm(big, 0);
  // 6 digits of length and 3 digits for each of the 300 bytes.
  EXPECT_EQ(t.size(), 6u + 900u);
  EXPECT_EQ(t.substr(0, 6), u"001044");  // 300 = 1 * 256 + 44
  // Empty data still gets its two length triplets.
  EXPECT_EQ(EdsTextForm({}, 0), u"000000");
}

TEST(TextForms, DecimalTripletsReadModulo256) {
  EXPECT_EQ(TripletsToBytes(u"000001255", 9), (Bytes{0, 1, 255}));
  // 256 wraps to 0, and 999 - 3 * 256 leaves 231.
  EXPECT_EQ(TripletsToBytes(u"256999", 6), (Bytes{0, static_cast<uint8_t>(999 % 256)}));
  // Each character is taken as a digit whatever it is; the result stays a byte.
  EXPECT_EQ(TripletsToBytes(u"00A", 3), (Bytes{static_cast<uint8_t>('A' - '0')}));
  // The second argument counts characters: 4 covers one triplet and a single digit of the next,
  // which is ignored.
  EXPECT_EQ(TripletsToBytes(u"001002", 4), (Bytes{1}));  // whole triplets only
  EXPECT_EQ(TripletsToBytes(u"001", 99), (Bytes{1}));    // never past the text
}

TEST(CommandTable, FixedEntries) {
  // Entries are addressed by position, so an added or removed one would shift those behind it. The
  // size and the sampled entries below bring that to light.
  ASSERT_EQ(CommandTable.size(), 53u);
  for (size_t i = 0; i < CommandTable.size(); ++i) {
    const std::u16string_view t = CommandTable[i];
    EXPECT_EQ(t.size() % 2, 0u) << i;
    // The parser stops quietly at a character that is no hex digit, so a stray one shows as fewer
    // bytes than half the length. The even length is checked as well because a lone last digit
    // would pass as a byte.
    EXPECT_EQ(HexTextToBytes(t, t.size()).size(), t.size() / 2) << i;
  }
  EXPECT_EQ(HexTextToBytes(CommandTable[kCmdHandshake], 100),
            (Bytes{0x1D, 0x1A, 0x1B, 0x1C, 0x1D, 0x4D, 0x4F, 0x44, 0x45, 0x00}));
  EXPECT_EQ(std::u16string_view(CommandTable[kCmdRestart]), u"1D0130");
  EXPECT_EQ(std::u16string_view(CommandTable[kCmdEdsWrite]), u"1D0212");
  EXPECT_EQ(std::u16string_view(CommandTable[49]), u"43");
  EXPECT_EQ(std::u16string_view(CommandTable[52]), u"1D016102");
}

TEST(VariantConversion, ScriptRules) {
  using autom::Variant;
  using autom::VarType;
  struct Case {
    Variant in;
    VarType to;
    autom::HRESULT hr;
    // 64 bits wide, so that the top UI4 value 4294967295 fits without turning negative. In rows
    // that expect an error it is a filler and is not compared.
    int64_t want;
  } cases[] = {
      {Variant::I4(2000), VarType::UI4, autom::S_OK, 2000},
      {Variant::I4(-1), VarType::UI1, autom::DISP_E_OVERFLOW, 0},
      {Variant::I4(256), VarType::UI1, autom::DISP_E_OVERFLOW, 0},
      {Variant::I4(70000), VarType::UI2, autom::DISP_E_OVERFLOW, 0},
      {Variant::I4(-32768), VarType::I2, autom::S_OK, -32768},
      {Variant::I8(4294967295LL), VarType::UI4, autom::S_OK, 4294967295LL},
      {Variant::Str(u" 22 "), VarType::UI2, autom::S_OK, 22},
      {Variant::Str(u"&H1F"), VarType::UI1, autom::S_OK, 31},
      {Variant::Str(u"-1"), VarType::I2, autom::S_OK, -1},
      {Variant::Str(u"2.5"), VarType::I4, autom::S_OK, 2},  // half to even
      {Variant::Str(u"3.5"), VarType::I4, autom::S_OK, 4},
      {Variant::Str(u"abc"), VarType::UI4, autom::DISP_E_TYPEMISMATCH, 0},
      {Variant::Str(u""), VarType::UI4, autom::DISP_E_TYPEMISMATCH, 0},
      {Variant::Str(u"99999999999999999999999"), VarType::UI4, autom::DISP_E_OVERFLOW, 0},
      {Variant::R8(2.5), VarType::I4, autom::S_OK, 2},
      {Variant::R8(1e300), VarType::I4, autom::DISP_E_OVERFLOW, 0},
      {Variant::Bool(true), VarType::UI1, autom::S_OK, 255},
      {Variant::Bool(true), VarType::I2, autom::S_OK, -1},
      {Variant(), VarType::UI4, autom::S_OK, 0},
      {Variant::Null(), VarType::UI4, autom::DISP_E_TYPEMISMATCH, 0},
  };
  // True counts as -1 and gives 255 as UI1, whereas the number -1 overflows there. An empty
  // variant converts to 0, but a Null one is a type mismatch.
  for (const auto& c : cases) {
    Variant out;
    EXPECT_EQ(autom::ChangeType(c.in, c.to, &out), c.hr) << c.in.ToDisplay() << " -> " << autom::VarTypeName(c.to);
    if (c.hr == autom::S_OK) {
      EXPECT_EQ(out.type(), c.to);
      EXPECT_EQ(out.AsInt64(), c.want) << c.in.ToDisplay();
    }
  }
  Variant s;
  // Kept out of the table because the result is text, which the integer field cannot hold.
  ASSERT_EQ(autom::ChangeType(Variant::UI2(513), VarType::Bstr, &s), autom::S_OK);
  EXPECT_EQ(s.AsString(), u"513");
}

TEST(SafeArray, BoundsAndElements) {
  // The arguments are the lower bound and the element count, so 0 and 3 give the indexes 0 to 2.
  auto a = autom::SafeArray::CreateVector(0, 3);
  ASSERT_TRUE(a);
  int32_t lo = -1, hi = -1;
  EXPECT_EQ(a->GetLBound(1, &lo), autom::S_OK);
  EXPECT_EQ(a->GetUBound(1, &hi), autom::S_OK);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 2);
  EXPECT_EQ(a->PutElement(2, autom::Variant::UI1(9)), autom::S_OK);
  EXPECT_EQ(a->PutElement(3, autom::Variant::UI1(9)), autom::DISP_E_BADINDEX);
  // Dimensions count from 1 and a vector has one, so asking for the second fails.
  EXPECT_EQ(a->GetLBound(2, &lo), autom::DISP_E_BADINDEX);
  // The array moves into v; a must not be used after this.
  autom::Variant v = autom::Variant::Array(std::move(a));
  autom::Variant copy = v;  // deep copy
  autom::Variant e;
  EXPECT_EQ(copy.AsArray()->GetElement(2, &e), autom::S_OK);
  EXPECT_EQ(e.type(), autom::VarType::UI1);
  EXPECT_EQ(e.AsInt64(), 9);
  // The copy holds the element stored before copying but in an array of its own, so later changes
  // to one do not show in the other.
  EXPECT_NE(copy.AsArray(), v.AsArray());
  EXPECT_EQ(autom::SafeArray::CreateVector(INT32_MAX, 2), nullptr);  // upper bound would overflow
}

}  // namespace
}  // namespace kp
