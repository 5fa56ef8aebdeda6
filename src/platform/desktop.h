// Desktop services the programs ask of the system: showing a file with the desktop's
// viewer for its type, and asking the user for a password. The Linux world opens files
// with the desktop's opener and asks at the terminal; a window host puts its own dialog
// in place of the question; the simulated world records the requests and answers from
// the test.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/mutex.h"

namespace plat {

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Hands the file to the desktop's viewer for its type and returns without waiting for
  // the viewer. FileNotFound when no opener exists here.
  virtual Err OpenWithViewer(const std::string& path) = 0;
  // Asks for a password with the prompt; false when the user declined or nobody can be asked.
  virtual bool AskPassword(const std::string& prompt, std::string* password) = 0;
};

// Records what was asked (the simulated world's desktop).
class RecordingDesktop : public Desktop {
 public:
  Err OpenWithViewer(const std::string& path) override;
  bool AskPassword(const std::string& prompt, std::string* password) override;

  std::vector<std::string> Opened();
  std::vector<std::string> Prompts();
  // The answer to password questions; none set = the user declines.
  void SetPasswordAnswer(std::function<bool(const std::string&, std::string*)> answer);

 private:
  Mutex mu_;
  std::vector<std::string> opened_ KP_GUARDED_BY(mu_);
  std::vector<std::string> prompts_ KP_GUARDED_BY(mu_);
  std::function<bool(const std::string&, std::string*)> answer_ KP_GUARDED_BY(mu_);
};

}  // namespace plat
