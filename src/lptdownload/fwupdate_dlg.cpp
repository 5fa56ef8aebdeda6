/*
 * Passes the updater window's events to one download page, which does the transfer, and decides
 * only reset, the about box and closing itself. Reset and closing both go by the page's
 * Downloading state.
 */
#include "lptdownload/fwupdate_dlg.h"

namespace lpt {

CFwUpdateDlg::CFwUpdateDlg(IFwUpdateView& view, CLptDownload& engine)
    : view_(view), page_(view, engine, kFwUpdateAppName) {}

void CFwUpdateDlg::OnInitDialog() {
  view_.AddAboutMenu(kFwUpdateAboutMenu);
  view_.SetPortChoices({kParallelPortName}, 0);
  std::array<std::string, 5> texts;
  for (size_t i = 0; i < texts.size(); ++i) texts[i] = kWarningTexts[i];
  view_.SetWarningTexts(texts);
  page_.PushData();
}

void CFwUpdateDlg::OnReset() {
  if (page_.Downloading()) return;  // the button is disabled meanwhile
  page_.imagePath.clear();
  page_.DownloadResult.store(kResultRunning);
  view_.SetProgressPos(0);
  page_.PushData();
}

void CFwUpdateDlg::OnStart() { page_.StartDownload(); }

void CFwUpdateDlg::OnBrowse() { page_.ChooseImage(); }

void CFwUpdateDlg::OnAbout() { view_.ShowAbout(kFwUpdateAboutCaption, kFwUpdateAboutText); }

bool CFwUpdateDlg::OnCloseRequest() {
  // Downloading stays true until DownloadTick has joined the worker, so closing is refused for as
  // long as one is sending.
  if (!page_.Downloading()) return true;
  view_.Message(kCloseRefused, kFwUpdateAppName, MsgIcon::None);
  return false;
}

}  // namespace lpt
