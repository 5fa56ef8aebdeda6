// Registration of the component in the registry of the process's world, and the
// module-level entry points behind the library's exports.
#pragma once

#include <string>
#include <vector>

#include "component/automation/autom.h"
#include "component/automation/reg_script.h"

namespace kp {

// The scripts, with the module path filled in: the application entry, the class and its
// ProgIDs, the type library and the interfaces.
std::vector<autom::RegScriptKey> AppIdScript();
std::vector<autom::RegScriptKey> ClassScript(const std::string& modulePath);
std::vector<autom::RegScriptKey> TypeLibScript(const std::string& modulePath);

autom::HRESULT RegisterComponent(const std::string& modulePath);
autom::HRESULT UnregisterComponent();

autom::HRESULT ComponentGetClassObject(const autom::Guid& clsid, const autom::Guid& iid, void** out);
autom::HRESULT ComponentCanUnloadNow();

}  // namespace kp
