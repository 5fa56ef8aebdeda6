#include "apps/printer-app/driver.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "apps/printer-app/devices.h"
#include "apps/printer-app/models.h"
#include "escp/raster_encoder.h"
#include "platform/child_output.h"
#include "platform/mutex.h"

namespace printerapp {

namespace {

// Vendor options: the end of a job on continuous paper, the text font's pitch and lines.
constexpr const char* kEndOption = "norvik-end-of-job";
constexpr const char* kCpiOption = "norvik-text-cpi";
constexpr const char* kLpiOption = "norvik-text-lpi";

// Media: the invoice forms (241 mm across the carriage), fanfold, A4, Letter, and custom
// sizes up to the carriage width (15", as the PPDs say).
const char* const kMedia[] = {
    "om_invoice_241x140mm",     "om_invoice-short_241x93mm", "om_fanfold_241x279mm", "iso_a4_210x297mm",
    "na_letter_8.5x11in",       "custom_min_25.4x25.4mm",    "custom_max_381x3048mm",
};
// The printers' unprintable edge (9 pt in the PPDs), in hundredths of a millimetre.
constexpr int kMargin = 318;

// How far the paper moves after a job on continuous paper so that the perforation reaches
// the tear bar (the distance from the print line on the family's tractors); the next job
// moves it back first.
constexpr double kTearOffInches = 1.0;

// Tear-off moves not yet taken back, by printer (jobs of several printers run at once).
plat::Mutex tearMutex;
std::map<int, double> tornOff KP_GUARDED_BY(tearMutex);

double TakeTearOff(int printerId) {
  plat::MutexLock lock(tearMutex);
  auto it = tornOff.find(printerId);
  if (it == tornOff.end()) return 0;
  const double d = it->second;
  tornOff.erase(it);
  return d;
}

void SetTearOff(int printerId, double inches) {
  plat::MutexLock lock(tearMutex);
  if (inches > 0) tornOff[printerId] = inches;
  else tornOff.erase(printerId);
}

struct JobState {
  std::unique_ptr<escp::RasterEncoder> enc;
  pappl_job_t* job = nullptr;
  pappl_device_t* device = nullptr;
  int pins = 9;
  int printerId = 0;
  bool tearOff = false;    // continuous paper, torn off after the job
  bool pageOpen = false;   // a page's lines are in, its end not yet sent
  bool flushed = false;
};

std::string Vendor(const pappl_pr_options_t* o, const char* name, const char* fallback) {
  const char* v = cupsGetOption(name, o->num_vendor, o->vendor);
  return v && *v ? v : fallback;
}

bool Continuous(const pappl_pr_options_t* o) { return std::strncmp(o->media.type, "continuous", 10) == 0; }

escp::Sink DeviceSink(JobState* st) {
  return [st](const uint8_t* d, size_t n) {
    if (papplDeviceWrite(st->device, d, n) < 0) {
      // The job ends here, and says why (the device's error is in the log too).
      papplJobSetMessage(st->job, "The printer stopped taking data (cable pulled or printer off).");
      return false;
    }
    if (!st->flushed) {
      // The first bytes go out at once: the printer starts moving while the rest is encoded.
      papplDeviceFlush(st->device);
      st->flushed = true;
      papplLogJob(st->job, PAPPL_LOGLEVEL_INFO, "First bytes sent to the printer.");
    }
    return true;
  };
}

// What the job cost on the cable (the figure that becomes seconds on a 9600-baud line).
void LogBytes(pappl_job_t* job, uint64_t bytes, unsigned pages) {
  papplLogJob(job, PAPPL_LOGLEVEL_INFO, "Sent %llu bytes for %u page(s) to the printer.",
              static_cast<unsigned long long>(bytes), pages);
}

// Every page ends with FF: the form length is set at the job's start, so on continuous
// paper FF moves to the next form's top and the printer keeps the forms in step; a cut
// sheet is ejected.
void EndOpenPage(JobState* st) {
  if (!st->pageOpen) return;
  st->enc->EndPage(escp::PageEnd::FormFeed);
  st->pageOpen = false;
}

bool WriteBytes(pappl_device_t* device, const std::vector<uint8_t>& bytes) {
  return bytes.empty() || papplDeviceWrite(device, bytes.data(), bytes.size()) >= 0;
}

// The job's start: a tear-off of the job before is taken back first.
bool BeginPaper(pappl_device_t* device, int pins, int printerId) {
  const double back = TakeTearOff(printerId);
  return WriteBytes(device, escp::PaperMove(pins, -back));
}

// The job's end: on continuous paper torn off, the paper moves to the tear bar.
bool EndPaper(pappl_device_t* device, int pins, int printerId, bool tearOff) {
  if (!tearOff) return true;
  SetTearOff(printerId, kTearOffInches);
  return WriteBytes(device, escp::PaperMove(pins, kTearOffInches));
}

bool TearOffWanted(const pappl_pr_options_t* o) {
  return Continuous(o) && Vendor(o, kEndOption, "tear-off") == "tear-off";
}

bool RStartJob(pappl_job_t* job, pappl_pr_options_t* o, pappl_device_t* device) {
  pappl_printer_t* printer = papplJobGetPrinter(job);
  const Model* model = ModelByDriver(papplPrinterGetDriverName(printer));
  escp::Resolution r{model ? model->pins : 9, static_cast<int>(o->header.HWResolution[0]),
                     static_cast<int>(o->header.HWResolution[1])};
  if (!escp::Supported(r) || o->header.cupsBitsPerPixel != 1) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unsupported raster: %ux%u dpi, %u bits per dot.",
                o->header.HWResolution[0], o->header.HWResolution[1], o->header.cupsBitsPerPixel);
    return false;
  }
  auto st = std::make_unique<JobState>();
  st->job = job;
  st->device = device;
  st->pins = r.pins;
  st->printerId = papplPrinterGetID(printer);
  st->tearOff = TearOffWanted(o);
  st->enc = std::make_unique<escp::RasterEncoder>(r, DeviceSink(st.get()));
  if (!BeginPaper(device, st->pins, st->printerId) || !st->enc->StartJob(o->media.size_length / 2540.0)) return false;
  papplJobSetData(job, st.release());
  return true;
}

bool RStartPage(pappl_job_t* job, pappl_pr_options_t* o, pappl_device_t*, unsigned) {
  auto* st = static_cast<JobState*>(papplJobGetData(job));
  if (!st) return false;
  EndOpenPage(st);
  st->pageOpen = true;
  return st->enc->StartPage(o->header.cupsWidth, o->header.cupsHeight);
}

bool RWriteLine(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*, unsigned, const unsigned char* line) {
  auto* st = static_cast<JobState*>(papplJobGetData(job));
  return st && st->enc->AddLine(line);
}

bool REndPage(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*, unsigned) {
  auto* st = static_cast<JobState*>(papplJobGetData(job));
  if (!st) return false;
  EndOpenPage(st);
  return true;
}

bool REndJob(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t* device) {
  auto* st = static_cast<JobState*>(papplJobGetData(job));
  if (!st) return false;
  // Also after a cancel: the page in progress ends cleanly, so the next job starts on a
  // form's top with no command half sent.
  EndOpenPage(st);
  bool ok = st->enc->EndJob();
  LogBytes(job, st->enc->BytesOut(), static_cast<unsigned>(papplJobGetImpressionsCompleted(job)));
  ok = EndPaper(device, st->pins, st->printerId, st->tearOff) && ok;
  papplDeviceFlush(device);
  delete st;
  papplJobSetData(job, nullptr);
  return ok;
}

bool PrintRaw(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t* device) {
  std::ifstream in(papplJobGetFilename(job), std::ios::binary);
  if (!in) return false;
  char buf[16384];
  while (in) {
    in.read(buf, sizeof buf);
    const std::streamsize n = in.gcount();
    if (n > 0 && papplDeviceWrite(device, buf, static_cast<size_t>(n)) < 0) return false;
    if (papplJobIsCanceled(job)) break;
  }
  papplJobSetImpressions(job, 1);
  papplJobSetImpressionsCompleted(job, 1);
  return true;
}

// The printer's ribbon: the printers do not report its wear.
void SetSupplies(pappl_printer_t* printer) {
  pappl_supply_t ribbon{};
  ribbon.color = PAPPL_SUPPLY_COLOR_BLACK;
  std::snprintf(ribbon.description, sizeof ribbon.description, "Ribbon");
  ribbon.is_consumed = true;
  ribbon.level = -1;
  ribbon.type = PAPPL_SUPPLY_TYPE_INK_RIBBON;
  papplPrinterSetSupplies(printer, 1, &ribbon);
}

// Identify-Printer: the printer beeps (BEL). A printer busy with a job is not disturbed.
void Identify(pappl_printer_t* printer, pappl_identify_actions_t, const char*) {
  pappl_device_t* device = papplPrinterOpenDevice(printer);
  if (!device) return;
  papplDeviceWrite(device, "\a", 1);
  papplDeviceFlush(device);
  papplPrinterCloseDevice(printer);
}

bool Status(pappl_printer_t* printer) {
  if (papplPrinterGetSupplies(printer, 0, nullptr) == 0) SetSupplies(printer);
  // Asked for when a client wants the printer's state; a printer busy with a job reports
  // through its job.
  pappl_device_t* device = papplPrinterOpenDevice(printer);
  if (!device) {
    papplPrinterSetReasons(printer, PAPPL_PREASON_OFFLINE, PAPPL_PREASON_DEVICE_STATUS & ~PAPPL_PREASON_OFFLINE);
    return true;
  }
  const pappl_preason_t r = papplDeviceGetStatus(device);
  papplPrinterCloseDevice(printer);
  papplPrinterSetReasons(printer, r, PAPPL_PREASON_DEVICE_STATUS & ~r);
  return true;
}

// ---- text ------------------------------------------------------------------------------

bool PrintText(pappl_job_t* job, pappl_device_t* device, void*) {
  pappl_pr_options_t* o = papplJobCreatePrintOptions(job, INT_MAX, false);
  if (!o) return false;
  escp::TextOptions to;
  const std::string cpi = Vendor(o, kCpiOption, "10"), lpi = Vendor(o, kLpiOption, "6");
  to.cpi = cpi == "15" ? 15 : cpi == "12" ? 12 : 10;
  to.lpi = lpi == "8" ? 8 : 6;
  to.linesPerPage = static_cast<unsigned>(o->media.size_length / 2540.0 * to.lpi);
  to.pageEnd = escp::PageEnd::FormFeed;
  const bool tearOff = TearOffWanted(o);
  papplJobDeletePrintOptions(o);
  pappl_printer_t* printer = papplJobGetPrinter(job);
  const Model* model = ModelByDriver(papplPrinterGetDriverName(printer));
  const int pins = model ? model->pins : 9, printerId = papplPrinterGetID(printer);

  bool flushed = false;
  escp::TextEncoder enc(to, [&](const uint8_t* d, size_t n) {
    if (papplDeviceWrite(device, d, n) < 0) {
      papplJobSetMessage(job, "The printer stopped taking data (cable pulled or printer off).");
      return false;
    }
    if (!flushed) {
      papplDeviceFlush(device);
      flushed = true;
      papplLogJob(job, PAPPL_LOGLEVEL_INFO, "First bytes sent to the printer.");
    }
    return true;
  });
  std::ifstream in(papplJobGetFilename(job), std::ios::binary);
  if (!in) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to read the document.");
    return false;
  }
  bool ok = BeginPaper(device, pins, printerId) && enc.StartJob();
  char buf[8192];
  unsigned pagesSeen = 0;
  while (ok && in && !papplJobIsCanceled(job)) {
    in.read(buf, sizeof buf);
    if (in.gcount() > 0) ok = enc.Add(buf, static_cast<size_t>(in.gcount()));
    if (enc.Pages() != pagesSeen) {
      papplJobSetImpressionsCompleted(job, static_cast<int>(enc.Pages() - pagesSeen));
      pagesSeen = enc.Pages();
    }
  }
  ok = enc.EndJob(true) && ok;
  ok = EndPaper(device, pins, printerId, tearOff) && ok;
  papplJobSetImpressions(job, static_cast<int>(enc.Pages()));
  LogBytes(job, enc.BytesOut(), enc.Pages());
  if (enc.Pages() != pagesSeen) papplJobSetImpressionsCompleted(job, static_cast<int>(enc.Pages() - pagesSeen));
  papplDeviceFlush(device);
  return ok;
}

// ---- PDF -------------------------------------------------------------------------------

// Reads PBM (P4) pages one after another from the renderer's output.
class PbmReader {
 public:
  explicit PbmReader(plat::ChildOutput& out) : out_(out) {}
  // False at the end of the stream or on a malformed header.
  bool NextPage(unsigned* w, unsigned* h) {
    std::string tokens[3];
    for (std::string& t : tokens) {
      int c = Get();
      while (c == '#' || c == ' ' || c == '\n' || c == '\r' || c == '\t') {
        if (c == '#')
          while (c != '\n' && c >= 0) c = Get();
        c = Get();
      }
      while (c >= 0 && c != ' ' && c != '\n' && c != '\r' && c != '\t' && t.size() < 12) {
        t.push_back(static_cast<char>(c));
        c = Get();
      }
      if (t.empty()) return false;
    }
    if (tokens[0] != "P4") return false;
    const unsigned long ww = std::strtoul(tokens[1].c_str(), nullptr, 10), hh = std::strtoul(tokens[2].c_str(), nullptr, 10);
    if (ww == 0 || hh == 0 || ww > 100000 || hh > 1000000) return false;
    *w = static_cast<unsigned>(ww);
    *h = static_cast<unsigned>(hh);
    return true;
  }
  bool ReadRow(uint8_t* row, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const int c = Get();
      if (c < 0) return false;
      row[i] = static_cast<uint8_t>(c);
    }
    return true;
  }

 private:
  int Get() {
    if (at_ == len_) {
      const long n = out_.Read(buf_, sizeof buf_);
      if (n <= 0) return -1;
      len_ = static_cast<size_t>(n);
      at_ = 0;
    }
    return buf_[at_++];
  }
  plat::ChildOutput& out_;
  uint8_t buf_[65536];
  size_t at_ = 0, len_ = 0;
};

bool PrintPdf(pappl_job_t* job, pappl_device_t* device, void*) {
  pappl_printer_t* printer = papplJobGetPrinter(job);
  const Model* model = ModelByDriver(papplPrinterGetDriverName(printer));
  pappl_pr_options_t* o = papplJobCreatePrintOptions(job, INT_MAX, false);
  if (!o || !model) {
    if (o) papplJobDeletePrintOptions(o);
    return false;
  }
  const escp::Resolution r{model->pins, o->printer_resolution[0], o->printer_resolution[1]};
  JobState st;
  st.job = job;
  st.device = device;
  st.pins = model->pins;
  st.printerId = papplPrinterGetID(printer);
  st.tearOff = TearOffWanted(o);
  const double lengthIn = o->media.size_length / 2540.0;
  const unsigned mediaWidth = static_cast<unsigned>(o->media.size_width / 2540.0 * r.xdpi);
  papplJobDeletePrintOptions(o);
  if (!escp::Supported(r)) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unsupported resolution %dx%d dpi.", r.xdpi, r.ydpi);
    return false;
  }
  std::unique_ptr<plat::ChildOutput> child;
  const plat::Err e = plat::StartChildOutput({"pdftoppm", "-mono", "-rx", std::to_string(r.xdpi), "-ry",
                                              std::to_string(r.ydpi), papplJobGetFilename(job)},
                                             &child);
  if (e != plat::Err::Ok) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to start the PDF renderer (pdftoppm, poppler-utils): %s.",
                plat::ErrName(e));
    return false;
  }
  st.enc = std::make_unique<escp::RasterEncoder>(r, DeviceSink(&st));
  bool ok = BeginPaper(device, st.pins, st.printerId) && st.enc->StartJob(lengthIn);
  PbmReader pbm(*child);
  unsigned w = 0, h = 0, pages = 0;
  std::vector<uint8_t> row;
  while (ok && pbm.NextPage(&w, &h)) {
    // Pages are streamed a line at a time: a job of any length needs one line of memory.
    const size_t bpl = (w + 7) / 8;
    row.resize(bpl);
    EndOpenPage(&st);
    // Wider than the paper: the part beyond the paper's width is not printed.
    ok = st.enc->StartPage(std::min(w, mediaWidth ? mediaWidth : w), h);
    st.pageOpen = true;
    for (unsigned y = 0; ok && y < h; ++y) {
      if (!pbm.ReadRow(row.data(), bpl)) {
        ok = false;
        break;
      }
      ok = st.enc->AddLine(row.data());
      if ((y & 63) == 0 && papplJobIsCanceled(job)) break;
    }
    if (papplJobIsCanceled(job)) break;
    ++pages;
    papplJobSetImpressionsCompleted(job, 1);
  }
  if (papplJobIsCanceled(job)) child->Stop();
  EndOpenPage(&st);
  st.enc->EndJob();
  EndPaper(device, st.pins, st.printerId, st.tearOff);
  papplDeviceFlush(device);
  const int status = child->Wait();
  papplJobSetImpressions(job, static_cast<int>(pages));
  LogBytes(job, st.enc->BytesOut(), pages);
  if (!papplJobIsCanceled(job) && (status != 0 || pages == 0)) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The PDF document could not be read (renderer status %d).", status);
    return false;
  }
  return ok || papplJobIsCanceled(job);
}

}  // namespace

std::vector<pappl_pr_driver_t>& DriverTable() {
  static std::vector<pappl_pr_driver_t> table = [] {
    std::vector<pappl_pr_driver_t> t;
    static std::vector<std::string> ids;
    ids.reserve(Models().size());
    for (const Model& m : Models()) {
      ids.push_back(std::string("MFG:Norvik;MDL:") + m.mdl + ";CMD:ESC/P;");
      t.push_back({m.driver, m.name, ids.back().c_str(), nullptr});
    }
    return t;
  }();
  return table;
}

const char* AutoAddCallback(const char*, const char*, const char* device_id, void*) {
  const Model* m = ModelByDeviceId(device_id ? device_id : "");
  return m ? m->driver : nullptr;
}

bool DriverCallback(pappl_system_t*, const char* driver_name, const char*, const char*,
                    pappl_pr_driver_data_t* d, ipp_t** driver_attrs, void*) {
  const Model* model = ModelByDriver(driver_name ? driver_name : "");
  if (!model) return false;
  d->printfile_cb = PrintRaw;
  d->rstartjob_cb = RStartJob;
  d->rstartpage_cb = RStartPage;
  d->rwriteline_cb = RWriteLine;
  d->rendpage_cb = REndPage;
  d->rendjob_cb = REndJob;
  d->status_cb = Status;
  d->identify_cb = Identify;
  d->identify_default = PAPPL_IDENTIFY_ACTIONS_SOUND;
  d->identify_supported = PAPPL_IDENTIFY_ACTIONS_SOUND;
  d->has_supplies = true;
  d->format = kRawFormat;
  std::snprintf(d->make_and_model, sizeof d->make_and_model, "%s", model->name);
  d->ppm = model->pins == 24 ? 2 : 3;
  d->kind = PAPPL_KIND_DOCUMENT;
  d->color_supported = PAPPL_COLOR_MODE_MONOCHROME | PAPPL_COLOR_MODE_AUTO;
  d->color_default = PAPPL_COLOR_MODE_MONOCHROME;
  d->content_default = PAPPL_CONTENT_AUTO;
  d->quality_default = IPP_QUALITY_NORMAL;
  d->scaling_default = PAPPL_SCALING_AUTO;
  d->raster_types = PAPPL_PWG_RASTER_TYPE_BLACK_1 | PAPPL_PWG_RASTER_TYPE_SGRAY_8;
  d->force_raster_type = PAPPL_PWG_RASTER_TYPE_BLACK_1;
  d->sides_supported = PAPPL_SIDES_ONE_SIDED;
  d->sides_default = PAPPL_SIDES_ONE_SIDED;
  d->orient_default = IPP_ORIENT_PORTRAIT;

  const std::vector<escp::Resolution> res = Resolutions(model->pins);
  d->num_resolution = static_cast<int>(res.size());
  for (size_t i = 0; i < res.size(); ++i) {
    d->x_resolution[i] = res[i].xdpi;
    d->y_resolution[i] = res[i].ydpi;
  }
  d->x_default = res[1].xdpi;
  d->y_default = res[1].ydpi;

  d->left_right = kMargin;
  d->bottom_top = kMargin;
  d->num_media = static_cast<int>(sizeof kMedia / sizeof kMedia[0]);
  for (int i = 0; i < d->num_media; ++i) d->media[i] = kMedia[i];
  d->num_source = 2;
  d->source[0] = "main";  // the tractor
  d->source[1] = "manual";
  d->num_type = 2;
  d->type[0] = "continuous";
  d->type[1] = "stationery";
  for (int i = 0; i < d->num_source; ++i) {
    pappl_media_col_t& m = d->media_ready[i];
    std::snprintf(m.size_name, sizeof m.size_name, "%s", i == 0 ? "om_fanfold_241x279mm" : "iso_a4_210x297mm");
    m.size_width = i == 0 ? 24100 : 21000;
    m.size_length = i == 0 ? 27900 : 29700;
    m.left_margin = m.right_margin = m.top_margin = m.bottom_margin = kMargin;
    std::snprintf(m.source, sizeof m.source, "%s", d->source[i]);
    std::snprintf(m.type, sizeof m.type, "%s", d->type[i]);
  }
  d->media_default = d->media_ready[0];

  d->num_vendor = 3;
  d->vendor[0] = kEndOption;
  d->vendor[1] = kCpiOption;
  d->vendor[2] = kLpiOption;
  if (driver_attrs) {
    ipp_t* a = *driver_attrs ? *driver_attrs : ippNew();
    static const char* const kEnds[] = {"tear-off", "form-feed"};
    ippAddStrings(a, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "norvik-end-of-job-supported", 2, nullptr, kEnds);
    ippAddString(a, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "norvik-end-of-job-default", nullptr, "tear-off");
    const int cpis[] = {10, 12, 15}, lpis[] = {6, 8};
    ippAddIntegers(a, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "norvik-text-cpi-supported", 3, cpis);
    ippAddInteger(a, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "norvik-text-cpi-default", 10);
    ippAddIntegers(a, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "norvik-text-lpi-supported", 2, lpis);
    ippAddInteger(a, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "norvik-text-lpi-default", 6);
    // What IPP Everywhere clients look for: one rendering intent (a 1-bit head has no
    // colour to render), no preferred attributes, the one back side.
    ippAddString(a, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-rendering-intent-default", nullptr, "auto");
    ippAddString(a, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-rendering-intent-supported", nullptr, "auto");
    ippAddBoolean(a, IPP_TAG_PRINTER, "preferred-attributes-supported", 0);
    ippAddString(a, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "pwg-raster-document-sheet-back", nullptr, "normal");
    static const char* const kOverrides[] = {"document-number", "pages"};
    ippAddStrings(a, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "overrides-supported", 2, nullptr, kOverrides);
    *driver_attrs = a;
  }
  return true;
}

void AddFilters(pappl_system_t* system) {
  papplSystemAddMIMEFilter(system, "application/pdf", kRawFormat, PrintPdf, nullptr);
  papplSystemAddMIMEFilter(system, "text/plain", kRawFormat, PrintText, nullptr);
}

}  // namespace printerapp
