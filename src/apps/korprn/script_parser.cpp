/*
 * Turns one script line into a Statement without running anything. ParseStatement trims the line,
 * drops comments, takes an optional print mark and the member name, and uses what follows the name
 * to choose the kind. ReadArgs then cuts the rest into tokens, moving the caller's index as it
 * goes. Tokens stay text here; ParseInteger is applied to them later, when the statement is run.
 */
#include "apps/korprn/script_parser.h"

#include <cctype>
#include <cstdint>

#include "platform/text.h"

namespace korprn {

namespace {

bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Reads arguments from `s` at `i` until the end (or `close` when set).
bool ReadArgs(const std::string& s, size_t& i, char close, std::vector<Token>* out,
              std::string* error) {
  const size_t n = s.size();
  while (true) {
    while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
    // A comment mark counts only where a token would start; inside a bare word, as in a#b, it is
    // an ordinary character. If a closing bracket is still due, the line has ended too early.
    if (i >= n || s[i] == '\'' || s[i] == '#') {
      if (close) {
        *error = std::string("missing '") + close + "'";
        return false;
      }
      return true;
    }
    if (close && s[i] == close) {
      ++i;
      return true;
    }
    Token t;
    if (s[i] == '"') {
      t.quoted = true;
      ++i;
      bool closed = false;
      while (i < n) {
        if (s[i] == '"') {
          // Two quotes inside a string stand for one: "a""b" gives a"b.
          if (i + 1 < n && s[i + 1] == '"') {
            t.text += '"';
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        t.text += s[i++];
      }
      if (!closed) {
        *error = "a string is not closed (missing '\"')";
        return false;
      }
    } else {
      while (i < n && s[i] != ' ' && s[i] != '\t' && s[i] != ',' && s[i] != '"' &&
             !(close && s[i] == close) && s[i] != '(' && s[i] != ')')
        t.text += s[i++];
      // A bracket is standing where a token should begin. Without this error the loop would push
      // empty tokens and never advance.
      if (t.text.empty()) {
        *error = std::string("unexpected '") + s[i] + "'";
        return false;
      }
    }
    out->push_back(std::move(t));
  }
}

}  // namespace

bool ParseInteger(const std::string& t, int64_t* v) {
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    neg = t[i] == '-';
    ++i;
  }
  unsigned base = 10;
  // The prefix needs at least one character after it, so a bare 0x is read as decimal and fails at
  // the x.
  if (t.size() > i + 2 && ((t[i] == '&' && (t[i + 1] == 'h' || t[i + 1] == 'H')) ||
                           (t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')))) {
    base = 16;
    i += 2;
  }
  if (i >= t.size()) return false;
  uint64_t m = 0;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c)))
      d = static_cast<unsigned>(std::tolower(c) - 'a' + 10);
    else
      return false;
    // Checked before multiplying, so m * base + d cannot wrap.
    if (m > (UINT64_MAX - d) / base) return false;
    m = m * base + d;
  }
  // The same bound for both signs keeps the negation from overflowing. Hex is not folded to a
  // negative number: &HFFFFFFFF is 4294967295.
  if (m > static_cast<uint64_t>(INT64_MAX)) return false;
  *v = neg ? -static_cast<int64_t>(m) : static_cast<int64_t>(m);
  return true;
}

std::string ClipForMessage(const std::string& text) {
  constexpr size_t kShown = 60;
  if (text.size() <= kShown) return text;
  // The text is longer than 60 bytes here, so text[cut] exists. If a character fills bytes 59 to
  // 61, byte 60 continues it and the cut moves back to 59.
  size_t cut = kShown;
  // Not in the middle of a UTF-8 character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "... (" + std::to_string(text.size()) + " bytes)";
}

bool ParseStatement(const std::string& raw, Statement* st, std::string* error) {
  *st = Statement();
  std::string line = raw;
  while (!line.empty() &&
         (line.back() == '\r' || line.back() == '\n' || line.back() == ' ' || line.back() == '\t'))
    line.pop_back();
  size_t i = 0;
  const size_t n = line.size();
  while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i >= n || line[i] == '\'' || line[i] == '#' || line.compare(i, 2, "//") == 0) return true;
  // Needs a blank or the end after it, so a member whose name merely begins with rem is still a
  // member.
  if (n - i >= 3 && plat::AsciiLower(line.substr(i, 3)) == "rem" &&
      (n - i == 3 || line[i + 3] == ' '))
    return true;

  bool print = false;
  if (line[i] == '?') {
    print = true;
    ++i;
  } else if (n - i > 6 && plat::AsciiLower(line.substr(i, 6)) == "print ") {
    // The blank after print is part of the match, which keeps printData a member name.
    print = true;
    i += 6;
  }
  while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i >= n || !IsIdentStart(line[i])) {
    *error = print ? "'?' needs a member name" : "a line starts with a member name";
    return false;
  }
  std::string name;
  while (i < n && (IsIdentChar(line[i]) || line[i] == '.')) name += line[i++];
  // Scripts written for other hosts name the object first: obj.Connect 0.
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name = name.substr(dot + 1);
  if (name.empty()) {
    *error = "a line starts with a member name";
    return false;
  }
  st->member = name;
  while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;

  const std::string lname = plat::AsciiLower(name);
  if (!print && (lname == "quit" || lname == "exit") && i >= n) {
    st->kind = Statement::Kind::Quit;
    return true;
  }
  if (!print && (lname == "help" || lname == "members")) {
    st->kind = Statement::Kind::Help;
    return ReadArgs(line, i, 0, &st->args, error);
  }
  // With = after it the word is taken as a member to set, and after a print mark as a member to
  // read.
  if (!print && (lname == "pause" || lname == "wait") && (i >= n || line[i] != '=')) {
    st->kind = lname == "pause" ? Statement::Kind::Pause : Statement::Kind::Wait;
    return ReadArgs(line, i, 0, &st->args, error);
  }
  if (!print && i < n && line[i] == '=') {
    ++i;
    st->kind = Statement::Kind::Put;
    if (!ReadArgs(line, i, 0, &st->args, error)) return false;
    // Blanks and commas split values, so a text with blanks must be quoted to count as one.
    if (st->args.size() != 1) {
      *error = st->args.empty() ? "'=' needs a value" : "'=' takes one value";
      return false;
    }
    return true;
  }
  st->kind = print ? Statement::Kind::Print : Statement::Kind::Call;
  if (i < n && line[i] == '(') {
    ++i;
    if (!ReadArgs(line, i, ')', &st->args, error)) return false;
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i < n && line[i] != '\'' && line[i] != '#') {
      *error = "unexpected text after ')'";
      return false;
    }
    return true;
  }
  return ReadArgs(line, i, 0, &st->args, error);
}

}  // namespace korprn
