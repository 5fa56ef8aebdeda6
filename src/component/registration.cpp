/*
 * Writes and removes the registry entries through which hosts find the PrnCtrl class, its type
 * library and its interfaces. Three builder functions describe the entries as trees of
 * RegScriptKey and touch nothing themselves. RegisterComponent runs the trees under the classes
 * root, and UnregisterComponent undoes them in reverse order. Both use the same builders, so a key
 * added to a tree is part of both directions. The module path goes into values, not into key
 * names.
 */
#include "component/registration.h"

#include "component/korprn_ids.h"
#include "platform/world.h"

namespace kp {

using autom::GuidToString;
using autom::RegScriptKey;
using plat::RegValue;

namespace {

constexpr RegScriptKey::Mode kNoRemove = RegScriptKey::Mode::NoRemove;
constexpr RegScriptKey::Mode kForceRemove = RegScriptKey::Mode::ForceRemove;

// Leaving out value gives a key without a default value, which is not the same as a default that
// is an empty string.
RegScriptKey Key(std::string name, std::optional<std::string> value = std::nullopt,
                 RegScriptKey::Mode mode = RegScriptKey::Mode::Normal) {
  RegScriptKey k;
  k.name = std::move(name);
  k.mode = mode;
  if (value) k.defaultValue = RegValue::Sz(*value);
  return k;
}

// Keeps the slash of the root: "/x.so" gives "/", while "/opt/a/x.so" gives "/opt/a" and a bare
// "x.so" gives ".".
std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash ? slash : 1);
}

// Interfaces are marshalled from the type library.
constexpr const char* kTypeLibMarshaler = "{00020424-0000-0000-C000-000000000046}";

}  // namespace

std::vector<RegScriptKey> AppIdScript() {
  const std::string appId = GuidToString(APPID_KorPrn);
  // The root is shared with other components, so it is marked NoRemove and must outlive our
  // entries. CLSID, TypeLib and Interface below are marked for the same reason.
  RegScriptKey root = Key("AppID", std::nullopt, kNoRemove);
  root.children.push_back(Key(appId, "KorPrn"));
  RegScriptKey dll = Key("KorPrn.DLL");
  dll.values.emplace_back("AppID", RegValue::Sz(appId));
  root.children.push_back(std::move(dll));
  return {root};
}

std::vector<RegScriptKey> ClassScript(const std::string& modulePath) {
  const std::string clsid = GuidToString(CLSID_PrnCtrl);
  // Both program names lead to the class through their CLSID child, and CurVer leads from the
  // version-independent name to the versioned one.
  RegScriptKey progId = Key(kProgId, kClassDescription);
  progId.children.push_back(Key("CLSID", clsid));
  RegScriptKey viProgId = Key(kVersionIndependentProgId, kClassDescription);
  viProgId.children.push_back(Key("CLSID", clsid));
  viProgId.children.push_back(Key("CurVer", std::string(kProgId)));

  // ForceRemove goes on keys that belong to this component alone, not on the shared roots.
  RegScriptKey cls = Key(clsid, kClassDescription, kForceRemove);
  cls.children.push_back(Key("ProgID", std::string(kProgId)));
  cls.children.push_back(Key("VersionIndependentProgID", std::string(kVersionIndependentProgId)));
  cls.children.push_back(Key("Programmable", std::nullopt, kForceRemove));
  RegScriptKey server = Key("InprocServer32", modulePath);
  server.values.emplace_back("ThreadingModel", RegValue::Sz("Apartment"));
  cls.children.push_back(std::move(server));
  cls.values.emplace_back("AppID", RegValue::Sz(GuidToString(APPID_KorPrn)));
  cls.children.push_back(Key("TypeLib", GuidToString(LIBID_KorPrnLib)));
  RegScriptKey root = Key("CLSID", std::nullopt, kNoRemove);
  root.children.push_back(std::move(cls));
  return {progId, viProgId, root};
}

std::vector<RegScriptKey> TypeLibScript(const std::string& modulePath) {
  const std::string libId = GuidToString(LIBID_KorPrnLib);
  // Must agree with the version pair 1, 0 in the library description and with the Version value of
  // the interface entries below.
  RegScriptKey version = Key("1.0", "KorPrn 1.0 类型库");
  RegScriptKey lcid = Key("0");
  lcid.children.push_back(Key("linux", modulePath));
  version.children.push_back(std::move(lcid));
  version.children.push_back(Key("FLAGS", "0"));
  version.children.push_back(Key("HELPDIR", Folder(modulePath)));
  RegScriptKey lib = Key(libId, std::nullopt, kForceRemove);
  lib.children.push_back(std::move(version));
  RegScriptKey libRoot = Key("TypeLib", std::nullopt, kNoRemove);
  libRoot.children.push_back(std::move(lib));

  // Both interfaces get the same shape: the marshaler, plus a link to the library and version that
  // describe them.
  auto iface = [&](const autom::Guid& iid, const char* name) {
    RegScriptKey k = Key(GuidToString(iid), std::string(name), kForceRemove);
    k.children.push_back(Key("ProxyStubClsid32", std::string(kTypeLibMarshaler)));
    RegScriptKey tl = Key("TypeLib", libId);
    tl.values.emplace_back("Version", RegValue::Sz("1.0"));
    k.children.push_back(std::move(tl));
    return k;
  };
  RegScriptKey ifaceRoot = Key("Interface", std::nullopt, kNoRemove);
  ifaceRoot.children.push_back(iface(IID_IPrnCtrl, "IPrnCtrl"));
  ifaceRoot.children.push_back(iface(DIID__IPrnCtrlEvents, "_IPrnCtrlEvents"));
  return {libRoot, ifaceRoot};
}

autom::HRESULT RegisterComponent(const std::string& modulePath) {
  // Checked before the first write, because the path ends up in InprocServer32 and in the type
  // library entries.
  if (modulePath.empty()) return autom::SELFREG_E_CLASS;
  plat::Registry& reg = plat::world().registry();
  const plat::Hive hive = plat::Hive::ClassesRoot;
  autom::HRESULT hr = autom::RunRegScript(reg, hive, AppIdScript());
  // Each script runs only if the one before succeeded, so hr keeps the first failure. Scripts that
  // already ran are not undone here.
  if (autom::Succeeded(hr)) hr = autom::RunRegScript(reg, hive, ClassScript(modulePath));
  if (autom::Succeeded(hr)) hr = autom::RunRegScript(reg, hive, TypeLibScript(modulePath));
  return hr;
}

autom::HRESULT UnregisterComponent() {
  plat::Registry& reg = plat::world().registry();
  const plat::Hive hive = plat::Hive::ClassesRoot;
  // Reverse order; the path does not matter for removal.
  autom::UndoRegScript(reg, hive, TypeLibScript("-"));
  autom::UndoRegScript(reg, hive, ClassScript("-"));
  autom::UndoRegScript(reg, hive, AppIdScript());
  return autom::S_OK;
}

}  // namespace kp
