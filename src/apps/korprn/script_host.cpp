/*
 * Runs script lines against an automation object: RunLine parses a line, handles the script's own
 * words itself, and turns the rest into an Invoke by name whose result or error it prints in
 * words. The object's type information, when there is any, decides how arguments are converted and
 * how messages name them. A successful updateVersion or printData call leaves its kind and outcome
 * in the host, and a later wait download reads these to know whether to poll and when to stop.
 * Lines that go wrong come back as false with *error filled.
 */
#include "apps/korprn/script_host.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "apps/korprn/member_notes.h"
#include "apps/korprn/script_parser.h"
#include "platform/world.h"

#include "component/automation/variant.h"
#include "platform/text.h"

namespace korprn {

using namespace autom;

namespace {

std::string Narrow(const std::u16string& s) { return plat::Utf16ToUtf8(s); }

std::string ShowValue(const Variant& v, bool quote) {
  if (v.type() == VarType::Empty) return "(nothing)";
  if (v.type() == VarType::Bstr && quote) return "\"" + v.ToDisplay() + "\"";
  return v.ToDisplay();
}

std::string ShowArgs(const std::vector<Token>& args) {
  std::string s;
  for (size_t k = 0; k < args.size(); ++k) {
    if (k) s += ", ";
    s += args[k].quoted ? "\"" + args[k].text + "\"" : args[k].text;
  }
  return s;
}

}  // namespace

// The object is held by plain pointer and the stream by reference, so both must outlive the host.
// While info_ is null, Find finds nothing and Help refuses.
ScriptHost::ScriptHost(IDispatch* object, std::ostream& out) : obj_(object), out_(out) {
  if (obj_) obj_->GetTypeInfo(0, 0, &info_);
}

const FuncDesc* ScriptHost::Find(DispId id, InvokeKind kind) const {
  if (!info_) return nullptr;
  for (const auto& f : info_->Attributes().funcs) {
    if (f.dispid == id && f.kind == kind) return &f;
  }
  return nullptr;
}

const FuncDesc* ScriptHost::FindAny(DispId id) const {
  if (const FuncDesc* f = Find(id, InvokeKind::Func)) return f;
  if (const FuncDesc* f = Find(id, InvokeKind::PropGet)) return f;
  return Find(id, InvokeKind::PropPut);
}

std::string ScriptHost::Describe(const FuncDesc& f) const {
  std::string s = Narrow(f.name);
  const bool get = Find(f.dispid, InvokeKind::PropGet) != nullptr;
  const bool put = Find(f.dispid, InvokeKind::PropPut) != nullptr;
  if (f.kind != InvokeKind::Func) {
    const FuncDesc* g = Find(f.dispid, InvokeKind::PropGet);
    const FuncDesc* p = Find(f.dispid, InvokeKind::PropPut);
    const ParamDesc* r = g ? g->Retval() : nullptr;
    // A property's type is what its getter returns or, if it has only a setter, the setter's last
    // parameter, which is the value being set.
    const VarType t = r ? r->type : (p && !p->params.empty() ? p->params.back().type : VarType::Empty);
    s += std::string(" : ") + VarTypeName(t) + (get && put ? " property" : get ? " property, read-only" : " property, write-only");
  } else {
    s += "(";
    bool first = true;
    for (const auto& p : f.params) {
      if (p.IsRetval()) continue;
      if (!first) s += ", ";
      first = false;
      s += std::string(VarTypeName(p.type)) + " " + Narrow(p.name);
    }
    s += ")";
    if (const ParamDesc* r = f.Retval()) s += std::string(" => ") + VarTypeName(r->type);
  }
  std::string help = Narrow(f.help);
  s += "   [dispid " + std::to_string(f.dispid) + "] " + help;
  if (const char* note = MemberNote(Narrow(f.name))) s += std::string("\n      ") + note;
  return s;
}

bool ScriptHost::Help(const std::vector<Token>& args, std::string* error) {
  if (!info_) {
    *error = "the object offers no type information";
    return false;
  }
  if (args.empty()) {
    std::u16string lib, libHelp;
    ITypeLib* tl = nullptr;
    if (Succeeded(info_->GetContainingTypeLib(&tl)) && tl) tl->GetDocumentation(-1, &lib, &libHelp);
    out_ << Narrow(info_->Attributes().name) << " (" << Narrow(lib) << ", " << Narrow(libHelp) << ")\n";
    DispId last = -1000;
    for (const auto& f : info_->Attributes().funcs) {
      // Getter and setter share a dispid and Describe covers both, so the second is skipped; this
      // works only while the two stand next to each other in the list.
      if (f.dispid == last) continue;  // one line per property
      last = f.dispid;
      out_ << "  " << Describe(f) << "\n";
    }
    out_ << "Script lines besides the members: pause MS, wait download [s], wait test [s], ? NAME, quit\n";
    return true;
  }
  // The script's own words are asked for too; members never have these names.
  static const std::pair<const char*, const char*> kWords[] = {
      {"pause", "pause MS: waits MS milliseconds (the printer restarting, a test running)"},
      {"wait", "wait download [seconds]: follows updateState until the download's final state (1000 or below 0),\n"
               "      a bar at a terminal, progress lines otherwise (default 600 s)\n"
               "  wait test [seconds]: waits until GetdevTestExResult leaves 100 (default 600 s)"},
      {"help", "help: lists the members; help NAME describes one"},
      {"quit", "quit (or exit): ends the session"},
      {"exit", "quit (or exit): ends the session"},
  };
  for (const auto& [word, text] : kWords) {
    if (plat::AsciiLower(args[0].text) == word) {
      out_ << "  " << text << "\n";
      return true;
    }
  }
  std::u16string name = plat::Utf8ToUtf16(args[0].text);
  DispId id = DISPID_UNKNOWN;
  if (Failed(obj_->GetIDsOfNames(IID_NULL, &name, 1, 0, &id))) {
    *error = "unknown member '" + ClipForMessage(args[0].text) + "'";
    return false;
  }
  out_ << "  " << Describe(*FindAny(id)) << "\n";
  return true;
}

bool ScriptHost::RunLine(const std::string& line, std::string* error) {
  Statement st;
  if (!ParseStatement(line, &st, error)) return false;
  for (Token& t : st.args) {
    // Replaced after parsing, so a folder with blanks or commas in its path stays within one
    // token. The 11 is the length of $SCRIPT_DIR.
    for (size_t at; (at = t.text.find("$SCRIPT_DIR")) != std::string::npos;) t.text.replace(at, 11, scriptFolder_);
  }
  switch (st.kind) {
    case Statement::Kind::Nothing: return true;
    case Statement::Kind::Quit: quit_ = true; return true;
    case Statement::Kind::Help: return Help(st.args, error);
    case Statement::Kind::Pause: return Pause(st.args, error);
    case Statement::Kind::Wait: return Wait(st.args, error);
    default: break;
  }
  // The script's own words have returned by now, so quit and pause work without an object.
  if (!obj_) {
    *error = "no object";
    return false;
  }
  std::u16string name = plat::Utf8ToUtf16(st.member);
  DispId id = DISPID_UNKNOWN;
  if (Failed(obj_->GetIDsOfNames(IID_NULL, &name, 1, 0, &id))) {
    *error = "unknown member '" + ClipForMessage(st.member) + "' (type 'help' for the list)";
    return false;
  }
  const bool put = st.kind == Statement::Kind::Put;
  {
    const std::string lm = plat::AsciiLower(st.member);
    // Wait reads this flag later: a state of 1000 ends a print download but not a firmware update.
    if (lm == "updateversion") lastDownloadFirmware_ = true;
    else if (lm == "printdata") lastDownloadFirmware_ = false;
  }
  // An assignment accepts a setter only; a call or print prefers a method and falls back to the
  // getter.
  const FuncDesc* desc = put ? Find(id, InvokeKind::PropPut) : (Find(id, InvokeKind::Func) ? Find(id, InvokeKind::Func) : Find(id, InvokeKind::PropGet));
  const FuncDesc* any = FindAny(id);
  const std::string display = any ? Narrow(any->name) : st.member;
  if (put && !desc) {
    *error = Find(id, InvokeKind::PropGet) ? display + " is read-only"
                                           : display + " is a method, not a property: call it as '" + display + " ...'";
    return false;
  }

  // Arguments in reverse order; a string parameter takes the token as written.
  std::vector<Variant> args(st.args.size());
  std::vector<VarType> declared;
  if (desc) {
    for (const auto& p : desc->params) {
      if (!p.IsRetval()) declared.push_back(p.type);
    }
  }
  for (size_t k = 0; k < st.args.size(); ++k) {
    const Token& t = st.args[k];
    Variant v;
    int64_t number = 0;
    const bool toString = k < declared.size() && declared[k] == VarType::Bstr;
    // Quotes, a string parameter or text that is no number give a string: 000001 for a string
    // parameter keeps its zeros, otherwise it becomes 1. Numbers beyond 32 bits, such as
    // 2147483648, go as 64-bit.
    if (t.quoted || toString || !ParseInteger(t.text, &number)) v = Variant::Str(plat::Utf8ToUtf16(t.text));
    else if (number >= INT32_MIN && number <= INT32_MAX) v = Variant::I4(static_cast<int32_t>(number));
    else v = Variant::I8(number);
    // Automation expects the last argument first: for getEDS(22, 1), 22 goes to args[1] and 1 to
    // args[0].
    args[st.args.size() - 1 - k] = std::move(v);
  }
  // Cleared right before the call, so a later explanation holds only what was recorded from here
  // on.
  if (clearDiagnosis_) clearDiagnosis_();
  // Automation wants the value of a property put passed as a named argument with this id; putId
  // must live until Invoke returns, since params points to it.
  DispId putId = DISPID_PROPERTYPUT;
  DispParams params{args.data(), put ? &putId : nullptr, static_cast<uint32_t>(args.size()), put ? 1u : 0u};
  Variant result;
  uint32_t argErr = 0;
  // A script does not say whether a name is a method or a property, so both flags are given and
  // the object takes the one that fits.
  const uint16_t flags = put ? DISPATCH_PROPERTYPUT : (DISPATCH_METHOD | DISPATCH_PROPERTYGET);
  const HRESULT hr = obj_->Invoke(id, IID_NULL, 0, flags, &params, &result, nullptr, &argErr);

  if (Failed(hr)) {
    std::ostringstream e;
    const size_t want = declared.size();
    if (hr == DISP_E_BADPARAMCOUNT) {
      if (desc && desc->kind == InvokeKind::PropGet) {
        e << display << " is a property and takes no arguments; set it with '" << display << " = value'";
      } else {
        e << display << " takes " << want << (want == 1 ? " argument" : " arguments");
        if (desc) {
          std::string names;
          for (const auto& p : desc->params) {
            if (p.IsRetval()) continue;
            names += (names.empty() ? "" : ", ") + Narrow(p.name);
          }
          if (!names.empty()) e << " (" << names << ")";
        }
        e << ", " << st.args.size() << " given";
      }
    } else if ((hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW) && argErr < st.args.size()) {
      // argErr indexes the reversed array: with two arguments, argErr 0 means the second, 2 - 1 -
      // 0 = 1. An assignment has just one value, so its position is 0.
      const size_t pos = put ? 0 : st.args.size() - 1 - argErr;
      const VarType want_t = pos < declared.size() ? declared[pos] : VarType::Variant;
      std::string pname = desc && pos < desc->params.size() ? Narrow(desc->params[pos].name) : "";
      e << (put ? "the value" : "argument " + std::to_string(pos + 1) + (pname.empty() ? "" : " (" + pname + ")"))
        << " of " << display << ": " << ClipForMessage(ShowArgs({st.args[pos]}))
        << (hr == DISP_E_OVERFLOW ? " is out of range for " : " is not a ") << VarTypeName(want_t);
    } else if (hr == E_NOTIMPL) {
      e << display << " is not available in this version (E_NOTIMPL)";
    } else {
      e << display << " failed: " << HResultName(hr);
    }
    *error = e.str();
    return false;
  }

  {
    const std::string lm = plat::AsciiLower(st.member);
    if (lm == "updateversion" || lm == "printdata") {
      // Only an answer of 1 counts as started; after any other, wait download refuses to poll.
      downloadStarted_ = result.AsInt64() == 1;
      lastDownloadMember_ = display;
    }
  }
  const std::string lm = plat::AsciiLower(st.member);
  // Only methods can count as failed: a property that reads 0 or empty is simply showing its
  // value.
  const bool method = desc && desc->kind == InvokeKind::Func;
  // Zero means "failed" for the component's calls, except where it is the printer's answer.
  const bool answeredFailure =
      method && desc->Retval() && lm != "getdevtestexresult" && lm != "devtestex4" &&
      ((result.type() == VarType::Bstr && result.AsString().empty()) ||
       (result.type() != VarType::Bstr && result.type() != VarType::ArrayOfVariant &&
        result.type() != VarType::Empty && result.AsInt64() == 0));
  if (st.kind == Statement::Kind::Print) {
    out_ << ShowValue(result, false) << (hr == S_FALSE ? " (S_FALSE)" : "") << "\n";
  } else if (!put && desc && desc->Retval()) {
    out_ << display;
    if (!st.args.empty()) out_ << "(" << ShowArgs(st.args) << ")";
    out_ << " => " << ShowValue(result, true) << (hr == S_FALSE ? " (S_FALSE)" : "") << "\n";
  } else if (hr == S_FALSE) {
    out_ << display << " => S_FALSE\n";
  }
  if (lm == "connect" && answeredFailure && explainDiagnosis_) {
    const std::string why = explainDiagnosis_();
    if (!why.empty()) out_ << "  no printer: " << why << "\n";
  }
  // A print asks for the value itself, so under strict a 0 there does not end the run.
  if (strict_ && answeredFailure && st.kind != Statement::Kind::Print) {
    *error = display + " answered " + ShowValue(result, true) + " (--strict ends the run on a failed call)";
    return false;
  }
  return true;
}

// ---- pause and wait -------------------------------------------------------------------------

bool ScriptHost::Pause(const std::vector<Token>& args, std::string* error) {
  int64_t ms = 0;
  if (args.size() != 1 || !ParseInteger(args[0].text, &ms) || ms < 0 || ms > 3600000) {
    *error = "pause takes milliseconds (0 to 3600000): pause 500";
    return false;
  }
  // In steps, so that Ctrl+C at the prompt ends a long pause.
  const uint32_t start = plat::TickCount();
  while (!Interrupted()) {
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 gives
    // 32 ms.
    const uint32_t gone = plat::TickCount() - start;
    if (gone >= ms) return true;
    // Asks for 100 ms at most and not more than what is left: the last step of pause 250 is about
    // 50 ms. The limit of 3600000 keeps the cast within 32 bits.
    plat::Sleep(std::min<uint32_t>(static_cast<uint32_t>(ms) - gone, 100));
  }
  *error = "pause interrupted";
  return false;
}

// Passes both the method and the getter flag, so the caller need not know which of the two the
// name is. *value is written only on success.
bool ScriptHost::ReadNumber(const std::u16string& name, int64_t* value) {
  std::u16string n = name;
  DispId id = DISPID_UNKNOWN;
  if (!obj_ || Failed(obj_->GetIDsOfNames(IID_NULL, &n, 1, 0, &id))) return false;
  DispParams params{nullptr, nullptr, 0, 0};
  Variant result;
  if (Failed(obj_->Invoke(id, IID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &params, &result, nullptr, nullptr)))
    return false;
  *value = result.AsInt64();
  return true;
}

namespace {
// The final states below 0 in words, so that a user need not look them up.
std::string StateWords(int64_t value) {
  switch (value) {
    case -1: return " (I/O error)";
    case -2: return " (firmware accepted)";
    case -3: return " (firmware refused)";
    case -4: return " (no verdict from the printer)";
    default: return "";
  }
}
}  // namespace

void ScriptHost::ShowProgress(const std::string& what, int64_t value, bool final) {
  if (terminal_) {
    // Values from 0 to 1000 are tenths of a percent: 425 draws 425 * 40 / 1000 = 17 of 40 marks
    // and prints 42.5%. The carriage return goes back to the line's start, so each call redraws
    // the same line.
    if (value >= 0 && value <= 1000) {
      const int filled = static_cast<int>(value * 40 / 1000);
      out_ << "\r" << what << " [" << std::string(filled, '#') << std::string(40 - filled, '.') << "] " << value / 10
           << "." << value % 10 << "%";
    } else {
      out_ << "\r" << what << " " << value << StateWords(value) << std::string(40, ' ');
    }
    if (final) out_ << "\n";
    out_ << std::flush;
    return;
  }
  // Plain lines: every tenth of the way and the end, so a log stays short.
  if (final || value < 0 || lastShown_ < 0 || value - lastShown_ >= 100) {
    out_ << what << " " << value << StateWords(value) << "\n" << std::flush;
    // Remembered so that after 0 is shown, 99 stays silent and 100 is printed. While it is below
    // 0, as at the start of a wait, the next value is printed whatever it is.
    lastShown_ = value;
  }
}

// Polls one value about ten times a second until it is final, the user interrupts or the time runs
// out. The value is read before the other two are checked, so a final state that arrives at the
// last moment still counts.
bool ScriptHost::Wait(const std::vector<Token>& args, std::string* error) {
  const std::string kind = args.empty() ? "" : plat::AsciiLower(args[0].text);
  int64_t seconds = 600;
  if ((kind != "download" && kind != "test") || args.size() > 2 ||
      (args.size() == 2 && (!ParseInteger(args[1].text, &seconds) || seconds <= 0 || seconds > 86400))) {
    *error = "wait download [seconds] | wait test [seconds]";
    return false;
  }
  const bool download = kind == "download";
  if (download && !downloadStarted_) {
    // updateState stays 0 after a download that did not start: waiting would only run
    // out the time.
    *error = lastDownloadMember_.empty() ? "wait download: no download was started"
                                         : "wait download: the last download did not start (" + lastDownloadMember_ +
                                               " returned 0)";
    return false;
  }
  const std::u16string name = download ? u"updateState" : u"GetdevTestExResult";
  const std::string label = download ? "updateState" : "GetdevTestExResult";
  const uint64_t limitMs = static_cast<uint64_t>(seconds) * 1000;
  const uint32_t start = plat::TickCount();
  lastShown_ = -1000;
  int64_t last = INT64_MIN;
  for (;;) {
    int64_t v = 0;
    if (!ReadNumber(name, &v)) {
      *error = "cannot read " + label;
      return false;
    }
    // For a download anything below 0 is final, and 1000 only for printData, since a firmware
    // update still waits for its verdict there. A test is running while the value is 100.
    const bool final = download ? (v < 0 || (v == 1000 && !lastDownloadFirmware_)) : v != 100;
    // A repeated value is not shown again, but the final one is shown in any case, so that the
    // bar's line gets ended.
    if (v != last || final) {
      if (download) ShowProgress(label, v, final);
      else if (final) out_ << label << " => " << v << "\n";
      last = v;
    }
    if (final) {
      // -2 means the firmware was accepted, so strict mode lets it pass; -1, -3 and -4 fail the
      // line.
      if (strict_ && download && v < 0 && v != -2) {
        *error = "wait download: the download ended with " + std::to_string(v) + StateWords(v) +
                 " (--strict ends the run on a failed download)";
        return false;
      }
      return true;
    }
    if (Interrupted()) {
      // The bar leaves the cursor on its own line; the newline keeps the error message off it.
      if (terminal_ && download) out_ << "\n";
      *error = "wait " + kind + " interrupted (still " + std::to_string(v) + ")";
      return false;
    }
    if (plat::TickCount() - start >= limitMs) {
      if (terminal_ && download) out_ << "\n";
      *error = "wait " + kind + ": still " + std::to_string(v) + " after " + std::to_string(seconds) + " s";
      return false;
    }
    plat::Sleep(100);
  }
}

}  // namespace korprn
