// The Linux world's spooler on a private cupsd: queues on our port nodes are the local
// printers, pointing one "to FILE:" pauses it with our mark (seen again by a later
// spooler, as after a crash) and pointing it back resumes it. The ports' nodes are files
// in the test's folder (devices.conf), so no job could ever reach a real device.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "installer/private_cupsd.h"
#include "platform/linux/linux_world.h"
#include "platform/spooler.h"
#include "shell_run.h"

namespace {

using plat::Err;

std::string Shell(const std::string& line) {
  std::string out;
  kp_test::ShellRun(line + " 2>&1", &out);
  return out;
}

class CupsSpoolerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cupsd_.Running()) << cupsd_.Error();
    config_ = cupsd_.Folder() + "/config";
    std::filesystem::create_directories(config_ + "/norvik-printers");
    std::ofstream(config_ + "/norvik-printers/devices.conf")
        << "com1 = " << cupsd_.Folder() << "/fake-tty\nlpt1-file = " << cupsd_.Folder() << "/fake-lp\n";
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    ::setenv("CUPS_SERVER", cupsd_.Socket().c_str(), 1);
    Lpadmin("OnCom1", "serial:" + cupsd_.Folder() + "/fake-tty?baud=9600");
    Lpadmin("OnLpt1", "parallel:" + cupsd_.Folder() + "/fake-lp");
    Lpadmin("Elsewhere", "file:/dev/null");
  }
  void TearDown() override {
    ::unsetenv("CUPS_SERVER");
    ::unsetenv("XDG_CONFIG_HOME");
  }
  void Lpadmin(const std::string& q, const std::string& uri) {
    const std::string out = Shell("lpadmin -h '" + cupsd_.Socket() + "' -p " + q + " -v '" + uri + "' -E");
    ASSERT_EQ(Shell("lpstat -h '" + cupsd_.Socket() + "' -v " + q).find("device for " + q), 0u) << out;
  }
  std::string State(const std::string& q) { return Shell("lpstat -h '" + cupsd_.Socket() + "' -p " + q); }
  std::string PortOf(plat::Spooler& sp, const std::string& q) {
    plat::PrinterHandle h = plat::kNoPrinter;
    if (sp.OpenPrinter(q, &h) != Err::Ok) return "(no open)";
    plat::PrinterInfo2 info;
    const Err e = sp.GetPrinter2(h, &info);
    sp.ClosePrinter(h);
    return e == Err::Ok ? info.portName : "(no get)";
  }

  kp_test::PrivateCupsd cupsd_;
  std::string config_;
};

TEST_F(CupsSpoolerTest, LocalPrintersAreQueuesOnOurPorts) {
  auto sp = plat::linux_world::MakeLinuxSpooler();
  std::vector<std::string> names;
  ASSERT_EQ(sp->EnumLocalPrinters(&names), Err::Ok);
  EXPECT_EQ(names, (std::vector<std::string>{"OnCom1", "OnLpt1"}));
  EXPECT_EQ(PortOf(*sp, "OnCom1"), "COM1:");
  EXPECT_EQ(PortOf(*sp, "OnLpt1"), "LPT1:");
  plat::PrinterHandle h = plat::kNoPrinter;
  EXPECT_NE(sp->OpenPrinter("NoSuchQueue", &h), Err::Ok);
}

TEST_F(CupsSpoolerTest, PointingToFilePausesAndPointingBackResumes) {
  auto sp = plat::linux_world::MakeLinuxSpooler();
  plat::PrinterHandle h = plat::kNoPrinter;
  ASSERT_EQ(sp->OpenPrinter("OnCom1", &h), Err::Ok);
  plat::PrinterInfo2 info;
  ASSERT_EQ(sp->GetPrinter2(h, &info), Err::Ok);
  ASSERT_EQ(info.portName, "COM1:");
  info.portName = "FILE:";
  ASSERT_EQ(sp->SetPrinter2(h, info), Err::Ok);
  EXPECT_NE(State("OnCom1").find("disabled"), std::string::npos) << State("OnCom1");

  // A spooler of another run sees the paused queue as pointed to FILE: and points it back.
  auto later = plat::linux_world::MakeLinuxSpooler();
  EXPECT_EQ(PortOf(*later, "OnCom1"), "FILE:");
  EXPECT_EQ(PortOf(*later, "OnLpt1"), "LPT1:");  // the other queue is untouched
  plat::PrinterHandle h2 = plat::kNoPrinter;
  ASSERT_EQ(later->OpenPrinter("OnCom1", &h2), Err::Ok);
  plat::PrinterInfo2 again;
  ASSERT_EQ(later->GetPrinter2(h2, &again), Err::Ok);
  again.portName = "COM1:";
  ASSERT_EQ(later->SetPrinter2(h2, again), Err::Ok);
  later->ClosePrinter(h2);
  EXPECT_EQ(State("OnCom1").find("disabled"), std::string::npos) << State("OnCom1");
  EXPECT_EQ(PortOf(*sp, "OnCom1"), "COM1:");

  // Only the port changes, and only between the queue's own port and FILE:.
  info.portName = "COM2:";
  EXPECT_EQ(sp->SetPrinter2(h, info), Err::InvalidParameter);
  sp->ClosePrinter(h);
}

TEST_F(CupsSpoolerTest, ServerThatIsDownGivesNoPrinters) {
  ::setenv("CUPS_SERVER", (cupsd_.Folder() + "/no-such.sock").c_str(), 1);
  auto sp = plat::linux_world::MakeLinuxSpooler();
  std::vector<std::string> names{"x"};
  EXPECT_EQ(sp->EnumLocalPrinters(&names), Err::NotConnected);
  EXPECT_TRUE(names.empty());
}

}  // namespace
