// The korprn host end to end: scripts against the virtual printer on each cable, bad lines,
// and registration for the user followed by creation through the registered ProgID.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "shell_run.h"
#include "wait.h"

#ifndef KORPRN_EXE
#error "KORPRN_EXE names the built korprn program"
#endif
#ifndef KORPRN_SOURCE_DIR
#error "KORPRN_SOURCE_DIR names the source tree"
#endif

namespace {

namespace fs = std::filesystem;

struct RunResult {
  int rc = -1;
  std::string out;  // standard output and error together
};

class KorprnE2e : public ::testing::Test {
 protected:
  KorprnE2e() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("korprn-e2e-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  ~KorprnE2e() override { fs::remove_all(dir_); }

  std::string Script(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }
  // Runs korprn with `args`; the user's configuration (the registry) and the system's
  // registry live in the test's folder.
  RunResult Korprn(const std::string& args, const std::string& input = "/dev/null") {
    const std::string cmd = "env XDG_CONFIG_HOME='" + (dir_ / "config").string() + "' XDG_DATA_HOME='" +
                            (dir_ / "data").string() + "' NORVIK_SYSTEM_REGISTRY='" + SystemRegistry() + "' '" +
                            KORPRN_EXE "' " + args + " 2>&1 <'" + input + "'";
    RunResult r;
    r.rc = kp_test::ShellRun(cmd, &r.out);
    return r;
  }
  std::string SystemRegistry() const { return (dir_ / "system" / "registry.txt").string(); }
  fs::path dir_;
};

TEST_F(KorprnE2e, DemoScriptShowsTheEdsSettings) {
  const RunResult r = Korprn("--virtual-printer " KORPRN_SOURCE_DIR "/data/korprn/demo.kps");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("Connect(0) => 1\n1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("getEDS(2, 2) => \"LM-7614\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("getEDS(0, 1) => \""), std::string::npos);
  EXPECT_NE(r.out.find("getEDSVal(0) => ["), std::string::npos);
  EXPECT_NE(r.out.find("Disconnect => 1"), std::string::npos);
}

TEST_F(KorprnE2e, EveryCableAndBothPortModes) {
  struct Case {
    const char* connect;
    const char* answer;
    const char* extra;
  } cases[] = {
      {"Connect 3", "Connect(3) => 1", ""},
      {"Connect 2", "Connect(2) => 2", ""},
      {"LPTMode = 1\nConnect 2", "Connect(2) => 2", ""},
      {"Connect 1", "Connect(1) => 3", ""},
      {"Connect 1", "Connect(1) => 3", "--printer-baud 38400"},  // falls back to 38400
  };
  for (const auto& c : cases) {
    for (const char* io : {"1", "0"}) {
      SCOPED_TRACE(std::string(c.connect) + " ioMode " + io + " " + c.extra);
      const std::string log = (dir_ / "kp.log").string();
      const std::string s = Script("s.kps", std::string("openLogFile \"") + log + "\"\nTimeout = 2000\nioMode = " + io +
                                                "\n" + c.connect + "\n? isConnected\ngetEDS 2 2\ngetEDS 0 0\n"
                                                "? baud\nrestartDev\n? isConnected\n");
      // Real time: every answer is waited for at most the script's 2 s, and the printer
      // drops a command whose bytes pause for 2 s. At 5 times both were 400 ms, which a
      // sanitized korprn on a busy machine can lose between two steps. Only the fallback
      // case waits one out (its first speed gets no answer).
      const RunResult r = Korprn(std::string("--virtual-printer --time-scale 1 ") + c.extra + " " + s);
      EXPECT_EQ(r.rc, 0) << r.out;
      EXPECT_NE(r.out.find(c.answer), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("getEDS(2, 2) => \"LM-7614\""), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("restartDev => 1\n0\n"), std::string::npos) << r.out;
      if (*c.extra) {
        EXPECT_NE(r.out.find("\n38400\n"), std::string::npos) << r.out;
      }
      // The log was written out when the host let the component go.
      std::ifstream f(log, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      EXPECT_NE(text.find("Connect device ver 2.0.0.12\r\n"), std::string::npos);
      EXPECT_NE(text.find("Read Data\r\n\t1D 1A 1B 1C 1D 4D 4F 44 45 00"), std::string::npos);
      fs::remove(log);
    }
  }
}

TEST_F(KorprnE2e, MisbehavingPrinterFailsCleanly) {
  for (const char* fault : {"wrong-echo", "silent", "oversized-length", "short-answer", "garbage"}) {
    const RunResult r = Korprn(std::string("--virtual-printer --time-scale 10 --fault ") + fault +
                         " -e \"Timeout = 1000\" -e \"Connect 3\" -e \"getEDS 0 1\" -e \"? isConnected\"");
    EXPECT_EQ(r.rc, 0) << fault << r.out;
    // Either the handshake fails (no port) or the query does (nothing written).
    const bool refused = r.out.find("Connect(3) => 0") != std::string::npos;
    EXPECT_NE(r.out.find("getEDS(0, 1) => \"\""), std::string::npos) << fault << r.out;
    if (refused) {
      EXPECT_NE(r.out.find("\n0\n"), std::string::npos) << fault;
    }
  }
}

TEST_F(KorprnE2e, ExampleScriptsReachTheirResults) {
  struct Case {
    const char* script;
    std::vector<const char*> want;
  } cases[] = {
      {"firmware-update.kps", {"updateVersion(", ") => 1\n", "updateState -2 (firmware accepted)\n", "getEDS(1, 2) => \"V2.20\""}},
      {"print-download.kps", {"printData(", "updateState 1000\n", "Disconnect => 1"}},
      {"device-test.kps", {"devTest(24) => 1", "devTestEx(51, \"\") => 100", "GetdevTestExResult => 0",
                           "devTestEx4(39, \"0B\") => 305397760"}},
      {"exchange-table.kps", {"setExchgTblInfo(-2, 0, \"\") => 2", "getEDS(44, 1) => \"0001;0001\""}},
  };
  for (const auto& c : cases) {
    const RunResult r =
        Korprn(std::string("--virtual-printer --time-scale 10 " KORPRN_SOURCE_DIR "/data/korprn/") + c.script);
    EXPECT_EQ(r.rc, 0) << c.script << r.out;
    for (const char* w : c.want) EXPECT_NE(r.out.find(w), std::string::npos) << c.script << ": " << w << "\n" << r.out;
  }
}

TEST_F(KorprnE2e, DownloadsOnEveryCableInBothPortModesAndAfterAFault) {
  const std::string prn = Script("job.prn", std::string(30000, 'x'));
  for (const char* cable : {"3", "2", "1"}) {
    for (const char* mode : {"1", "0"}) {
      const RunResult r = Korprn(std::string("--virtual-printer --time-scale 10") + " -e \"ioMode = " + mode +
                                 "\" -e \"Timeout = 3000\" -e \"Connect " + cable + "\" -e \"printData " + prn +
                                 "\" -e \"wait download 60\" -e \"getEDS 2 2\"");
      EXPECT_EQ(r.rc, 0) << cable << mode << r.out;
      EXPECT_NE(r.out.find("updateState 1000\n"), std::string::npos) << cable << mode << r.out;
      EXPECT_NE(r.out.find("getEDS(2, 2) => \"LM-7614\""), std::string::npos) << cable << mode << r.out;
    }
  }
  // The cable pulled in the middle of the download, on every cable and in both modes: the
  // download ends with -1 and the script goes on.
  for (const char* cable : {"3", "2", "1"}) {
    for (const char* mode : {"1", "0"}) {
      const RunResult r = Korprn(std::string("--virtual-printer --time-scale 10 --fault disconnect-at-byte=20000") +
                                 " -e \"ioMode = " + mode + "\" -e \"Timeout = 2000\" -e \"Connect " + cable +
                                 "\" -e \"printData " + prn + "\" -e \"wait download 60\" -e \"? isConnected\"");
      EXPECT_EQ(r.rc, 0) << cable << mode << r.out;
      EXPECT_NE(r.out.find("updateState -1 (I/O error)\n"), std::string::npos) << cable << mode << r.out;
    }
  }
}

TEST_F(KorprnE2e, HelpShowsEveryMembersArgumentsAndNoneIsMissing) {
  const RunResult r = Korprn("--virtual-printer -e help");
  EXPECT_EQ(r.rc, 0) << r.out;
  for (const char* m : {"updateVersion(string path) => u8", "printData(string path) => u8",
                        "setMAC(string datStr, i32 p) => u8", "devTestEx4(u16 cmdIdx, string testStr) => u32",
                        "setExchgTblInfo(i16 emulType, i16 itemIdx, string dataStr) => u8",
                        "GetdevTestExResult() => u8"})
    EXPECT_NE(r.out.find(m), std::string::npos) << m << "\n" << r.out;
  EXPECT_EQ(r.out.find("not available"), std::string::npos);
  EXPECT_EQ(r.out.find("E_NOTIMPL"), std::string::npos);
  const RunResult one = Korprn("--virtual-printer -e \"help updateState\"");
  EXPECT_NE(one.out.find("-4 no verdict"), std::string::npos) << one.out;
  // The script's own lines are described as well, whatever their case.
  const RunResult words = Korprn("--virtual-printer -e \"help wait\" -e \"help Pause\"");
  EXPECT_EQ(words.rc, 0) << words.out;
  EXPECT_NE(words.out.find("wait test [seconds]"), std::string::npos) << words.out;
  EXPECT_NE(words.out.find("pause MS"), std::string::npos) << words.out;
}

TEST_F(KorprnE2e, FileDialogsAreAnsweredFromTheCommandLine) {
  const std::string cfg = Script("eds.cfg", "");
  const RunResult r = Korprn("--virtual-printer --dialog-answer " + cfg + " --dialog-answer " + cfg +
                             " --dialog-answer \"\" -e \"Export abc 3\" -e \"Import\" -e \"Import\"");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("Export(abc, 3) => 2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Import => \"abc\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Cancel"), std::string::npos) << r.out;
}

TEST_F(KorprnE2e, BadLinesAreReportedScriptsStopThePromptGoesOn) {
  const std::string s = Script("bad.kps", "Timeout = 2000\n? Timeout\nConect 0\n? Timeout\n");
  RunResult r = Korprn("--virtual-printer " + s);
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.out.find("bad.kps:3: unknown member 'Conect'"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("2000\n2000"), std::string::npos);  // the script stopped

  r = Korprn("--virtual-printer -i", Script("lines.kps", "getEDS 22\nTimeout = x\nTimeout = 7\n? Timeout\n"));
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("getEDS takes 2 arguments (retLen, modidx), 1 given"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the value of Timeout: x is not a u32"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n7\n"), std::string::npos) << r.out;

  // A download that did not start (no such file) is not waited for until the time runs out.
  r = Korprn("--virtual-printer -i", Script("nofile.kps", "Timeout = 100\nConnect 3\nprintData \"/no/such.prn\"\n"
                                                           "wait download\n? isConnected\n"));
  EXPECT_NE(r.out.find("wait download: the last download did not start (printData returned 0)"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n1\n"), std::string::npos) << r.out;

  r = Korprn("--no-such-option");
  EXPECT_EQ(r.rc, 2);
  r = Korprn("--help");
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("korprn --virtual-printer data/korprn/demo.kps"), std::string::npos);
  r = Korprn("--version");
  EXPECT_NE(r.out.find("korprn 2.0.0.12\nlibkorprn 2.0.0.12"), std::string::npos) << r.out;
}

TEST_F(KorprnE2e, RegisteredProgIdIsUsedAfterRegister) {
  RunResult r = Korprn("-e \"? Timeout\"");
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.out.find("not registered; install the package, or run 'korprn --register' first"),
            std::string::npos)
      << r.out;

  r = Korprn("--register");
  ASSERT_EQ(r.rc, 0) << r.out;
  const std::string reg = (dir_ / "config" / "norvik-printers" / "registry.txt").string();
  ASSERT_TRUE(fs::exists(reg));
  // Created through the registration, on this machine's world: only properties here, no
  // device is opened.
  r = Korprn("-e \"Timeout = 1500\" -e \"? Timeout\" -e \"? LPTMode\"");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("1500\n0\n"), std::string::npos) << r.out;

  r = Korprn("--unregister");
  ASSERT_EQ(r.rc, 0) << r.out;
  r = Korprn("-e \"? Timeout\"");
  EXPECT_EQ(r.rc, 1);
}

// The package registers the component for every user: a user then creates it without a
// registration of their own, twice registered is registered once, and removal takes it away.
TEST_F(KorprnE2e, SystemRegistrationServesEveryUser) {
  EXPECT_EQ(Korprn("--system -e Connect").rc, 2);
  for (int i = 0; i < 2; ++i) {
    const RunResult r = Korprn("--register --system");
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(r.out.find("registered KorPrn.PrnCtrl for every user"), std::string::npos) << r.out;
  }
  EXPECT_FALSE(fs::exists(dir_ / "config" / "norvik-printers" / "registry.txt"));
  RunResult r = Korprn("-e \"? Timeout\"");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, "60000\n");

  // A user's own registration stands beside it; removing the user's leaves the system's.
  ASSERT_EQ(Korprn("--register").rc, 0);
  ASSERT_EQ(Korprn("--unregister").rc, 0);
  EXPECT_EQ(Korprn("-e \"? Timeout\"").rc, 0);

  r = Korprn("--unregister --system");
  ASSERT_EQ(r.rc, 0) << r.out;
  r = Korprn("-e \"? Timeout\"");
  EXPECT_EQ(r.rc, 1) << r.out;
}

TEST_F(KorprnE2e, ScriptLinesAreBoundedAndAByteOrderMarkIsSkipped) {
  RunResult r = Korprn("--virtual-printer " + Script("bom.kps", "\xEF\xBB\xBFTimeout = 1234\n? Timeout\n"));
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("1234\n"), std::string::npos) << r.out;

  // A file without line ends stops at the bound instead of filling the memory.
  r = Korprn("--virtual-printer /dev/zero");
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.out.find("/dev/zero:1: the line is longer than 1 MiB"), std::string::npos) << r.out.substr(0, 300);
  EXPECT_LT(r.out.size(), 400u);

  // A huge token is not echoed whole; the lines after a too long one still run at -i.
  const std::string token(600000, '7');
  r = Korprn("--virtual-printer -i", Script("long.kps", "Timeout = " + token + "\n" + std::string(1100000, 'x') +
                                                         "\nConect" + token + "\n? baud\n"));
  EXPECT_EQ(r.rc, 0) << r.out.substr(0, 300);
  EXPECT_LT(r.out.size(), 1000u);
  EXPECT_NE(r.out.find("(600000 bytes) is out of range for u32"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("line 2: the line is longer than 1 MiB"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("unknown member 'Conect777"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n9600\n"), std::string::npos) << r.out;
}

TEST_F(KorprnE2e, StrictEndsTheRunOnACallThatFails) {
  struct Case {
    std::string args;
    int rc;
    const char* want;
  } cases[] = {
      {"--fault silent -e \"Timeout = 300\" -e \"Connect 3\" -e \"? Timeout\"", 1,
       "Connect answered 0 (--strict"},
      {"-e \"Timeout = 300\" -e \"Connect 3\" -e \"getEDS 0 1\"", 0, "getEDS(0, 1) => \""},
      {"--fault silent -e \"Timeout = 300\" -e \"FileSize /no/such/file\"", 1, "FileSize answered 0"},
      // Results that are the printer's answers, and values read with '?', are no failures.
      {KORPRN_SOURCE_DIR "/data/korprn/device-test.kps", 0, "GetdevTestExResult => 0"},
      {"-e \"? isConnected\"", 0, "0\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = Korprn("--virtual-printer --time-scale 10 --strict " + c.args);
    EXPECT_EQ(r.rc, c.rc) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << c.args << "\n" << r.out;
    if (c.rc) EXPECT_EQ(r.out.find("\n300\n"), std::string::npos) << r.out;  // nothing after it ran
  }
  // Without --strict the same failure leaves the status to the lines.
  EXPECT_EQ(Korprn("--virtual-printer --fault silent -e \"Timeout = 300\" -e \"Connect 3\"").rc, 0);
}

TEST_F(KorprnE2e, AConnectThatFindsNoDeviceSaysWhy) {
  const RunResult r = Korprn("--virtual-printer --fault power-off -e \"Timeout = 300\" -e \"Connect 3\"");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("Connect(3) => 0\n  no printer: \\\\?\\USB#VID_1FC9"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("no such device"), std::string::npos) << r.out;
}

// korprn at its prompt on a pseudo-terminal, as a person types.
class PromptSession {
 public:
  PromptSession(const std::vector<std::string>& env, const std::string& args) {
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
      ::execl("/bin/sh", "sh", "-c", ("exec '" KORPRN_EXE "' " + args).c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~PromptSession() {
    if (pid_ > 0) Exit(0);
    if (master_ >= 0) ::close(master_);
  }
  void Type(const std::string& keys) { (void)!::write(master_, keys.data(), keys.size()); }
  // Waits for `text` in what was shown since the last wait that found something.
  bool WaitFor(const std::string& text, int ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const size_t at = shown_.find(text, from_);
      if (at != std::string::npos) {
        from_ = at + text.size();
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      shown_.append(buf, static_cast<size_t>(n));
    }
  }
  // The exit status (waiting up to `ms`), -1 when it did not end.
  int Exit(int ms) {
    if (pid_ <= 0) return -1;
    int status = 0;
    const bool ended = kp_test::WaitUntil(
        [&] {
          WaitFor("\x01\x02", 1);  // keeps the terminal drained
          return ::waitpid(pid_, &status, WNOHANG) == pid_;
        },
        std::chrono::milliseconds(ms), kp_test::Every(std::chrono::milliseconds(50)));
    if (ended) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -2;
  }
  const std::string& Shown() const { return shown_; }
  // Waits until the terminal is back in its normal mode (a line runs, the editor is not
  // reading): a Ctrl+C typed then is a signal, not a key.
  bool WaitForSignalMode(int ms = 20000) { return WaitForMode(true, ms); }
  // Waits until the editor reads keys: Ctrl+C and Ctrl+D typed then are its keys (typed
  // a moment before, the terminal itself would have taken them).
  bool WaitForEditMode(int ms = 20000) { return WaitForMode(false, ms); }
  // The prompt is shown and the editor reads: what is typed now is edited, not echoed
  // by the terminal (where Ctrl+C would also throw away what was typed before it).
  bool AtPrompt() { return WaitFor("korprn> ") && WaitForEditMode(); }
  bool WaitForMode(bool signals, int ms) {
    return kp_test::WaitUntil(
        [&] {
          termios t{};
          return ::tcgetattr(master_, &t) == 0 && ((t.c_lflag & ISIG) != 0) == signals;
        },
        std::chrono::milliseconds(ms));
  }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::string shown_;
  size_t from_ = 0;
};

TEST_F(KorprnE2e, PromptEditsCompletesClearsAndRemembers) {
  const std::string state = (dir_ / "state").string();
  const std::vector<std::string> env = {"XDG_STATE_HOME=" + state, "HOME=" + dir_.string(), "TERM=xterm",
                                        "XDG_CONFIG_HOME=" + (dir_ / "config").string()};
  {
    PromptSession s(env, "--virtual-printer --fault silent");
    ASSERT_TRUE(s.AtPrompt()) << s.Shown();
    // Tab completes a property name (any letter case) and a member after help.
    s.Type("timeo\t= 1234\r");
    ASSERT_TRUE(s.AtPrompt()) << s.Shown();
    s.Type("? isConn\t\r");
    ASSERT_TRUE(s.WaitFor("\n0")) << s.Shown();
    ASSERT_TRUE(s.AtPrompt()) << s.Shown();
    s.Type("help updateS\t\r");
    ASSERT_TRUE(s.WaitFor("-4 no verdict")) << s.Shown();
    // Tab on an empty line lists every member and the script's words.
    s.Type("\t");
    ASSERT_TRUE(s.WaitFor("Connect")) << s.Shown();
    ASSERT_TRUE(s.AtPrompt()) << s.Shown();
    // Ctrl+C drops what was typed and the session goes on.
    s.Type("Conne\x03");
    ASSERT_TRUE(s.AtPrompt()) << s.Shown();
    s.Type("? Timeout\r");
    ASSERT_TRUE(s.WaitFor("1234")) << s.Shown();
    EXPECT_EQ(s.Shown().find("Conne? Timeout"), std::string::npos);
    // Lines are typed at the prompt: typed while a line runs, the terminal would echo them.
    ASSERT_TRUE(s.AtPrompt()) << s.Shown();
    // Ctrl+C also ends a pause.
    s.Type("pause 3600000\r");
    ASSERT_TRUE(s.WaitFor("pause 3600000")) << s.Shown();
    ASSERT_TRUE(s.WaitForSignalMode());
    s.Type("\x03");
    ASSERT_TRUE(s.WaitFor("pause interrupted")) << s.Shown();
    ASSERT_TRUE(s.AtPrompt()) << s.Shown();
    // And a call that waits on the printer: Connect 1 with no printer on COM1 would wait
    // the whole Timeout (60 s) twice.
    s.Type("Timeout = 60000\r");
    ASSERT_TRUE(s.AtPrompt()) << s.Shown();
    s.Type("Connect 1\r");
    ASSERT_TRUE(s.WaitFor("Connect 1")) << s.Shown();
    ASSERT_TRUE(s.WaitForSignalMode());
    s.Type("\x03");
    ASSERT_TRUE(s.WaitFor("Connect(1) => 0", 10000)) << s.Shown();
    ASSERT_TRUE(s.WaitFor("interrupted")) << s.Shown();
    ASSERT_TRUE(s.AtPrompt()) << s.Shown();
    s.Type("quit\r");
    EXPECT_EQ(s.Exit(20000), 0) << s.Shown();
  }
  std::ifstream f(state + "/norvik-printers/korprn_history");
  const std::string history((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(history.find("1234"), std::string::npos) << history;
  {
    // The next session recalls the lines (Ctrl+P: the line before).
    PromptSession s(env, "--virtual-printer");
    ASSERT_TRUE(s.AtPrompt()) << s.Shown();
    for (const char* recalled : {"quit", "Connect 1", "Timeout = 60000", "pause 3600000", "? Timeout"}) {
      s.Type("\x10");
      ASSERT_TRUE(s.WaitFor(recalled)) << s.Shown();
    }
    s.Type("\r");
    ASSERT_TRUE(s.WaitFor("60000")) << s.Shown();
    ASSERT_TRUE(s.AtPrompt()) << s.Shown();
    s.Type("\x04");  // Ctrl+D ends the session
    EXPECT_EQ(s.Exit(20000), 0) << s.Shown();
  }
  {
    // A history that cannot be written: the prompt works all the same and says so once.
    const std::string blocked = (dir_ / "blocked").string();
    std::ofstream(blocked) << "a file where a folder should be";
    PromptSession s({"XDG_STATE_HOME=" + blocked, "HOME=" + dir_.string(), "TERM=xterm",
                     "XDG_CONFIG_HOME=" + (dir_ / "config").string()},
                    "--virtual-printer");
    ASSERT_TRUE(s.AtPrompt()) << s.Shown();
    s.Type("Timeout = 77\r? Timeout\r");
    ASSERT_TRUE(s.WaitFor("the history is not kept")) << s.Shown();
    ASSERT_TRUE(s.WaitFor("77")) << s.Shown();
    s.Type("quit\r");
    EXPECT_EQ(s.Exit(20000), 0) << s.Shown();
  }
}

}  // namespace
