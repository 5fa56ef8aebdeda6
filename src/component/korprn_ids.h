// Fixed identities of the control component. They never change between builds: hosts that
// registered or compiled against them keep working.
#pragma once

#include "component/automation/autom.h"

namespace kp {

// Class PrnCtrl.
inline constexpr autom::Guid CLSID_PrnCtrl = {0xDEBA6DEE, 0x023A, 0x4A86, {0xAC, 0xA8, 0x45, 0x0C, 0x3A, 0x6C, 0x40, 0x0E}};
// Dual interface IPrnCtrl.
inline constexpr autom::Guid IID_IPrnCtrl = {0xD3E60589, 0x5669, 0x41E6, {0x9B, 0x23, 0xFD, 0xD4, 0xAC, 0x9B, 0x37, 0x48}};
// Event interface _IPrnCtrlEvents.
inline constexpr autom::Guid DIID__IPrnCtrlEvents = {0x0A29FE53, 0xA472, 0x424E, {0x81, 0x67, 0x52, 0xCD, 0x23, 0x5A, 0xE6, 0xB5}};
// Type library KorPrnLib.
inline constexpr autom::Guid LIBID_KorPrnLib = {0x75D47539, 0x3CEB, 0x4137, {0x8E, 0x9A, 0xEE, 0x6B, 0xD6, 0xE9, 0xA3, 0x6F}};
// Application ID of the module.
inline constexpr autom::Guid APPID_KorPrn = {0xB7C5F076, 0x01C0, 0x4930, {0x8A, 0xD8, 0x0E, 0x53, 0x8D, 0x00, 0xA4, 0xB7}};

inline constexpr const char* kProgId = "KorPrn.PrnCtrl.1";
inline constexpr const char* kVersionIndependentProgId = "KorPrn.PrnCtrl";
inline constexpr const char* kClassDescription = "PrnCtrl Class";
inline constexpr const char* kComponentVersion = "2.0.0.12";
inline constexpr const char16_t* kConnectLogLine = u"Connect device ver 2.0.0.12";

}  // namespace kp
