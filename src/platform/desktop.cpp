/*
 * Stands in for a desktop by logging each request under mu_ and leaving password questions to a
 * settable callback.
 */
#include "platform/desktop.h"

namespace plat {

Err RecordingDesktop::OpenWithViewer(const std::string& path) {
  MutexLock g(mu_);
  opened_.push_back(path);
  return Err::Ok;
}

bool RecordingDesktop::AskPassword(const std::string& prompt, std::string* password) {
  std::function<bool(const std::string&, std::string*)> answer;
  {
    MutexLock g(mu_);
    prompts_.push_back(prompt);
    // Copied so that the callback runs after mu_ is released and may call back into this object
    // without blocking on it.
    answer = answer_;
  }
  return answer && answer(prompt, password);
}

std::vector<std::string> RecordingDesktop::Opened() {
  MutexLock g(mu_);
  return opened_;
}

std::vector<std::string> RecordingDesktop::Prompts() {
  MutexLock g(mu_);
  return prompts_;
}

void RecordingDesktop::SetPasswordAnswer(std::function<bool(const std::string&, std::string*)> answer) {
  MutexLock g(mu_);
  answer_ = std::move(answer);
}

}  // namespace plat
