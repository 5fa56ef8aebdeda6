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
// The model a printer's IEEE 1284 device ID names (its MFG must be Norvik); null for none.
const Model* ModelByDeviceId(std::string_view deviceId);
// A field of a device ID ("MDL" finds "MDL:x;" and "MODEL:x;"); empty when absent.
std::string DeviceIdField(std::string_view deviceId, std::string_view key);

// The resolutions of a head, coarse to fine; the middle one is the default.
std::vector<escp::Resolution> Resolutions(int pins);

}  // namespace printerapp
