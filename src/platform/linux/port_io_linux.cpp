/*
 * Finds the machine's parallel ports, picks the node that stands for the first one and opens its
 * registers through ppdev. The provider holds only a callback; each time that runs, it fetches the
 * device table, lists the ports again, chooses a node and refuses a port marked as held before
 * trying to open it. The problem record is filled along the way, so a failure can name the device
 * and, for missing rights, its group.
 */
#include "platform/linux/port_io_linux.h"

#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/linux/parallel.h"

namespace plat::linux_world {

namespace {

std::string FirstLine(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  if (!f || !std::getline(f, line)) return {};
  return line;
}

constexpr const char* kProcParport = "/proc/sys/dev/parport";

}  // namespace

std::vector<ParportInfo> ListParports(const std::string& root) {
  std::vector<ParportInfo> out;
  DIR* d = ::opendir(root.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Length 8 to 10 means one to three digits after "parport", so atoi below cannot overflow.
    if (name.rfind("parport", 0) != 0 || name.size() == 7 || name.size() > 10) continue;
    if (!std::all_of(name.begin() + 7, name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    ParportInfo p;
    p.number = std::atoi(name.c_str() + 7);
    // "base-addr" holds the base and the ECP base ("888\t1912"); the first one counts.
    std::istringstream base(FirstLine(root + "/" + name + "/base-addr"));
    // Extraction stops at the tab, so "888\t1912" gives 888; a missing or unreadable file gives 0.
    if (!(base >> p.base)) p.base = 0;
    p.active = FirstLine(root + "/" + name + "/devices/active");
    out.push_back(std::move(p));
  }
  ::closedir(d);
  // readdir has no fixed order, and ChooseFirstPortNode takes the front entry as the lowest
  // number.
  std::sort(out.begin(), out.end(), [](const ParportInfo& a, const ParportInfo& b) { return a.number < b.number; });
  return out;
}

std::string ChooseFirstPortNode(const DeviceTable& table, const std::vector<ParportInfo>& ports,
                                const ParportInfo** info) {
  if (info) *info = nullptr;
  // *info points into `ports`, so the vector must outlive it. A node spelled otherwise than
  // "/dev/parportN" matches no entry and leaves *info null.
  auto byNode = [&](const std::string& node) {
    for (const auto& p : ports) {
      if (node == "/dev/parport" + std::to_string(p.number) && info) *info = &p;
    }
    return node;
  };
  if (auto it = table.parallel.find(1); it != table.parallel.end()) return byNode(it->second);
  const ParportInfo* pick = nullptr;
  // With parport0 at base 0 and parport1 at 888 (0x378), this picks parport1 despite its higher
  // number.
  for (const auto& p : ports) {
    if (p.base == kFirstParallelBase) {
      pick = &p;
      break;
    }
  }
  if (!pick && !ports.empty()) pick = &ports.front();
  if (!pick) return "/dev/parport0";
  return byNode("/dev/parport" + std::to_string(pick->number));
}

std::string DeviceGroup(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  std::vector<char> buf(4096);
  group g {};
  group* res = nullptr;
  // An unknown group id returns 0 with a null res, so both are tested.
  if (::getgrgid_r(st.st_gid, &g, buf.data(), buf.size(), &res) != 0 || !res) return {};
  return res->gr_name;
}

Err OpenFirstPortRegisters(SysCalls& sys, const std::string& procRoot, const DeviceTable& table,
                           std::unique_ptr<RawParallel>* out, PortIoProblem* why) {
  std::vector<ParportInfo> ports = ListParports(procRoot);
  const ParportInfo* info = nullptr;
  // Set before any return, so a Busy result names its device too.
  why->device = ChooseFirstPortNode(table, ports, &info);
  // A claim on a port that another program holds would wait until it lets go: tell the
  // user instead.
  if (info && !info->active.empty() && info->active != "none") return Err::Busy;
  Err e = OpenPpdevRegisters(why->device, sys, out);
  if (e == Err::AccessDenied) why->group = DeviceGroup(why->device);
  return e;
}

std::unique_ptr<PortIo> MakePpdevPortIo(SysCalls& sys, std::string procRoot, std::function<DeviceTable()> table) {
  // `sys` is captured by reference and must outlive the provider; the root and the table function
  // are moved in.
  return MakeRawParallelPortIo(
      [&sys, procRoot = std::move(procRoot), table = std::move(table)](std::unique_ptr<RawParallel>* out,
                                                                         PortIoProblem* why) {
        return OpenFirstPortRegisters(sys, procRoot, table(), out, why);
      });
}

std::unique_ptr<PortIo> MakeLinuxPortIo() {
  // The table and the ports are looked at afresh at every Start: a port or a devices.conf
  // edit made while the program runs counts at the next download.
  return MakePpdevPortIo(RealSysCalls(), kProcParport, [] { return CurrentDeviceTable(); });
}

}  // namespace plat::linux_world
