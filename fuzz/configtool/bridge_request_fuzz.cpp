// The page bridge's request checks on any request: the first line is "METHOD TARGET",
// then header lines "Name: value", a blank line and the body. Whatever is let through
// names a page that stays inside the page folder.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "configtool/bridge_http.h"

namespace {

bool Inside(const std::string& name) {
  if (name.size() < 2 || name[0] != '/') return false;
  const std::string_view rest(name.data() + 1, name.size() - 1);
  return rest != "." && rest != ".." && rest.find('/') == std::string_view::npos &&
         rest.find('\\') == std::string_view::npos && rest.find('\0') == std::string_view::npos;
}

void Check(const configtool::BridgeRequest& request);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // As the server reads it: a head up to the first blank line.
  configtool::BridgeRequest parsed;
  if (configtool::ParseRequestHead(std::string_view(text).substr(0, text.find("\r\n\r\n")), parsed)) Check(parsed);
  configtool::BridgeRequest request;
  size_t pos = text.find('\n');
  const std::string first = text.substr(0, pos);
  const size_t space = first.find(' ');
  request.method = first.substr(0, space);
  request.target = space == std::string::npos ? "" : first.substr(space + 1);
  while (pos != std::string::npos) {
    const size_t next = text.find('\n', pos + 1);
    const std::string line = text.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    pos = next;
    if (line.empty()) {
      if (pos != std::string::npos) request.body.assign(text.begin() + static_cast<long>(pos) + 1, text.end());
      break;
    }
    const size_t colon = line.find(':');
    request.headers.emplace_back(line.substr(0, colon),
                                 colon == std::string::npos ? "" : line.substr(colon + 1));
    request.headerBytes += line.size() + 2;
  }
  Check(request);
  return 0;
}

namespace {

void Check(const configtool::BridgeRequest& request) {
  const configtool::BridgeIdentity self{8080, "k3y"};
  const auto verdict = configtool::AnalyzeRequest(request, self);
  using K = configtool::BridgeRequestKind;
  if (verdict.kind == K::Navigation || verdict.kind == K::Subresource) {
    if (!Inside(verdict.pageName)) std::abort();
    // Only with the session cookie and the bridge's own host.
    const auto cookie = request.Header("Cookie");
    if (!cookie || configtool::CookieValue(*cookie, configtool::kBridgeCookieName) != "k3y") std::abort();
    if (request.Header("Host") != self.HostHeader()) std::abort();
  }
  if (verdict.kind == K::Entry && configtool::QueryParam(request.target, "key") != "k3y") std::abort();
  if (auto name = configtool::PageNameFromTarget(request.target); name && !Inside(*name)) std::abort();
  (void)configtool::PostBodyLimit(request.target);
  (void)configtool::ContentTypeFor(request.target);
  (void)configtool::DispositionFileName(request.target);
}

}  // namespace
