// korprn's answer to the component's file dialogs: the paths given on the command line
// (--dialog-answer, in order; an empty one is Cancel), then, when korprn runs at a
// terminal, a question at the terminal (a path; an empty line is Cancel). Otherwise Cancel.
#pragma once

#include <deque>
#include <istream>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "platform/dialogs.h"
#include "platform/mutex.h"

namespace korprn {

class TerminalDialogs final : public plat::DialogService {
 public:
  // `in` is read only when `ask` is set (standard input is a terminal).
  TerminalDialogs(std::deque<std::string> answers, bool ask, std::istream& in, std::ostream& out);
  std::optional<std::u16string> AskFile(const plat::FileDialogRequest& request) override;

 private:
  plat::Mutex mu_;  // one question at a time, answers taken in order
  std::deque<std::string> answers_ KP_GUARDED_BY(mu_);
  bool ask_;
  std::istream& in_;
  std::ostream& out_;
};

}  // namespace korprn
