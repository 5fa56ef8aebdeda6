/*
 * Turns the text of a request head into a BridgeRequest and decides, from that and the bridge's
 * port and secret, how the request is to be answered. ParseRequestHead fills the method, target
 * and headers; AnalyzeRequest runs its checks in a fixed order and returns either a refusal with a
 * status or a kind, with a page name for navigations and subresources. PostBodyLimit takes its
 * page name from the same PageNameFromTarget, so limit and verdict judge the same name. No state
 * is kept between calls.
 */
#include "configtool/bridge_http.h"

#include <algorithm>
#include <cstring>

#include "platform/multipart.h"
#include "platform/text.h"

namespace configtool {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool HasToken(std::string_view list, std::string_view token) {
  // A comma-separated list such as an Accept header; parameters after ";" are ignored.
  size_t pos = 0;
  // With <= an empty list or a trailing comma still yields one empty item; after the last item pos
  // is size + 1, which ends the loop.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = list.substr(pos, comma - pos);
    const size_t semi = item.find(';');
    if (semi != std::string_view::npos) item = item.substr(0, semi);
    if (plat::EqualsNoCase(Trim(item), token)) return true;
    pos = comma + 1;
  }
  return false;
}

RequestVerdict Refuse(int status, std::string reason) {
  RequestVerdict v;
  v.kind = BridgeRequestKind::Refused;
  v.status = status;
  v.reason = std::move(reason);
  return v;
}


}  // namespace

std::optional<std::string> BridgeRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (plat::EqualsNoCase(k, name)) return v;
  return std::nullopt;
}

std::string BridgeIdentity::HostHeader() const { return "127.0.0.1:" + std::to_string(port); }
std::string BridgeIdentity::Origin() const { return "http://" + HostHeader(); }
std::string BridgeIdentity::BaseUrl() const { return Origin(); }
std::string BridgeIdentity::EntryUrl() const {
  // The secret goes in unescaped and QueryParam reads it back undecoded, so it must hold no "&" or
  // "#"; the hex digits of NewSecret meet that.
  return BaseUrl() + "/?" + kBridgeKeyParam + "=" + secret;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // The length of the secret is no secret; its content is.
  if (a.size() != b.size()) return false;
  // Collects the differing bits of every byte pair, so the loop runs to the end even when the
  // first bytes already differ.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<std::string> CookieValue(std::string_view header, std::string_view name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t semi = header.find(';', pos);
    if (semi == std::string_view::npos) semi = header.size();
    const std::string_view item = Trim(header.substr(pos, semi - pos));
    const size_t eq = item.find('=');
    // Names are compared with their case, an item without "=" is skipped, and the first match
    // wins.
    if (eq != std::string_view::npos && Trim(item.substr(0, eq)) == name) {
      std::string_view value = Trim(item.substr(eq + 1));
      // The size check keeps a value that is a single quote character from counting as both
      // opening and closing quote.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    pos = semi + 1;
  }
  return std::nullopt;
}

std::optional<std::string> QueryParam(std::string_view target, std::string_view name) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  const size_t hash = query.find('#');
  if (hash != std::string_view::npos) query = query.substr(0, hash);
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view item = query.substr(pos, amp - pos);
    const size_t eq = item.find('=');
    // Without "=" eq is npos and the whole item is the key, so "/?key" gives an empty value and
    // not none. AnalyzeRequest then refuses it as a wrong key instead of going on to the cookie.
    const std::string_view key = item.substr(0, eq);
    if (key == name) return std::string(eq == std::string_view::npos ? "" : item.substr(eq + 1));
    pos = amp + 1;
  }
  return std::nullopt;
}

bool IsSafePageName(std::string_view name) {
  if (name.size() < 2 || name.size() > kMaxPageNameChars || name[0] != '/') return false;
  const std::string_view rest = name.substr(1);
  // A leading "?" means the path ended in a slash: "/dir/?x=1" becomes "/?x=1", which names no
  // file. The size check above makes rest[0] valid.
  if (rest == "." || rest == ".." || rest[0] == '?') return false;
  for (char c : rest) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

std::optional<std::string> PageNameFromTarget(std::string_view target) {
  if (target.empty() || target[0] != '/') return std::nullopt;
  const size_t hash = target.find('#');
  if (hash != std::string_view::npos) target = target.substr(0, hash);
  const size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q);
  // The path starts with "/", so a slash is always found. Only the path is searched, but the query
  // is joined on before the check, so "/a.htm?u=/b" gives none because of its second slash.
  const size_t slash = path.rfind('/');
  std::string name = "/";
  name += path.substr(slash + 1);
  name += query;
  if (!IsSafePageName(name)) return std::nullopt;
  return name;
}

size_t PostBodyLimit(std::string_view target) {
  const auto name = PageNameFromTarget(target);
  // The name still carries its query, so only the bare form addresses get the upload limit; a
  // target that yields no page name gets the form limit.
  if (name && (*name == "/prsfwdld.htm" || *name == "/prsdwnld.htm")) return kMaxUploadBody;
  return kMaxFormBody;
}

RequestVerdict AnalyzeRequest(const BridgeRequest& request, const BridgeIdentity& self) {
  // The size limits come first, so the scans below work on bounded input. headerBytes is the sum
  // ParseRequestHead built up.
  if (request.target.size() > kMaxTargetLength) return Refuse(414, "Request target too long");
  if (request.headers.size() > kMaxHeaderCount || request.headerBytes > kMaxHeaderBytes)
    return Refuse(431, "Too many header lines");

  // A foreign Host is a page of another site that rebound its name to this address.
  const auto host = request.Header("Host");
  // The comparison is exact and includes the port; a request without a Host is refused as well.
  if (!host || *host != self.HostHeader()) return Refuse(403, "Foreign host");
  if (request.target.empty() || request.target[0] != '/') return Refuse(400, "Bad request target");

  const std::string_view target = request.target;
  const size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);

  // The entry address hands over the secret; it works without the cookie.
  if (path == "/") {
    if (auto key = QueryParam(target, kBridgeKeyParam)) {
      // Two empty texts compare equal, so without the test for an empty secret "/?key=" would be
      // let in while none is set. The cookie check below needs the same test.
      if (self.secret.empty() || !ConstantTimeEquals(*key, self.secret))
        return Refuse(403, "Wrong key");
      if (request.method != "GET" && request.method != "HEAD") return Refuse(405, "Method not allowed");
      RequestVerdict v;
      v.kind = BridgeRequestKind::Entry;
      return v;
    }
  }

  const auto cookies = request.Header("Cookie");
  const auto session = cookies ? CookieValue(*cookies, kBridgeCookieName) : std::nullopt;
  if (self.secret.empty() || !session || !ConstantTimeEquals(*session, self.secret))
    return Refuse(403, "Open the address the configuration tool printed");

  const bool post = request.method == "POST";
  if (!post && request.method != "GET" && request.method != "HEAD")
    return Refuse(405, "Method not allowed");
  if (post) {
    // A form of another site posting here; browsers send Origin with every POST.
    const auto origin = request.Header("Origin");
    // Only an Origin that is present and different is refused; a POST without one goes on, having
    // passed the cookie check above.
    if (origin && *origin != self.Origin()) return Refuse(403, "Foreign origin");
  }
  // One plain decimal length, or none: two lengths or a length with anything else in it
  // leave the body's end open to two readings.
  size_t lengths = 0;
  std::string_view lengthText;
  // Header() would return just the first match, so the list is walked in full to count repeated
  // lengths.
  for (const auto& [name, value] : request.headers) {
    if (plat::EqualsNoCase(name, "Content-Length")) {
      ++lengths;
      lengthText = value;
    }
  }
  if (lengths > 1) return Refuse(400, "More than one Content-Length");
  if (lengths == 1) {
    // Nineteen digits stay below 2^64 (about 1.8 * 10^19), so std::stoull cannot throw for range.
    // The digit test also keeps out signs and blanks, which stoull would accept.
    if (lengthText.empty() || lengthText.size() > 19 ||
        lengthText.find_first_not_of("0123456789") != std::string_view::npos)
      return Refuse(400, "Bad Content-Length");
    const uint64_t length = std::stoull(std::string(lengthText));
    if (!post && length > 0) return Refuse(400, "No body expected");
    // The limit itself still passes: for an ordinary form 65536 is taken and 65537 gets 413.
    if (post && length > PostBodyLimit(target)) return Refuse(413, "Form data too large");
  }

  // Reached without a key parameter, so "/?x=1" counts as the root too.
  if (path == "/") {
    if (post) return Refuse(405, "Method not allowed");
    RequestVerdict v;
    v.kind = BridgeRequestKind::Root;
    return v;
  }

  auto name = PageNameFromTarget(target);
  if (!name) return Refuse(404, "No such page");

  RequestVerdict v;
  v.pageName = std::move(*name);
  // Subresource is the default, and a HEAD request keeps it because only POST and GET are looked
  // at further.
  v.kind = BridgeRequestKind::Subresource;
  if (post) {
    v.kind = BridgeRequestKind::Navigation;
  } else if (request.method == "GET") {
    const auto mode = request.Header("Sec-Fetch-Mode");
    const auto dest = request.Header("Sec-Fetch-Dest");
    // The first of the three headers present decides alone: with a mode of "cors" neither the
    // destination nor Accept is consulted.
    if (mode) {
      if (*mode == "navigate" || *mode == "nested-navigate") v.kind = BridgeRequestKind::Navigation;
    } else if (dest) {
      if (*dest == "document" || *dest == "iframe" || *dest == "frame") v.kind = BridgeRequestKind::Navigation;
    } else if (const auto accept = request.Header("Accept")) {
      // Browsers without fetch metadata: documents are asked for as HTML.
      if (HasToken(*accept, "text/html")) v.kind = BridgeRequestKind::Navigation;
    }
  }
  return v;
}

std::optional<UploadPart> ParseMultipartUpload(std::string_view contentType, const uint8_t* body,
                                               size_t size) {
  const auto boundary = plat::MultipartBoundary(contentType);
  if (!boundary) return std::nullopt;
  std::optional<UploadPart> file;
  plat::ForEachFormPart(*boundary, body, size, [&](const plat::FormPart& p) {
    // Returning true moves on to the next part; false ends the walk at the first one with a file
    // name. Offset and size refer to the caller's body, which must be kept as long as the part is
    // used.
    if (!p.fileName) return true;
    file = UploadPart{p.name, *p.fileName, p.offset, p.size};
    return false;
  });
  return file;
}

const char* ContentTypeFor(std::string_view name) {
  const size_t q = name.find('?');
  // The query goes first, so that "/a.gif?f=b.htm" is typed by "gif" and not by "htm".
  name = name.substr(0, q);
  const size_t dot = name.rfind('.');
  const std::string ext = dot == std::string_view::npos ? "" : plat::AsciiLower(name.substr(dot + 1));
  if (ext == "htm" || ext == "html") return "text/html";
  if (ext == "css") return "text/css";
  if (ext == "gif") return "image/gif";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "js") return "text/javascript";
  if (ext == "txt") return "text/plain";
  return "application/octet-stream";
}

std::string DispositionFileName(std::string_view name) {
  std::string out;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // Works byte by byte, so a character of two UTF-8 bytes becomes two underscores. The quote,
    // backslash and semicolon could otherwise end or split the quoted header parameter.
    out += (u < 0x20 || u >= 0x7F || c == '"' || c == '\\' || c == '/' || c == ';') ? '_' : c;
  }
  if (out.empty()) out = "download";
  return out;
}

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Headers and headerBytes are added to what out already holds, so callers pass a fresh request.
// After false, out may be partly filled.
bool ParseRequestHead(std::string_view head, BridgeRequest& out) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  const size_t s1 = line.find(' ');
  if (s1 == std::string_view::npos) return false;
  const size_t s2 = line.find(' ', s1 + 1);
  if (s2 == std::string_view::npos) return false;
  // Takes everything after the second space, so a target with a space in it fails here: "GET /a b
  // HTTP/1.1" leaves "b HTTP/1.1" as the version.
  const std::string_view version = line.substr(s2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  out.method = std::string(line.substr(0, s1));
  out.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
  if (out.method.empty() || out.target.empty()) return false;
  // A head of just the request line has no CRLF and skips the loop; the last header line leaves
  // eol at npos, which ends it.
  while (eol != std::string_view::npos) {
    const size_t start = eol + 2;
    eol = head.find("\r\n", start);
    line = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::string_view name = line.substr(0, colon);
    // Refuses "Host : x" and lines that start with a blank, the old form of a continued header,
    // which would otherwise be stored under names no look-up matches.
    if (name.find_first_of(" \t") != std::string_view::npos) return false;
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    // The 4 stands for the colon, one space and CRLF: "Host: a" counts 4 + 1 + 4 = 9 bytes. Blanks
    // that were trimmed off are not counted.
    out.headerBytes += name.size() + value.size() + 4;
    out.headers.emplace_back(std::string(name), std::string(value));
  }
  return true;
}


}  // namespace configtool
