/*
 * Runs the window's download page without a window: TerminalView answers the page's view calls
 * with text streams, and SendFromTerminal supplies the ticks a GUI timer would give. The page
 * starts and stops the view's timer flag, and that flag keeps the loop going. The verdict comes
 * back through Message, which records whether the success text was shown, and this becomes the
 * exit status.
 */
#include "apps/fwupdate/terminal_download.h"

#include <iostream>
#include <optional>

#include "apps/common/translation.h"
#include "lptdownload/download_page.h"
#include "lptdownload/fwupdate_dlg.h"
#include "platform/world.h"

namespace fwupdate {

namespace {

constexpr int kBarWidth = 40;

class TerminalView final : public lpt::IDownloadView {
 public:
  TerminalView(std::string path, const TerminalDownloadOptions& options, std::istream& in, std::ostream& out,
               std::ostream& err)
      : path_(std::move(path)), options_(options), in_(in), out_(out), err_(err) {}

  std::string ImagePathText() override { return path_; }
  void SetImagePathText(const std::string&) override {}
  void SetProgressRange(int lower, int upper) override {
    lower_ = lower;
    // The range is kept at least 1 wide because SetProgressPos divides by it; 0 to 0 becomes 0 to
    // 1.
    upper_ = upper > lower ? upper : lower + 1;
  }
  void SetProgressPrefix(const std::string& prefix) override { prefix_ = apps::Tr(prefix); }
  void SetProgressPos(int pos) override {
    // The page sets 0 again once the download has ended: only growth is shown.
    if (!timerRunning_ || pos <= shown_) return;
    // shown_ starts at -1, so position 0 is shown too.
    shown_ = pos;
    const int percent = (pos - lower_) * 100 / (upper_ - lower_);
    if (options_.bar) {
      // In a range of 0 to 4000, position 1000 is 25%, which gives 10 marks and 30 dots; the
      // carriage return makes the next bar overwrite this one.
      const int filled = percent * kBarWidth / 100;
      out_ << '\r' << prefix_ << percent << "% [" << std::string(filled, '#') << std::string(kBarWidth - filled, '.')
           << ']' << std::flush;
      barOpen_ = true;
    } else {
      out_ << prefix_ << percent << "%\n" << std::flush;
    }
  }
  void EnableStartAndCancel(bool) override {}
  // No real timer starts; the flag and interval only steer the loop in SendFromTerminal.
  void StartTimer(uint32_t ms) override {
    tickMs_ = ms;
    timerRunning_ = true;
  }
  void StopTimer() override { timerRunning_ = false; }
  void Message(const std::string& text, const std::string&, lpt::MsgIcon) override {
    EndBar();
    // Compared before translation, since the page's texts are the Chinese keys; the last message
    // decides the result.
    succeeded_ = text == lpt::ResultMessageFor(lpt::kResultSuccess).text;
    if (succeeded_) out_ << apps::Tr(text) << "\n";
    else err_ << "fwupdate: " << apps::Tr(text) << "\n";
  }
  bool AskYesNo(const std::string& text, const std::string&) override {
    if (!options_.ask) return true;  // the command line itself named the image
    out_ << apps::Tr(text) << " [y/N] " << std::flush;
    std::string answer;
    // End of input counts as an empty answer, and so as no.
    if (!std::getline(in_, answer)) answer.clear();
    const bool yes = !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
    if (!yes) err_ << "fwupdate: not sent\n";
    return yes;
  }
  std::optional<std::string> ChooseOpenFile(const std::string&, const std::string&) override { return std::nullopt; }

  bool TimerRunning() const { return timerRunning_; }
  uint32_t TickMs() const { return tickMs_; }
  bool Succeeded() const { return succeeded_; }

 private:
  // Ends the redrawn line, so a message does not land behind the bar.
  void EndBar() {
    if (barOpen_) out_ << "\n";
    barOpen_ = false;
  }

  std::string path_;
  TerminalDownloadOptions options_;
  std::istream& in_;
  std::ostream& out_;
  std::ostream& err_;
  std::string prefix_;
  int lower_ = 0, upper_ = 100, shown_ = -1;
  bool barOpen_ = false;
  bool timerRunning_ = false;
  uint32_t tickMs_ = lpt::kTickMs;
  bool succeeded_ = false;
};

}  // namespace

// If StartDownload returns without the timer running, the loop is skipped, and the result is 1
// unless a success message came.
int SendFromTerminal(lpt::CLptDownload& engine, const std::string& path, const TerminalDownloadOptions& options,
                     std::istream& in, std::ostream& out, std::ostream& err) {
  TerminalView view(path, options, in, out, err);
  lpt::CDownloadPage page(view, engine, lpt::kFwUpdateAppName);
  page.StartDownload();
  // The window's 100 ms watch, on the world's clock.
  while (view.TimerRunning()) {
    plat::Sleep(view.TickMs());
    page.DownloadTick();
  }
  return view.Succeeded() ? 0 : 1;
}

}  // namespace fwupdate
