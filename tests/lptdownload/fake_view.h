// A window for the download logic that records what it was told and answers the
// questions and the file dialog from the test.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lptdownload/fwupdate_dlg.h"

namespace lpt::testing {

// Stands in for the updater's window: calls from the download logic overwrite public fields or
// append to lists, and the test reads them afterwards. Answers flow the other way, from fields the
// test sets before it triggers the action. No real timer runs, so the test itself must deliver
// ticks while timerRunning is true.
struct Shown {
  std::string text, caption;
  MsgIcon icon;
};

class FakeView : public IFwUpdateView {
 public:
  std::string pathBox;
  // A pos of -1 means the bar was never set, which differs from a reset to 0.
  int lower = 0, upper = 100, pos = -1;
  std::string prefix;
  bool buttonsEnabled = true;
  bool timerRunning = false;
  uint32_t timerMs = 0;
  std::vector<Shown> messages;
  std::vector<std::string> questions;
  bool answerYes = true;
  // Left empty, it acts as a cancelled file dialog.
  std::optional<std::string> chosenFile;
  std::string dialogFilter, dialogInitial;
  // Keeps the whole history, since the final reset to 0 hides the 100 shown just before it.
  std::vector<int> positions;
  std::vector<std::string> ports;
  int portSelected = -1;
  std::array<std::string, 5> warnings;
  std::string aboutMenu;
  std::vector<std::string> abouts;

  std::string ImagePathText() override { return pathBox; }
  void SetImagePathText(const std::string& t) override { pathBox = t; }
  void SetProgressRange(int lo, int hi) override { lower = lo, upper = hi; }
  void SetProgressPos(int p) override {
    pos = p;
    positions.push_back(p);
  }
  void SetProgressPrefix(const std::string& p) override { prefix = p; }
  void EnableStartAndCancel(bool on) override { buttonsEnabled = on; }
  void StartTimer(uint32_t ms) override { timerRunning = true, timerMs = ms; }
  void StopTimer() override { timerRunning = false; }
  void Message(const std::string& t, const std::string& c, MsgIcon i) override { messages.push_back({t, c, i}); }
  bool AskYesNo(const std::string& t, const std::string&) override {
    questions.push_back(t);
    return answerYes;
  }
  std::optional<std::string> ChooseOpenFile(const std::string& initial, const std::string& filter) override {
    dialogInitial = initial;
    dialogFilter = filter;
    return chosenFile;
  }
  void SetPortChoices(const std::vector<std::string>& e, int sel) override { ports = e, portSelected = sel; }
  void SetWarningTexts(const std::array<std::string, 5>& t) override { warnings = t; }
  void AddAboutMenu(const std::string& t) override { aboutMenu = t; }
  void ShowAbout(const std::string& c, const std::string& t) override { abouts.push_back(c + "|" + t); }

  // Gives an empty text when nothing was shown, because back() on an empty vector is undefined.
  std::string LastMessage() const { return messages.empty() ? std::string() : messages.back().text; }
};

}  // namespace lpt::testing
