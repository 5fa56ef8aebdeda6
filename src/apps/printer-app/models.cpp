/*
 * Holds the fixed table of printer models and the lookups into it, by driver name or by the device
 * ID a printer reports. Both lookups return pointers into that one table, or null when nothing
 * matches. The resolutions depend on the pin count alone, not on the model.
 */
#include "apps/printer-app/models.h"

#include <algorithm>
#include <cctype>

#include "platform/device_id.h"

namespace printerapp {

const std::vector<Model>& Models() {
  // Built on the first call and never changed, so pointers to its entries stay valid while the
  // program runs.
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
  // Sizes are compared first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 0x7F can have.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

std::string DeviceIdMaker(std::string_view id) {
  std::string maker, model;
  plat::DeviceIdMakerModel(id, &maker, &model);
  return maker;
}

std::string DeviceIdModel(std::string_view id) {
  std::string maker, model;
  plat::DeviceIdMakerModel(id, &maker, &model);
  return model;
}

const Model* ModelByDeviceId(std::string_view deviceId) {
  std::string maker, mdl;
  // The whole model text must match, so "LM-7614+" doesn't find "LM-7614".
  if (plat::DeviceIdMakerModel(deviceId, &maker, &mdl) != plat::DeviceIdFields::Ok || !SameText(maker, "Norvik"))
    return nullptr;
  for (const Model& m : Models())
    if (SameText(mdl, m.mdl)) return &m;
  return nullptr;
}

std::vector<escp::Resolution> Resolutions(int pins) {
  // From coarse to fine: print-quality draft, normal and high pick the first, the middle
  // and the last.
  if (pins == 24) return {{24, 180, 180}, {24, 360, 180}, {24, 360, 360}};
  // Any pin count but 24 gets this list. DriverCallback takes entry 1 as the default, so each list
  // needs at least two entries.
  return {{9, 60, 72}, {9, 120, 72}, {9, 240, 72}};
}

}  // namespace printerapp
