#include "platform/linux/linux_world.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "kp_install_dirs.h"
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

std::string ExecutableFolder() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash ? slash : 1);
}

class LinuxFolders : public Folders {
 public:
  std::string ProgramFolder() override { return ShippedFolderFor(ExecutableFolder()); }
  bool ProgramFolderIsInstalled() override { return ProgramFolder() != ExecutableFolder(); }
  std::string UserConfigFolder() override {
    std::string d = UserConfigPath();
    MakeDirs(d);
    return d;
  }
  std::string UserDataFolder() override {
    std::string d = UserDataPath();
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

// The registry: what programs write (the component's registration) lives in files. In the
// user's scope, writes go to the user's file in the configuration folder and reads see
// the user's keys over those of the system's file (the registration every user gets from
// the package); in the system's scope (the package's own registration run), the system's
// file alone. Both are saved after every change. The USB views are a separate tree
// rebuilt from what is present each time they are read, so they are never written.
class LinuxRegistry : public Registry {
 public:
  LinuxRegistry(const LinuxWorldOptions& o, std::string userPath, UsbEnumerator* usb)
      : system_(o.registryScope == RegistryScope::System), usb_(usb) {
    systemPath_ = o.systemRegistryFile;
    if (systemPath_.empty()) systemPath_ = EnvOr("NORVIK_SYSTEM_REGISTRY", KP_SYSTEM_REGISTRY_FILE);
    path_ = system_ ? systemPath_ : std::move(userPath);
    store_.Load(path_);
    if (!system_) systemStore_.Load(systemPath_);
  }
  Err GetValue(Hive h, std::string_view key, std::string_view name, RegValue* out) override {
    return Read(h, key, [&](MemRegistry& r) { return r.GetValue(h, key, name, out); });
  }
  Err EnumSubkey(Hive h, std::string_view key, uint32_t index, std::string* name) override {
    if (Layered(h, key)) {
      MutexLock g(mu_);
      auto names = Merged(h, key, [&](MemRegistry& r, uint32_t i, std::string* n) { return r.EnumSubkey(h, key, i, n); });
      if (!names) return Err::FileNotFound;
      if (index >= names->size()) return Err::NoMoreItems;
      *name = (*names)[index];
      return Err::Ok;
    }
    return Read(h, key, [&](MemRegistry& r) { return r.EnumSubkey(h, key, index, name); });
  }
  Err EnumValue(Hive h, std::string_view key, uint32_t index, std::string* name, RegValue* value) override {
    if (Layered(h, key)) {
      MutexLock g(mu_);
      auto names = Merged(h, key, [&](MemRegistry& r, uint32_t i, std::string* n) {
        RegValue ignored;
        return r.EnumValue(h, key, i, n, &ignored);
      });
      if (!names) return Err::FileNotFound;
      if (index >= names->size()) return Err::NoMoreItems;
      *name = (*names)[index];
      if (store_.GetValue(h, key, *name, value) == Err::Ok) return Err::Ok;
      return systemStore_.GetValue(h, key, *name, value);
    }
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
  bool Layered(Hive h, std::string_view key) const { return !system_ && !UnderUsbViews(h, key); }
  // The names of both layers under a key, without doubles, in the stores' order (sorted
  // without regard to case); nullopt when neither has the key.
  template <class F>
  std::optional<std::vector<std::string>> Merged(Hive h, std::string_view key, F each) {
    if (!store_.KeyExists(h, key) && !systemStore_.KeyExists(h, key)) return std::nullopt;
    std::map<std::string, std::string> byFolded;
    for (MemRegistry* r : {&store_, &systemStore_}) {
      std::string n;
      for (uint32_t i = 0; each(*r, i, &n) == Err::Ok; ++i) byFolded.emplace(AsciiLower(n), n);
    }
    std::vector<std::string> names;
    for (auto& [folded, n] : byFolded) names.push_back(n);
    return names;
  }
  template <class F>
  Err Read(Hive h, std::string_view key, F f) {
    if (UnderUsbViews(h, key)) {
      MutexLock g(mu_);
      usbView_.Clear();
      SynthesizeUsbRegistry(usbView_, usb_->PresentPrinterInterfaces());
      return f(usbView_);
    }
    const Err e = f(store_);
    if (e != Err::FileNotFound || system_) return e;
    return f(systemStore_);
  }
  template <class F>
  Err Write(Hive h, std::string_view key, F f) {
    if (UnderUsbViews(h, key)) return Err::AccessDenied;  // the USB views are read-only
    MutexLock g(mu_);
    Err e = f();
    if (e != Err::Ok) return e;
    if (!system_) {
      // The folder is made by the first change, so that a program that only reads
      // registrations leaves the user's home as it found it.
      const size_t slash = path_.rfind('/');
      if (slash != std::string::npos && slash > 0 && !MakeDirs(path_.substr(0, slash))) return Err::AccessDenied;
      return store_.Save(path_);
    }
    // Every user reads the system's file, whatever the writer's umask.
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::path(path_).parent_path();
    if (std::filesystem::create_directories(dir, ec)) ::chmod(dir.c_str(), 0755);
    e = store_.Save(path_);
    if (e == Err::Ok) ::chmod(path_.c_str(), 0644);
    return e;
  }
  bool system_;
  std::string path_;
  std::string systemPath_;
  UsbEnumerator* usb_;
  // Orders the USB view's rebuild and use, and a change with the save that follows it
  // (the stores lock themselves for single calls).
  Mutex mu_;
  MemRegistry store_;
  MemRegistry systemStore_;
  MemRegistry usbView_ KP_GUARDED_BY(mu_);
};

// A write to a pipe or FIFO whose reader has gone (an lpt file that is a FIFO) must come
// back as EPIPE, a failure the caller reports, instead of ending the process unannounced.
// Once per process, and only where the program chose no handler of its own.
void IgnoreBrokenPipeSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  });
}

class LinuxWorld : public World {
 public:
  explicit LinuxWorld(const LinuxWorldOptions& o)
      : usb_(MakeLinuxUsbEnumerator()),
        registry_(o, o.registryScope == RegistryScope::System ? std::string() : UserConfigPath() + "/registry.txt",
                  usb_.get()),
        spooler_(MakeLinuxSpooler()),
        printers_(MakeLinuxPrinterSystem()),
        desktop_(MakeLinuxDesktop()) {
    IgnoreBrokenPipeSignal();
  }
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
    int fd = ::open(InstanceLockPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::make_unique<FileLock>(fd);
  }
  std::string InstanceLockProblem(std::string_view name) override {
    // Only a lock another copy holds means "running"; a lock file that cannot be made or
    // locked is a problem of its own, said as such.
    const std::string path = InstanceLockPath(name);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    int e = fd < 0 ? errno : 0;
    if (fd >= 0) {
      if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno != EWOULDBLOCK) e = errno;
      ::close(fd);
    }
    if (e == 0) return {};
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return "cannot make the lock file " + path + ": " + std::strerror(e) +
           (runtime && *runtime ? " (in the folder XDG_RUNTIME_DIR names)" : "");
  }

 private:
  std::string InstanceLockPath(std::string_view name) {
    std::string safe;
    for (char c : name) safe += (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') ? c : '_';
    return EnvOr("XDG_RUNTIME_DIR", folders_.TempFolder()) + "/" + safe + ".lock";
  }

  LinuxFolders folders_;
  ScaledClock clock_{1.0};
  std::unique_ptr<UsbEnumerator> usb_;
  LinuxRegistry registry_;
  std::unique_ptr<Spooler> spooler_;
  std::unique_ptr<PrinterSystem> printers_;
  std::unique_ptr<Desktop> desktop_;
};

}  // namespace

std::string ShippedFolderFor(const std::string& programFolder) {
  // An installed program (<prefix>/bin) has its data in <prefix>/share/norvik-printers;
  // in the build tree each program's files lie beside it.
  const std::string installed = programFolder + "/" + KP_BIN_TO_DATA;
  struct stat st {};
  if (::stat(installed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(installed.c_str(), resolved)) return resolved;
    return installed;
  }
  // A program in an installed tree whose data folder is missing: the data folder it
  // should have, so that a message names the missing file where it belongs, not in bin.
  const std::string bin = "/" KP_INSTALL_BINDIR;
  if (programFolder.size() > bin.size() && programFolder.compare(programFolder.size() - bin.size(), bin.size(), bin) == 0)
    return std::filesystem::path(installed).lexically_normal().string();
  return programFolder;
}

std::string UserDataPath() { return EnvOr("XDG_DATA_HOME", Home() + "/.local/share") + "/norvik-printers"; }

std::string UserConfigPath() { return EnvOr("XDG_CONFIG_HOME", Home() + "/.config") + "/norvik-printers"; }

std::unique_ptr<World> MakeLinuxWorld(const LinuxWorldOptions& options) {
  return std::make_unique<LinuxWorld>(options);
}

}  // namespace plat::linux_world
