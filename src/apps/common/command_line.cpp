/*
 * Walks the arguments in one forward pass: Next loads the current argument, Is and Shared compare
 * it, Value consumes what belongs to it, and Finish turns the outcome into an exit code. Help and
 * errors are recorded on the way and end the walk, and of several errors the first is kept. The
 * Parse functions accept only a complete value in range and write their output only on success, so
 * a default survives bad input.
 */
#include "apps/common/command_line.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "apps/common/translation.h"

namespace apps {

int UsageError(const ProgramInfo& program, const std::string& text) {
  std::cerr << program.name << ": " << text << "\nTry '" << program.name << " --help'.\n";
  return kExitUsage;
}

int Failure(const ProgramInfo& program, const std::string& text) {
  std::cerr << program.name << ": " << text << "\n";
  return kExitFailure;
}

bool ParseUint32(const std::string& text, uint32_t* out) {
  // strtoull itself would skip leading blanks and accept a sign, turning "-1" into a huge number,
  // so the first character must be a digit.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool ParseTimeScale(const std::string& text, double* out) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // !(v > 0) also turns away NaN, which a test for v <= 0 would let through.
  if (end == text.c_str() || *end != '\0' || !(v > 0) || v > 1000) return false;
  *out = v;
  return true;
}

bool ParseFault(const std::string& text, vprinter::Fault* out) {
  const size_t eq = text.find('=');
  vprinter::Fault f;
  if (!vprinter::ParseFaultName(text.substr(0, eq), &f.kind)) return false;
  if (eq != std::string::npos) {
    uint32_t n = 0;
    if (!ParseUint32(text.substr(eq + 1), &n)) return false;
    // N = 70000 becomes 65535, the most a 16-bit length holds, and is not refused.
    if (f.kind == vprinter::FaultKind::OversizedLength)
      f.length = static_cast<uint16_t>(std::min<uint32_t>(n, 0xFFFF));
    else
      f.atByte = n;
  }
  *out = f;
  return true;
}

CommandLine::CommandLine(const ProgramInfo& program, int argc, char** argv) : program_(program) {
  SetProgramCatalogue(program.name);
  for (int i = 1; i < argc; ++i) args_.emplace_back(argv[i]);
}

bool CommandLine::Next() {
  // A value given with "=" to an option that takes none is a mistake, not ignored.
  if (inlineValue_ && !help_) Error(arg_ + " takes no value");
  inlineValue_.reset();
  if (help_ || !error_.empty() || next_ >= args_.size()) return false;
  arg_ = args_[next_++];
  const size_t eq = arg_.find('=');
  // Only long options are split, at their first "=": "--pages=a=b" gives "--pages" and "a=b".
  if (arg_.size() > 2 && arg_.compare(0, 2, "--") == 0 && eq != std::string::npos) {
    inlineValue_ = arg_.substr(eq + 1);
    arg_.resize(eq);
  }
  return true;
}

bool CommandLine::Is(std::string_view name, std::string_view other) const {
  return arg_ == name || (!other.empty() && arg_ == other);
}

bool CommandLine::Value(std::string* out, const char* what) {
  if (inlineValue_) {
    *out = std::move(*inlineValue_);
    inlineValue_.reset();
    return true;
  }
  if (next_ >= args_.size()) {
    Error(arg_ + " needs " + what);
    return false;
  }
  *out = args_[next_++];
  return true;
}

void CommandLine::Error(const std::string& text) {
  if (error_.empty()) error_ = text;
}

bool CommandLine::Shared(VirtualPrinterOptions* printer) {
  if (Is("--help", "-h")) {
    help_ = true;
    return true;
  }
  if (Is("--version")) {
    // Unlike help, this does not end the walk, so a mistake later on the line is still reported.
    version_ = true;
    return true;
  }
  std::string v;
  if (Is("--lang")) {
    Language language{};
    if (Value(&v, "en or zh")) {
      if (ParseLanguage(v, &language)) SetLanguage(language);
      else Error("--lang takes en or zh");
    }
    return true;
  }
  if (!printer) return false;
  // Kept for Finish: --virtual-printer may come after the options that need it, so they can be
  // judged only at the end.
  printer_ = printer;
  if (Is("--virtual-printer")) {
    printer->enabled = true;
  } else if (Is("--time-scale")) {
    if (Value(&v, "a number") && !ParseTimeScale(v, &printer->timeScale))
      Error("--time-scale takes a number above 0, at most 1000");
  } else if (Is("--fault")) {
    vprinter::Fault f;
    // The text is only checked here; ProgramWorld::Select parses it again from printer->fault.
    if (Value(&v, "a name") && !ParseFault(v, &f)) Error("unknown fault '" + v + "'");
    else printer->fault = v;
  } else if (Is("--printer-baud")) {
    // 0 parses but is refused, since a printerBaud of 0 stands for the printer's default.
    if (Value(&v, "a speed") && (!ParseUint32(v, &printer->printerBaud) || printer->printerBaud == 0))
      Error("--printer-baud takes a speed such as 38400");
  } else if (Is("--pages")) {
    if (Value(&v, "a folder")) printer->pagesDir = v;
  } else {
    return false;
  }
  return true;
}

std::optional<int> CommandLine::Finish(const std::function<void()>& versionDetails) {
  if (inlineValue_ && !help_) Error(arg_ + " takes no value");
  inlineValue_.reset();
  // An error found before --help has already ended the walk with help_ still false, so the error
  // is what gets reported then.
  if (help_) {
    std::cout << program_.help;
    return 0;
  }
  // Judged by value: "--time-scale 1" alone equals the default and passes.
  if (error_.empty() && printer_ && !printer_->enabled &&
      (printer_->timeScale != 1.0 || !printer_->fault.empty() || printer_->printerBaud != 0 ||
       !printer_->pagesDir.empty()))
    error_ = "--time-scale, --fault, --printer-baud and --pages go with --virtual-printer";
  if (!error_.empty()) return UsageError(program_, error_);
  if (version_) {
    std::cout << program_.name << " " << program_.version << "\n";
    if (versionDetails) versionDetails();
    return 0;
  }
  return std::nullopt;
}

}  // namespace apps
