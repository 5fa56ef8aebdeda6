// The HTTP side of the page bridge, without sockets: what a request to the bridge is
// (entry, navigation, subresource), whether it may be served at all, the page name it
// names, and the uploaded file inside a multipart form. Pure functions, so that they can be
// tested and fuzzed on their own; the server (bridge_server.h) and the browser wrapper
// (explorer.h) build on them.
//
// Security model of the bridge:
//  - it listens on 127.0.0.1 only, on a port the system picks;
//  - a secret of the run is handed to the browser once, in the address the tool prints or
//    loads first ("/?key=<secret>"); the answer sets it as a cookie (HttpOnly,
//    SameSite=Strict) and every later request must carry that cookie;
//  - the Host header must name the bridge itself (no DNS rebinding); a POST whose Origin is
//    not the bridge's own is refused;
//  - page names never leave the cache folder (no separators, no dot names, bounded length);
//  - request targets, headers and bodies are bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace configtool {

inline constexpr const char* kBridgeCookieName = "kp_bridge";
inline constexpr const char* kBridgeKeyParam = "key";
// Limits of what the bridge takes.
inline constexpr size_t kMaxTargetLength = 2048;
inline constexpr size_t kMaxHeaderCount = 64;
inline constexpr size_t kMaxHeaderBytes = 16 * 1024;
inline constexpr size_t kMaxFormBody = 64 * 1024;             // ordinary form posts
inline constexpr size_t kMaxUploadBody = 64u * 1024u * 1024u;  // firmware and configuration files
inline constexpr size_t kMaxPageNameChars = 259;              // "/" + name

// One request as the server received it. Header names are kept as sent; look-ups ignore
// their case.
struct BridgeRequest {
  std::string method;  // "GET", "HEAD", "POST", ...
  std::string target;  // raw request target: path and query, percent escapes kept
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<uint8_t> body;
  size_t headerBytes = 0;  // total size of the header lines, as the server counted them

  // First header of that name (case-insensitive), or none.
  std::optional<std::string> Header(std::string_view name) const;
};

// Who the bridge is: its port and the secret of the run.
struct BridgeIdentity {
  int port = 0;
  std::string secret;
  std::string HostHeader() const;  // "127.0.0.1:<port>"
  std::string Origin() const;      // "http://127.0.0.1:<port>"
  std::string BaseUrl() const;     // "http://127.0.0.1:<port>"
  std::string EntryUrl() const;    // BaseUrl + "/?key=<secret>"
};

enum class BridgeRequestKind : uint8_t {
  Refused,      // not served at all (status and reason in the verdict)
  Entry,        // "/?key=<secret>": sets the cookie
  Root,         // "/": the page the view is on
  Navigation,   // a document or frame load, or a form post: goes through the page bridge
  Subresource,  // a picture, style sheet or script of a page: served from the cache folder
};

struct RequestVerdict {
  BridgeRequestKind kind = BridgeRequestKind::Refused;
  int status = 0;       // for Refused: 400, 403, 404, 405, 413, 431
  std::string reason;   // for Refused: a short text for the answer
  std::string pageName; // for Navigation and Subresource: "/toc.htm?x=1" (the raw target)
};

// Parses a request head as it arrived: the request line and header lines, CRLF-separated,
// without the blank line that ends it. Fills method, target, headers and headerBytes;
// false when it is not an HTTP/1.0 or 1.1 request line or a header line lacks its name.
bool ParseRequestHead(std::string_view head, BridgeRequest& out);

// Checks and classifies a request. The body is not looked at (its size is checked by the
// server while it is read, PostBodyLimit).
RequestVerdict AnalyzeRequest(const BridgeRequest& request, const BridgeIdentity& self);

// Largest body a POST to `target` may carry: uploads to the two download forms may hold a
// whole firmware image, every other form is small.
size_t PostBodyLimit(std::string_view target);

// The page name of a request target: "/" followed by the last path segment, with the
// query part kept ("/a/b.htm?x=1" -> "/b.htm?x=1"). None when the name is empty, is "." or
// "..", would hold a "/" or a backslash or a control character, or is longer than
// kMaxPageNameChars.
std::optional<std::string> PageNameFromTarget(std::string_view target);
// Whether a page name (with its leading "/") stays a plain file name in one folder.
bool IsSafePageName(std::string_view name);

// The value of cookie `name` in a Cookie header, or none.
std::optional<std::string> CookieValue(std::string_view header, std::string_view name);
// The value of query parameter `name` in a target, undecoded, or none.
std::optional<std::string> QueryParam(std::string_view target, std::string_view name);
// Comparison whose time does not depend on where the texts differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// The file of a multipart/form-data body: the first part whose Content-Disposition carries
// a filename parameter.
struct UploadPart {
  std::string fieldName;
  std::string fileName;  // as the browser sent it (browsers send the base name only)
  size_t offset = 0;     // the file's bytes in the body
  size_t size = 0;
};
// Finds the file part (plat::ForEachFormPart); none when the Content-Type is not
// multipart/form-data with a boundary, the body is not well formed up to that part, or it
// holds no file part.
std::optional<UploadPart> ParseMultipartUpload(std::string_view contentType,
                                               const uint8_t* body, size_t size);

// Content type of a cached file by its name's extension.
const char* ContentTypeFor(std::string_view name);
// Quotes a file name for Content-Disposition (characters outside printable ASCII and
// quotes become "_").
std::string DispositionFileName(std::string_view name);

}  // namespace configtool
