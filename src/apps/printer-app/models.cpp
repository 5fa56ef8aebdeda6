#include "apps/printer-app/models.h"

#include <algorithm>
#include <cctype>

namespace printerapp {

const std::vector<Model>& Models() {
  static const std::vector<Model> kModels = {
      {"norvik_lm-7614", "Norvik LM-7614", "LM-7614", 9},   {"norvik_lm-7614p", "Norvik LM-7614+", "LM-7614+", 9},
      {"norvik_lm-7625", "Norvik LM-7625", "LM-7625", 24},  {"norvik_lm-7625p", "Norvik LM-7625+", "LM-7625+", 24},
      {"norvik_nx-2480", "Norvik NX-2480", "NX-2480", 24},  {"norvik_nx-2490", "Norvik NX-2490", "NX-2490", 24},
      {"norvik_dp-930", "Norvik DP-930", "DP-930", 9},      {"norvik_dp-960", "Norvik DP-960", "DP-960", 9},
  };
  return kModels;
}

const Model* ModelByDriver(std::string_view driver) {
  for (const Model& m : Models())
    if (driver == m.driver) return &m;
  return nullptr;
}

namespace {
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

std::string DeviceIdField(std::string_view id, std::string_view key) {
  // Fields are "KEY:value;"; the long forms MANUFACTURER and MODEL count as MFG and MDL.
  std::string_view alt = key == "MFG" ? "MANUFACTURER" : key == "MDL" ? "MODEL" : key == "CMD" ? "COMMAND SET" : "";
  size_t at = 0;
  while (at < id.size()) {
    size_t semi = id.find(';', at);
    if (semi == std::string_view::npos) semi = id.size();
    const std::string_view field = id.substr(at, semi - at);
    const size_t colon = field.find(':');
    if (colon != std::string_view::npos) {
      std::string_view k = field.substr(0, colon);
      while (!k.empty() && k.front() == ' ') k.remove_prefix(1);
      if (SameText(k, key) || (!alt.empty() && SameText(k, alt))) return std::string(field.substr(colon + 1));
    }
    at = semi + 1;
  }
  return {};
}

const Model* ModelByDeviceId(std::string_view deviceId) {
  if (!SameText(DeviceIdField(deviceId, "MFG"), "Norvik")) return nullptr;
  const std::string mdl = DeviceIdField(deviceId, "MDL");
  for (const Model& m : Models())
    if (SameText(mdl, m.mdl)) return &m;
  return nullptr;
}

std::vector<escp::Resolution> Resolutions(int pins) {
  // From coarse to fine: print-quality draft, normal and high pick the first, the middle
  // and the last.
  if (pins == 24) return {{24, 180, 180}, {24, 360, 180}, {24, 360, 360}};
  return {{9, 60, 72}, {9, 120, 72}, {9, 240, 72}};
}

}  // namespace printerapp
