// The bridge's request checks and parsers: hostile requests refused, page names kept inside
// the page folder, cookies, and the uploaded file of a multipart form.
#include <gtest/gtest.h>

#include "configtool/bridge_http.h"

namespace {

using configtool::AnalyzeRequest;
using configtool::BridgeIdentity;
using configtool::BridgeRequest;
using configtool::BridgeRequestKind;

// Feeds finished strings and structs to the bridge's request and form functions and checks their
// verdicts; the tests themselves open no connection. Request builds a request whose Host and
// cookie fit kSelf, and a table row then states what differs from that. AnalyzeRequest turns it
// into a kind, a status and a page name, while the helpers for cookies, queries, page names,
// request heads and multipart bodies are called directly. The port and secret in kSelf must agree
// with the Host in Request and with kCookie, or the rows that expect success are refused.
const BridgeIdentity kSelf{4321, "s3cr3t"};
const std::string kCookie = std::string(configtool::kBridgeCookieName) + "=s3cr3t";

BridgeRequest Request(std::string method, std::string target,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
  // Starts from a matching Host and cookie and then applies the given headers: a name already
  // there gets the new value, a new name is appended. Names are compared exactly here, so a
  // default is replaced only when it is spelled the same way.
  BridgeRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = {{"Host", "127.0.0.1:4321"}, {"Cookie", kCookie}};
  for (auto& h : headers) {
    bool replaced = false;
    for (auto& [k, v] : r.headers)
      if (k == h.first) v = h.second, replaced = true;
    if (!replaced) r.headers.push_back(h);
  }
  // Runs after the merge, so a row can remove a default header by giving it the marker value.
  // erase returns the element after the removed one, which is why the iterator moves on only when
  // nothing was erased.
  for (auto it = r.headers.begin(); it != r.headers.end();)
    it = it->second == "<none>" ? r.headers.erase(it) : it + 1;
  return r;
}

TEST(AnalyzeRequest, HostileRequestsAreRefused) {
  struct Case {
    const char* what;
    BridgeRequest request;
    // The status shows which rule refused the request: 403 for a wrong cookie, key, host or
    // origin, 405 for the method, 400 for the form of the target, 404 for a page name that is not
    // accepted and 414 for a target that is too long.
    int status;
  } cases[] = {
      {"no cookie", Request("GET", "/toc.htm", {{"Cookie", "<none>"}}), 403},
      {"wrong cookie", Request("GET", "/toc.htm", {{"Cookie", "kp_bridge=s3cr3u"}}), 403},
      {"cookie of another name", Request("GET", "/toc.htm", {{"Cookie", "other=s3cr3t"}}), 403},
      {"secret as a prefix", Request("GET", "/toc.htm", {{"Cookie", "kp_bridge=s3cr3tX"}}), 403},
      {"foreign host (rebound name)", Request("GET", "/toc.htm", {{"Host", "evil.example:4321"}}), 403},
      {"localhost is not the bridge's name", Request("GET", "/toc.htm", {{"Host", "localhost:4321"}}), 403},
      {"other port", Request("GET", "/toc.htm", {{"Host", "127.0.0.1:80"}}), 403},
      {"no host", Request("GET", "/toc.htm", {{"Host", "<none>"}}), 403},
      {"post from another site", Request("POST", "/prsprinter.htm", {{"Origin", "http://evil.example"}}), 403},
      {"post from a sandboxed page", Request("POST", "/prsprinter.htm", {{"Origin", "null"}}), 403},
      {"post from another local port", Request("POST", "/prsprinter.htm", {{"Origin", "http://127.0.0.1:4322"}}), 403},
      {"wrong key", Request("GET", "/?key=guess", {{"Cookie", "<none>"}}), 403},
      {"empty key", Request("GET", "/?key=", {{"Cookie", "<none>"}}), 403},
      {"put", Request("PUT", "/toc.htm"), 405},
      {"options", Request("OPTIONS", "/toc.htm"), 405},
      {"post to the root", Request("POST", "/", {{"Origin", "http://127.0.0.1:4321"}}), 405},
      {"absolute form", Request("GET", "http://127.0.0.1:4321/toc.htm"), 400},
      {"parent folder", Request("GET", "/.."), 404},
      {"parent folder inside a path", Request("GET", "/a/.."), 404},
      {"separator in the query", Request("GET", "/toc.htm?x=/etc/passwd"), 404},
      {"backslash", Request("GET", "/..\\sysinfo.inf"), 404},
      {"control character", Request("GET", std::string("/a\x01.htm")), 404},
      {"empty name", Request("GET", "/dir/"), 404},
      {"long target", Request("GET", "/" + std::string(3000, 'a')), 414},
  };
  for (const Case& c : cases) {
    const auto v = AnalyzeRequest(c.request, kSelf);
    EXPECT_EQ(v.kind, BridgeRequestKind::Refused) << c.what;
    EXPECT_EQ(v.status, c.status) << c.what;
  }
  BridgeRequest flood = Request("GET", "/toc.htm");
  // Together with the two defaults this makes 102 headers, which is refused although the target,
  // host and cookie are right.
  for (int i = 0; i < 100; ++i) flood.headers.emplace_back("X-" + std::to_string(i), "v");
  EXPECT_EQ(AnalyzeRequest(flood, kSelf).status, 431);
  // The body's length: one plain number, within what the form may carry.
  const std::string own = "http://127.0.0.1:4321";
  // Two lengths that disagree could make two readers end the body at different places, so the
  // request is refused instead of one value being picked. The lower-case spelling of the second
  // checks that both count as the same header.
  BridgeRequest twice = Request("POST", "/prsprinter.htm", {{"Origin", own}, {"Content-Length", "5"}});
  twice.headers.emplace_back("content-length", "500");
  EXPECT_EQ(AnalyzeRequest(twice, kSelf).status, 400);
  // A lenient number parser would take several of these, such as the leading blank, the plus sign
  // or the digits before a letter. The last one is larger than a 64-bit integer can hold.
  for (const char* bad : {"", "12a", "-1", "0x10", " 5", "+5", "99999999999999999999"})
    EXPECT_EQ(AnalyzeRequest(Request("POST", "/prsprinter.htm", {{"Origin", own}, {"Content-Length", bad}}), kSelf).status, 400)
        << "'" << bad << "'";
  // One byte over the 65536 a form may carry. The request with exactly 65536 further down is
  // accepted, so the limit itself is still allowed.
  EXPECT_EQ(AnalyzeRequest(Request("POST", "/prsprinter.htm", {{"Origin", own}, {"Content-Length", "65537"}}), kSelf).status,
            413);
  // A GET may not announce a body, however small.
  EXPECT_EQ(AnalyzeRequest(Request("GET", "/toc.htm", {{"Content-Length", "3"}}), kSelf).status, 400);
  EXPECT_NE(AnalyzeRequest(Request("POST", "/prsprinter.htm", {{"Origin", own}, {"Content-Length", "65536"}}), kSelf).kind,
            BridgeRequestKind::Refused);
  // Without a secret nothing is served at all.
  EXPECT_EQ(AnalyzeRequest(Request("GET", "/toc.htm", {{"Cookie", "kp_bridge="}}), BridgeIdentity{4321, ""}).status, 403);
}

TEST(AnalyzeRequest, WhatTheBrowserMayDo) {
  struct Case {
    const char* what;
    BridgeRequest request;
    // With Sec-Fetch-Mode sent, navigate gives a navigation and no-cors a subresource. Without it,
    // a POST or an Accept that lists text/html counts as a navigation, and the rows with neither,
    // such as the HEAD one, are subresources.
    BridgeRequestKind kind;
    // Folders are dropped and the query stays, so /html/css.css becomes /css.css. Percent escapes
    // are not decoded, which makes %2e%2e a name of six characters and not the parent folder.
    // Entry and Root carry no page name.
    std::string page;
  } cases[] = {
      {"entry address", Request("GET", "/?key=s3cr3t", {{"Cookie", "<none>"}}), BridgeRequestKind::Entry, ""},
      {"root", Request("GET", "/"), BridgeRequestKind::Root, ""},
      {"top document", Request("GET", "/toc.htm", {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}}),
       BridgeRequestKind::Navigation, "/toc.htm"},
      {"frame", Request("GET", "/toc.htm", {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "frame"}}),
       BridgeRequestKind::Navigation, "/toc.htm"},
      {"picture", Request("GET", "/title1.gif", {{"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}}),
       BridgeRequestKind::Subresource, "/title1.gif"},
      {"style sheet by its printer path", Request("GET", "/html/css.css", {{"Sec-Fetch-Mode", "no-cors"}}),
       BridgeRequestKind::Subresource, "/css.css"},
      {"old browser asking for HTML", Request("GET", "/toc.htm", {{"Accept", "text/html,application/xhtml+xml"}}),
       BridgeRequestKind::Navigation, "/toc.htm"},
      {"old browser asking for a picture", Request("GET", "/a.gif", {{"Accept", "image/*"}}),
       BridgeRequestKind::Subresource, "/a.gif"},
      {"form post", Request("POST", "/prsprinter.htm", {{"Origin", "http://127.0.0.1:4321"}}),
       BridgeRequestKind::Navigation, "/prsprinter.htm"},
      {"form post without Origin", Request("POST", "/prsprinter.htm"), BridgeRequestKind::Navigation,
       "/prsprinter.htm"},
      {"query kept, escapes kept", Request("GET", "/printer.htm?a=%2F&b=1", {{"Sec-Fetch-Mode", "navigate"}}),
       BridgeRequestKind::Navigation, "/printer.htm?a=%2F&b=1"},
      {"escaped dots are a plain name", Request("GET", "/%2e%2e", {{"Sec-Fetch-Mode", "navigate"}}),
       BridgeRequestKind::Navigation, "/%2e%2e"},
      {"head", Request("HEAD", "/css.css"), BridgeRequestKind::Subresource, "/css.css"},
  };
  for (const Case& c : cases) {
    const auto v = AnalyzeRequest(c.request, kSelf);
    // The reason is printed because an unexpected refusal would otherwise show just as a wrong
    // kind.
    EXPECT_EQ(v.kind, c.kind) << c.what << " " << v.reason;
    EXPECT_EQ(v.pageName, c.page) << c.what;
  }
}

TEST(BridgeHttp, CookiesAndQueries) {
  EXPECT_EQ(configtool::CookieValue("a=1; kp_bridge=xyz; b=2", "kp_bridge"), "xyz");
  // Quotes around a cookie value are not part of it.
  EXPECT_EQ(configtool::CookieValue("kp_bridge=\"xyz\"", "kp_bridge"), "xyz");
  // The whole name has to match; one that merely ends in the wanted name is a different cookie.
  EXPECT_EQ(configtool::CookieValue("xkp_bridge=1", "kp_bridge"), std::nullopt);
  EXPECT_EQ(configtool::CookieValue("", "kp_bridge"), std::nullopt);
  EXPECT_EQ(configtool::QueryParam("/?key=abc&x=1", "key"), "abc");
  // A parameter that is present but empty gives "", while a missing one gives nullopt, so callers
  // can tell the two apart.
  EXPECT_EQ(configtool::QueryParam("/?x=1&key=", "key"), "");
  EXPECT_EQ(configtool::QueryParam("/?keys=1", "key"), std::nullopt);
  EXPECT_TRUE(configtool::ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(configtool::ConstantTimeEquals("abc", "abd"));
  // A different length is unequal even when one text starts with the other. The test checks
  // results, not timing.
  EXPECT_FALSE(configtool::ConstantTimeEquals("abc", "ab"));
  // The target of this address is the one the entry row above sends without a cookie.
  EXPECT_EQ(kSelf.EntryUrl(), "http://127.0.0.1:4321/?key=s3cr3t");
  EXPECT_EQ(configtool::PostBodyLimit("/prsfwdld.htm"), configtool::kMaxUploadBody);
  // The limit goes by the page name alone; a folder in front does not change it.
  EXPECT_EQ(configtool::PostBodyLimit("/x/prsdwnld.htm"), configtool::kMaxUploadBody);
  EXPECT_EQ(configtool::PostBodyLimit("/prsprinter.htm"), configtool::kMaxFormBody);
}

// ---- multipart ----------------------------------------------------------------------------

std::optional<configtool::UploadPart> Parse(const std::string& contentType, const std::string& body) {
  // The length is passed along with the pointer, so the parser does not depend on a terminator.
  // The part it returns points into the body by offset and size, so the same body is needed to cut
  // the bytes out.
  return configtool::ParseMultipartUpload(contentType, reinterpret_cast<const uint8_t*>(body.data()), body.size());
}

TEST(Multipart, TheFirstFilePartWithItsExactBytes) {
  // The boundary itself starts with four dashes. Delimiter lines in the body put two more in
  // front, hence the six dashes below.
  const std::string type = "multipart/form-data; boundary=----WebKitFormBoundaryX";
  const std::string file("\x1B]V25\r\n--not-the-boundary\r\n\0\xFF", 26);
  // The first part has the text of a filename parameter in its content, not in its header lines,
  // so it must not be taken for the file. The last part is a real file too and checks that the
  // first one wins.
  const std::string body =
      "------WebKitFormBoundaryX\r\n"
      "Content-Disposition: form-data; name=\"comment\"\r\n\r\n"
      "filename=\"decoy\"\r\n"
      "------WebKitFormBoundaryX\r\n"
      "Content-Disposition: form-data; name=\"fwfile\"; filename=\"fw v2.mot\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      file +
      "\r\n------WebKitFormBoundaryX\r\n"
      "Content-Disposition: form-data; name=\"other\"; filename=\"second.bin\"\r\n\r\nzz\r\n"
      "------WebKitFormBoundaryX--\r\n";
  const auto part = Parse(type, body);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->fieldName, "fwfile");
  EXPECT_EQ(part->fileName, "fw v2.mot");
  // The CR LF before the next delimiter belongs to the delimiter, so it is not counted in the
  // size.
  EXPECT_EQ(body.substr(part->offset, part->size), file);
}

TEST(Multipart, MalformedBodiesGiveNoFile) {
  const std::string type = "multipart/form-data; boundary=b";
  struct Case {
    const char* what;
    std::string contentType, body;
    // True rows show what is tolerated: a quoted boundary, text before the first boundary, and an
    // empty file name, which browsers send when no file was chosen.
    bool found;
  } cases[] = {
      {"quoted boundary", "multipart/form-data; boundary=\"b\"",
       "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\nx\r\n--b--", true},
      {"preamble before the first boundary", type,
       "junk\r\n--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\nx\r\n--b--", true},
      {"empty file name", type, "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"\"\r\n\r\n\r\n--b--", true},
      {"no file part", type, "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nx\r\n--b--", false},
      {"no closing quote", type, "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\r\n\r\nx\r\n--b--", false},
      {"unquoted file name", type, "--b\r\nContent-Disposition: form-data; name=f; filename=a\r\n\r\nx\r\n--b--", false},
      {"file cut short", type, "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\nxxxx", false},
      {"header lines cut short", type, "--b\r\nContent-Disposition: form-data; filename=\"a\"", false},
      {"no boundary in the type", "multipart/form-data", "--b\r\n", false},
      {"not multipart", "application/x-www-form-urlencoded", "filename=\"a\"", false},
      {"empty body", type, "", false},
      {"only the end", type, "--b--\r\n", false},
      {"boundary without line end", type, "--bX", false},
  };
  // A body that ends before a closing boundary gives no part, so an upload cut off on the way is
  // not mistaken for a complete file.
  for (const Case& c : cases) EXPECT_EQ(Parse(c.contentType, c.body).has_value(), c.found) << c.what;
}

TEST(BridgeHttp, PageNamesStayInOneFolder) {
  struct Case {
    const char* target;
    // The name is what follows the last slash of the path, with the query kept and the fragment
    // cut off. nullopt stands for an empty name, a dot folder, a slash inside the query or a
    // target without a leading slash.
    std::optional<std::string> name;
  } cases[] = {
      {"/toc.htm", "/toc.htm"},
      {"/html/css.css", "/css.css"},
      {"/printer.htm?x=1#frag", "/printer.htm?x=1"},
      {"/a/b/c.gif", "/c.gif"},
      {"/.", std::nullopt},
      {"/..", std::nullopt},
      {"/../..", std::nullopt},
      {"/a?b/c", std::nullopt},
      {"/?x", std::nullopt},
      {"relative.htm", std::nullopt},
      {"/..?x=1", "/..?x=1"},  // a file name, not the parent folder
  };
  for (const Case& c : cases) EXPECT_EQ(configtool::PageNameFromTarget(c.target), c.name) << c.target;
  // The limit includes the slash: 1 + 258 = 259 characters pass, and one more is refused.
  EXPECT_TRUE(configtool::PageNameFromTarget("/" + std::string(258, 'a')));
  EXPECT_FALSE(configtool::PageNameFromTarget("/" + std::string(259, 'a')));
  // The quote, CR and LF each become an underscore, since they could end the quoted name or the
  // header line it is put into.
  EXPECT_EQ(configtool::DispositionFileName("a\"b\r\n.cfg"), "a_b__.cfg");
  // The ending is matched without regard to case, and the query behind it is ignored.
  EXPECT_STREQ(configtool::ContentTypeFor("/x.HTM?a=1"), "text/html");
  EXPECT_STREQ(configtool::ContentTypeFor("/conf.cfg"), "application/octet-stream");
}

TEST(BridgeHttp, RequestHeadsAsTheServerReadsThem) {
  configtool::BridgeRequest r;
  // The text ends with the last header line, without the CR LF and blank line that close a head on
  // the wire.
  ASSERT_TRUE(configtool::ParseRequestHead(
      "POST /prsprinter.htm?x=1 HTTP/1.1\r\nHost: 127.0.0.1:4321\r\nContent-Length:  12 \r\nX-Empty:", r));
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/prsprinter.htm?x=1");
  ASSERT_EQ(r.headers.size(), 3u);
  // Blanks around the value are trimmed and the name is looked up without regard to case.
  EXPECT_EQ(r.Header("content-length"), "12");
  EXPECT_EQ(r.Header("X-Empty"), "");
  // Each header counts its name, its trimmed value and 4 more for the colon, blank and CR LF: 22 +
  // 20 + 11 = 53. The extra blanks around 12 are not counted.
  EXPECT_EQ(r.headerBytes, (4 + 14 + 4) + (14 + 2 + 4) + (7 + 0 + 4));
  // Not a request line of HTTP/1.x, or a header line without a name.
  for (const char* bad : {"GET /", "GET / HTTP/2", " / HTTP/1.1", "GET / HTTP/1.1\r\n: x",
                          "GET / HTTP/1.1\r\nNo colon", "GET / HTTP/1.1\r\nBad name: x"}) {
    // A new struct for each text, so nothing parsed from an earlier one can influence the result.
    configtool::BridgeRequest b;
    EXPECT_FALSE(configtool::ParseRequestHead(bad, b)) << bad;
  }
}

}  // namespace
