/*
 * Defines the interface IDs and the text forms of result codes and GUIDs. GuidFromString reads
 * back what GuidToString writes, and activation.cpp uses the pair for registry keys and the class
 * IDs stored under them. Apart from constant tables there is no shared state, so the functions can
 * be called from several threads.
 */
#include "component/automation/autom.h"

#include <cstdio>

namespace autom {

// The well-known interface IDs, so that objects and hosts agree with other automation
// code on what each interface is.
const Guid IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const Guid IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// CreateInstance in activation.cpp asks a server for this ID and uses the answer as an
// IClassFactory, so the ID and that interface's layout belong together.
const Guid IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const Guid IID_ISupportErrorInfo = {0xDF0B3D60, 0x548F, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
const Guid IID_IConnectionPointContainer = {0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
// Differs from the container's ID in one digit of data1 (B196B286 against B196B284), so the two
// are easily swapped.
const Guid IID_IConnectionPoint = {0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const Guid IID_IObjectWithSite = {0xFC4801A3, 0x2BA9, 0x11CF, {0xA2, 0x29, 0x00, 0xAA, 0x00, 0x3D, 0x73, 0x52}};
const Guid IID_IProvideClassInfo = {0xB196B283, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const Guid IID_IProvideClassInfo2 = {0xA6BC3AC0, 0xDBAA, 0x11CE, {0x9D, 0xE3, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
const Guid IID_ITypeInfo = {0x00020401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const Guid IID_ITypeLib = {0x00020402, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const Guid IID_NULL = {};
// Our own interface: no other code knows it.
const Guid IID_ICancelCalls = {0x5B0E3C2A, 0x8D41, 0x4F7E, {0x9A, 0x63, 0x2C, 0x1D, 0x7E, 0x4B, 0x9F, 0x10}};

// Searches the table in order and falls back to eight hex digits, so the result is never empty.
std::string HResultName(HRESULT hr) {
  struct Name {
    HRESULT hr;
    const char* name;
  };
  // A code added to autom.h needs a row here as well, or it is shown in hex.
  static const Name kNames[] = {
      {S_OK, "S_OK"},
      {S_FALSE, "S_FALSE"},
      {E_NOTIMPL, "E_NOTIMPL"},
      {E_NOINTERFACE, "E_NOINTERFACE"},
      {E_POINTER, "E_POINTER"},
      {E_FAIL, "E_FAIL"},
      {E_UNEXPECTED, "E_UNEXPECTED"},
      {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
      {E_INVALIDARG, "E_INVALIDARG"},
      {CLASS_E_NOAGGREGATION, "CLASS_E_NOAGGREGATION"},
      {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE"},
      {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG"},
      {CO_E_CLASSSTRING, "CO_E_CLASSSTRING"},
      {CO_E_DLLNOTFOUND, "CO_E_DLLNOTFOUND"},
      {CO_E_ERRORINDLL, "CO_E_ERRORINDLL"},
      {SELFREG_E_CLASS, "SELFREG_E_CLASS"},
      {CONNECT_E_NOCONNECTION, "CONNECT_E_NOCONNECTION"},
      {CONNECT_E_CANNOTCONNECT, "CONNECT_E_CANNOTCONNECT"},
      {DISP_E_UNKNOWNINTERFACE, "DISP_E_UNKNOWNINTERFACE"},
      {DISP_E_MEMBERNOTFOUND, "DISP_E_MEMBERNOTFOUND"},
      {DISP_E_PARAMNOTFOUND, "DISP_E_PARAMNOTFOUND"},
      {DISP_E_TYPEMISMATCH, "DISP_E_TYPEMISMATCH"},
      {DISP_E_UNKNOWNNAME, "DISP_E_UNKNOWNNAME"},
      {DISP_E_NONAMEDARGS, "DISP_E_NONAMEDARGS"},
      {DISP_E_BADVARTYPE, "DISP_E_BADVARTYPE"},
      {DISP_E_EXCEPTION, "DISP_E_EXCEPTION"},
      {DISP_E_OVERFLOW, "DISP_E_OVERFLOW"},
      {DISP_E_BADINDEX, "DISP_E_BADINDEX"},
      {DISP_E_BADPARAMCOUNT, "DISP_E_BADPARAMCOUNT"},
      {DISP_E_PARAMNOTOPTIONAL, "DISP_E_PARAMNOTOPTIONAL"},
      {TYPE_E_ELEMENTNOTFOUND, "TYPE_E_ELEMENTNOTFOUND"},
  };
  for (const auto& n : kNames) {
    if (n.hr == hr) return n.name;
  }
  char buf[16];
  // Failure codes are negative as int32_t; the cast gives %X the unsigned value it expects. The
  // text takes 10 characters and a terminator, within the 16.
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<uint32_t>(hr));
  return buf;
}

std::string GuidToString(const Guid& g) {
  // The text is 38 characters: 32 digits, 4 dashes and 2 braces. With the terminator that makes
  // 39.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2,
                g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                g.data4[7]);
  return buf;
}

// Checks the shape first, then the digits, and writes *out only when the whole text is valid, so a
// caller's value survives a failure.
bool GuidFromString(std::string_view s, Guid* out) {
  // Both braces must be there: with just one, the length is not 36 and the next check refuses it.
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  // Reads len hex digits from pos. The longest group has 12 digits, or 48 bits, so v cannot
  // overflow. Signs, blanks and "0x" are refused, which a library number parser might let through.
  auto hex = [&](size_t pos, size_t len, uint64_t* v) {
    *v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      char c = s[i];
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else return false;
      *v = *v * 16 + d;
    }
    return true;
  };
  uint64_t a, b, c, d, e;
  // Each group starts just after a dash: the dashes at 8, 13, 18 and 23 put the groups at 9, 14,
  // 19 and 24.
  if (!hex(0, 8, &a) || !hex(9, 4, &b) || !hex(14, 4, &c) || !hex(19, 4, &d) || !hex(24, 12, &e)) return false;
  Guid g;
  g.data1 = static_cast<uint32_t>(a);
  g.data2 = static_cast<uint16_t>(b);
  g.data3 = static_cast<uint16_t>(c);
  // The last two groups fill data4 in reading order, high byte first, whatever the machine's byte
  // order: "ACA8" gives AC, then A8.
  g.data4[0] = static_cast<uint8_t>(d >> 8);
  g.data4[1] = static_cast<uint8_t>(d);
  // For "450C3A6C400E", i = 0 shifts by 40 bits and stores 45, and i = 5 shifts by 0 and stores
  // 0E.
  for (int i = 0; i < 6; ++i) g.data4[2 + i] = static_cast<uint8_t>(e >> (8 * (5 - i)));
  *out = g;
  return true;
}

}  // namespace autom
