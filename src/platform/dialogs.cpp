#include "platform/dialogs.h"

#include <filesystem>
#include <system_error>

#include "platform/text.h"

namespace plat {

namespace {

bool IsFolder(const std::string& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

bool IsFile(const std::string& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec) && !std::filesystem::is_directory(p, ec);
}

}  // namespace

std::optional<std::u16string> CheckFileAnswer(const FileDialogRequest& request, const std::u16string& path,
                                              std::string* why) {
  auto refuse = [&](const char* text) -> std::optional<std::u16string> {
    if (why) *why = text;
    return std::nullopt;
  };
  if (path.empty()) return refuse("no file name");
  if (path.find(u'\0') != std::u16string::npos) return refuse("the name holds a NUL character");
  std::u16string p = path;
  const size_t slash = p.rfind(u'/');
  const std::u16string leaf = slash == std::u16string::npos ? p : p.substr(slash + 1);
  if (leaf.empty()) return refuse("a folder is no file");
  if (!request.defaultExtension.empty() && leaf.find(u'.') == std::u16string::npos)
    p += u"." + request.defaultExtension;
  if (p.size() > request.maxPathChars) return refuse("the path is too long");
  const std::string utf8 = Utf16ToUtf8(p);
  const std::string folder = slash == std::u16string::npos ? "." : (slash == 0 ? "/" : utf8.substr(0, utf8.rfind('/')));
  if (request.pathMustExist && !IsFolder(folder)) return refuse("the folder does not exist");
  if (request.fileMustExist && !IsFile(utf8)) return refuse("the file does not exist");
  if (IsFolder(utf8)) return refuse("a folder is no file");
  return p;
}

void QueuedDialogs::Push(std::optional<std::u16string> answer) {
  MutexLock g(mu_);
  answers_.push_back(std::move(answer));
}

std::optional<std::u16string> QueuedDialogs::AskFile(const FileDialogRequest& request) {
  std::optional<std::u16string> a;
  {
    MutexLock g(mu_);
    asked_.push_back(request);
    if (answers_.empty()) return std::nullopt;
    a = std::move(answers_.front());
    answers_.pop_front();
  }
  if (!a) return std::nullopt;
  // A path that breaks a rule is what a dialog would not let through: Cancel.
  return CheckFileAnswer(request, *a);
}

std::vector<FileDialogRequest> QueuedDialogs::Asked() const {
  MutexLock g(mu_);
  return asked_;
}

size_t QueuedDialogs::Pending() const {
  MutexLock g(mu_);
  return answers_.size();
}

}  // namespace plat
