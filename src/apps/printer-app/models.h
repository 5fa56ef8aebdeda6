// The printer models the application has drivers for: the shipped catalogue's models
// (data/installer/PrinterInfor.Inf, checked against it by the tests), their pin count and
// what each head prints.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "escp/raster_encoder.h"

namespace printerapp {

struct Model {
  const char* driver;  // PAPPL driver name: "norvik_lm-7614"
  const char* name;    // the catalogue's printer name: "Norvik LM-7614"
  const char* mdl;     // the device ID's MDL: "LM-7614"
  int pins;            // 9 or 24
};

const std::vector<Model>& Models();
const Model* ModelByDriver(std::string_view driver);
// The model a printer's IEEE 1284 device ID names (its maker must be Norvik; values are
// compared without regard to case); null for none.
const Model* ModelByDeviceId(std::string_view deviceId);
// The maker and model a device ID names (empty when it names none).
std::string DeviceIdMaker(std::string_view deviceId);
std::string DeviceIdModel(std::string_view deviceId);

// The resolutions of a head, coarse to fine; the middle one is the default.
std::vector<escp::Resolution> Resolutions(int pins);

}  // namespace printerapp
