// The members of PrnCtrl that connect, set the properties, read and write the EDS
// settings, restart the printer and keep the log. Every member returns S_OK unless noted;
// the outcome travels in the [out, retval] argument.
#include <new>

#include "component/command_protocol.h"
#include "component/korprn_ids.h"
#include "component/module_state.h"
#include "component/prn_ctrl.h"

namespace kp {

using autom::S_FALSE;
using autom::S_OK;

namespace {

// The first call creates the shared state with its defaults, so even a getter can bring the module
// into being.
KorPrnModule& M() { return KorPrnModule::Get(); }

// Only success counts here, so no reply buffer is passed. The port is not an argument either:
// Connect stores currentPort before it calls this.
bool Handshake(KorPrnModule& m) { return ExecuteCommand(m, kCmdHandshake, nullptr); }

PortSettings BaseSettings(KorPrnModule& m) {
  PortSettings s;
  // The timeout is loaded once and copied, so both directions agree even if another thread sets it
  // meanwhile.
  s.readTimeoutMs = m.timeoutMs.load();
  s.writeTimeoutMs = s.readTimeoutMs;
  return s;
}

// Ports keep their way of working across opens when asked with no option bits; ring mode
// must clear the direct bit itself or a port once opened direct would stay direct.
unsigned OpenOptions(KorPrnModule& m, CBPort& port) {
  // kOptIoMode is set by default, so a fresh module opens its ports with 1 until the host clears
  // the bit through put_ioMode.
  if (m.IoMode()) return 1;
  port.ClearOptions(DirectIo);
  return 0;
}

// The serial record: the stored speed and the fixed frame (8 bits, one stop bit, no parity
// checking, DTR/DSR handshake).
PortSettings SerialSettings(KorPrnModule& m) {
  PortSettings s = BaseSettings(m);
  // The index set through put_LPTPortIdx is not only for parallel ports: the serial port takes its
  // number from it too.
  s.portNumber = m.lptPortIdx.load();
  s.baud = m.baud.load();
  s.byteSize = 8;
  s.stopBits = 0;
  s.parity = 0;
  s.flow = 2;
  return s;
}

}  // namespace

// ---- no-op members -------------------------------------------------------------------------

HRESULT CPrnCtrl::get_Port(uint32_t*) { return S_OK; }
HRESULT CPrnCtrl::put_Port(uint32_t) { return S_OK; }
HRESULT CPrnCtrl::getPrnInfo(Bstr*) { return S_OK; }

// ---- properties ----------------------------------------------------------------------------

HRESULT CPrnCtrl::get_Timeout(uint32_t* pVal) {
  // A null out pointer is accepted: the value is dropped and the call still returns S_OK. The
  // other property getters keep to the same rule.
  if (pVal) *pVal = M().timeoutMs.load();
  return S_OK;
}

HRESULT CPrnCtrl::put_Timeout(uint32_t newVal) {
  KorPrnModule& m = M();
  // The log takes a signed value, so 0xFFFFFFFF is logged as "Set Timeout-1" while the full
  // unsigned number is stored.
  m.log.LogTextValue(u"Set Timeout", static_cast<int32_t>(newVal), true);
  m.timeoutMs.store(newVal);
  return S_OK;
}

HRESULT CPrnCtrl::get_PID(uint16_t* pVal) {
  uint16_t pid = 0, vid = 0;
  M().usb.GetIdFilter(&pid, &vid);
  if (pVal) *pVal = pid;
  return S_OK;
}

HRESULT CPrnCtrl::get_VID(uint16_t* pVal) {
  uint16_t pid = 0, vid = 0;
  M().usb.GetIdFilter(&pid, &vid);
  if (pVal) *pVal = vid;
  return S_OK;
}

HRESULT CPrnCtrl::put_PID(uint16_t newVal) {
  KorPrnModule& m = M();
  m.log.LogTextValue(u"PID : ", newVal, true);
  uint16_t pid = 0, vid = 0;
  m.usb.GetIdFilter(&pid, &vid);
  // Setting the same ID again must not cost the connection, so this returns before the drop. A
  // real change drops whichever port is current, not only a USB one, and ends a running download
  // with it.
  if (pid == newVal) return S_OK;
  m.usb.SetIdFilter(newVal, vid);
  m.DropCurrent();
  return S_OK;
}

HRESULT CPrnCtrl::put_VID(uint16_t newVal) {
  KorPrnModule& m = M();
  m.log.LogTextValue(u"VID : ", newVal, true);
  uint16_t pid = 0, vid = 0;
  m.usb.GetIdFilter(&pid, &vid);
  if (vid == newVal) return S_OK;
  // The filter is set as a pair, so the product ID read above is handed back unchanged.
  m.usb.SetIdFilter(pid, newVal);
  m.DropCurrent();
  return S_OK;
}

HRESULT CPrnCtrl::get_isConnected(uint8_t* pVal) {
  CBPort* p = M().Current();
  if (pVal) *pVal = (p && p->IsConnected()) ? 1 : 0;
  return S_OK;
}

HRESULT CPrnCtrl::get_LPTMode(uint8_t* pVal) {
  // The property and the stored mode use different numbers: ECP is stored as 4 and read as 1,
  // nibble is stored as 1 and read as 0. Storing the host's value directly would mix them up.
  if (pVal) *pVal = M().lptMode.load() == kLptModeEcp ? 1 : 0;
  return S_OK;
}

HRESULT CPrnCtrl::put_LPTMode(uint8_t newVal) {
  KorPrnModule& m = M();
  // Any value other than 1 selects nibble, even 4, the stored number for ECP. The port itself is
  // not touched here; Connect applies the mode.
  if (newVal == 1) {
    m.log.LogText(u"Set ecp mode", true);
    m.lptMode.store(kLptModeEcp);
  } else {
    m.log.LogText(u"Set nibble mode", true);
    m.lptMode.store(kLptModeNibble);
  }
  return S_OK;
}

HRESULT CPrnCtrl::get_LPTPortIdx(uint8_t* pVal) {
  if (pVal) *pVal = M().lptPortIdx.load();
  return S_OK;
}

HRESULT CPrnCtrl::put_LPTPortIdx(uint8_t newVal) {
  KorPrnModule& m = M();
  m.log.LogTextValue(u"Set Port Index ", newVal, true);
  m.lptPortIdx.store(newVal);
  return S_OK;
}

static HRESULT GetBit(uint32_t bit, uint8_t* pVal) {
  // Returns 1 rather than the bit itself: with flags 0x5, kOptIoMode (0x4) reads as 1.
  if (pVal) *pVal = (M().optionFlags.load() & bit) ? 1 : 0;
  return S_OK;
}

static void PutBit(uint32_t bit, uint8_t v) {
  // Atomic bit operations keep the other options intact when two threads set different ones.
  // Clearing 0x4 in 0x5 leaves 0x1; any non-zero v sets the bit.
  if (v) M().optionFlags.fetch_or(bit);
  else M().optionFlags.fetch_and(~bit);
}

HRESULT CPrnCtrl::get_exitRestart(uint8_t* pVal) { return GetBit(kOptExitRestart, pVal); }
HRESULT CPrnCtrl::put_exitRestart(uint8_t newVal) {
  PutBit(kOptExitRestart, newVal);
  return S_OK;
}

HRESULT CPrnCtrl::get_initDevice(uint8_t* pVal) { return GetBit(kOptInitDevice, pVal); }
HRESULT CPrnCtrl::put_initDevice(uint8_t newVal) {
  M().log.LogTextValue(u"initDevice ", newVal, true);
  PutBit(kOptInitDevice, newVal);
  return S_OK;
}

HRESULT CPrnCtrl::get_ioMode(uint8_t* pVal) { return GetBit(kOptIoMode, pVal); }
HRESULT CPrnCtrl::put_ioMode(uint8_t newVal) {
  PutBit(kOptIoMode, newVal);
  return S_OK;
}

HRESULT CPrnCtrl::get_baud(uint32_t* pVal) {
  if (pVal) *pVal = M().baud.load();
  return S_OK;
}

HRESULT CPrnCtrl::put_baud(uint32_t newVal) {
  M().baud.store(newVal);
  return S_OK;
}

// ---- connection ----------------------------------------------------------------------------

HRESULT CPrnCtrl::Connect(uint32_t portType, uint8_t* retValOut) {
  // The result names the kind of port that answered: 1 USB, 2 parallel, 3 serial, 0 none. A
  // portType of 0 tries USB and then parallel, each as port number 1; serial is tried only when
  // asked for.
  KorPrnModule& m = M();
  uint8_t retVal = 0;
  auto finish = [&]() {
    // A connect that found no printer leaves no port behind.
    if (retVal == 0) m.DropCurrent();
    if (retValOut) *retValOut = retVal;
    return S_OK;
  };

  // A long test's wait ends; a running download keeps the port (the connect is refused).
  m.EndTestWaits();
  // PortInUse counts workers of both kinds, so the test waits have to be joined first or they
  // would refuse the connect too. This exit avoids finish, whose DropCurrent would stop the
  // download.
  if (m.PortInUse()) {
    if (retValOut) *retValOut = 0;
    return S_OK;
  }
  PortSettings settings = BaseSettings(m);
  m.log.LogText(kConnectLogLine, true);
  // Index and mode are read once, so the whole attempt works with the same values even if the host
  // changes them meanwhile.
  const uint8_t portIdx = m.lptPortIdx.load();
  const uint8_t lptMode = m.lptMode.load();

  // Reuse the open port when it is of the kind asked for.
  if (CBPort* cur = m.Current()) {
    const PortKind k = cur->kind();
    // When no branch below returns, control falls through to DropCurrent and a fresh open.
    if (k != 0 && (portType == 0 || portType == k)) {
      if (k == kPortParallel) {
        if (cur->portNumber() == portIdx) {
          // A mode changed since the open rules out reuse, because SetMode is called only on the
          // path that opens the port anew.
          if (m.ecp.mode() == lptMode && Handshake(m)) {
            retVal = 2;
            return finish();
          }
        } else if (Handshake(m)) {
          retVal = 2;
          return finish();
        }
      } else if (k == kPortUsb) {
        settings.portNumber = portType == kPortUsb ? portIdx : 1;
        // Unlike the other kinds, a USB port goes through Open again and is handed the present
        // timeout and I/O mode.
        if (m.usb.Open(&settings, OpenOptions(m, m.usb))) {
          m.log.LogText(u"open usb", true);
          m.currentPort.store(&m.usb);
          // A USB port that opens but does not answer stays open and current here.
          retVal = Handshake(m) ? 1 : 0;
          if (retValOut) *retValOut = retVal;
          return S_OK;
        }
      } else if (k == kPortSerial) {
        // The stored speed is not compared here; it is used once the handshake fails and the port
        // is opened anew below.
        if (Handshake(m)) {
          retVal = 3;
          return finish();
        }
      }
    }
  }

  // The old port has to be closed before currentPort is overwritten, or nothing would close it
  // when the new one is dropped.
  m.DropCurrent();
  bool opened = false;

  if (portType == 0 || portType == kPortUsb) {
    settings.portNumber = portType == 0 ? 1 : portIdx;
    if (m.usb.Open(&settings, OpenOptions(m, m.usb))) {
      opened = true;
      m.log.LogText(u"open usb", true);
      m.currentPort.store(&m.usb);
      // Without an answer retVal stays 0 and finish drops the port. With portType 0 the parallel
      // port is then not tried, since a USB port did open.
      if (Handshake(m)) retVal = 1;
      return finish();
    }
  }

  if (!opened && (portType == 0 || portType == kPortParallel)) {
    settings.portNumber = portType == 0 ? 1 : portIdx;
    if (m.ecp.Open(&settings, OpenOptions(m, m.ecp))) {
      if (!m.ecp.IsConnected()) {
        // This port is not yet current, so the DropCurrent in finish would not reach it; it is
        // closed here.
        m.ecp.Close();
      } else {
        m.currentPort.store(&m.ecp);
        m.log.LogTextValue(lptMode == kLptModeEcp ? u"open lpt ECP " : u"open lpt nibble ", settings.portNumber,
                           true);
        // The mode is set before the handshake, so a failed SetMode counts as no printer and
        // nothing is sent.
        if (m.ecp.SetMode(lptMode) && Handshake(m)) retVal = 2;
        return finish();
      }
    }
  }

  if (portType == kPortSerial) {
    PortSettings serial = SerialSettings(m);
    if (m.uart.Open(&serial, OpenOptions(m, m.uart))) {
      m.log.LogText(u"open uart", true);
      m.currentPort.store(&m.uart);
      if (Handshake(m)) {
        retVal = 3;
      } else if (serial.baud != 38400) {
        // A printer set to the faster speed still answers after the switch.
        serial.baud = 38400;
        if (m.uart.Configure(&serial) && Handshake(m)) {
          retVal = 3;
          // Stored only after the printer answered: a host that set 9600 then reads 38400 from
          // get_baud, and the next serial open starts at that speed. A failed try leaves the
          // host's value alone.
          m.baud.store(38400);
        }
      }
    }
  }
  return finish();
}

HRESULT CPrnCtrl::Disconnect(uint8_t* retVal) {
  KorPrnModule& m = M();
  if (retVal) *retVal = 1;
  // A long test's wait ends here (its result reads 255).
  m.EndTestWaits();
  // The port stays open and current: a later Connect reuses it.
  if (m.Current()) m.log.LogText(u"Disconnect", true);
  return S_OK;
}

// ---- EDS settings --------------------------------------------------------------------------

HRESULT CPrnCtrl::getEDS(uint16_t retLen, uint16_t modidx, Bstr* retData) {
  KorPrnModule& m = M();
  std::vector<uint8_t> data;
  try {
    // Despite its name, retLen selects the command. A failure still returns S_OK and leaves
    // retData untouched, so the host cannot tell it from the return value.
    if (!ExecuteCommand(m, retLen, &data)) return S_OK;
    // The exchange-table image is loaded into the table, which answers with its items.
    if (retLen == kCmdExchangeTable) {
      if (!m.exchangeTable.Load(data.data(), data.size())) return S_OK;
      std::optional<std::u16string> items = m.exchangeTable.ItemList();
      if (items && retData) *retData = std::move(*items);
      return S_OK;
    }
    std::u16string text = EdsTextForm(data, modidx);
    if (retData) *retData = std::move(text);
  } catch (const std::bad_alloc&) {
  }
  return S_OK;
}

HRESULT CPrnCtrl::getEDSVal(uint16_t cmdIdx, autom::Variant* retData) {
  KorPrnModule& m = M();
  m.log.LogText(u"Get EDS Val", true);
  std::vector<uint8_t> data;
  try {
    // Unlike getEDS, a failure shows in the return value as S_FALSE, and retData is left as it
    // was.
    if (!ExecuteCommand(m, cmdIdx, &data)) return S_FALSE;
  } catch (const std::bad_alloc&) {
    return S_FALSE;
  }
  auto array = autom::SafeArray::CreateVector(0, static_cast<uint32_t>(data.size()));
  if (!array) return S_FALSE;
  for (size_t i = 0; i < data.size(); ++i) array->PutElement(static_cast<int32_t>(i), autom::Variant::UI1(data[i]));
  if (retData) *retData = autom::Variant::Array(std::move(array));
  return S_OK;
}

HRESULT CPrnCtrl::setEDS(const Bstr& edsDat, int32_t datLng, uint8_t* reDat) {
  KorPrnModule& m = M();
  if (reDat) *reDat = 0;
  // Three characters stand for one byte, so 72 characters cover the 24 bytes that precede the
  // summed data. The smallest count accepted is 75, which leaves one data byte.
  if (datLng <= 72 || datLng % 3 != 0) return S_OK;
  if (!BeginExchange(m)) return S_OK;
  // The count may not promise more characters than the text has.
  if (static_cast<size_t>(datLng) > edsDat.size()) return S_OK;
  std::vector<uint8_t> block;
  try {
    block = TripletsToBytes(edsDat, static_cast<size_t>(datLng));
  } catch (const std::bad_alloc&) {
    return S_FALSE;
  }
  uint32_t sum = 0;
  // The checksum covers the bytes from 24 on and is stored high byte first, cut to 16 bits. Data
  // of 0xFF, 0xFF and 0x03 sums to 0x201, so block[18] becomes 0x02 and block[19] 0x01. It
  // replaces whatever the host's text had there.
  for (size_t i = 24; i < block.size(); ++i) sum += block[i];
  block[18] = static_cast<uint8_t>(sum >> 8);
  block[19] = static_cast<uint8_t>(sum);
  const unsigned count = static_cast<unsigned>(block.size());
  // The command goes first and the block must be sent in full; otherwise no status is asked for
  // and reDat keeps its 0.
  if (SendCommandText(m, CommandTable[kCmdEdsWrite]) && SendBytes(m, block.data(), count, 0) == count) {
    const uint8_t r = StatusResult(StatusExchange(m, 100, 2));
    if (reDat) *reDat = r;
  }
  if (CBPort* p = m.Current()) {
    p->HoldReader();
    p->HoldWriter(false);
  }
  return S_OK;
}

HRESULT CPrnCtrl::resetEDS(int32_t cmdIdx, uint8_t* reDat) {
  // Maps the host's index to a row of CommandTable: 0 gives row 7, 1 gives 18 and 6 gives 9. The
  // range check below guards this lookup and comes before BeginExchange, so a bad index starts no
  // exchange.
  static constexpr unsigned kRows[7] = {7, 18, 19, 20, 21, 8, 9};
  KorPrnModule& m = M();
  if (reDat) *reDat = 0;
  if (cmdIdx < 0 || cmdIdx > 6 || !BeginExchange(m)) return S_OK;
  if (SendCommandText(m, CommandTable[kRows[cmdIdx]])) {
    if (reDat) *reDat = 1;
    const uint8_t r = StatusResult(StatusExchange(m, 100, 1));
    if (reDat) *reDat = r;
  } else if (CBPort* p = m.Current()) {
    p->HoldReader();
    p->HoldWriter(false);
  }
  return S_OK;
}

HRESULT CPrnCtrl::restartDev(uint8_t* retVal) {
  KorPrnModule& m = M();
  // The restart needs the current port, so it runs before the drop, which follows even when the
  // restart fails.
  const bool ok = RestartPrinter(m, true);
  if (retVal) *retVal = ok ? 1 : 0;
  // The printer restarts; the host connects again.
  m.DropCurrent();
  return S_OK;
}

// ---- log -----------------------------------------------------------------------------------

HRESULT CPrnCtrl::openLogFile(const Bstr& path) {
  // The log belongs to the module, so every control object of the process writes to the same one.
  // A file that cannot be created is not reported: the call returns S_OK.
  M().log.Open(path);
  return S_OK;
}

HRESULT CPrnCtrl::saveLogFile() {
  M().log.Save();
  return S_OK;
}

HRESULT CPrnCtrl::closeLogfile() {
  // Close does not write out the buffer, so a host that wants the last lines calls saveLogFile
  // first.
  M().log.Close();
  return S_OK;
}

}  // namespace kp
