// Members whose work is not in this build yet (downloads, device tests and service
// settings, exchange tables). They are in the interface with their dispids so that hosts
// bind to them now; each answers E_NOTIMPL and touches nothing.
#include "component/prn_ctrl.h"

namespace kp {

using autom::E_NOTIMPL;

HRESULT CPrnCtrl::updateVersion(const Bstr&, uint8_t*) { return E_NOTIMPL; }
HRESULT CPrnCtrl::printData(const Bstr&, uint8_t*) { return E_NOTIMPL; }
HRESULT CPrnCtrl::get_updateState(int16_t*) { return E_NOTIMPL; }
HRESULT CPrnCtrl::FileSize(const Bstr&, uint32_t*) { return E_NOTIMPL; }
HRESULT CPrnCtrl::Export(const Bstr&, int32_t, uint8_t*) { return E_NOTIMPL; }
HRESULT CPrnCtrl::Import(Bstr*) { return E_NOTIMPL; }
HRESULT CPrnCtrl::GetDownLoadFile(Bstr*) { return E_NOTIMPL; }
HRESULT CPrnCtrl::dotTest(const Bstr&, uint8_t*) { return E_NOTIMPL; }
HRESULT CPrnCtrl::dotCheck(uint8_t*) { return E_NOTIMPL; }
HRESULT CPrnCtrl::dotSet(const Bstr&, uint8_t*) { return E_NOTIMPL; }
HRESULT CPrnCtrl::devTest(uint16_t, uint8_t*) { return E_NOTIMPL; }
HRESULT CPrnCtrl::setMAC(const Bstr&, int32_t, uint8_t*) { return E_NOTIMPL; }
HRESULT CPrnCtrl::setDevVal(uint8_t, const Bstr&, uint8_t*) { return E_NOTIMPL; }
HRESULT CPrnCtrl::devTestEx(uint16_t, const Bstr&, uint8_t*) { return E_NOTIMPL; }
HRESULT CPrnCtrl::devTestEx4(uint16_t, const Bstr&, uint32_t*) { return E_NOTIMPL; }
HRESULT CPrnCtrl::GetdevTestExResult(uint8_t*) { return E_NOTIMPL; }
HRESULT CPrnCtrl::getExchgTblInfo(int16_t, int16_t, Bstr*) { return E_NOTIMPL; }
HRESULT CPrnCtrl::setExchgTblInfo(int16_t, int16_t, const Bstr&, uint8_t*) { return E_NOTIMPL; }

}  // namespace kp
