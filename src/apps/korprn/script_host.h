// The korprn script language: one member of the object per line, written as a person
// writes it.
//
//   Timeout = 2000            set a property
//   Connect 0                 call a member (arguments by blanks or commas, or in
//   getEDS(22, 1)               parentheses); its result is printed as  name(args) => value
//   ? isConnected             print a value only
//   openLogFile "/tmp/a.log"  strings in double quotes ("" inside for one quote)
//   ' comment, # comment      ignored, as are blank lines
//   help [member]             list the members or describe one;  quit  ends the session
//   pause 500                 wait 500 ms (on the world's clock)
//   wait download [s]         poll updateState until the download's final state
//   wait test [s]             poll GetdevTestExResult until it leaves 100
//   "$SCRIPT_DIR/file.mot"    the folder of the running script
//
// Numbers are decimal, &H1F or 0x1F; a bare word is a string. An argument passed to a
// string parameter is taken as written (setEDS 000001... keeps its leading zeros).
#pragma once

#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "apps/korprn/script_parser.h"
#include "component/automation/autom.h"
#include "component/automation/typeinfo.h"

namespace korprn {

class ScriptHost {
 public:
  ScriptHost(autom::IDispatch* object, std::ostream& out);
  // Output to a terminal: waits draw a progress bar in place of progress lines.
  void SetTerminal(bool terminal) { terminal_ = terminal; }
  // The folder of the running script: $SCRIPT_DIR in an argument stands for it, so a
  // script names the files beside it wherever it is run from.
  void SetScriptFolder(std::string folder) { scriptFolder_ = std::move(folder); }

  // A call that answers 0 or an empty text (the component's way of failing), and a
  // download that ends in failure, count as a failed line: scripts then stop with a status.
  void SetStrict(bool strict) { strict_ = strict; }
  // `clear` runs before each call, `explain` after a Connect that found no printer: what it
  // says (the machine's reasons) is shown below the result.
  void SetConnectDiagnosis(std::function<void()> clear, std::function<std::string()> explain) {
    clearDiagnosis_ = std::move(clear);
    explainDiagnosis_ = std::move(explain);
  }
  // Set (by a signal handler) to end a pause or wait early.
  void SetInterruptFlag(const std::atomic<bool>* flag) { interrupt_ = flag; }

  // Runs one line. false when it went wrong; *error then says what, in words.
  bool RunLine(const std::string& line, std::string* error);
  bool QuitRequested() const { return quit_; }

 private:
  const autom::FuncDesc* Find(autom::DispId id, autom::InvokeKind kind) const;
  const autom::FuncDesc* FindAny(autom::DispId id) const;
  bool Help(const std::vector<Token>& args, std::string* error);
  std::string Describe(const autom::FuncDesc& f) const;
  bool Pause(const std::vector<Token>& args, std::string* error);
  bool Wait(const std::vector<Token>& args, std::string* error);
  // A value read by name (a property or a method without arguments); false when it fails.
  bool ReadNumber(const std::u16string& name, int64_t* value);
  void ShowProgress(const std::string& what, int64_t value, bool final);

  autom::IDispatch* obj_;
  autom::ITypeInfo* info_ = nullptr;
  std::ostream& out_;
  bool Interrupted() const { return interrupt_ && interrupt_->load(); }

  bool quit_ = false;
  bool strict_ = false;
  std::function<void()> clearDiagnosis_;
  std::function<std::string()> explainDiagnosis_;
  const std::atomic<bool>* interrupt_ = nullptr;
  bool terminal_ = false;
  std::string scriptFolder_ = ".";
  // The kind of the last download a line started: a firmware update ends only at its
  // verdict, a print download also at 1000.
  bool lastDownloadFirmware_ = false;
  // Whether the last updateVersion or printData started its worker (returned 1).
  bool downloadStarted_ = false;
  std::string lastDownloadMember_;
  int64_t lastShown_ = -1000;
};

}  // namespace korprn
