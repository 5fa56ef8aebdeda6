// The exports of libkorprn (C linkage): registration, the class object, the unload check,
// the world hand-over and the version. Everything else in the library stays private to it.
#include <string>

#include "component/korprn_ids.h"
#include "component/module_state.h"
#include "component/registration.h"
#include "platform/library.h"
#include "platform/world.h"

#define KORPRN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The host's world seen through this library's own copy of the platform layer: every call
// goes to the host's objects, so the host and the component share devices, registry and
// clock.
class ForwardingWorld final : public plat::World {
 public:
  explicit ForwardingWorld(plat::World* target) : t_(target) {}
  const char* Name() const override { return t_->Name(); }
  plat::Err OpenDevice(std::string_view name, const plat::OpenOptions& options,
                       std::unique_ptr<plat::Device>* out) override {
    return t_->OpenDevice(name, options, out);
  }
  plat::Err OpenRawParallel(int portNumber, std::unique_ptr<plat::RawParallel>* out) override {
    return t_->OpenRawParallel(portNumber, out);
  }
  plat::Registry& registry() override { return t_->registry(); }
  plat::UsbEnumerator& usb() override { return t_->usb(); }
  plat::Spooler& spooler() override { return t_->spooler(); }
  plat::Clock& clock() override { return t_->clock(); }
  plat::Folders& folders() override { return t_->folders(); }
  std::unique_ptr<plat::InstanceLock> AcquireInstanceLock(std::string_view name) override {
    return t_->AcquireInstanceLock(name);
  }
  std::string InstanceLockProblem(std::string_view name) override { return t_->InstanceLockProblem(name); }
  plat::DialogService& dialogs() override { return t_->dialogs(); }

 private:
  plat::World* t_;
};

std::string ModulePath() {
  return plat::ModulePathOf(reinterpret_cast<const void*>(&kp::ComponentCanUnloadNow));
}

}  // namespace

KORPRN_EXPORT autom::HRESULT DllRegisterServer() { return kp::RegisterComponent(ModulePath()); }

KORPRN_EXPORT autom::HRESULT DllUnregisterServer() { return kp::UnregisterComponent(); }

KORPRN_EXPORT autom::HRESULT DllGetClassObject(const autom::Guid* clsid, const autom::Guid* iid, void** out) {
  if (!clsid || !iid) return autom::E_POINTER;
  return kp::ComponentGetClassObject(*clsid, *iid, out);
}

KORPRN_EXPORT autom::HRESULT DllCanUnloadNow() { return kp::ComponentCanUnloadNow(); }

// The loader hands over the world the process runs in; nullptr takes it back. Either way
// the state built in the previous world (open port, log) is closed first.
KORPRN_EXPORT void DllSetWorld(plat::World* world) {
  kp::KorPrnModule::Unload();
  if (world) plat::SelectWorld(std::make_unique<ForwardingWorld>(world));
  else plat::SelectWorld(nullptr);
}

KORPRN_EXPORT const char* KorPrnVersion() { return kp::kComponentVersion; }
