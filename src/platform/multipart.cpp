/*
 * Reads multipart/form-data bodies in place: the boundary comes from the Content-Type, then the
 * body is walked part by part and the visitor gets offsets into the caller's buffer, not copied
 * bytes. HeaderParam does the parameter parsing for both steps, the boundary first and each part's
 * name and file name later. There is no shared state. A part is handed over once the delimiter
 * after it is found, so a visitor may already have seen parts when a later one makes the walk
 * fail.
 */
#include "platform/multipart.h"

#include <algorithm>
#include <cstring>

#include "platform/text.h"

namespace plat {

namespace {

// The result is a view into the caller's characters, so it lives no longer than they do.
std::string_view TrimParamBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Searches `needle` in [from, size) of `hay`.
size_t FindInBody(const uint8_t* hay, size_t size, size_t from, std::string_view needle) {
  // `from > size` is tested before the subtraction, which would otherwise wrap around to a huge
  // length.
  if (needle.empty() || from > size || size - from < needle.size()) return std::string_view::npos;
  const auto* begin = hay + from;
  const auto* end = hay + size;
  const auto* it = std::search(begin, end, needle.begin(), needle.end(),
                               [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
  // The index counts from the start of `hay`, not from `from`, so callers can use it as a body
  // offset directly.
  return it == end ? std::string_view::npos : static_cast<size_t>(it - hay);
}

}  // namespace

std::optional<std::string> HeaderParam(std::string_view params, std::string_view key,
                                       bool mustBeQuoted) {
  size_t pos = 0;
  const size_t size = params.size();
  while (pos < size) {
    while (pos < size && (params[pos] == ' ' || params[pos] == '\t' || params[pos] == ';')) ++pos;
    if (pos >= size) break;
    const size_t eq = params.find('=', pos);
    const size_t semi = params.find(';', pos);
    // A ";" before the next "=" means this parameter has no value. In `foo; name=x` the ";" is at
    // 3 and the "=" at 8, so the scan resumes at 4 and does not take `foo; name` for a key.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      if (semi == std::string_view::npos) break;  // a last parameter without a value
      pos = semi + 1;
      continue;
    }
    const bool match = EqualsNoCase(TrimParamBlanks(params.substr(pos, eq - pos)), key);
    size_t v = eq + 1;
    while (v < size && (params[v] == ' ' || params[v] == '\t')) ++v;
    std::string value;
    bool quoted = false;
    if (v < size && params[v] == '"') {
      // The search for the closing quote ignores ";", so `filename="a;b"` gives `a;b` whole. The
      // parameter must be stepped over this way even when its key does not match.
      const size_t close = params.find('"', v + 1);
      if (close == std::string_view::npos) return std::nullopt;  // nothing after it is reliable
      value = std::string(params.substr(v + 1, close - v - 1));
      quoted = true;
      pos = close + 1;
    } else {
      size_t end = params.find(';', v);
      if (end == std::string_view::npos) end = size;
      value = std::string(TrimParamBlanks(params.substr(v, end - v)));
      pos = end;
    }
    if (match) {
      // The first parameter with the key decides: an unquoted one ends the search even if a quoted
      // one follows.
      if (mustBeQuoted && !quoted) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

std::optional<std::string> MultipartBoundary(std::string_view contentType) {
  const size_t semi = contentType.find(';');
  // Without a ";" `semi` is npos and substr takes the whole text, so the type is compared either
  // way.
  if (!EqualsNoCase(TrimParamBlanks(contentType.substr(0, semi)), "multipart/form-data"))
    return std::nullopt;
  if (semi == std::string_view::npos) return std::nullopt;
  const std::string_view params = contentType.substr(semi + 1);
  auto boundary = HeaderParam(params, "boundary", false);
  if (!boundary || boundary->empty() || boundary->size() > 200) return std::nullopt;
  return boundary;
}

bool ForEachFormPart(std::string_view boundary, const uint8_t* body, size_t size,
                     const std::function<bool(const FormPart&)>& visit) {
  if (boundary.empty() || (body == nullptr && size != 0)) return false;
  const std::string delimiter = "--" + std::string(boundary);
  // The line break before a delimiter belongs to the delimiter. With boundary `X`, content `abc`
  // is followed by `\r\n--X` and its size is 3.
  const std::string nextDelimiter = "\r\n" + delimiter;

  // The first delimiter starts the body or a line after a preamble.
  size_t pos;
  if (size >= delimiter.size() && std::memcmp(body, delimiter.data(), delimiter.size()) == 0) {
    pos = delimiter.size();
  } else {
    pos = FindInBody(body, size, 0, nextDelimiter);
    if (pos == std::string_view::npos) return false;
    pos += nextDelimiter.size();
  }

  // Here `pos` is just past a delimiter and never beyond `size`, which keeps `size - pos` from
  // wrapping.
  for (;;) {
    // After a delimiter: "--" ends the body, otherwise CR LF and the part's header lines.
    if (size - pos >= 2 && body[pos] == '-' && body[pos + 1] == '-') return true;
    // Transport padding (blanks) may stand before the line end.
    while (pos < size && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (size - pos < 2 || body[pos] != '\r' || body[pos + 1] != '\n') return false;
    pos += 2;
    size_t contentStart;
    std::string_view headers;
    // The blank line comes at once here; the search for a double line break below would run past
    // it into the content.
    if (size - pos >= 2 && body[pos] == '\r' && body[pos + 1] == '\n') {
      // A part without header lines.
      contentStart = pos + 2;
    } else {
      const size_t headersEnd = FindInBody(body, size, pos, "\r\n\r\n");
      if (headersEnd == std::string_view::npos) return false;
      headers = std::string_view(reinterpret_cast<const char*>(body + pos), headersEnd - pos);
      contentStart = headersEnd + 4;
    }
    const size_t contentEnd = FindInBody(body, size, contentStart, nextDelimiter);
    if (contentEnd == std::string_view::npos) return false;

    // Content-Disposition among the part's header lines.
    FormPart part;
    part.offset = contentStart;
    part.size = contentEnd - contentStart;
    bool named = false;
    size_t lineStart = 0;
    while (lineStart < headers.size()) {
      size_t lineEnd = headers.find("\r\n", lineStart);
      // `headers` stops before its final line break, so the last line ends at the end of the view.
      // `lineStart` then lands past the end and the loop stops.
      if (lineEnd == std::string_view::npos) lineEnd = headers.size();
      const std::string_view line = headers.substr(lineStart, lineEnd - lineStart);
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos &&
          EqualsNoCase(TrimParamBlanks(line.substr(0, colon)), "Content-Disposition")) {
        const std::string_view value = line.substr(colon + 1);
        const size_t semi = value.find(';');
        if (EqualsNoCase(TrimParamBlanks(value.substr(0, semi)), "form-data") &&
            semi != std::string_view::npos) {
          const std::string_view params = value.substr(semi + 1);
          // A line with a file name names the part; otherwise the first form-data line.
          auto fileName = HeaderParam(params, "filename", true);
          if (fileName || !named) part.name = HeaderParam(params, "name", false).value_or("");
          named = true;
          if (fileName) {
            part.fileName = std::move(fileName);
            break;
          }
        }
      }
      lineStart = lineEnd + 2;
    }
    if (!visit(part)) return true;
    pos = contentEnd + nextDelimiter.size();
  }
}

}  // namespace plat
