/*
 * Applies a tree of registry keys from the top down and takes it back in the opposite order. Run
 * writes a key, then its values, then its children, and stops at the first failure, leaving what
 * it has already written in place. Undo skips keys that do not exist, so UndoRegScript can also be
 * used after a run that stopped halfway.
 */
#include "component/automation/reg_script.h"

namespace autom {

namespace {

std::string Join(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "\\" + name;
}

HRESULT Run(plat::Registry& reg, plat::Hive hive, const std::string& parent, const RegScriptKey& k) {
  const std::string path = Join(parent, k.name);
  // The old subtree has to go before CreateKey, or values the script does not name would survive
  // under the key. The result is ignored; only a failed create or write stops the run.
  if (k.mode == RegScriptKey::Mode::ForceRemove) reg.DeleteTree(hive, path);
  if (!plat::Ok(reg.CreateKey(hive, path))) return SELFREG_E_CLASS;
  if (k.defaultValue && !plat::Ok(reg.SetValue(hive, path, "", *k.defaultValue))) return SELFREG_E_CLASS;
  for (const auto& [name, value] : k.values) {
    if (!plat::Ok(reg.SetValue(hive, path, name, value))) return SELFREG_E_CLASS;
  }
  for (const auto& c : k.children) {
    HRESULT hr = Run(reg, hive, path, c);
    if (Failed(hr)) return hr;
  }
  return S_OK;
}

bool IsEmptyKey(plat::Registry& reg, plat::Hive hive, const std::string& path) {
  std::string name;
  plat::RegValue v;
  // Index 0 is enough to tell whether there is anything at all. A result other than NoMoreItems,
  // errors included, counts as not empty, so the key is kept.
  return reg.EnumSubkey(hive, path, 0, &name) == plat::Err::NoMoreItems &&
         reg.EnumValue(hive, path, 0, &name, &v) == plat::Err::NoMoreItems;
}

void Undo(plat::Registry& reg, plat::Hive hive, const std::string& parent, const RegScriptKey& k) {
  const std::string path = Join(parent, k.name);
  if (!reg.KeyExists(hive, path)) return;
  if (k.mode == RegScriptKey::Mode::ForceRemove) {
    reg.DeleteTree(hive, path);
    return;
  }
  // Children go first so that a parent holding nothing but script keys is already empty when
  // IsEmptyKey looks at it.
  for (auto c = k.children.rbegin(); c != k.children.rend(); ++c) Undo(reg, hive, path, *c);
  for (auto v = k.values.rbegin(); v != k.values.rend(); ++v) reg.DeleteValue(hive, path, v->first);
  if (k.defaultValue) reg.DeleteValue(hive, path, "");
  if (k.mode == RegScriptKey::Mode::NoRemove) return;
  if (IsEmptyKey(reg, hive, path)) reg.DeleteTree(hive, path);
}

}  // namespace

HRESULT RunRegScript(plat::Registry& reg, plat::Hive hive, const std::vector<RegScriptKey>& keys) {
  for (const auto& k : keys) {
    HRESULT hr = Run(reg, hive, "", k);
    if (Failed(hr)) return hr;
  }
  return S_OK;
}

HRESULT UndoRegScript(plat::Registry& reg, plat::Hive hive, const std::vector<RegScriptKey>& keys) {
  for (auto k = keys.rbegin(); k != keys.rend(); ++k) Undo(reg, hive, "", *k);
  return S_OK;
}

}  // namespace autom
