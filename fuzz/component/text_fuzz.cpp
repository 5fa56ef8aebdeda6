// Hex text, decimal triplets and the text forms: any input, no crash, results within the
// bounds the input allows, and the forms agree with each other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "component/automation/variant.h"
#include "component/command_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t maxChars = data[0] | (static_cast<size_t>(data[1]) << 8);
  std::u16string text;
  for (size_t i = 2; i + 1 < size; i += 2) text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  std::u16string narrow;  // the same bytes one per character, so ASCII digits show up often
  for (size_t i = 2; i < size; ++i) narrow += static_cast<char16_t>(data[i]);

  for (const std::u16string* t : {&text, &narrow}) {
    const auto bytes = kp::HexTextToBytes(*t, maxChars);
    if (bytes.size() > (std::min(maxChars, t->size()) + 1) / 2) std::abort();
    // Hex pairs of the bytes read back to the same bytes.
    const std::u16string hex = kp::BytesToHexPairs(bytes.data(), bytes.size());
    if (kp::HexTextToBytes(hex, hex.size()) != bytes) std::abort();
    const std::u16string trip = kp::EdsTextForm(bytes, 0);
    if (trip.size() != 6 + 3 * bytes.size()) std::abort();
    const auto back = kp::TripletsToBytes(trip, trip.size());
    if (back.size() != bytes.size() + 2 || !std::equal(bytes.begin(), bytes.end(), back.begin() + 2)) std::abort();
    if (kp::EdsTextForm(bytes, 2).size() > bytes.size()) std::abort();
    const auto fromText = kp::TripletsToBytes(*t, maxChars);
    if (fromText.size() != std::min(maxChars, t->size()) / 3) std::abort();

    // Script arguments arrive as strings and convert to the declared types.
    autom::Variant out;
    for (autom::VarType vt : {autom::VarType::UI1, autom::VarType::UI2, autom::VarType::UI4, autom::VarType::I2,
                              autom::VarType::I4, autom::VarType::R8, autom::VarType::Bool}) {
      if (autom::ChangeType(autom::Variant::Str(*t), vt, &out) == autom::S_OK && out.type() != vt) std::abort();
    }
  }
  return 0;
}
