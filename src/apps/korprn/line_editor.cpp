/*
 * Reads lines at the prompt through libedit and works out what Tab may complete. The LineEditor
 * constructor ties a history and an editor to one Impl; during Read, libedit calls Impl's static
 * functions, which find that Impl again through the client data. Interrupt reports back to Read
 * through the cleared flag, and Complete takes its choices from CompletionCandidates, which knows
 * nothing of the terminal. Read doesn't add to the history: the caller passes the lines worth
 * keeping to Remember, then asks TakeHistoryProblem whether saving failed.
 */
#include "apps/korprn/line_editor.h"

#include <histedit.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/text.h"

namespace korprn {

namespace {

// The script's own words, completed beside the members.
const char* const kScriptWords[] = {"help", "pause", "wait", "quit", "exit"};

// Slashes, dots and dashes belong to a word, so a path is one word. The quote is a separator, so
// the word after an opening quote starts behind it and the quote is counted as standing before it.
bool IsWordChar(char c) {
  return !(c == ' ' || c == '\t' || c == '(' || c == ')' || c == ',' || c == '?' || c == '=' || c == '"');
}

// An empty prefix matches everything, so Tab on an empty word offers the whole pool.
bool StartsWithNoCase(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && plat::AsciiLower(s.substr(0, prefix.size())) == plat::AsciiLower(prefix);
}

}  // namespace

std::vector<std::string> CompletionCandidates(const std::string& line, size_t cursor,
                                              const std::vector<std::string>& members, size_t* start) {
  // Keeps the backward scan inside the line when the cursor lies past its end.
  cursor = std::min(cursor, line.size());
  size_t b = cursor;
  while (b > 0 && IsWordChar(line[b - 1])) --b;
  *start = b;
  const std::string word = line.substr(b, cursor - b);
  // The words before this one.
  std::vector<std::string> before;
  bool print = false;
  // Stops at b, so the word being completed is not counted among the earlier ones. For "help get",
  // before holds just "help" and word is "get".
  for (size_t i = 0; i < b;) {
    // The question mark separates words, so "? con" still has no word before "con"; the flag alone
    // keeps the script's words out of the pool.
    if (line[i] == '?') print = true;
    if (!IsWordChar(line[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < b && IsWordChar(line[j])) ++j;
    before.push_back(plat::AsciiLower(line.substr(i, j - i)));
    i = j;
  }
  // Inside a quoted string nothing is completed.
  if (std::count(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(b), '"') % 2 == 1) return {};
  // Stays empty in every other position, such as after "getEDS ", and the result is then empty
  // too.
  std::vector<std::string> pool;
  if (before.empty()) {
    pool = members;
    if (!print) pool.insert(pool.end(), std::begin(kScriptWords), std::end(kScriptWords));
  } else if (before.size() == 1 && before[0] == "help") {
    pool = members;
    pool.insert(pool.end(), std::begin(kScriptWords), std::end(kScriptWords));
  } else if (before.size() == 1 && before[0] == "wait") {
    pool = {"download", "test"};
  }
  std::vector<std::string> out;
  for (const std::string& c : pool) {
    // The pool may hold a name twice; exact duplicates are dropped, as two equal entries would
    // keep Complete from seeing a single match.
    if (StartsWithNoCase(c, word) && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  // Complete takes the letter case of a shared start from the first entry, so this order decides
  // it.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& c) {
    return plat::AsciiLower(a) < plat::AsciiLower(c);
  });
  return out;
}

struct LineEditor::Impl {
  EditLine* el = nullptr;
  History* hist = nullptr;
  std::vector<std::string> members;
  std::string historyFile;
  // Once set, Remember stops writing the file for the rest of the session.
  std::string problem;
  bool problemTold = false;
  bool cleared = false;
  std::string prompt;

  static Impl* Of(EditLine* e) {
    void* p = nullptr;
    el_get(e, EL_CLIENTDATA, &p);
    return static_cast<Impl*>(p);
  }
  // libedit gets a pointer into the stored string, which is why Read copies the prompt before
  // calling el_gets.
  static char* Prompt(EditLine* e) { return const_cast<char*>(Of(e)->prompt.c_str()); }

  // CC_NEWLINE makes el_gets return at once; the flag tells Read to discard whatever had been
  // typed.
  static unsigned char Interrupt(EditLine* e, int) {
    Of(e)->cleared = true;
    std::fputs("^C\n", stdout);
    return CC_NEWLINE;
  }

  static unsigned char Complete(EditLine* e, int) {
    Impl* self = Of(e);
    const LineInfo* li = el_line(e);
    // The length comes from lastchar, not from a terminating zero.
    const std::string line(li->buffer, static_cast<size_t>(li->lastchar - li->buffer));
    const size_t cursor = static_cast<size_t>(li->cursor - li->buffer);
    size_t start = 0;
    const std::vector<std::string> found = CompletionCandidates(line, cursor, self->members, &start);
    if (found.empty()) return CC_REFRESH_BEEP;
    // The longest start the candidates share (letter case as the first one writes it).
    size_t common = found[0].size();
    for (const std::string& c : found) {
      size_t k = 0;
      while (k < common && k < c.size() && std::tolower(static_cast<unsigned char>(c[k])) ==
                                               std::tolower(static_cast<unsigned char>(found[0][k])))
        ++k;
      common = k;
    }
    const size_t typed = cursor - start;
    // With getEDS and getEDSVal as candidates, "getED" has 5 characters typed and 6 shared, so it
    // grows to "getEDS". The next Tab finds 6 and 6, nothing to add, and prints the list instead.
    if (found.size() == 1 || common > typed) {
      // The typed part is replaced, so "conn" becomes "Connect".
      el_deletestr(e, static_cast<int>(typed));
      std::string insert = found[0].substr(0, found.size() == 1 ? found[0].size() : common);
      // The blank follows a sole match only; a shared start may still be continued.
      if (found.size() == 1) insert += ' ';
      el_insertstr(e, insert.c_str());
      return CC_REFRESH;
    }
    std::string list = "\n";
    for (const std::string& c : found) list += c + "  ";
    list += "\n";
    std::fputs(list.c_str(), stdout);
    std::fflush(stdout);
    return CC_REDISPLAY;
  }
};

LineEditor::LineEditor(const char* program, std::vector<std::string> members, std::string historyFile)
    : impl_(std::make_unique<Impl>()) {
  impl_->members = std::move(members);
  impl_->historyFile = std::move(historyFile);
  impl_->hist = history_init();
  HistEvent ev;
  history(impl_->hist, &ev, H_SETSIZE, 1000);
  history(impl_->hist, &ev, H_SETUNIQUE, 1);
  if (!impl_->historyFile.empty()) {
    std::error_code ec;
    // The error code overload doesn't throw; a folder that cannot be made shows up later, when
    // Remember saves.
    std::filesystem::create_directories(std::filesystem::path(impl_->historyFile).parent_path(), ec);
    // A missing file is a first session; any other reading problem shows when saving.
    history(impl_->hist, &ev, H_LOAD, impl_->historyFile.c_str());
  }
  impl_->el = el_init(program, stdin, stdout, stderr);
  EditLine* e = impl_->el;
  // Has to be set before any callback runs, since each of them reaches its Impl through it.
  el_set(e, EL_CLIENTDATA, impl_.get());
  el_set(e, EL_EDITOR, "emacs");
  el_set(e, EL_PROMPT, &Impl::Prompt);
  el_set(e, EL_HIST, history, impl_->hist);
  // Ctrl+C reaches the editor as a key while a line is edited: it clears the line.
  el_set(e, EL_SETTY, "-d", "-isig", nullptr);
  // The wide form: the narrow one keeps wide copies of the names that it never frees.
  el_wset(e, EL_ADDFN, L"korprn-interrupt", L"clear the line", &Impl::Interrupt);
  // The name must equal the one just added, and the binding comes before el_source, so the user's
  // settings can still change the key.
  el_set(e, EL_BIND, "^C", "korprn-interrupt", nullptr);
  el_wset(e, EL_ADDFN, L"korprn-complete", L"complete a member or word", &Impl::Complete);
  el_set(e, EL_BIND, "^I", "korprn-complete", nullptr);
  // The user's own ~/.editrc settings.
  el_source(e, nullptr);
}

LineEditor::~LineEditor() {
  // The editor holds a pointer to the history, so it ends first.
  el_end(impl_->el);
  history_end(impl_->hist);
}

LineEditor::Result LineEditor::Read(const char* prompt, std::string* line) {
  impl_->prompt = prompt;
  impl_->cleared = false;
  int count = 0;
  const char* got = el_gets(impl_->el, &count);
  // Tested before count, because Ctrl+C on an empty line can leave nothing to return, which would
  // pass for End. A plain Enter still counts its newline, so it gives an empty Line.
  if (impl_->cleared) {
    line->clear();
    return Result::Cleared;
  }
  if (!got || count <= 0) return Result::End;
  line->assign(got, static_cast<size_t>(count));
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  return Result::Line;
}

void LineEditor::Remember(const std::string& line) {
  if (line.find_first_not_of(" \t") == std::string::npos) return;
  HistEvent ev;
  history(impl_->hist, &ev, H_ENTER, line.c_str());
  if (impl_->historyFile.empty() || !impl_->problem.empty()) return;
  // H_SAVE writes the whole list, not just the new line. After a failure the history goes on in
  // memory.
  if (history(impl_->hist, &ev, H_SAVE, impl_->historyFile.c_str()) < 0)
    impl_->problem = "the history is not kept: cannot write " + impl_->historyFile;
}

std::string LineEditor::TakeHistoryProblem() {
  // An empty answer doesn't use up the one report; only handing out a real problem does.
  if (impl_->problemTold) return {};
  if (!impl_->problem.empty()) impl_->problemTold = true;
  return impl_->problem;
}

std::string DefaultHistoryFile() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::string dir;
  // A relative XDG_STATE_HOME is ignored and HOME is tried instead.
  if (state && *state == '/') {
    dir = state;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    dir = std::string(home) + "/.local/state";
  } else {
    return {};
  }
  return dir + "/norvik-printers/korprn_history";
}

}  // namespace korprn
