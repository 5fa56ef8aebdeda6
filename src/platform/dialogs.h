// File dialogs as a service of the world. The component asks for a file to open or to
// save; who answers depends on where it runs: a Qt host answers with QFileDialog (the
// desktop's own chooser), korprn at its terminal or from its command line, the simulated
// world from the test. Nothing below the programs links a GUI toolkit.
//
// The request carries the rules a Windows file dialog would enforce (filters, default
// extension, path and file must exist); a service checks its answer with CheckFileAnswer
// before giving it, so every service applies the same rules.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/mutex.h"

namespace plat {

struct FileFilter {
  std::u16string label;    // "cfg(*.cfg)"
  std::u16string pattern;  // "*.cfg"
};

struct FileDialogRequest {
  bool save = false;                 // a save dialog (else an open dialog)
  std::vector<FileFilter> filters;
  std::u16string defaultExtension;   // added to a name without one ("cfg")
  size_t maxPathChars = 260;         // longer answers are refused
  bool pathMustExist = true;         // the folder must exist
  bool fileMustExist = true;         // the file itself must exist
};

class DialogService {
 public:
  virtual ~DialogService() = default;
  // The chosen path, or nothing for Cancel.
  virtual std::optional<std::u16string> AskFile(const FileDialogRequest& request) = 0;
};

// Applies the request's rules to a typed or chosen path: adds the default extension to a
// name without one and checks length and existence. Nothing when the answer breaks a rule
// (`why` then says which, for a service that asks again).
std::optional<std::u16string> CheckFileAnswer(const FileDialogRequest& request, const std::u16string& path,
                                              std::string* why = nullptr);

// A service that cancels every dialog: the default of a world nobody answers for.
class CancelDialogs final : public DialogService {
 public:
  std::optional<std::u16string> AskFile(const FileDialogRequest&) override { return std::nullopt; }
};

// Answers from a queue, in order: a path (checked as a dialog would) or nothing (Cancel).
// An empty queue cancels. Tests, scripts and the simulated world use it.
class QueuedDialogs final : public DialogService {
 public:
  void Push(std::optional<std::u16string> answer);
  std::optional<std::u16string> AskFile(const FileDialogRequest& request) override;
  // The requests asked so far (tests look at filters and kinds).
  std::vector<FileDialogRequest> Asked() const;
  size_t Pending() const;

 private:
  mutable Mutex mu_;
  std::deque<std::optional<std::u16string>> answers_ KP_GUARDED_BY(mu_);
  std::vector<FileDialogRequest> asked_ KP_GUARDED_BY(mu_);
};

}  // namespace plat
