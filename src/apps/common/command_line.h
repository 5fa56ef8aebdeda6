// The command line as every program of the suite reads it: --help and --version, the
// built-in virtual printer's options (--virtual-printer, --time-scale, --fault,
// --printer-baud, --pages) and usage errors, with one wording for all programs. A long
// option's value comes as the next argument or after "=" (--time-scale 20, --time-scale=20).
//
//   apps::CommandLine args(kProgram, argc, argv);
//   while (args.Next()) {
//     if (args.Shared(&o.printer)) continue;
//     if (args.Is("--serve")) o.serve = true;
//     else args.Unknown();
//   }
//   if (auto rc = args.Finish()) return *rc;
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vprinter/virtual_printer.h"

namespace apps {

struct ProgramInfo {
  const char* name;     // "cfgpanel": the first word of every message
  const char* version;  // printed by --version as "<name> <version>"
  const char* help;     // the whole --help text
};

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// "<name>: <text>" and "Try '<name> --help'." on the standard error; returns kExitUsage.
int UsageError(const ProgramInfo& program, const std::string& text);
// "<name>: <text>" on the standard error; returns kExitFailure.
int Failure(const ProgramInfo& program, const std::string& text);

// The built-in virtual printer and how it behaves.
struct VirtualPrinterOptions {
  bool enabled = false;      // --virtual-printer: the simulated machine, nothing real touched
  double timeScale = 1.0;    // --time-scale X: the simulated clock runs X times faster
  std::string fault;         // --fault NAME[=N]: make the printer misbehave
  uint32_t printerBaud = 0;  // --printer-baud N: the printer's serial speed (0: its default)
  std::string pagesDir;      // --pages DIR: every sheet the printer ejects as a PNG file there
};

// "NAME" or "NAME=N" as --fault takes it (N: the byte count of disconnect-at-byte, the
// length of oversized-length). False when the name is unknown or N is not a number.
bool ParseFault(const std::string& text, vprinter::Fault* out);
// A scale of the simulated clock: a number above 0, at most 1000.
bool ParseTimeScale(const std::string& text, double* out);
// A whole number without sign that fits 32 bits.
bool ParseUint32(const std::string& text, uint32_t* out);

class CommandLine {
 public:
  CommandLine(const ProgramInfo& program, int argc, char** argv);

  // Moves to the next argument; false at the end, and once the program is to end (help
  // asked for, a usage error found).
  bool Next();
  const std::string& Arg() const { return arg_; }
  bool Is(std::string_view name, std::string_view other = {}) const;
  // The option's value: the text after "=" (--opt=value), else the next argument; false
  // (a usage error "<option> needs <what>") when there is none.
  bool Value(std::string* out, const char* what);
  // Records a usage error: Next() ends the loop and Finish() prints it.
  void Error(const std::string& text);
  void Unknown() { Error("unknown option " + arg_); }

  // Handles --help/-h, --version and --lang (the language of the program's texts, which
  // otherwise follows the locale), and with `printer` the virtual printer's options.
  // True when the current argument was one of them (its value taken, errors recorded).
  bool Shared(VirtualPrinterOptions* printer = nullptr);

  // After the loop: the exit code when the program ends here (help or version printed, a
  // usage error reported), nothing when it goes on. `versionDetails` prints further lines
  // after "<name> <version>". The virtual printer's options without --virtual-printer are
  // a usage error.
  std::optional<int> Finish(const std::function<void()>& versionDetails = {});

 private:
  const ProgramInfo& program_;
  std::vector<std::string> args_;
  size_t next_ = 0;
  std::string arg_;
  // "--opt=value": the value, until Value() takes it.
  std::optional<std::string> inlineValue_;
  std::string error_;
  bool help_ = false;
  bool version_ = false;
  const VirtualPrinterOptions* printer_ = nullptr;
};

}  // namespace apps
