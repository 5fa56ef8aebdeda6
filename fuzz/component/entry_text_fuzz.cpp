// The exchange-table entry text: any text is read without a fault, an entry it makes is
// written back as a text that reads to the same fields, and the attribute word keeps F2
// within its bits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "component/exchange_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text;
  for (size_t i = 0; i < size; ++i) text += static_cast<char16_t>(data[i]);
  const kp::ExchgEntry e = kp::ParseEntryText(text);
  if (e.key.size() > 256 || e.value.size() > 256) std::abort();
  static kp::CExchgTbl table;
  table.Begin();
  if (!table.AddItem(1)) std::abort();
  if (!table.AddEntry(text)) return 0;
  if (!table.Finish()) std::abort();
  const auto out = table.EntryText(1, 0);
  if (!out) std::abort();
  const kp::ExchgEntry back = kp::ParseEntryText(*out);
  if (back.key != e.key || back.value != e.value || back.f5 != e.f5 || back.f6 != e.f6 || back.f9 != e.f9) std::abort();
  if ((kp::AttributeWord(e) & 0xF) != (e.f2 & 0xF)) std::abort();
  return 0;
}
