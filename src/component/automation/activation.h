// Creating registered objects in this process: ProgID to class ID through the registry,
// the class's in-process server loaded from its registered path, its class factory asked
// for the object. Servers stay loaded until the host frees them.
//
// An in-process server exports, with C linkage:
//   HRESULT DllGetClassObject(const Guid* clsid, const Guid* iid, void** out);
//   HRESULT DllCanUnloadNow();
//   HRESULT DllRegisterServer();  HRESULT DllUnregisterServer();
// and may export
//   void DllSetWorld(plat::World* world);
// through which the loader hands it the world this process runs in (devices, registry,
// clock). nullptr takes it back: the server then closes what it holds in that world.
#pragma once

#include <memory>
#include <string>

#include "component/automation/autom.h"
#include "platform/library.h"
#include "platform/world.h"

namespace autom {

using DllGetClassObjectFn = HRESULT (*)(const Guid* clsid, const Guid* iid, void** out);
using DllCanUnloadNowFn = HRESULT (*)();
using DllRegisterServerFn = HRESULT (*)();
using DllSetWorldFn = void (*)(plat::World* world);

// One loaded in-process server.
class ServerModule {
 public:
  const std::string& Path() const { return lib_->Path(); }
  HRESULT GetClassObject(const Guid& clsid, const Guid& iid, void** out);
  HRESULT CanUnloadNow();
  HRESULT Register();
  HRESULT Unregister();
  // Any other export, or nullptr.
  void* Symbol(const char* name) { return lib_->Symbol(name); }

 private:
  friend HRESULT LoadServer(const std::string&, ServerModule**, std::string*);
  friend void UnloadServers(bool);
  std::unique_ptr<plat::Library> lib_;
  DllGetClassObjectFn getClassObject_ = nullptr;
  DllCanUnloadNowFn canUnloadNow_ = nullptr;
  DllRegisterServerFn register_ = nullptr;
  DllRegisterServerFn unregister_ = nullptr;
  DllSetWorldFn setWorld_ = nullptr;
};

// Loads (or finds already loaded) the server at `path`, and hands it this process's
// world. The module stays owned by the loader. CO_E_DLLNOTFOUND when it cannot be loaded,
// CO_E_ERRORINDLL when it lacks DllGetClassObject.
HRESULT LoadServer(const std::string& path, ServerModule** out, std::string* error = nullptr);
// Unloads the servers that allow it (all of them when `force`; the host's last act).
void UnloadServers(bool force);

HRESULT CLSIDFromProgID(const std::u16string& progId, Guid* clsid);
// The registered in-process server path of a class.
HRESULT InprocServerPath(const Guid& clsid, std::string* path);
HRESULT GetClassObject(const Guid& clsid, const Guid& iid, void** out, std::string* error = nullptr);
HRESULT CreateInstance(const Guid& clsid, IUnknown* outer, const Guid& iid, void** out,
                       std::string* error = nullptr);

}  // namespace autom
