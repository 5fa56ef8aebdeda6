#include "platform/linux/linux_world.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "platform/linux/device_table.h"
#include "platform/linux/port_io_linux.h"
#include "platform/text.h"

namespace plat::linux_world {

namespace {

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}

std::string Home() { return EnvOr("HOME", "/tmp"); }

// mkdir -p; true when the folder exists afterwards.
bool MakeDirs(const std::string& path) {
  std::string cur;
  for (size_t i = 0; i < path.size(); ++i) {
    cur += path[i];
    if ((path[i] == '/' && i > 0) || i + 1 == path.size()) {
      if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class LinuxFolders : public Folders {
 public:
  std::string ProgramFolder() override {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string p(buf, static_cast<size_t>(n));
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash ? slash : 1);
  }
  std::string UserConfigFolder() override {
    std::string d = UserConfigPath();
    MakeDirs(d);
    return d;
  }
  std::string UserDataFolder() override {
    std::string d = EnvOr("XDG_DATA_HOME", Home() + "/.local/share") + "/norvik-printers";
    MakeDirs(d);
    return d;
  }
  std::string TempFolder() override { return EnvOr("TMPDIR", "/tmp"); }
};

// flock on a file in the runtime folder: released by the kernel if the process dies.
class FileLock : public InstanceLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock() override { ::close(fd_); }

 private:
  int fd_;
};

// The registry: the component's registration lives in a file in the user's configuration
// folder, saved after every change; the USB views are a separate tree rebuilt from what
// is present each time they are read, so they are never written to the file.
class LinuxRegistry : public Registry {
 public:
  LinuxRegistry(std::string path, UsbEnumerator* usb) : path_(std::move(path)), usb_(usb) {
    store_.Load(path_);
  }
  Err GetValue(Hive h, std::string_view key, std::string_view name, RegValue* out) override {
    return Read(h, key, [&](MemRegistry& r) { return r.GetValue(h, key, name, out); });
  }
  Err EnumSubkey(Hive h, std::string_view key, uint32_t index, std::string* name) override {
    return Read(h, key, [&](MemRegistry& r) { return r.EnumSubkey(h, key, index, name); });
  }
  Err EnumValue(Hive h, std::string_view key, uint32_t index, std::string* name, RegValue* value) override {
    return Read(h, key, [&](MemRegistry& r) { return r.EnumValue(h, key, index, name, value); });
  }
  bool KeyExists(Hive h, std::string_view key) override {
    return Read(h, key, [&](MemRegistry& r) { return r.KeyExists(h, key) ? Err::Ok : Err::FileNotFound; }) ==
           Err::Ok;
  }
  Err CreateKey(Hive h, std::string_view key) override {
    return Write(h, key, [&] { return store_.CreateKey(h, key); });
  }
  Err SetValue(Hive h, std::string_view key, std::string_view name, const RegValue& v) override {
    return Write(h, key, [&] { return store_.SetValue(h, key, name, v); });
  }
  Err DeleteValue(Hive h, std::string_view key, std::string_view name) override {
    return Write(h, key, [&] { return store_.DeleteValue(h, key, name); });
  }
  Err DeleteTree(Hive h, std::string_view key) override {
    return Write(h, key, [&] { return store_.DeleteTree(h, key); });
  }

 private:
  static bool UnderUsbViews(Hive h, std::string_view key) {
    if (h != Hive::LocalMachine) return false;
    std::string up = AsciiUpper(key);
    return up.rfind(AsciiUpper(kUsbPrintEnumKey), 0) == 0 ||
           up.rfind(AsciiUpper(InterfaceClassKey(kUsbPrintInterfaceGuid)), 0) == 0;
  }
  template <class F>
  Err Read(Hive h, std::string_view key, F f) {
    if (!UnderUsbViews(h, key)) return f(store_);
    std::lock_guard<std::mutex> g(mu_);
    usbView_.Clear();
    SynthesizeUsbRegistry(usbView_, usb_->PresentPrinterInterfaces());
    return f(usbView_);
  }
  template <class F>
  Err Write(Hive h, std::string_view key, F f) {
    if (UnderUsbViews(h, key)) return Err::AccessDenied;  // the USB views are read-only
    std::lock_guard<std::mutex> g(mu_);
    Err e = f();
    if (e != Err::Ok) return e;
    // The folder is made by the first change, so that a program that only reads
    // registrations leaves the user's home as it found it.
    const size_t slash = path_.rfind('/');
    if (slash != std::string::npos && slash > 0 && !MakeDirs(path_.substr(0, slash))) return Err::AccessDenied;
    return store_.Save(path_);
  }

  std::string path_;
  UsbEnumerator* usb_;
  std::mutex mu_;
  MemRegistry store_;
  MemRegistry usbView_;
};

class LinuxWorld : public World {
 public:
  LinuxWorld()
      : usb_(MakeLinuxUsbEnumerator()),
        registry_(UserConfigPath() + "/registry.txt", usb_.get()),
        spooler_(MakeLinuxSpooler()),
        printers_(MakeLinuxPrinterSystem()),
        desktop_(MakeLinuxDesktop()) {}
  const char* Name() const override { return "linux"; }
  Err OpenDevice(std::string_view name, const OpenOptions& options, std::unique_ptr<Device>* out) override {
    return OpenLinuxDevice(name, options, out);
  }
  Err OpenRawParallel(int portNumber, std::unique_ptr<RawParallel>* out) override {
    return OpenLinuxRawParallel(portNumber, out);
  }
  std::unique_ptr<PortIo> OpenPortIo() override { return MakeLinuxPortIo(); }
  DeviceAccess DescribeDevice(std::string_view name) override {
    DeviceName d;
    if (ParseDeviceName(name, &d) != Err::Ok || d.kind == DeviceKind::Usb) return {};
    DeviceAccess a;
    a.node = CurrentDeviceTable().NodeFor(d.kind, d.number);
    a.group = DeviceGroup(a.node);
    return a;
  }
  Registry& registry() override { return registry_; }
  UsbEnumerator& usb() override { return *usb_; }
  Spooler& spooler() override { return *spooler_; }
  Clock& clock() override { return clock_; }
  Folders& folders() override { return folders_; }
  PrinterSystem& printers() override { return printers_ ? *printers_ : World::printers(); }
  Desktop& desktop() override { return *desktop_; }
  std::unique_ptr<InstanceLock> AcquireInstanceLock(std::string_view name) override {
    std::string safe;
    for (char c : name) safe += (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') ? c : '_';
    std::string dir = EnvOr("XDG_RUNTIME_DIR", folders_.TempFolder());
    std::string path = dir + "/" + safe + ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::make_unique<FileLock>(fd);
  }

 private:
  LinuxFolders folders_;
  ScaledClock clock_{1.0};
  std::unique_ptr<UsbEnumerator> usb_;
  LinuxRegistry registry_;
  std::unique_ptr<Spooler> spooler_;
  std::unique_ptr<PrinterSystem> printers_;
  std::unique_ptr<Desktop> desktop_;
};

}  // namespace

std::string UserConfigPath() { return EnvOr("XDG_CONFIG_HOME", Home() + "/.config") + "/norvik-printers"; }

std::unique_ptr<World> MakeLinuxWorld() { return std::make_unique<LinuxWorld>(); }

}  // namespace plat::linux_world
