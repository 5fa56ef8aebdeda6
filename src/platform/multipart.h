// multipart/form-data bodies (uploads from a browser's form), for every web page the suite
// serves: the configuration tool's bridge and the virtual printer's panel read their
// uploads with this one parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

// One part: the name and filename parameters of its Content-Disposition (form-data), and
// where its bytes lie in the body.
struct FormPart {
  std::string name;                     // "" when the part has none
  std::optional<std::string> fileName;  // only a quoted filename counts
  size_t offset = 0;
  size_t size = 0;
};

// The boundary of a multipart/form-data Content-Type (at most 200 characters), or none.
std::optional<std::string> MultipartBoundary(std::string_view contentType);

// Walks the parts in order (a preamble before the first delimiter is skipped); `visit`
// returns false to stop. True when the closing delimiter was reached or `visit` stopped;
// false when the body is not well formed before that.
bool ForEachFormPart(std::string_view boundary, const uint8_t* body, size_t size,
                     const std::function<bool(const FormPart&)>& visit);

// A header parameter such as Content-Disposition's: `key="value"` or `key=value`, separated
// by ";". Quoted values end at the next quote (browsers escape quotes inside file names).
// With `mustBeQuoted` an unquoted value does not count.
std::optional<std::string> HeaderParam(std::string_view params, std::string_view key,
                                       bool mustBeQuoted);

}  // namespace plat
