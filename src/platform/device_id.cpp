/*
 * Picks fields out of a device ID by plain text search, without splitting it first. Both readers
 * take the text after a key up to the next semicolon and treat a value with no semicolon as
 * unusable.
 */
#include "platform/device_id.h"

namespace plat {

namespace {

// The value after the key found at `at`, up to the next ";".
bool ValueAt(std::string_view id, size_t at, std::string* value) {
  // The keys passed in end with a colon, so the first one from `at` is the key's own.
  const size_t colon = id.find(':', at);
  if (colon == std::string_view::npos) return false;
  const size_t semi = id.find(';', colon + 1);
  if (semi == std::string_view::npos) return false;
  *value = std::string(id.substr(colon + 1, semi - colon - 1));
  return true;
}

size_t FindEither(std::string_view id, std::string_view a, std::string_view b) {
  const size_t at = id.find(a);
  // Spelling `a` wins even where `b` stands earlier in the ID.
  return at != std::string_view::npos ? at : id.find(b);
}

}  // namespace

DeviceIdFields DeviceIdMakerModel(std::string_view id, std::string* maker, std::string* model) {
  const size_t m = FindEither(id, "MFG:", "MANUFACTURER:");
  if (m == std::string_view::npos) return DeviceIdFields::Missing;
  // *maker stays filled when the model then turns out missing or unended.
  if (!ValueAt(id, m, maker)) return DeviceIdFields::Unended;
  const size_t d = FindEither(id, "MODEL:", "MDL:");
  if (d == std::string_view::npos) return DeviceIdFields::Missing;
  if (!ValueAt(id, d, model)) return DeviceIdFields::Unended;
  return DeviceIdFields::Ok;
}

std::string DeviceIdField(std::string_view id, std::string_view key) {
  const size_t at = id.find(key);
  if (at == std::string_view::npos) return {};
  // For "SN:" in "MDL:X;SN:42;" the key is at 6, so the value runs from 9 to the semicolon at 11.
  const size_t start = at + key.size();
  const size_t semi = id.find(';', start);
  if (semi == std::string_view::npos) return {};
  return std::string(id.substr(start, semi - start));
}

}  // namespace plat
