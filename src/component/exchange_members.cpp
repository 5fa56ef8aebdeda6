// The exchange-table members: getExchgTblInfo reads the table in memory as text,
// setExchgTblInfo builds a new one and writes it to the printer or deletes the printer's.
#include "component/command_protocol.h"
#include "component/module_state.h"
#include "component/prn_ctrl.h"

namespace kp {

using autom::S_OK;

namespace {

constexpr uint8_t kTableWrite[3] = {0x1D, 0x02, 0x63};

// Sends the table command with `image` (none: delete) and reads the printer's status:
// 2 accepted, 1 refused or not written, 0 no answer.
uint8_t SendTable(KorPrnModule& m, const std::vector<uint8_t>& image) {
  if (!m.Current() || !BeginExchange(m)) return 1;
  const uint8_t head[5] = {kTableWrite[0], kTableWrite[1], kTableWrite[2], static_cast<uint8_t>(image.size() >> 8),
                           static_cast<uint8_t>(image.size())};
  uint8_t result = 1;
  if (SendBytes(m, head, 5, 0) == 5) {
    const unsigned n = static_cast<unsigned>(image.size());
    if (n == 0 || SendBytes(m, image.data(), n, 0) == n) result = StatusResult(StatusExchange(m, 300, 2));
  }
  if (CBPort* p = m.Current()) {
    p->HoldReader();
    p->HoldWriter(false);
  }
  return result;
}

}  // namespace

HRESULT CPrnCtrl::getExchgTblInfo(int16_t emulType, int16_t itemIdx, Bstr* retData) {
  const CExchgTbl& t = KorPrnModule::Get().exchangeTable;
  std::optional<std::u16string> text;
  if (emulType == -1) text = t.ItemList();
  else if (itemIdx == -1) text = t.ItemName(emulType);
  else if (itemIdx >= 0) text = t.EntryText(emulType, itemIdx);
  if (text && retData) *retData = std::move(*text);
  return S_OK;
}

HRESULT CPrnCtrl::setExchgTblInfo(int16_t emulType, int16_t itemIdx, const Bstr& dataStr, uint8_t* retVal) {
  KorPrnModule& m = KorPrnModule::Get();
  CExchgTbl& t = m.exchangeTable;
  uint8_t r = 1;
  if (emulType == -1) {
    t.Begin();
    r = 2;
  } else if (emulType >= 1 && emulType <= 4) {
    bool ok = false;
    if (itemIdx == -1) ok = t.AddItem(emulType);
    else if (itemIdx == -2) ok = t.SetName(dataStr);
    else if (itemIdx == -3) ok = t.AddEntry(dataStr);
    r = ok ? 2 : 1;
  } else if (emulType == -2) {
    if (t.Finish()) {
      m.log.LogText(u"Write Exchg Tbl", true);
      r = SendTable(m, t.Image());
    }
  } else if (emulType == -3) {
    m.log.LogText(u"Delete Exchg Tbl", true);
    r = SendTable(m, {});
  }
  if (retVal) *retVal = r;
  return S_OK;
}

}  // namespace kp
