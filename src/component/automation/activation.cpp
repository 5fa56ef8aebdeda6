/*
 * Finds a class's server through the registry, loads it once per path and asks it for objects.
 * CreateInstance goes through GetClassObject, which takes the path from InprocServerPath and the
 * module from LoadServer. Loaded modules sit in one process-wide map behind a mutex, and a
 * ServerModule pointer handed out is valid until UnloadServers erases its entry.
 */
#include "component/automation/activation.h"

#include <map>
#include <mutex>

#include "platform/mutex.h"
#include "platform/text.h"

namespace autom {

namespace {

// The servers loaded in this process, by path.
struct Loader {
  plat::Mutex mu;
  std::map<std::string, std::unique_ptr<ServerModule>> modules KP_GUARDED_BY(mu);
};

// Built on first use, so it is ready even when called during static initialization; the language
// makes that first construction thread-safe.
Loader& TheLoader() {
  static Loader loader;
  return loader;
}

}  // namespace

HRESULT ServerModule::GetClassObject(const Guid& clsid, const Guid& iid, void** out) {
  return getClassObject_(&clsid, &iid, out);
}
// A server without this export answers S_FALSE, so UnloadServers keeps it unless forced.
HRESULT ServerModule::CanUnloadNow() { return canUnloadNow_ ? canUnloadNow_() : S_FALSE; }
HRESULT ServerModule::Register() { return register_ ? register_() : E_NOTIMPL; }
HRESULT ServerModule::Unregister() { return unregister_ ? unregister_() : E_NOTIMPL; }

HRESULT LoadServer(const std::string& path, ServerModule** out, std::string* error) {
  if (!out) return E_POINTER;
  *out = nullptr;
  Loader& l = TheLoader();
  // Held from the lookup to the insertion, so two threads asking for the same path cannot both
  // load it.
  plat::MutexLock lock(l.mu);
  auto& loaded = l.modules;
  auto it = loaded.find(path);
  if (it != loaded.end()) {
    *out = it->second.get();
    return S_OK;
  }
  auto lib = plat::LoadLibrary(path, error);
  if (!lib) return CO_E_DLLNOTFOUND;
  auto m = std::unique_ptr<ServerModule>(new ServerModule());
  m->getClassObject_ = reinterpret_cast<DllGetClassObjectFn>(lib->Symbol("DllGetClassObject"));
  m->canUnloadNow_ = reinterpret_cast<DllCanUnloadNowFn>(lib->Symbol("DllCanUnloadNow"));
  m->register_ = reinterpret_cast<DllRegisterServerFn>(lib->Symbol("DllRegisterServer"));
  m->unregister_ = reinterpret_cast<DllRegisterServerFn>(lib->Symbol("DllUnregisterServer"));
  m->setWorld_ = reinterpret_cast<DllSetWorldFn>(lib->Symbol("DllSetWorld"));
  // Nothing is recorded on this path: the library handle goes with the locals, and a later call
  // for the same path starts over.
  if (!m->getClassObject_) {
    if (error) *error = path + " has no DllGetClassObject";
    return CO_E_ERRORINDLL;
  }
  m->lib_ = std::move(lib);
  // The world is handed over while the lock is still held, before another caller can find the
  // module in the map.
  if (m->setWorld_) m->setWorld_(&plat::world());
  *out = m.get();
  // Moving the unique_ptr does not move the module itself, so the pointer already stored in *out
  // stays good.
  loaded.emplace(path, std::move(m));
  return S_OK;
}

void UnloadServers(bool force) {
  Loader& l = TheLoader();
  plat::MutexLock lock(l.mu);
  auto& loaded = l.modules;
  for (auto it = loaded.begin(); it != loaded.end();) {
    ServerModule& m = *it->second;
    // With force the server is not even asked.
    if (force || m.CanUnloadNow() == S_OK) {
      // The server lets go of what it holds in this world before it goes.
      if (m.setWorld_) m.setWorld_(nullptr);
      // Destroys the module, so pointers to it from LoadServer dangle from here on. erase returns
      // the next entry, which is why the loop header does not advance.
      it = loaded.erase(it);
    } else {
      ++it;
    }
  }
}

HRESULT CLSIDFromProgID(const std::u16string& progId, Guid* clsid) {
  if (!clsid) return E_POINTER;
  const std::string key = plat::Utf16ToUtf8(progId);
  // A backslash separates registry keys, so a name holding one would reach into a deeper key
  // instead of naming a ProgID.
  if (key.empty() || key.find('\\') != std::string::npos) return CO_E_CLASSSTRING;
  plat::RegValue v;
  if (!plat::Ok(plat::world().registry().GetValue(plat::Hive::ClassesRoot, key + "\\CLSID", "", &v)) ||
      !GuidFromString(v.str, clsid))
    return CO_E_CLASSSTRING;
  return S_OK;
}

HRESULT InprocServerPath(const Guid& clsid, std::string* path) {
  plat::RegValue v;
  const std::string key = "CLSID\\" + GuidToString(clsid) + "\\InprocServer32";
  // A key whose default value is empty counts as not registered, so LoadServer is not called with
  // an empty path.
  if (!plat::Ok(plat::world().registry().GetValue(plat::Hive::ClassesRoot, key, "", &v)) || v.str.empty())
    return REGDB_E_CLASSNOTREG;
  *path = v.str;
  return S_OK;
}

HRESULT GetClassObject(const Guid& clsid, const Guid& iid, void** out, std::string* error) {
  if (!out) return E_POINTER;
  *out = nullptr;
  std::string path;
  HRESULT hr = InprocServerPath(clsid, &path);
  if (Failed(hr)) {
    if (error) *error = "class " + GuidToString(clsid) + " is not registered";
    return hr;
  }
  ServerModule* m = nullptr;
  hr = LoadServer(path, &m, error);
  if (Failed(hr)) return hr;
  return m->GetClassObject(clsid, iid, out);
}

HRESULT CreateInstance(const Guid& clsid, IUnknown* outer, const Guid& iid, void** out, std::string* error) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The factory is needed for this one call; its reference is released on return, whether or not
  // the object was made.
  ComPtr<IClassFactory> factory;
  HRESULT hr = GetClassObject(clsid, IID_IClassFactory, factory.put_void(), error);
  if (Failed(hr)) return hr;
  return factory->CreateInstance(outer, iid, out);
}

}  // namespace autom
