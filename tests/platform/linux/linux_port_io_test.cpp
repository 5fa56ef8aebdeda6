// The Linux port I/O provider: which port stands for the first parallel port, the
// registers through ppdev ioctls on a fake of the kernel seam, and the reasons a start
// fails (no port, a port another program holds, no rights with the group to join).
#include <sys/ioctl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/linux/port_io_linux.h"

namespace plat::linux_world {
namespace {

namespace fs = std::filesystem;

// ppdev as far as the provider uses it: open, exclusive claim, registers, release.
class FakeRegs : public SysCalls {
 public:
  // The one path Open accepts; a test moves it elsewhere to make the provider's node look absent.
  std::string node = "/dev/parport0";
  // A positive errno that Open hands back negated, as the seam reports failures; 0 lets the open
  // succeed.
  int openError = 0;
  uint8_t status = 0x98, control = 0x0C, data = 0;
  std::vector<std::string> calls;
  bool claimed = false;

  // The call is recorded before the path is checked, so failed opens show up too and an empty list
  // proves that no open was tried.
  int Open(const std::string& path, int) override {
    calls.push_back("open " + path);
    if (path != node) return -ENOENT;
    return openError ? -openError : 7;
  }
  int Close(int) override {
    calls.push_back("close");
    return 0;
  }
  // Each register passes through arg as a single byte. Claim and release also flip claimed, while
  // PPDATADIR, PPRCONTROL and PPRDATA leave no entry in calls, so a comparison with the exact list
  // says nothing about them.
  int Ioctl(int, unsigned long req, void* arg) override {
    switch (req) {
      case PPEXCL: calls.push_back("EXCL"); return 0;
      case PPCLAIM: calls.push_back("CLAIM"); claimed = true; return 0;
      case PPRELEASE: calls.push_back("RELEASE"); claimed = false; return 0;
      case PPDATADIR: return 0;
      case PPRSTATUS: calls.push_back("RSTATUS"); *static_cast<uint8_t*>(arg) = status; return 0;
      case PPRCONTROL: *static_cast<uint8_t*>(arg) = control; return 0;
      case PPRDATA: *static_cast<uint8_t*>(arg) = data; return 0;
      case PPWDATA: data = *static_cast<uint8_t*>(arg); calls.push_back("WDATA " + std::to_string(data)); return 0;
      case PPWCONTROL:
        control = *static_cast<uint8_t*>(arg);
        calls.push_back("WCONTROL " + std::to_string(control));
        return 0;
      default: return -ENOTTY;
    }
  }
  ssize_t Read(int, void*, size_t) override { return -EINVAL; }
  ssize_t Write(int, const void*, size_t) override { return -EINVAL; }
  int SetNonBlocking(int, bool) override { return 0; }
  void SleepMicroseconds(uint32_t) override {}
};

// A throwaway directory tree in the layout ListParports reads: parportN/base-addr and
// parportN/devices/active. The process id in its name keeps parallel test processes apart.
class ProcTree {
 public:
  ProcTree() : root_(fs::temp_directory_path() / ("parport_proc_" + std::to_string(::getpid()))) {
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~ProcTree() { fs::remove_all(root_); }
  // Calling this again for the same n truncates and rewrites both files, which is how a test
  // changes the holder of a port.
  void Add(int n, const std::string& base, const std::string& active) {
    fs::path d = root_ / ("parport" + std::to_string(n));
    fs::create_directories(d / "devices");
    std::ofstream(d / "base-addr") << base << "\n";
    std::ofstream(d / "devices" / "active") << active << "\n";
  }
  std::string Root() const { return root_.string(); }

 private:
  fs::path root_;
};

TEST(LinuxPortIo, FirstPortIsTheOneAt0x378ElseTheLowestUnlessTheUserNamedOne) {
  ProcTree proc;
  // Ports are added in descending order, so the ascending result below does not come from creation
  // order. Bases are decimal text: 888 is 0x378 and 632 is 0x278.
  proc.Add(2, "53264\t53256", "none");
  proc.Add(1, "888\t1912", "none");
  proc.Add(0, "632\t1656", "none");
  std::vector<ParportInfo> ports = ListParports(proc.Root());
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0].number, 0);
  EXPECT_EQ(ports[1].base, 888u);
  EXPECT_EQ(ports[2].active, "none");

  DeviceTable table;
  const ParportInfo* info = nullptr;
  // Port 1 wins over the lower-numbered port 0 because its base is 0x378.
  EXPECT_EQ(ChooseFirstPortNode(table, ports, &info), "/dev/parport1");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->number, 1);
  // Drops the 0x378 port and leaves 0 and 2, so the lowest number decides.
  ports.erase(ports.begin() + 1);
  EXPECT_EQ(ChooseFirstPortNode(table, ports, &info), "/dev/parport0");
  // With no ports there is still a node name to try, but info must be reset to null; it pointed at
  // port 0 from the call before.
  EXPECT_EQ(ChooseFirstPortNode(table, {}, &info), "/dev/parport0");
  EXPECT_EQ(info, nullptr);
  // The user's entry under key 1 beats port 0, and info follows the named node to port 2.
  table.parallel[1] = "/dev/parport2";
  EXPECT_EQ(ChooseFirstPortNode(table, ports, &info), "/dev/parport2");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->number, 2);
  EXPECT_TRUE(ListParports(proc.Root() + "/missing").empty());
}

TEST(LinuxPortIo, RegistersThroughPpdevClaimedForTheDownloadOnly) {
  ProcTree proc;
  proc.Add(0, "888\t1912", "none");
  FakeRegs sys;
  auto io = MakePpdevPortIo(sys, proc.Root(), [] { return DeviceTable{}; });
  // Starts non-zero so that the 0 expected below shows the refused read cleared it.
  uint8_t v = 1;
  EXPECT_FALSE(io->GetPortVal(0x379, &v));  // not started
  EXPECT_EQ(v, 0);
  PortIoProblem why;
  ASSERT_TRUE(io->Start(&why));
  EXPECT_TRUE(sys.claimed);
  EXPECT_EQ(sys.calls[0], "open /dev/parport0");
  EXPECT_EQ(sys.calls[1], "EXCL");
  // Forgets the calls made by Start, so the list compared below holds register accesses alone.
  sys.calls.clear();
  ASSERT_TRUE(io->GetPortVal(0x379, &v));
  EXPECT_EQ(v, 0x98);
  EXPECT_TRUE(io->SetPortVal(0x378, 0x41));
  EXPECT_TRUE(io->SetPortVal(0x37A, 0x05));
  EXPECT_FALSE(io->SetPortVal(0x379, 0x00));  // status is read-only
  EXPECT_FALSE(io->GetPortVal(0x278, &v));
  // 0x41 is logged as 65, and the refused write to the status register left no WCONTROL or WDATA
  // entry.
  EXPECT_EQ(sys.calls, (std::vector<std::string>{"RSTATUS", "WDATA 65", "WCONTROL 5"}));
  io->Stop();
  EXPECT_FALSE(sys.claimed);
  // With claimed already false, close coming last means the port was released while its descriptor
  // was still open.
  EXPECT_EQ(sys.calls.back(), "close");
  EXPECT_FALSE(io->Started());
}

TEST(LinuxPortIo, ReasonsAStartFails) {
  ProcTree proc;
  FakeRegs sys;
  PortIoProblem why;
  // No port at all.
  auto none = MakePpdevPortIo(sys, proc.Root(), [] { return DeviceTable{}; });
  // The tree is still empty, so the provider falls back to /dev/parport0, which the fake now
  // answers with ENOENT.
  sys.node = "/dev/other";
  EXPECT_FALSE(none->Start(&why));
  EXPECT_EQ(why.err, Err::FileNotFound);
  EXPECT_EQ(why.device, "/dev/parport0");
  // Held by another program: refused without waiting for the claim.
  sys.node = "/dev/parport0";
  // The provider built earlier sees this change, so Start reads the tree afresh. A base-addr with
  // only one number is enough here.
  proc.Add(0, "888", "lp");
  sys.calls.clear();
  EXPECT_FALSE(none->Start(&why));
  EXPECT_EQ(why.err, Err::Busy);
  EXPECT_TRUE(sys.calls.empty());
  // No rights: the group of the device node is named.
  proc.Add(0, "888", "none");
  // A real file is needed because DeviceGroup gets just a path and does not go through the fake;
  // only the open is simulated.
  fs::path node = fs::temp_directory_path() / ("fake_parport_" + std::to_string(::getpid()));
  std::ofstream(node).put('x');
  sys.node = node.string();
  sys.openError = EACCES;
  DeviceTable table;
  table.parallel[1] = node.string();
  // The lambda refers to table, which is declared first and therefore outlives the provider.
  auto denied = MakePpdevPortIo(sys, proc.Root(), [&] { return table; });
  EXPECT_FALSE(denied->Start(&why));
  EXPECT_EQ(why.err, Err::AccessDenied);
  EXPECT_EQ(why.device, node.string());
  EXPECT_FALSE(why.group.empty());
  EXPECT_EQ(why.group, DeviceGroup(node.string()));
  // This file lies outside the ProcTree directory, so its destructor would not remove it.
  fs::remove(node);
}

}  // namespace
}  // namespace plat::linux_world
