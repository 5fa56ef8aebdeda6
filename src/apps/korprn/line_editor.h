// The korprn prompt at a terminal, through libedit: line editing, a history kept between
// sessions, tab completion of the object's members, the script's words and help topics,
// and Ctrl+C that clears the line instead of ending the session.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace korprn {

// What a word at `cursor` in `line` may be completed to: members (and the script's
// words) first on a line, after "help", after "?"; download/test after "wait". `start`
// is where the word begins.
std::vector<std::string> CompletionCandidates(const std::string& line, size_t cursor,
                                              const std::vector<std::string>& members, size_t* start);

class LineEditor {
 public:
  // `historyFile` empty: no history is read or kept.
  LineEditor(const char* program, std::vector<std::string> members, std::string historyFile);
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  enum class Result { Line, Cleared, End };
  // Reads one line at `prompt` (without its newline). Cleared: Ctrl+C emptied it.
  Result Read(const char* prompt, std::string* line);
  // Remembers a line that was run (saved at once, so a killed session keeps it).
  void Remember(const std::string& line);
  // The first problem with the history file, once, or "".
  std::string TakeHistoryProblem();

  // Used by the editor's callbacks.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// $XDG_STATE_HOME/norvik-printers/korprn_history, else ~/.local/state/...; "" without either.
std::string DefaultHistoryFile();

}  // namespace korprn
