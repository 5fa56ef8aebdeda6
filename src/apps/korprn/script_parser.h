// The korprn script language's parser: one line into a statement (its kind, the member
// and the argument tokens), with nothing run. The language itself is described at the
// head of script_host.h, which runs what this returns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korprn {

struct Token {
  std::string text;
  bool quoted = false;
};

struct Statement {
  enum class Kind { Nothing, Call, Put, Print, Help, Quit, Pause, Wait } kind = Kind::Nothing;
  std::string member;
  std::vector<Token> args;
};

// false with a message when the line is not a statement.
bool ParseStatement(const std::string& line, Statement* st, std::string* error);

// A number token: decimal, &H.. or 0x.. hex, with an optional sign. false when it is
// none or does not fit 64 bits.
bool ParseInteger(const std::string& t, int64_t* v);

// A piece of the user's line shortened for a message: a huge token is not echoed whole.
std::string ClipForMessage(const std::string& text);

}  // namespace korprn
