// Print data onto paper: every print byte goes to the ESC/P interpreter, which ejects sheets
// as pictures; the bytes a print command still owes pass the command parser; a job that
// goes quiet ends, and its last sheet goes out.
#include "vprinter/page_folder.h"
#include "vprinter/printer_core.h"

namespace vprinter {

namespace {

constexpr size_t kEdsPageLinesAt = proto::kBlockHeader + 4;
constexpr size_t kEdsPaperWidthAt = proto::kBlockHeader + 5;
constexpr int kDefaultPaperTenths = 95;  // 241 mm invoice forms

int SettingNumber(const Settings& st, const char* name, int fallback) {
  try {
    return std::stoi(st.Get(name));
  } catch (...) {
    return fallback;
  }
}

}  // namespace

PaperSetup PrinterCore::PaperLocked() const {
  PaperSetup p;
  p.pins = pins_;
  // The settings block holds the form (page length in lines of 1/6 inch, paper width in
  // tenths of an inch); the panel's page length stands in when the block has none.
  const int lines = eds_.size() > kEdsPageLinesAt && eds_[kEdsPageLinesAt] ? eds_[kEdsPageLinesAt]
                                                                            : SettingNumber(settings_, "page_length", 66);
  int tenths = eds_.size() > kEdsPaperWidthAt ? eds_[kEdsPaperWidthAt] : 0;
  if (tenths < 10) tenths = kDefaultPaperTenths;
  p.widthUnits = std::min(tenths, 160) * kUnitsX / 10;
  p.formUnits = std::clamp(lines, 1, 132) * kUnitsY / 6;
  p.topUnits = std::min<int64_t>(SettingNumber(settings_, "top_margin", 0) * kUnitsY / 6, p.formUnits - 1);
  p.leftColumns = SettingNumber(settings_, "left_margin", 0);
  p.pitch = SettingNumber(settings_, "pitch", 10);
  p.eightLpi = settings_.Get("line_spacing") == "8lpi";
  p.crAddsLf = settings_.Get("cr_mode") == "CR+LF";
  p.chinese = settings_.Get("chinese") != "off";
  p.bidirectional = settings_.Get("bidirectional") != "off";
  return p;
}

void PrinterCore::ToPaper(Session& s, const uint8_t* d, size_t n) {
  if (n == 0) return;
  paperFrom_ = s.t;
  lastPaperMs_ = feedNowMs_;
  escp_->Feed(d, n);
  if (!paperCheckScheduled_) {
    paperCheckScheduled_ = true;
    const uint64_t epoch = epoch_;
    Schedule(cfg_.paperIdleMs, [this, epoch] {
      mu_.AssertHeld();  // timer callbacks run with the lock held
      PaperIdleCheck(epoch);
    });
  }
}

bool PrinterCore::TakeOwedPrintData(Session& s, const uint8_t* d, size_t n, size_t* i, std::vector<uint8_t>* raw) {
  if (s.mode != Mode::Command || s.cmd.state != CommandParser::State::Idle || s.cmd.longTestUntil) return false;
  const size_t owed = escp_->RawPending();
  if (owed == 0) return false;
  size_t take = std::min({owed, n - *i, DownloadRoom()});
  if (take == 0) return false;
  if (!s.print.active) {
    s.print.active = true;
    ++counters_.printJobs;
  }
  s.print.lastMs = feedNowMs_;
  if (monitor_) raw->insert(raw->end(), d + *i, d + *i + take);
  const size_t keep = std::min(take, cfg_.printStoreLimit - std::min(cfg_.printStoreLimit, printData_.size()));
  printData_.insert(printData_.end(), d + *i, d + *i + keep);
  counters_.printBytes += take;
  ToPaper(s, d + *i, take);
  CountDownload(s, take);
  *i += take;
  return true;
}

void PrinterCore::SheetOut(const PageImage& page, const SheetInfo& info) {
  lastSheetSeconds_ = info.seconds;
  Note(S(paperFrom_), PrintedLine(info));
  if (pageSink_) pageSink_(page, info);
}

void PrinterCore::PaperIdleCheck(uint64_t epoch) {
  paperCheckScheduled_ = false;
  if (epoch != epoch_) return;
  const uint64_t now = NowMs();
  if (now - lastPaperMs_ >= cfg_.paperIdleMs) {
    EndPaperJobLocked();
    return;
  }
  paperCheckScheduled_ = true;
  Schedule(static_cast<uint32_t>(cfg_.paperIdleMs - (now - lastPaperMs_)), [this, epoch] {
    mu_.AssertHeld();  // timer callbacks run with the lock held
    PaperIdleCheck(epoch);
  });
}

void PrinterCore::EndPaperJobLocked() {
  escp_->EndJob();
  // The settings may have changed since the job began; the next one starts with them.
  escp_->Configure(PaperLocked());
}

}  // namespace vprinter
