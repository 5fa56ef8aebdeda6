// The Linux world's installation rule for shipped files and its two-layer registry (the
// user's file over the system's, which the package writes).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "platform/linux/linux_world.h"

namespace fs = std::filesystem;
using plat::Hive;
using plat::RegValue;
using plat::linux_world::LinuxWorldOptions;
using plat::linux_world::MakeLinuxWorld;
using plat::linux_world::RegistryScope;

namespace {

class LinuxWorldTest : public ::testing::Test {
 protected:
  LinuxWorldTest() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("kp-linux-world-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    options_.systemRegistryFile = (dir_ / "var" / "registry.txt").string();
  }
  ~LinuxWorldTest() override { fs::remove_all(dir_); }
  LinuxWorldOptions System() const {
    LinuxWorldOptions o = options_;
    o.registryScope = RegistryScope::System;
    return o;
  }
  fs::path dir_;
  LinuxWorldOptions options_;
};

TEST_F(LinuxWorldTest, InstalledProgramsFindTheirDataUnderThePrefix) {
  fs::create_directories(dir_ / "usr" / "bin");
  // Without its data folder an installed program still names it (for the messages about
  // what is missing there), never bin.
  EXPECT_EQ(plat::linux_world::ShippedFolderFor((dir_ / "usr" / "bin").string()),
            (dir_ / "usr" / "share" / "norvik-printers").string());
  fs::create_directories(dir_ / "usr" / "share" / "norvik-printers");
  EXPECT_EQ(plat::linux_world::ShippedFolderFor((dir_ / "usr" / "bin").string()),
            fs::canonical(dir_ / "usr" / "share" / "norvik-printers").string());
  // A build tree's program folder has no such neighbour: its files lie beside it.
  EXPECT_EQ(plat::linux_world::ShippedFolderFor((dir_ / "build" / "src").string()), (dir_ / "build" / "src").string());
}

TEST_F(LinuxWorldTest, UsersSeeTheSystemsRegistrationsUnderTheirOwn) {
  {
    auto sys = MakeLinuxWorld(System());
    ASSERT_EQ(sys->registry().SetValue(Hive::ClassesRoot, "KorPrn.PrnCtrl\\CLSID", "", RegValue::Sz("{SYS}")),
              plat::Err::Ok);
    ASSERT_EQ(sys->registry().SetValue(Hive::ClassesRoot, "CLSID\\{A}", "", RegValue::Sz("a")), plat::Err::Ok);
  }
  EXPECT_EQ(fs::status(options_.systemRegistryFile).permissions() & fs::perms::others_read, fs::perms::others_read);

  auto user = MakeLinuxWorld(options_);
  plat::Registry& reg = user->registry();
  RegValue v;
  ASSERT_EQ(reg.GetValue(Hive::ClassesRoot, "korprn.prnctrl\\clsid", "", &v), plat::Err::Ok);
  EXPECT_EQ(v.str, "{SYS}");
  // The user's own keys come first and stand beside the system's in enumerations.
  ASSERT_EQ(reg.SetValue(Hive::ClassesRoot, "KorPrn.PrnCtrl\\CLSID", "", RegValue::Sz("{USER}")), plat::Err::Ok);
  ASSERT_EQ(reg.SetValue(Hive::ClassesRoot, "CLSID\\{B}", "", RegValue::Sz("b")), plat::Err::Ok);
  ASSERT_EQ(reg.GetValue(Hive::ClassesRoot, "KorPrn.PrnCtrl\\CLSID", "", &v), plat::Err::Ok);
  EXPECT_EQ(v.str, "{USER}");
  std::string name;
  std::vector<std::string> names;
  for (uint32_t i = 0; reg.EnumSubkey(Hive::ClassesRoot, "CLSID", i, &name) == plat::Err::Ok; ++i) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"{A}", "{B}"}));
  EXPECT_EQ(reg.EnumSubkey(Hive::ClassesRoot, "NoSuchKey", 0, &name), plat::Err::FileNotFound);

  // The user's writes never reach the system's file.
  ASSERT_EQ(reg.DeleteTree(Hive::ClassesRoot, "KorPrn.PrnCtrl"), plat::Err::Ok);
  ASSERT_EQ(reg.GetValue(Hive::ClassesRoot, "KorPrn.PrnCtrl\\CLSID", "", &v), plat::Err::Ok);
  EXPECT_EQ(v.str, "{SYS}");
  auto again = MakeLinuxWorld(System());
  EXPECT_FALSE(again->registry().KeyExists(Hive::ClassesRoot, "CLSID\\{B}"));
}

}  // namespace
