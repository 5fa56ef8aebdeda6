/*
 * Answers file dialogs without a window. Prepared answers are used up in order first; after that
 * the user is asked at the terminal if ask_ allows it, and otherwise the dialog is cancelled. An
 * empty result means Cancel. mu_ is held for the whole dialog, typing included, so dialogs from
 * several threads come one after another.
 */
#include "apps/korprn/terminal_dialogs.h"

#include "platform/text.h"

namespace korprn {

TerminalDialogs::TerminalDialogs(std::deque<std::string> answers, bool ask, std::istream& in, std::ostream& out)
    : answers_(std::move(answers)), ask_(ask), in_(in), out_(out) {}

std::optional<std::u16string> TerminalDialogs::AskFile(const plat::FileDialogRequest& request) {
  plat::MutexLock g(mu_);
  std::string filters;
  for (const auto& f : request.filters) filters += (filters.empty() ? "" : ", ") + plat::Utf16ToUtf8(f.label);
  const std::string what = std::string(request.save ? "Save as" : "Open") + (filters.empty() ? "" : " " + filters);
  if (!answers_.empty()) {
    const std::string a = answers_.front();
    answers_.pop_front();
    // An empty prepared answer stands for Cancel; it is used up like any other.
    if (a.empty()) {
      out_ << "[dialog] " << what << ": Cancel\n";
      return std::nullopt;
    }
    std::string why;
    auto checked = plat::CheckFileAnswer(request, plat::Utf8ToUtf16(a), &why);
    out_ << "[dialog] " << what << ": " << a << (checked ? "" : " (" + why + ": Cancel)") << "\n";
    return checked;
  }
  if (!ask_) {
    out_ << "[dialog] " << what << ": Cancel (no answer given; see --dialog-answer)\n";
    return std::nullopt;
  }
  for (;;) {
    out_ << what << " - path (empty line = Cancel): " << std::flush;
    std::string line;
    if (!std::getline(in_, line)) return std::nullopt;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) return std::nullopt;
    std::string why;
    // A typed path that is refused is asked for again, while a refused prepared one cancels.
    if (auto checked = plat::CheckFileAnswer(request, plat::Utf8ToUtf16(line), &why)) return checked;
    out_ << "  " << why << "\n";
  }
}

}  // namespace korprn
