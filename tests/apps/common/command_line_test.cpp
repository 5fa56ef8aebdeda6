// The command line shared by the programs: the virtual printer's options, values and the
// usage errors that end a program with exit code 2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/common/command_line.h"

namespace {

const apps::ProgramInfo kProgram{"prog", "1.2.3", "help text\n"};

struct Result {
  std::optional<int> rc;
  apps::VirtualPrinterOptions printer;
  std::vector<std::string> own;
};

Result Parse(std::vector<std::string> args) {
  std::vector<char*> argv{const_cast<char*>("prog")};
  for (auto& a : args) argv.push_back(a.data());
  apps::CommandLine line(kProgram, static_cast<int>(argv.size()), argv.data());
  Result r;
  std::string v;
  while (line.Next()) {
    if (line.Shared(&r.printer)) continue;
    if (line.Is("--name", "-n")) {
      if (line.Value(&v, "a name")) r.own.push_back(v);
    } else {
      line.Unknown();
    }
  }
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.rc = line.Finish();
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  return r;
}

TEST(CommandLine, SharedOptionsAndErrors) {
  Result r = Parse({"--virtual-printer", "--time-scale", "20", "--fault", "disconnect-at-byte=7",
                    "--printer-baud", "38400", "--pages", "/tmp/p", "-n", "x"});
  EXPECT_FALSE(r.rc);
  EXPECT_TRUE(r.printer.enabled);
  EXPECT_EQ(r.printer.timeScale, 20.0);
  EXPECT_EQ(r.printer.fault, "disconnect-at-byte=7");
  EXPECT_EQ(r.printer.printerBaud, 38400u);
  EXPECT_EQ(r.printer.pagesDir, "/tmp/p");
  EXPECT_EQ(r.own, std::vector<std::string>{"x"});

  EXPECT_EQ(Parse({"--help", "--bogus"}).rc, 0);  // help wins over what follows
  EXPECT_EQ(Parse({"--version"}).rc, 0);
  for (const std::vector<std::string>& bad : {
           std::vector<std::string>{"--bogus"},
           {"--name"},                                  // value missing
           {"--virtual-printer", "--time-scale", "0"},  // out of range
           {"--virtual-printer", "--time-scale", "2x"},
           {"--virtual-printer", "--fault", "nonsense"},
           {"--virtual-printer", "--fault", "disconnect-at-byte=x"},
           {"--virtual-printer", "--printer-baud", "-5"},
           {"--time-scale", "5"},  // without --virtual-printer
           {"--fault", "silent"},
           {"--pages", "/tmp/p"},
       })
    EXPECT_EQ(Parse(bad).rc, apps::kExitUsage) << bad[0] << " " << bad.back();
}

TEST(CommandLine, ValueAfterEqualsSign) {
  Result r = Parse({"--virtual-printer", "--time-scale=20", "--fault=disconnect-at-byte=7", "--name=a=b", "--name=",
                    "-n", "--name=c"});
  EXPECT_FALSE(r.rc);
  EXPECT_EQ(r.printer.timeScale, 20.0);
  EXPECT_EQ(r.printer.fault, "disconnect-at-byte=7");  // only the first "=" splits
  // A value that looks like an option is taken as it is after a separate option.
  EXPECT_EQ(r.own, (std::vector<std::string>{"a=b", "", "--name=c"}));
  for (const std::vector<std::string>& bad : {
           std::vector<std::string>{"--virtual-printer=yes"},  // takes no value
           {"--virtual-printer", "--time-scale=0"},
           {"--bogus=1"},
           {"--version=2"},
       })
    EXPECT_EQ(Parse(bad).rc, apps::kExitUsage) << bad.back();
}

TEST(CommandLine, FaultArgument) {
  vprinter::Fault f;
  ASSERT_TRUE(apps::ParseFault("oversized-length=70000", &f));
  EXPECT_EQ(f.kind, vprinter::FaultKind::OversizedLength);
  EXPECT_EQ(f.length, 0xFFFF);  // clamped to what the length field holds
  ASSERT_TRUE(apps::ParseFault("disconnect-at-byte=12", &f));
  EXPECT_EQ(f.atByte, 12u);
  ASSERT_TRUE(apps::ParseFault("silent", &f));
  EXPECT_EQ(f.kind, vprinter::FaultKind::Silent);
}

}  // namespace
