// IEEE 1284 device IDs ("MFG:Norvik;MDL:LM-7614;CMD:ESC/P;..."): the one reader of their
// fields for every part of the suite. A field runs from its key to the next ";"; a field
// without its ";" is not there. Keys are compared as written (the printers send them in
// upper case).
#pragma once

#include <string>
#include <string_view>

namespace plat {

enum class DeviceIdFields {
  Ok,
  Missing,  // no maker or no model key
  Unended,  // a key without its ";"
};

// Maker ("MFG:" or "MANUFACTURER:") and model ("MODEL:" or "MDL:") of a device ID.
DeviceIdFields DeviceIdMakerModel(std::string_view id, std::string* maker, std::string* model);

// The value of `key` (with its colon, "SN:") up to the next ";"; empty when absent or unended.
std::string DeviceIdField(std::string_view id, std::string_view key);

}  // namespace plat
