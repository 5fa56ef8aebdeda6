/*
 * Serves the printer's configuration panel: it takes the text of one HTTP request and builds the
 * page that answers it. HandlePanelRequest parses the request and sends GET to Get, which draws
 * pages from the host's settings and status, and POST to Post, which checks a form and passes the
 * change to Settings or the host. A page and its form are tied by name: /ser.htm posts to
 * /prsser.htm, and the field names written into the HTML are the ones Post reads. Settings and
 * status belong to the PanelHost, and a restart is only asked for through PanelAnswer::restart.
 */
#include "vprinter/panel.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

#include "platform/multipart.h"
#include "vprinter/formats.h"

namespace vprinter {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Makes text fit for HTML content and for attribute values. A single quote passes through
// unchanged, so attributes filled with the result must stand in double quotes. Escape a text once
// only: a second pass would turn the entities themselves into visible text.
std::string Esc(const std::string& s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      default: o += c;
    }
  }
  return o;
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Every page links the style sheet by the name the configuration tool rewrites to its own
// local copy; it must stay within the first 512 bytes.
std::string Html(const std::string& title, const std::string& body, const std::string& head = "") {
  // Only the title is escaped here. body and head go in as finished HTML, so callers must pass the
  // settings, paths and messages in them through Esc first.
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
         "<link rel=\"stylesheet\" type=\"text/css\" href=\"/html/css.css\">" +
         head + "<title>" + Esc(title) + "</title></head>\n<body>\n<h1>" + Esc(title) + "</h1>\n" + body +
         "\n</body></html>\n";
}

// The pages of the home page's fixed frames (logo and banner on top, the network strip at
// the bottom): no heading, tight margins and one line each, so that they fit the frame
// heights (70 and 44 pixels) whatever style sheet they get.
std::string FramePage(const std::string& title, const std::string& body, const std::string& head = "") {
  // The style block comes after the linked sheet, so its margins and padding win over rules of
  // equal weight there, such as the 12px body margin in kCss.
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
         "<link rel=\"stylesheet\" type=\"text/css\" href=\"/html/css.css\">" +
         head +
         "<style>body { margin: 0; padding: 4px 10px; line-height: 1.3; white-space: nowrap; }"
         " p, table { margin: 0; } td, th { padding: 2px 8px; border: 0; }</style>"
         "<title>" +
         Esc(title) + "</title></head>\n<body>\n" + body + "\n</body></html>\n";
}

const char* kCss =
    "body { font-family: Verdana, Helvetica, sans-serif; font-size: 13px; color: #222; "
    "background: #f7f7f2; margin: 12px; }\n"
    "h1 { font-size: 18px; color: #1d4e7a; border-bottom: 2px solid #1d4e7a; }\n"
    "table { border-collapse: collapse; }\n"
    "td, th { padding: 3px 10px; border-bottom: 1px solid #ddd; text-align: left; }\n"
    "a { color: #1d4e7a; }\n"
    ".ok { color: #176b2c; } .bad { color: #a01818; }\n"
    ".toc a { display: block; margin: 3px 0; }\n"
    ".logo { font-size: 26px; font-weight: bold; letter-spacing: 4px; color: #1d4e7a; }\n";

// path starts with a slash, and the code counts on it: path + 1 gives the relative link, and "prs"
// in front of that gives the form's target.
struct PageInfo {
  const char* path;
  const char* title;
};

// Settings pages: their forms post to "/prs" + the page's own name.
const PageInfo kSettingPages[] = {
    {"/printer.htm", "Printer"},       {"/font.htm", "Fonts"},
    {"/form.htm", "Paper and form"},   {"/codes.htm", "Character codes"},
    {"/ser.htm", "Serial interface"},  {"/setgen.htm", "General"},
    {"/settcp.htm", "TCP/IP"},         {"/setsnmp.htm", "SNMP"},
    {"/embmail.htm", "Mail alerts"},   {"/setlogp.htm", "Logical printers"},
    {"/lpcfg1.htm", "Logical printer 1"}, {"/lpcfg2.htm", "Logical printer 2"},
    {"/lpcfg3.htm", "Logical printer 3"}, {"/lpcfg4.htm", "Logical printer 4"},
    {"/lpcfg5.htm", "Logical printer 5"}, {"/lpcfg6.htm", "Logical printer 6"},
    {"/lpcfg7.htm", "Logical printer 7"}, {"/lpcfg8.htm", "Logical printer 8"},
};

const PageInfo* FindSettingPage(const std::string& path) {
  for (const PageInfo& p : kSettingPages)
    if (path == p.path) return &p;
  return nullptr;
}

std::string YesNo(bool v) { return v ? "yes" : "no"; }

// The first state that holds wins, so the order is a ranking: with the paper out and the printer
// off line the answer is "paper out".
std::string StatusLine(const PanelStatus& s) {
  if (!s.power) return "power off";
  if (s.error) return "error";
  if (s.paperEmpty) return "paper out";
  if (s.lptDownloadMode) return "download mode";
  return s.online ? "ready" : "off line";
}

std::string SettingField(const Settings& st, const SettingDef& d) {
  std::string v = st.Get(d.name);
  std::string o = "<tr><td><label for=\"" + d.name + "\">" + Esc(d.label) + "</label></td><td>";
  if (d.kind == SettingKind::Choice) {
    o += "<select id=\"" + d.name + "\" name=\"" + d.name + "\">";
    // The current value is marked by exact comparison. A stored value outside the choices leaves
    // no option marked; a browser then shows the first one, and Save would send that.
    for (const std::string& c : d.choices)
      o += "<option value=\"" + Esc(c) + "\"" + (c == v ? " selected" : "") + ">" + Esc(c) + "</option>";
    o += "</select>";
  } else {
    o += "<input type=\"text\" id=\"" + d.name + "\" name=\"" + d.name + "\" value=\"" + Esc(v) + "\">";
  }
  if (d.restart) o += " <small>(after restart)</small>";
  return o + "</td></tr>\n";
}

// Builds the form from the setting definitions: a setting appears on the page whose path equals
// its page field, slash included. For /ser.htm the action is prsser.htm, and Post turns that name
// back into /ser.htm to find the same entry.
std::string SettingsPage(const Settings& st, const PageInfo& p) {
  std::string action = std::string("prs") + (p.path + 1);
  std::string body = "<form method=\"post\" action=\"" + action + "\">\n<table>\n";
  for (const SettingDef& d : st.Defs())
    if (d.page == p.path) body += SettingField(st, d);
  body += "</table>\n<p><input type=\"submit\" value=\"Save\"> <input type=\"reset\" value=\"Undo\"></p>\n</form>\n";
  if (std::string(p.path) == "/setlogp.htm") {
    body += "<p>";
    for (int i = 1; i <= 8; ++i)
      body += "<a href=\"lpcfg" + std::to_string(i) + ".htm\">Logical printer " + std::to_string(i) + "</a> ";
    body += "</p>\n";
  }
  return Html(p.title, body);
}

std::string StatusTable(const PanelStatus& s) {
  std::ostringstream o;
  o << "<table>\n"
    << "<tr><th>State</th><td>" << Esc(StatusLine(s)) << "</td></tr>\n"
    << "<tr><th>On line</th><td>" << YesNo(s.online) << "</td></tr>\n"
    << "<tr><th>Paper</th><td>" << (s.paperEmpty ? "empty" : "loaded") << "</td></tr>\n"
    << "<tr><th>Print head</th><td>" << s.pins << " pins</td></tr>\n"
    << "<tr><th>Firmware</th><td>" << Esc(s.firmwareVersion) << "</td></tr>\n"
    << "<tr><th>Connected by</th><td>" << Esc(s.transport) << "</td></tr>\n"
    << "<tr><th>Printed bytes</th><td>" << s.printBytes << "</td></tr>\n"
    << "<tr><th>Print jobs</th><td>" << s.printJobs << "</td></tr>\n"
    << "<tr><th>Pages</th><td>" << s.pages << "</td></tr>\n";
  if (s.pages) {
    char t[48];
    std::snprintf(t, sizeof t, "printed in %.1f s", s.lastPageSeconds);
    o << "<tr><th>Last page</th><td>" << t << "</td></tr>\n";
  }
  o << "</table>\n";
  return o.str();
}

// Gives plain text with raw values and CRLF line ends. /report.txt sends it as it is, while
// /report.htm must escape the whole text first. A new entry in Defs appears here without a change.
std::string ReportText(Settings& st, const PanelStatus& s) {
  std::ostringstream o;
  o << "Printer report\r\n"
    << "Model: " << s.model << "\r\n"
    << "Device ID: " << s.deviceId << "\r\n"
    << "Serial number: " << s.serial << "\r\n"
    << "Firmware: " << s.firmwareVersion << "\r\n"
    << "MAC address: " << s.mac << "\r\n"
    << "State: " << StatusLine(s) << "\r\n"
    << "Print head: " << s.pins << " pins\r\n"
    << "Printed bytes: " << s.printBytes << "\r\n"
    << "Print jobs: " << s.printJobs << "\r\n"
    << "Restarts: " << s.restarts << "\r\n"
    << "Firmware updates: " << s.firmwareUpdates << "\r\n"
    << "Configuration files: " << s.configUpdates << "\r\n"
    << "Exchange table: " << (s.exchangeTable ? "loaded" : "none") << "\r\n"
    << "Password: " << (st.HasPassword() ? "set" : "not set") << "\r\n"
    << "\r\nSettings\r\n";
  for (const SettingDef& d : st.Defs()) o << d.name << " = " << st.Get(d.name) << "\r\n";
  return o.str();
}

// The target "main" is the frame that /index.htm names so. Links to settings pages come from
// kSettingPages; the others are written out here and need a matching path in Get.
std::string TocPage() {
  std::string b = "<div class=\"toc\">\n<a href=\"welcome.htm\" target=\"main\">Home</a>\n"
                  "<a href=\"status.htm\" target=\"main\">Status</a>\n";
  for (const PageInfo& p : kSettingPages) {
    if (std::string(p.path).rfind("/lpcfg", 0) == 0) continue;  // reached from the logical printers page
    b += "<a href=\"" + std::string(p.path + 1) + "\" target=\"main\">" + p.title + "</a>\n";
  }
  b += "<a href=\"password.htm\" target=\"main\">Password</a>\n"
       "<a href=\"cfgs.htm\" target=\"main\">Configuration</a>\n"
       "<a href=\"svcfg.htm\" target=\"main\">Save configuration</a>\n"
       "<a href=\"ldcfg.htm\" target=\"main\">Load configuration</a>\n"
       "<a href=\"panelkey.htm\" target=\"main\">Panel keys</a>\n"
       "<a href=\"tgnet.htm\" target=\"main\">Network</a>\n"
       "<a href=\"report.htm\" target=\"main\">Report</a>\n"
       "<a href=\"action.htm\" target=\"main\">Files and restart</a>\n</div>\n";
  return Html("Contents", b);
}

// The value sent is the bare digit, or "factory" when offered, under the name slot that Post
// reads. Empty sets can still be chosen: saving needs them, and for loading Post answers when
// LoadSlot fails.
std::string SlotOptions(const Settings& st, bool withFactory) {
  std::string o = "<select name=\"slot\">";
  for (int i = 1; i <= 4; ++i)
    o += "<option value=\"" + std::to_string(i) + "\">Set " + std::to_string(i) +
         (st.SlotUsed(i) ? "" : " (empty)") + "</option>";
  if (withFactory) o += "<option value=\"factory\">Factory settings</option>";
  return o + "</select>";
}

// restart only adds the notice here. The restart itself is asked for by the restart argument of
// Page, so a caller must pass it to both, as the settings branch of Post does.
std::string ResultPage(const std::string& title, const std::string& text, bool restart, bool ok) {
  std::string b = "<p class=\"" + std::string(ok ? "ok" : "bad") + "\">" + Esc(text) + "</p>\n";
  if (restart) b += "<p>The printer restarts now to apply the change. Please wait.</p>\n";
  b += "<p><a href=\"welcome.htm\">Home</a></p>\n";
  return Html(title, b);
}

PanelAnswer Page(const std::string& name, const std::string& html, bool restart = false) {
  PanelAnswer a;
  a.page = name;
  a.body = Bytes(html);
  a.restart = restart;
  return a;
}

// s is a copy of the state taken on entry, so a branch that changes the printer must fetch it
// again. A path that matches no page falls through to the not found answer at the end.
PanelAnswer Get(PanelHost& host, const std::string& path) {
  Settings& st = host.PanelSettings();
  PanelStatus s = host.PanelState();
  if (const PageInfo* p = FindSettingPage(path)) return Page(path, SettingsPage(st, *p));
  if (path == "/html/css.css" || path == "/css.css") return Page(path, kCss);
  if (path == "/index.htm")
    return Page(path,
                "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + Esc(s.model) +
                    "</title></head>\n<frameset rows=\"70,*\">\n<frameset cols=\"200,*\">\n"
                    "<frame src=\"logo.htm\" name=\"logo\">\n<frame src=\"banner.htm\" name=\"banner\">\n"
                    "</frameset>\n<frameset cols=\"200,*\">\n<frame src=\"toc.htm\" name=\"toc\">\n"
                    "<frame src=\"welcome.htm\" name=\"main\">\n</frameset>\n</frameset>\n</html>\n");
  if (path == "/logo.htm") return Page(path, FramePage("", "<div class=\"logo\">NORVIK</div>\n"));
  if (path == "/toc.htm") return Page(path, TocPage());
  if (path == "/banner.htm")
    return Page(path,
                FramePage(s.model, "<p>" + Esc(st.Get("printer_name")) + " &mdash; " + Esc(StatusLine(s)) + "</p>\n"));
  if (path == "/welcome.htm")
    return Page(path, Html("Welcome",
                           "<p>This is the configuration panel of the " + Esc(s.model) +
                               " invoice printer.</p>\n<p>Firmware " + Esc(s.firmwareVersion) + ", serial number " +
                               Esc(s.serial) + ".</p>\n<p>Choose a page on the left.</p>\n"));
  if (path == "/status.htm")
    return Page(path, Html("Status", StatusTable(s), "<meta http-equiv=\"refresh\" content=\"5\">"));
  // A GET that acts: each request for this page presses the online key once. The state is read
  // again after the key, as the copy from the start of Get would still hold the old one.
  if (path == "/toggle.htm") {
    host.PanelKey("online");
    s = host.PanelState();
    return Page(path, Html("Status", "<p>The printer is now " + std::string(s.online ? "on line" : "off line") +
                                         ".</p>\n" + StatusTable(s)));
  }
  if (path == "/panelkey.htm")
    return Page(path, Html("Panel keys",
                           "<form method=\"post\" action=\"prspanelkey.htm\">\n<p>"
                           "<button name=\"key\" value=\"online\">On line / off line</button> "
                           "<button name=\"key\" value=\"formfeed\">Form feed</button> "
                           "<button name=\"key\" value=\"linefeed\">Line feed</button> "
                           "<button name=\"key\" value=\"tearoff\">Tear off</button> "
                           "<button name=\"key\" value=\"download\">Download mode</button></p>\n</form>\n" +
                               StatusTable(s)));
  if (path == "/tgnet.htm")
    return Page(path, FramePage("Network",
                                "<table>\n<tr><th>Link</th><td>" + std::string(s.power ? "up" : "down") +
                                    "</td><th>IP address</th><td>" + Esc(st.Get("ip")) + "</td><th>DHCP</th><td>" +
                                    Esc(st.Get("dhcp")) + "</td><th>MAC address</th><td>" + Esc(s.mac) +
                                    "</td></tr>\n</table>\n",
                                "<meta http-equiv=\"refresh\" content=\"10\">"));
  if (path == "/restart.htm")
    return Page(path, Html("Restart", "<p>Restart the printer? Settings marked \"after restart\" take effect then.</p>\n"
                                      "<p><a href=\"reset.htm\">Restart now</a> &nbsp; <a href=\"welcome.htm\">Cancel</a></p>\n"));
  // The one page in Get that asks for a restart. /restart.htm only puts the question and links
  // here, so Cancel there changes nothing.
  if (path == "/reset.htm")
    return Page(path, Html("Restart", "<p>The printer restarts now. Please wait.</p>\n"
                                      "<p><a href=\"reset.htm\">Restart again</a></p>\n"), true);
  // Both file forms need multipart/form-data, since Post takes the file from ParseMultipart. The
  // form's target decides what the file is; the field names fwfile and cfgfile are not looked at.
  if (path == "/action.htm")
    return Page(path,
                Html("Files and restart",
                     "<p><a href=\"conf.cfg\" target=\"_blank\">Save the configuration file</a></p>\n"
                     "<p><a href=\"report.txt\" target=\"_blank\">Save the report</a></p>\n"
                     "<h2>Send a firmware file</h2>\n"
                     "<form method=\"post\" action=\"prsfwdld.htm\" enctype=\"multipart/form-data\">\n"
                     "<p><input type=\"file\" name=\"fwfile\"> <input type=\"submit\" value=\"Send\"></p>\n</form>\n"
                     "<h2>Send a configuration file</h2>\n"
                     "<form method=\"post\" action=\"prsdwnld.htm\" enctype=\"multipart/form-data\">\n"
                     "<p><input type=\"file\" name=\"cfgfile\"> <input type=\"submit\" value=\"Send\"></p>\n</form>\n"
                     "<p><a href=\"restart.htm\">Restart the printer</a></p>\n"));
  if (path == "/password.htm")
    return Page(path, Html("Password",
                           "<p>A password is " + std::string(st.HasPassword() ? "set" : "not set") +
                               ".</p>\n<form method=\"post\" action=\"prspassword.htm\">\n<table>\n"
                               "<tr><td>Current password</td><td><input type=\"password\" name=\"old_password\"></td></tr>\n"
                               "<tr><td>New password</td><td><input type=\"password\" name=\"new_password\"></td></tr>\n"
                               "<tr><td>Repeat it</td><td><input type=\"password\" name=\"confirm_password\"></td></tr>\n"
                               "</table>\n<p><input type=\"submit\" value=\"Change\"></p>\n</form>\n"));
  if (path == "/cfgs.htm") {
    std::string b = "<table>\n";
    for (const SettingDef& d : st.Defs())
      b += "<tr><td>" + Esc(d.name) + "</td><td>" + Esc(st.Get(d.name)) + "</td></tr>\n";
    b += "</table>\n<form method=\"post\" action=\"prscfgs.htm\">\n<p><input type=\"hidden\" name=\"defaults\" "
         "value=\"1\"><input type=\"submit\" value=\"Restore factory settings\"></p>\n</form>\n"
         "<p><a href=\"action.htm\">Configuration files</a></p>\n";
    return Page(path, Html("Configuration", b));
  }
  if (path == "/svcfg.htm")
    return Page(path, Html("Save configuration",
                           "<form method=\"post\" action=\"prssvcfg.htm\">\n<p>Save the current settings as " +
                               SlotOptions(st, false) +
                               " <input type=\"submit\" value=\"Save\"></p>\n</form>\n"
                               "<p>The printer restarts after saving.</p>\n"));
  if (path == "/ldcfg.htm")
    return Page(path, Html("Load configuration",
                           "<form method=\"post\" action=\"prsldcfg.htm\">\n<p>Load " + SlotOptions(st, true) +
                               " <input type=\"submit\" value=\"Load\"></p>\n</form>\n"
                               "<p>The printer restarts after loading.</p>\n"));
  if (path == "/report.htm")
    return Page(path, Html("Report", "<pre>" + Esc(ReportText(st, s)) + "</pre>\n<p><a href=\"report.txt\">Text version</a></p>\n"));
  if (path == "/report.txt") return Page(path, ReportText(st, s));
  if (path == "/conf.cfg") {
    PanelAnswer a;
    a.page = path;
    a.body = MakeConfigFile(st.ConfText());
    return a;
  }
  // The link has no status line: the configuration tool knows a missing page by this title
  // near the top of the answer, and does not keep it.
  PanelAnswer a = Page(path, Html("Not found", "<p>There is no page " + Esc(path) + " on this printer.</p>\n"));
  a.page = "(not found) " + path;
  return a;
}

// Accepts exactly one character from 1 to 4: "3" gives 3, while "12", "0", "factory" and a missing
// field give false and leave *slot as it was.
bool SlotArg(const std::map<std::string, std::string>& f, int* slot) {
  auto it = f.find("slot");
  if (it == f.end() || it->second.size() != 1 || it->second[0] < '1' || it->second[0] > '4') return false;
  *slot = it->second[0] - '0';
  return true;
}

// Settings pages share one branch, found by turning the form's name back into the page's name; the
// other forms are matched one by one. A refused form answers with restart left false, so the
// printer is not restarted for nothing.
PanelAnswer Post(PanelHost& host, const std::string& path, const std::string& body) {
  Settings& st = host.PanelSettings();
  // substr(4) throws on a path shorter than four characters; HandlePanelRequest rules that out by
  // passing on only paths that start with /prs. For "/prs" itself the result is "/", and the size
  // test below skips the lookup.
  const std::string page = "/" + path.substr(4);  // "/prsser.htm" -> "/ser.htm"
  if (const PageInfo* p = path.size() > 4 ? FindSettingPage(page) : nullptr) {
    std::map<std::string, std::string> form = ParseFormBody(body), changes;
    std::string error;
    // Only the settings of the page that holds the form; other fields are ignored.
    for (const auto& [name, value] : form) {
      const SettingDef* d = st.Find(name);
      if (d && d->page == p->path) changes[name] = value;
    }
    bool restart = false;
    if (!st.Apply(changes, false, &restart, &error))
      return Page(path, ResultPage(p->title, "Nothing was changed: " + error, false, false));
    return Page(path, ResultPage(p->title, "The settings were saved.", restart, true), restart);
  }
  std::map<std::string, std::string> form = ParseFormBody(body);
  if (path == "/prspassword.htm") {
    // SetPassword is reached only when all three checks pass. form[...] adds a missing field as an
    // empty string, so a form without confirm_password fails against a non-empty new password. The
    // length counts bytes after decoding: 32 pass, 33 do not.
    if (!st.CheckPassword(form["old_password"]))
      return Page(path, ResultPage("Password", "The current password is wrong.", false, false));
    if (form["new_password"] != form["confirm_password"])
      return Page(path, ResultPage("Password", "The two new passwords differ.", false, false));
    if (form["new_password"].size() > 32)
      return Page(path, ResultPage("Password", "The new password is longer than 32 characters.", false, false));
    st.SetPassword(form["new_password"]);
    return Page(path, ResultPage("Password", form["new_password"].empty() ? "The password was removed."
                                                                          : "The password was changed.",
                                 false, true));
  }
  if (path == "/prscfgs.htm") {
    if (form["defaults"] != "1") return Page(path, ResultPage("Configuration", "Nothing to do.", false, true));
    bool restart = false;
    st.ResetDefaults(&restart);
    return Page(path, ResultPage("Configuration", "The factory settings were restored.", restart, true), restart);
  }
  if (path == "/prssvcfg.htm") {
    int slot = 0;
    if (!SlotArg(form, &slot)) return Page(path, ResultPage("Save configuration", "Choose a set.", false, false));
    st.SaveSlot(slot);
    return Page(path, ResultPage("Save configuration", "The settings were saved as set " + std::to_string(slot) + ".",
                                 true, true),
                true);
  }
  if (path == "/prsldcfg.htm") {
    bool restart = false;
    // "factory" is tested first, since SlotArg takes only the digits 1 to 4. A bad slot and a
    // failed LoadSlot share one answer; a successful load asks for a restart, as the form page
    // announces.
    if (form["slot"] == "factory") {
      st.ResetDefaults(&restart);
    } else {
      int slot = 0;
      if (!SlotArg(form, &slot) || !st.LoadSlot(slot, &restart))
        return Page(path, ResultPage("Load configuration", "That set is empty.", false, false));
    }
    return Page(path, ResultPage("Load configuration", "The settings were loaded.", true, true), true);
  }
  if (path == "/prspanelkey.htm") {
    const std::string& key = form["key"];
    // The same five names as the buttons of /panelkey.htm. A new button needs its name here too,
    // or its key never reaches the host.
    if (key != "online" && key != "formfeed" && key != "linefeed" && key != "tearoff" && key != "download")
      return Page(path, ResultPage("Panel keys", "Unknown key.", false, false));
    host.PanelKey(key);
    return Page(path, Html("Panel keys", "<p>Key " + Esc(key) + " pressed.</p>\n" + StatusTable(host.PanelState())));
  }
  // Firmware and configuration uploads differ only in the title and the host call. An empty file
  // is answered like a missing one, and a refusal by the host puts its reason on the page.
  if (path == "/prsfwdld.htm" || path == "/prsdwnld.htm") {
    bool firmware = path == "/prsfwdld.htm";
    const char* title = firmware ? "Firmware" : "Configuration file";
    std::map<std::string, std::string> fields;
    std::string name, data;
    if (!ParseMultipart(body, &fields, &name, &data) || data.empty())
      return Page(path, ResultPage(title, "No file arrived. Send files with the configuration tool's download.",
                                   false, false));
    std::vector<uint8_t> file(data.begin(), data.end());
    std::string why;
    bool ok = firmware ? host.PanelFirmware(file, &why) : host.PanelConfig(file, &why);
    if (!ok) return Page(path, ResultPage(title, "The file was refused: " + why, false, false));
    return Page(path, ResultPage(title, "The file was accepted.", true, true), true);
  }
  PanelAnswer a = Page(path, Html("Not found", "<p>There is no form " + Esc(path) + " on this printer.</p>\n"));
  a.page = "(not found) " + path;
  return a;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form text: "a%2Fb+c" becomes "a/b c". A % without two hex digits after it stays as it
// is, so "50%" and "%zz" come through unchanged; testing i + 2 against the size keeps both
// look-aheads inside the string.
std::string UrlDecode(const std::string& s) {
  std::string o;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      o += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      o += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      o += s[i];
    }
  }
  return o;
}

}  // namespace

// The first line needs two spaces, a target that starts with a slash and a protocol that starts
// with HTTP/, or the result is false. For "GET /status.htm?x=1 HTTP/1.1" target keeps the query
// while path is /status.htm, which is what pages are matched by. That line alone, even without a
// line end, is accepted.
bool ParseHttpRequest(const std::string& text, HttpRequest* out) {
  *out = {};
  size_t eol = text.find("\r\n");
  std::string line = text.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  out->method = line.substr(0, sp1);
  out->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (out->target.empty() || out->target[0] != '/' || line.compare(sp2 + 1, 5, "HTTP/") != 0) return false;
  out->path = out->target.substr(0, out->target.find('?'));
  size_t pos = eol == std::string::npos ? text.size() : eol + 2;
  while (pos < text.size()) {
    size_t e = text.find("\r\n", pos);
    if (e == std::string::npos) e = text.size();
    // An empty line ends the headers, and pos then stands at the first byte of the body.
    if (e == pos) {
      pos += 2;
      break;
    }
    std::string h = text.substr(pos, e - pos);
    size_t colon = h.find(':');
    // A line without a colon is dropped. Names are stored in lower case, which the search for
    // content-length below relies on, and a repeated header keeps its last value.
    if (colon != std::string::npos) {
      std::string v = h.substr(colon + 1);
      v.erase(0, v.find_first_not_of(' '));
      out->headers[Lower(h.substr(0, colon))] = v;
    }
    pos = e + 2;
  }
  // After a last header without a line end pos lies beyond the text, where substr would throw; the
  // test leaves the body empty instead.
  if (pos < text.size()) out->body = text.substr(pos);
  auto cl = out->headers.find("content-length");
  if (cl != out->headers.end()) {
    size_t n = 0;
    // The length is used only to cut: with Content-Length 3 the body "a=1" followed by a line end
    // keeps just "a=1", and a larger length leaves the body as it arrived. Values with other
    // characters or more than six digits are ignored, so std::stoul gets only numbers it can hold.
    bool digits = !cl->second.empty() && cl->second.size() < 7 &&
                  cl->second.find_first_not_of("0123456789") == std::string::npos;
    if (digits) n = std::stoul(cl->second);
    if (digits && n < out->body.size()) out->body.resize(n);
  }
  return true;
}

// Splits at & and = before decoding, so encoded separators stay inside their value: "key=a%26b&x"
// gives key the value "a&b" and x an empty one. Empty pairs are skipped, so an empty body gives an
// empty map, and a repeated name keeps its last value.
std::map<std::string, std::string> ParseFormBody(const std::string& body) {
  std::map<std::string, std::string> f;
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t amp = body.find('&', pos);
    if (amp == std::string::npos) amp = body.size();
    std::string pair = body.substr(pos, amp - pos);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      f[UrlDecode(pair.substr(0, eq))] = eq == std::string::npos ? "" : UrlDecode(pair.substr(eq + 1));
    }
    pos = amp + 1;
  }
  return f;
}

// The first part with a file name fills fileName and fileData. Other parts go to fields under
// their names, a second file included, and parts without a name are dropped. The outputs are
// cleared first, so nothing from an earlier call remains.
bool ParseMultipart(const std::string& body, std::map<std::string, std::string>* fields, std::string* fileName,
                    std::string* fileData) {
  fields->clear();
  fileName->clear();
  fileData->clear();
  // The panel's forms come without their Content-Type here: the first line is the delimiter.
  const size_t eol = body.find("\r\n");
  // Needs two dashes, at least one boundary character and a line end: a first line of "--" has eol
  // 2 and is refused, while "--abc" has eol 5 and passes on "abc" without the dashes.
  if (body.compare(0, 2, "--") != 0 || eol == std::string::npos || eol < 3) return false;
  bool sawFile = false;
  return plat::ForEachFormPart(std::string_view(body).substr(2, eol - 2),
                               reinterpret_cast<const uint8_t*>(body.data()), body.size(),
                               [&](const plat::FormPart& p) {
                                 std::string data = body.substr(p.offset, p.size);
                                 if (p.fileName && !sawFile) {
                                   sawFile = true;
                                   *fileName = *p.fileName;
                                   *fileData = std::move(data);
                                 } else if (!p.name.empty()) {
                                   (*fields)[p.name] = std::move(data);
                                 }
                                 return true;
                               });
}

// Each outcome is a page, also for a request that cannot be parsed or a method that is not served.
// Paths under /prs go only to Post and other paths only to Get; a mix-up is answered with a hint
// and changes nothing.
PanelAnswer HandlePanelRequest(PanelHost& host, const std::string& requestText) {
  HttpRequest req;
  if (!ParseHttpRequest(requestText, &req)) {
    PanelAnswer a = Page("(bad request)", Html("Bad request", "<p>The printer did not understand the request.</p>\n"));
    return a;
  }
  if (req.method == "GET") {
    if (req.path.rfind("/prs", 0) == 0)
      return Page(req.path, Html("Form page", "<p>This page takes a form. Use the form that leads here.</p>\n"));
    return Get(host, req.path);
  }
  if (req.method == "POST") {
    if (req.path.rfind("/prs", 0) != 0)
      return Page(req.path, Html("No form", "<p>The page " + Esc(req.path) + " takes no form.</p>\n"));
    return Post(host, req.path, req.body);
  }
  return Page(req.path, Html("Not supported", "<p>Only GET and POST are served.</p>\n"));
}

// Lists the paths Get knows, except the /css.css alias. Pages outside kSettingPages are written
// out by hand, so a new one needs an entry here as well as in Get. Two of the listed pages act
// when requested: /toggle.htm presses a key and /reset.htm asks for a restart.
std::vector<std::string> PanelPages() {
  std::vector<std::string> v = {"/logo.htm", "/toc.htm", "/welcome.htm", "/banner.htm"};
  for (const PageInfo& p : kSettingPages) v.push_back(p.path);
  for (const char* p : {"/password.htm", "/cfgs.htm", "/svcfg.htm", "/ldcfg.htm", "/report.htm", "/index.htm",
                        "/status.htm", "/panelkey.htm", "/tgnet.htm", "/reset.htm", "/restart.htm", "/action.htm",
                        "/toggle.htm", "/report.txt", "/conf.cfg", "/html/css.css"})
    v.push_back(p);
  return v;
}

// Overwrites in place the value of a field whose name contains pass or pw, keeping the length:
// "old_password=ab%21&x=1" becomes "old_password=*****&x=1". The values are lost, so a body still
// to be handled must be masked in a copy.
void MaskSecretFields(std::string* body) {
  size_t pos = 0;
  while (pos < body->size()) {
    size_t amp = body->find('&', pos);
    if (amp == std::string::npos) amp = body->size();
    size_t eq = body->find('=', pos);
    // The search for = can run past the &, so eq < amp tells whether the sign belongs to this
    // pair; a pair without one is left alone.
    if (eq != std::string::npos && eq < amp) {
      std::string name = Lower(body->substr(pos, eq - pos));
      if (name.find("pass") != std::string::npos || name.find("pw") != std::string::npos)
        for (size_t i = eq + 1; i < amp; ++i) (*body)[i] = '*';
    }
    pos = amp + 1;
  }
}

}  // namespace vprinter
