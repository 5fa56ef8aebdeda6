// Registration as a script of keys: what an in-process server adds to the registry when it
// registers, and removes, in reverse, when it unregisters. Keys marked NoRemove are shared
// roots (they stay, only what was added below them goes); ForceRemove keys are replaced
// whole on registration and deleted whole on unregistration; other keys lose the values
// the script gave them and then go if nothing else is left in them.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "component/automation/autom.h"
#include "platform/registry.h"

namespace autom {

struct RegScriptKey {
  enum class Mode : uint8_t { Normal, NoRemove, ForceRemove };
  std::string name;
  Mode mode = Mode::Normal;
  std::optional<plat::RegValue> defaultValue;
  std::vector<std::pair<std::string, plat::RegValue>> values;
  std::vector<RegScriptKey> children;
};

HRESULT RunRegScript(plat::Registry& reg, plat::Hive hive, const std::vector<RegScriptKey>& keys);
HRESULT UndoRegScript(plat::Registry& reg, plat::Hive hive, const std::vector<RegScriptKey>& keys);

}  // namespace autom
