// The programs as a user runs them from an installed tree: `cmake --install` into a
// temporary prefix, or the unpacked package when KP_INSTALLED_TREE names its /usr. Each
// runs under an empty home folder with nothing but PATH and HOME set (no display), so
// only the installed files can make it work.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "clean_run.h"
#include "private_cupsd.h"

namespace {

namespace fs = std::filesystem;

// Runs programs from one installed tree and judges them by exit status and output; some tests also
// check the names and contents of installed files. The tree is set up once for the whole suite and
// shared through static members, while every test gets its own home and work folder below root_,
// named after the test. Run starts a shell command through run_, and Output then gives what that
// command printed, so a test that needs an older output must copy it first. Commands are assembled
// as shell text, which is why Bin and Quoted put paths in single quotes.
class InstalledTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new fs::path(fs::temp_directory_path() / ("kp-installed-" + std::to_string(::getpid())));
    fs::remove_all(*root_);
    fs::create_directories(*root_);
    // An empty KP_INSTALLED_TREE counts as unset. The path is made absolute because the programs
    // are started from another folder, and the early return leaves installed_ at its initial true.
    if (const char* tree = std::getenv("KP_INSTALLED_TREE"); tree && *tree) {
      prefix_ = new fs::path(fs::absolute(tree));
      return;
    }
    prefix_ = new fs::path(*root_ / "usr");
    const std::string cmd = "'" KP_CMAKE "' --install '" KP_BUILD_DIR "' --prefix '" + prefix_->string() + "' >'" +
                            (*root_ / "install.log").string() + "' 2>&1";
    // Only noted here; SetUp turns a failed install into a failure of each test and shows the log.
    installed_ = std::system(cmd.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // Removes only what lies under root_, so a tree named by KP_INSTALLED_TREE stays. The
    // error_code form reports a failure to remove without throwing.
    fs::remove_all(*root_, ec);
    delete root_;
    delete prefix_;
  }

  InstalledTree() {
    fs::create_directories(home_);
    fs::create_directories(work_);
  }
  ~InstalledTree() override {
    std::error_code ec;
    fs::remove_all(home_.parent_path(), ec);
  }
  // The check stands here and not in the constructor, since ASSERT macros need a function that
  // returns void, and a fatal failure in SetUp skips the test body.
  void SetUp() override {
    std::ifstream log(*root_ / "install.log");
    ASSERT_TRUE(installed_) << std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
  }

  static std::string Bin(const char* program) { return "'" + (*prefix_ / "bin" / program).string() + "'"; }
  static fs::path Share() { return *prefix_ / "share"; }
  static fs::path Examples() { return Share() / "doc/norvik-printers/examples"; }
  int Run(const std::string& command, const std::string& input = "", const std::string& env = "") {
    return run_.Run(command, input, env);
  }
  std::string Output() const { return run_.Output(); }
  static std::string Quoted(const fs::path& p) { return "'" + p.string() + "'"; }
  // For runs on the real machine: a CUPS server that does not exist, never the machine's.
  static std::string NoCups() { return "CUPS_SERVER=" + Quoted(*root_ / "no-cupsd.sock"); }

  static inline fs::path* root_ = nullptr;
  static inline fs::path* prefix_ = nullptr;
  static inline bool installed_ = true;
  // Members are initialized in the order of declaration: work_ is derived from home_, and run_
  // takes both, so the three must stay in this order.
  const fs::path home_ = *root_ / ::testing::UnitTest::GetInstance()->current_test_info()->name() / "home";
  const fs::path work_ = home_.parent_path() / "work";
  const kp_test::CleanRun run_{home_, work_};
};

// Moves on by one character after a hit, so overlapping hits count too: "aa" occurs twice in
// "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(InstalledTree, PrninstallCommandsFindTheInstalledData) {
  for (const char* world : {"", " --virtual-printer"}) {
    ASSERT_EQ(Run(Bin("prninstall") + " --lang en --list" + world, "", *world ? "" : NoCups()), 0) << world << Output();
    EXPECT_NE(Output().find("  澜光7614\tNorvik LM-7614\t9-pin\n"), std::string::npos) << Output();
    EXPECT_EQ(Count(Output(), "\tNorvik "), 8u) << Output();
  }
  EXPECT_EQ(Run(Bin("prninstall") + " --lang en --detect --virtual-printer"), 0) << Output();
  EXPECT_NE(Output().find("(series 澜光系列)"), std::string::npos) << Output();
  EXPECT_EQ(Run(Bin("prninstall") + " --lang en --install 澜光7614 --default --test-page --virtual-printer"), 0)
      << Output();
  EXPECT_NE(Output().find("(queue Norvik_LM-7614, usb://"), std::string::npos) << Output();
  EXPECT_EQ(Run(Bin("prninstall") + " --manual=DP-930 --virtual-printer"), 0) << Output();
  // The program prints the resolved path, so symbolic links in the prefix must be resolved here as
  // well.
  EXPECT_NE(Output().find(fs::canonical(Share() / "norvik-printers/NorvikManual").string()), std::string::npos)
      << Output();

  // A data folder that is not there is named.
  const std::string nowhere = (work_ / "nowhere").string();
  EXPECT_EQ(Run(Bin("prninstall") + " --list --data '" + nowhere + "'", "", NoCups()), 1) << Output();
  EXPECT_NE(Output().find(nowhere), std::string::npos) << Output();
  // A tree without its data folder: the message names where the catalogue belongs.
  const fs::path bare = work_ / "bare";
  fs::create_directories(bare / "bin");
  // Only the program is copied. It looks for its data relative to its own place, so from bare/bin
  // it expects bare/share/norvik-printers.
  fs::copy_file(*prefix_ / "bin/prninstall", bare / "bin/prninstall");
  EXPECT_EQ(Run(Quoted(bare / "bin/prninstall") + " --list", "", NoCups()), 1) << Output();
  EXPECT_NE(Output().find((bare / "share/norvik-printers/PrinterInfor.Inf").string()), std::string::npos) << Output();
}

TEST_F(InstalledTree, CupsListsTheEightDriversWithTheirDeviceIdsAndInstallsThem) {
  kp_test::PrivateCupsd cupsd(false, (Share() / "ppd/norvik-printers").string());
  ASSERT_TRUE(cupsd.Running()) << cupsd.Error();
  const std::string server = " -h '" + cupsd.Socket() + "'";
  ASSERT_EQ(Run("/usr/sbin/lpinfo" + server + " -l -m"), 0) << Output();
  const std::string listed = Output();
  for (const char* ppd : {"nlm7614", "nlm7614p", "ndp930", "ndp960", "nlm7625", "nlm7625p", "nnx2480", "nnx2490"})
    EXPECT_NE(listed.find(std::string("name = norvik-printers/") + ppd + ".ppd\n"), std::string::npos) << ppd;
  // The names above show that the eight are present; the count rules out a ninth.
  EXPECT_EQ(Count(listed, "device-id = MFG:Norvik;MDL:"), 8u) << listed;
  EXPECT_NE(listed.find("make-and-model = Norvik NX-2480\n        device-id = MFG:Norvik;MDL:NX-2480;"),
            std::string::npos);

  EXPECT_EQ(Run("/usr/sbin/lpadmin" + server + " -p kp_by_name -v file:/dev/null -m norvik-printers/nnx2480.ppd"), 0)
      << Output();
  // The installer, from the installed tree, through its linked driver folder.
  EXPECT_EQ(Run(Bin("prninstall") + server + " --virtual-printer --install 澜光7614"), 0) << Output();
  ASSERT_EQ(Run("/usr/bin/lpstat" + server + " -p"), 0) << Output();
  EXPECT_NE(Output().find("printer kp_by_name"), std::string::npos) << Output();
  EXPECT_NE(Output().find("printer Norvik_LM-7614"), std::string::npos) << Output();
}

TEST_F(InstalledTree, KorprnRunsTheInstalledExampleScripts) {
  const fs::path scripts = Examples() / "korprn";
  ASSERT_EQ(Run(Bin("korprn") + " --virtual-printer --time-scale 10 " + Quoted(scripts / "demo.kps")), 0) << Output();
  EXPECT_NE(Output().find("LM-7614"), std::string::npos) << Output();
  // Its files are found beside it.
  ASSERT_EQ(Run(Bin("korprn") + " --virtual-printer --time-scale 10 " + Quoted(scripts / "firmware-update.kps")), 0)
      << Output();
  // A run can end with status 0 although its download failed, so the state is checked too. Despite
  // its minus sign, -2 is the state that means accepted.
  EXPECT_NE(Output().find("updateState -2 (firmware accepted)"), std::string::npos) << Output();
}

TEST_F(InstalledTree, CfgpanelServesTheInstalledPages) {
  // The quit line on standard input is what tells the server to end, so that Run can return.
  ASSERT_EQ(Run(Bin("cfgpanel") + " --serve --virtual-printer --no-connect", "quit\n"), 0) << Output();
  EXPECT_NE(Output().find("http://127.0.0.1:"), std::string::npos) << Output();
}

TEST_F(InstalledTree, FwupdateAndPin24modeSendWithoutADisplay) {
  ASSERT_EQ(Run(Bin("fwupdate") + " --virtual-printer --time-scale 20 --lang zh --send " +
                Quoted(Examples() / "korprn/sample-firmware.mot")),
            0)
      << Output();
  EXPECT_NE(Output().find("打印机版本更新成功！"), std::string::npos) << Output();
  // Without --send the program needs its window, and no display is set, so it must end with a
  // message and status 1.
  EXPECT_EQ(Run(Bin("fwupdate") + " --virtual-printer"), 1) << Output();
  EXPECT_NE(Output().find("fwupdate: no display"), std::string::npos) << Output();
  ASSERT_EQ(Run(Bin("pin24mode") + " --send --virtual-printer --lang en"), 0) << Output();
  EXPECT_NE(Output().find("sent 18 bytes to lpt1"), std::string::npos) << Output();
}

#ifdef KP_PYTHON_INSTALL_DIR
TEST_F(InstalledTree, PythonModuleUsesTheInstalledComponent) {
  const std::string script =
      "import korprn\nkorprn.virtual_printer(time_scale=10)\np = korprn.PrnCtrl()\nprint(p.Connect(3), p.getEDS(2, 2))\n";
  // The script arrives on standard input, which "-" stands for. KP_PYTHON_INSTALL_DIR must be a
  // relative path: joining an absolute one with / would drop the prefix.
  ASSERT_EQ(Run("/usr/bin/python3 -", script, "PYTHONPATH=" + Quoted(*prefix_ / KP_PYTHON_INSTALL_DIR)), 0) << Output();
  EXPECT_NE(Output().find("1 LM-7614"), std::string::npos) << Output();
}
#endif

TEST_F(InstalledTree, ManPagesKeepTheirChineseExamplesAndSections) {
  struct Page {
    const char* name;
    const char* word;  // a Chinese word of its help, or a line of its examples
    bool files;
  };
  // In the page source a hyphen of an option is written \-, so --send has to be searched for as
  // \-\-send.
  for (const Page& p : {Page{"prninstall", "澜光7614", true}, Page{"fwupdate", "下一步", true},
                        Page{"korprn", "\nConnect 0\n? isConnected\ngetEDS 0 1\n", true},
                        Page{"pin24mode", "\\-\\-send", true}, Page{"cfgpanel", "\\-\\-serve", true},
                        Page{"vprinter", "\\-\\-demo", false}}) {
    const fs::path page = Share() / "man/man1" / (std::string(p.name) + ".1.gz");
    ASSERT_EQ(Run("zcat " + Quoted(page)), 0) << Output();
    const std::string text = Output();
    // Two question marks in a row are the trace of Chinese characters lost in a conversion of the
    // text.
    EXPECT_EQ(text.find("??"), std::string::npos) << p.name;
    EXPECT_NE(text.find(p.word), std::string::npos) << p.name << ": " << p.word;
    for (const char* section : {".SH SYNOPSIS", ".SH ENVIRONMENT", ".SH \"SEE ALSO\""})
      EXPECT_NE(text.find(section), std::string::npos) << p.name << ": " << section;
    // Compares both ways: a page marked false, here vprinter, must not have the section.
    EXPECT_EQ(text.find(".SH FILES") != std::string::npos, p.files) << p.name;
  }
}

TEST_F(InstalledTree, BashCompletesOptionsAndModelNames) {
  const fs::path completions = Share() / "bash-completion/completions";
  // Completes LINE (its last word; "" after a blank) with the program's completion.
  auto complete = [&](const char* program, const std::string& line) {
    // Sets up by hand what bash prepares on Tab. For "korprn --virt" COMP_WORDS is (korprn,
    // --virt) and COMP_CWORD is 2 - 1 = 1. read drops a trailing blank, so for "fwupdate " an
    // empty word is added, and COMP_CWORD is again 1 rather than 0. The program's function then
    // gets the command, the current word and the word before it.
    const std::string script = "source /usr/share/bash-completion/bash_completion\nsource " +
                               Quoted(completions / program) +
                               "\nCOMP_LINE=\"$LINE\"; COMP_POINT=${#COMP_LINE}\nread -ra COMP_WORDS <<<\"$LINE\"\n"
                               "[[ $LINE == *' ' ]] && COMP_WORDS+=('')\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                               "_norvik_" + std::string(program) +
                               " \"${COMP_WORDS[0]}\" \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
                               "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    std::ofstream(work_ / "complete.sh") << script;
    // The line travels in the environment between single quotes, so it must not contain one
    // itself. complete.sh is found by its bare name because Run works in work_.
    EXPECT_EQ(Run("/bin/bash complete.sh", "", "LINE='" + line + "' " + NoCups()), 0) << Output();
    return Output();
  };
  const std::string prninstall = (*prefix_ / "bin/prninstall").string();
  EXPECT_EQ(complete("prninstall", prninstall + " --install 澜"), "澜光7614\n澜光7614+\n澜光7625\n澜光7625+\n");
  EXPECT_EQ(complete("prninstall", prninstall + " --manual=NX"), "NX-2480\nNX-2490\n");
  EXPECT_EQ(complete("prninstall", prninstall + " --test"), "--test-page\n");
  EXPECT_NE(complete("fwupdate", "fwupdate ").find("--send\n"), std::string::npos);  // an empty word
  EXPECT_EQ(complete("korprn", "korprn --virt"), "--virtual-printer\n");
  for (const char* program : {"cfgpanel", "pin24mode", "vprinter"})
    EXPECT_NE(complete(program, std::string(program) + " --vers"), "") << program;
}

TEST_F(InstalledTree, NoPathRepeatsAFolderName) {
  std::vector<std::string> repeated;
  for (auto it = fs::recursive_directory_iterator(*prefix_); it != fs::recursive_directory_iterator(); ++it) {
    // Taken from the prefix's parent, so the prefix's own name counts as well. A path such as
    // usr/share/a/a would be reported, since the last part counts like the folders before it.
    const fs::path rel = fs::relative(it->path(), prefix_->parent_path());
    std::multiset<std::string> names;
    for (const auto& part : rel) names.insert(part.string());
    for (const auto& part : rel)
      if (names.count(part.string()) > 1) {
        repeated.push_back(rel.string());
        break;
      }
  }
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(repeated.empty()) << repeated.front();
}

}  // namespace
