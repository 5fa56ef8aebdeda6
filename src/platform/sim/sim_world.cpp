// The simulated world: wiring of devices to peers, the USB views of the registry, USB
// enumeration, folders and the in-process instance lock.
#include "platform/sim/sim_world.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/sim/sim_port.h"
#include "platform/mutex.h"
#include "platform/text.h"

namespace plat::sim {

using detail::PortImpl;

Err SimPeer::OnRequest(SimPort& port, uint32_t code, const std::vector<uint8_t>& in,
                       std::vector<uint8_t>* out) {
  (void)port; (void)code; (void)in; (void)out;
  return Err::InvalidFunction;
}

namespace {

// Takes the overload that reports through ec and drops the result: the path comes back even if the
// folder could not be made, and the caller notices when it uses it. A folder that already exists
// is no error.
std::string MakeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return path;
}

// The three user folders are created at each call, so one deleted in between comes back. The
// program folder is handed out as it is.
class SimFolders final : public Folders {
 public:
  SimFolders(std::string program, std::string user, bool installed)
      : program_(std::move(program)), user_(std::move(user)), installed_(installed) {}
  std::string ProgramFolder() override { return program_; }
  bool ProgramFolderIsInstalled() override { return installed_; }
  std::string UserConfigFolder() override { return MakeDirs(user_ + "/config"); }
  std::string UserDataFolder() override { return MakeDirs(user_ + "/data"); }
  std::string TempFolder() override { return MakeDirs(user_ + "/tmp"); }

 private:
  std::string program_;
  std::string user_;
  bool installed_;
};

}  // namespace

// Named locks of this process. Shared with the lock objects so that a lock released
// after the world is gone does no harm. Outside the anonymous namespace because the
// world's Impl holds one (a member of a type with internal linkage is refused by GCC when
// this file is compiled as part of a unity batch).
namespace world_locks {
// A name is in `held` exactly while its lock is taken: AcquireInstanceLock inserts it and the lock
// object's destructor erases it.
struct LockTable {
  Mutex mu;
  std::set<std::string> held KP_GUARDED_BY(mu);
};
}  // namespace world_locks
using world_locks::LockTable;

namespace {

// Built only once its name is in the table, so each object answers for one entry and may erase it
// without checking.
class SimInstanceLock final : public InstanceLock {
 public:
  SimInstanceLock(std::shared_ptr<LockTable> table, std::string name)
      : table_(std::move(table)), name_(std::move(name)) {}
  ~SimInstanceLock() override {
    MutexLock g(table_->mu);
    table_->held.erase(name_);
  }

 private:
  std::shared_ptr<LockTable> table_;
  std::string name_;
};

// Shares ownership of the peer it was opened with. Wiring another peer to the same number later
// does not affect an object already handed out.
class SimRawParallel final : public RawParallel {
 public:
  explicit SimRawParallel(std::shared_ptr<SimRegisterPeer> peer) : peer_(std::move(peer)) {}
  uint8_t ReadStatus() override { return peer_->ReadStatus(); }
  uint8_t ReadControl() override { return peer_->ReadControl(); }
  uint8_t ReadData() override { return peer_->ReadData(); }
  void WriteData(uint8_t v) override { peer_->WriteData(v); }
  void WriteControl(uint8_t v) override { peer_->WriteControl(v); }

 private:
  std::shared_ptr<SimRegisterPeer> peer_;
};

// Pads to four upper-case digits, so 0x12 becomes "0012". A uint16_t never needs more than four,
// which with the terminator fits the buffer.
std::string Hex4(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", v);
  return buf;
}

}  // namespace

struct SimWorld::Impl {
  struct UsbEntry {
    std::shared_ptr<PortImpl> port;
    UsbPrinterInterface info;
    std::string interfaceKey;  // the interface's key below LocalMachine
  };

  class Usb final : public UsbEnumerator {
   public:
    explicit Usb(Impl* impl) : impl_(impl) {}
    // Absent printers are skipped but the others keep their numbers: with three attached and the
    // second taken away, the result holds port numbers 1 and 3. A position in the result is
    // therefore no index into the Enum list.
    std::vector<UsbPrinterInterface> PresentPrinterInterfaces() override {
      MutexLock g(impl_->mu);
      std::vector<UsbPrinterInterface> out;
      for (const auto& e : impl_->usb) {
        if (e.port->Present()) out.push_back(e.info);
      }
      return out;
    }

   private:
    Impl* impl_;
  };

  Impl(SimWorld* world, SimOptions options)
      : w(world), opts(std::move(options)), usbEnum(this), locks(std::make_shared<LockTable>()) {
    if (opts.programFolder.empty()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "kp-sim-XXXXXX").string();
      // mkdtemp replaces the X's inside tmpl and returns a pointer into it, so the string must be
      // writable and the name is copied out before tmpl goes.
      if (char* dir = ::mkdtemp(tmpl.data())) {
        opts.programFolder = dir;
        // Set only for a folder made here. The destructor deletes the program folder recursively
        // when this is true, so it must stay false for a caller's folder and for the shared
        // temporary directory used as fallback below.
        ownProgramFolder = true;
      } else {
        opts.programFolder = std::filesystem::temp_directory_path().string();
      }
    }
    // Needs the final program folder, so it follows the choice above. A user folder left at this
    // default lies inside the program folder and is removed along with it when the world owns
    // that.
    if (opts.userFolder.empty()) opts.userFolder = opts.programFolder + "/user";
    folders = std::make_unique<SimFolders>(opts.programFolder, opts.userFolder, opts.programFolderInstalled);
  }

  ~Impl() {
    if (ownProgramFolder) {
      std::error_code ec;
      // The error_code overload keeps a failed removal from throwing out of the destructor.
      std::filesystem::remove_all(opts.programFolder, ec);
    }
  }

  // Looks for the exact name first and ignores case only for USB paths. "LPT1" and "lpt1" are two
  // different devices, so ignoring case for all kinds would return whichever was attached first.
  std::shared_ptr<PortImpl> FindLocked(std::string_view name) KP_REQUIRES(mu) {
    for (const auto& p : ports) {
      if (p->Name() == name) return p;
    }
    for (const auto& p : ports) {
      if (p->Kind() == DeviceKind::Usb && EqualsNoCase(p->Name(), name)) return p;
    }
    return nullptr;
  }

  // Finds a device by its parsed name. The wired name is rebuilt from kind and number, so any
  // spelling that parses to serial port 1 is compared as "COM1"; a USB device has no number and is
  // matched by path without regard to case.
  std::shared_ptr<PortImpl> FindParsed(const DeviceName& d) KP_REQUIRES(mu) {
    for (const auto& p : ports) {
      if (p->Kind() != d.kind) continue;
      if (d.kind == DeviceKind::Usb ? EqualsNoCase(p->Name(), d.usbPath) : p->Name() == PortName(d.kind, d.number))
        return p;
    }
    return nullptr;
  }

  // The case of the prefix is the only thing that tells a parallel port from a plain LPT file. USB
  // gives an empty string, as those ports are named by their device path.
  static std::string PortName(DeviceKind kind, int n) {
    switch (kind) {
      case DeviceKind::Serial: return "COM" + std::to_string(n);
      case DeviceKind::Parallel: return "LPT" + std::to_string(n);
      case DeviceKind::LptFile: return "lpt" + std::to_string(n);
      case DeviceKind::Usb: break;
    }
    return {};
  }

  // The reference returned stays good as long as the world does: `ports` is only ever appended to,
  // and its growth moves the shared pointers, not the ports. On an existing name `kind` is
  // ignored.
  SimPort& Attach(std::string name, DeviceKind kind, std::shared_ptr<SimPeer> peer) {
    MutexLock g(mu);
    if (auto p = FindLocked(name)) {
      // Wiring a name again puts the new peer on the existing wire.
      p->SetPeer(std::move(peer));
      return *p;
    }
    auto p = std::make_shared<PortImpl>(std::move(name), kind, std::move(peer), w->clock_.Scale());
    ports.push_back(p);
    return *p;
  }

  // The entry must already be in `usb`, because "Count" is taken from its size, and `index` is its
  // position there. For the second printer this writes Count 2, a value named "1" and Port Number
  // 2.
  void WriteUsbKeys(const UsbEntry& e, uint32_t index) KP_REQUIRES(mu) {
    MemRegistry& reg = w->registry_;
    reg.SetValue(Hive::LocalMachine, kUsbPrintEnumKey, "Count", RegValue::Dword(static_cast<uint32_t>(usb.size())));
    reg.SetValue(Hive::LocalMachine, kUsbPrintEnumKey, std::to_string(index), RegValue::Sz(e.info.instanceId));
    const std::string& k = e.interfaceKey;
    reg.SetValue(Hive::LocalMachine, k, "DeviceInstance", RegValue::Sz(e.info.instanceId));
    reg.SetValue(Hive::LocalMachine, k + "\\#", "SymbolicLink", RegValue::Sz(e.info.devicePath));
    reg.SetValue(Hive::LocalMachine, k + "\\#\\Control", "Linked", RegValue::Dword(1));
    reg.SetValue(Hive::LocalMachine, k + "\\#\\Device Parameters", "Port Description",
                 RegValue::Sz("Virtual printer port"));
    reg.SetValue(Hive::LocalMachine, k + "\\#\\Device Parameters", "Port Number",
                 RegValue::Dword(static_cast<uint32_t>(e.info.portNumber)));
  }

  // Copies the list under mu and shuts the ports down without it, so that code run meanwhile can
  // still call world functions that lock mu.
  void Shutdown() {
    std::vector<std::shared_ptr<PortImpl>> all;
    {
      MutexLock g(mu);
      all = ports;
    }
    for (const auto& p : all) {
      // Every device must be closed before the world goes; a handle that survives it
      // fails its calls instead of touching a dead world.
      assert(p->OpenHandles() == 0 && "a simulated device is still open as its world is destroyed");
      p->Shutdown();
    }
  }

  SimWorld* w;
  SimOptions opts;
  bool ownProgramFolder = false;
  Mutex mu;
  std::vector<std::shared_ptr<PortImpl>> ports KP_GUARDED_BY(mu);  // in attach order
  std::vector<UsbEntry> usb KP_GUARDED_BY(mu);                     // in attach order
  std::map<int, std::shared_ptr<SimRegisterPeer>> raw KP_GUARDED_BY(mu);
  Usb usbEnum;
  std::unique_ptr<Folders> folders;
  std::shared_ptr<LockTable> locks;
};

// clock_ takes its scale before the options are moved into Impl. Impl is built in the body, when
// clock_ and registry_, which it reaches through the world pointer, already exist.
SimWorld::SimWorld(SimOptions options) : clock_(options.timeScale) {
  impl_ = std::make_unique<Impl>(this, std::move(options));
}

// Must run before the members go: impl_ is declared first and so destroyed last, after registry_,
// while the presence hooks of USB ports keep a raw pointer to registry_.
SimWorld::~SimWorld() { impl_->Shutdown(); }

UsbEnumerator& SimWorld::usb() { return impl_->usbEnum; }

Folders& SimWorld::folders() { return *impl_->folders; }

Err SimWorld::OpenDevice(std::string_view name, const OpenOptions& options, std::unique_ptr<Device>* out) {
  if (!out) return Err::InvalidParameter;
  // Emptied first, so each later failure leaves it null. A device the caller still held in it is
  // closed before the new open, which matters when the same port is opened again.
  out->reset();
  DeviceName d;
  // A name that is no device name at all is as unknown as an unwired one.
  if (ParseDeviceName(name, &d) != Err::Ok) return Err::FileNotFound;
  std::shared_ptr<PortImpl> port;
  {
    // mu is held for the lookup only. Open runs without it, so a peer called during the open can
    // use world functions such as Port; the shared pointer keeps the port alive meanwhile.
    MutexLock g(impl_->mu);
    port = impl_->FindParsed(d);
  }
  if (!port) return Err::FileNotFound;
  return port->Open(port, std::string(name), options, out);
}

Err SimWorld::OpenRawParallel(int portNumber, std::unique_ptr<RawParallel>* out) {
  if (!out) return Err::InvalidParameter;
  out->reset();
  MutexLock g(impl_->mu);
  auto it = impl_->raw.find(portNumber);
  // A null peer counts as not wired, so AttachRawParallel(n, nullptr) takes the port away for
  // later opens.
  if (it == impl_->raw.end() || !it->second) return Err::FileNotFound;
  *out = std::make_unique<SimRawParallel>(it->second);
  return Err::Ok;
}

std::unique_ptr<InstanceLock> SimWorld::AcquireInstanceLock(std::string_view name) {
  auto& t = impl_->locks;
  MutexLock g(t->mu);
  // insert reports false in `second` when the name is already held, and the caller gets nullptr
  // without waiting. Names are compared exactly, case included. Each world has its own table, so
  // two worlds do not exclude each other.
  if (!t->held.insert(std::string(name)).second) return nullptr;
  return std::make_unique<SimInstanceLock>(t, std::string(name));
}

SimPort& SimWorld::AttachSerial(int n, std::shared_ptr<SimPeer> peer) {
  return impl_->Attach(Impl::PortName(DeviceKind::Serial, n), DeviceKind::Serial, std::move(peer));
}

SimPort& SimWorld::AttachParallel(int n, std::shared_ptr<SimPeer> peer) {
  return impl_->Attach(Impl::PortName(DeviceKind::Parallel, n), DeviceKind::Parallel, std::move(peer));
}

SimPort& SimWorld::AttachLptFile(int n, std::shared_ptr<SimPeer> peer) {
  return impl_->Attach(Impl::PortName(DeviceKind::LptFile, n), DeviceKind::LptFile, std::move(peer));
}

SimPort& SimWorld::AttachUsb(uint16_t vid, uint16_t pid, const std::string& serial,
                             std::shared_ptr<SimPeer> peer) {
  Impl::UsbEntry e;
  // Vendor 0x12, product 0xAB and serial "S1" give USB\VID_0012&PID_00AB\S1. The device path is
  // derived from this, so these three values together decide whether a later call means the same
  // printer.
  e.info.instanceId = "USB\\VID_" + Hex4(vid) + "&PID_" + Hex4(pid) + "\\" + serial;
  e.info.devicePath = UsbDevicePathFromInstanceId(e.info.instanceId, kUsbPrintInterfaceGuid);
  e.info.vid = vid;
  e.info.pid = pid;
  e.info.serial = serial;
  // The interface's key is named after its device path, "\\?\" written as "##?#".
  e.interfaceKey = InterfaceClassKey(kUsbPrintInterfaceGuid) + "\\##?#" + e.info.devicePath.substr(4);

  MutexLock g(impl_->mu);
  if (auto p = impl_->FindLocked(e.info.devicePath)) {
    // The same printer plugged in again.
    p->SetPeer(std::move(peer));
    p->SetPresent(true);
    return *p;
  }
  e.port = std::make_shared<PortImpl>(e.info.devicePath, DeviceKind::Usb, std::move(peer), clock_.Scale());
  // Port numbers start at 1 and Enum indexes at 0. For the third printer the size is still 2 here,
  // giving port number 3; after the push the index is 2 and Count is 3. The number must be set
  // before the push, which stores a copy of `e`.
  e.info.portNumber = static_cast<int>(impl_->usb.size()) + 1;
  impl_->ports.push_back(e.port);
  impl_->usb.push_back(e);
  impl_->WriteUsbKeys(e, static_cast<uint32_t>(impl_->usb.size() - 1));

  // Presence shows in the interface's "Linked" value; the service's Enum list keeps the
  // printer either way.
  MemRegistry* reg = &registry_;
  std::string control = e.interfaceKey + "\\#\\Control";
  // The hook captures only the registry and the key. It must not lock mu, since SetPresent is
  // called with mu held when a printer is plugged in again.
  e.port->SetPresenceHook([reg, control](bool present) {
    if (present) {
      reg->SetValue(Hive::LocalMachine, control, "Linked", RegValue::Dword(1));
    } else {
      // Absence is shown by a missing value, not by 0.
      reg->DeleteValue(Hive::LocalMachine, control, "Linked");
    }
  });
  return *e.port;
}

void SimWorld::AttachRawParallel(int n, std::shared_ptr<SimRegisterPeer> peer) {
  MutexLock g(impl_->mu);
  impl_->raw[n] = std::move(peer);
}

SimPort* SimWorld::Port(std::string_view name) {
  MutexLock g(impl_->mu);
  // The wired name is tried before parsing, so a port is found by the very name it was given;
  // other spellings go through the parser. The raw pointer outlives the temporary shared one
  // because `ports` keeps its own.
  if (auto p = impl_->FindLocked(name)) return p.get();
  DeviceName d;
  if (ParseDeviceName(name, &d) != Err::Ok) return nullptr;
  return impl_->FindParsed(d).get();
}

void SimWorld::SetPeer(std::string_view name, std::shared_ptr<SimPeer> peer) {
  // The cast holds because every port in the list is created as a PortImpl. Port has released mu
  // by now. An unknown name is silently ignored.
  if (auto* p = Port(name)) static_cast<PortImpl*>(p)->SetPeer(std::move(peer));
}

}  // namespace plat::sim
