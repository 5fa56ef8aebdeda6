// Firmware and file download: updateVersion and printData with their workers, the
// progress in updateState, the firmware verdict on each cable, and the small file members
// (FileSize, GetDownLoadFile, Import, Export).
//
// Choices beyond the protocol:
//  - A firmware verdict that never comes ends with updateState -4 (logged as a failure),
//    so that a host polling for a negative value stops waiting.
//  - A download on an object whose worker runs is refused (retVal 0) and touches nothing;
//    while any worker uses the port, members that talk to the printer are refused too.
//  - A transfer that sent the whole file reports 1000 in both ways of working.
//  - The workers follow the way the port was opened (direct or rings), not a later
//    change of ioMode, which only takes effect at the next Connect.
#include <algorithm>
#include <new>

#include "component/command_protocol.h"
#include "component/module_state.h"
#include "component/prn_ctrl.h"
#include "platform/dialogs.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/world.h"

namespace kp {

using autom::S_FALSE;
using autom::S_OK;

namespace {

constexpr uint32_t kDirectSlice = 65536;
// Files are held whole in memory; printers take images and print files far below this.
constexpr uint64_t kMaxDownloadBytes = 256ull << 20;
constexpr uint64_t kMaxCfgBytes = 16ull << 20;
constexpr uint32_t kPollMs = 100;
constexpr uint32_t kSerialBaudForDownload = 115200;

constexpr int16_t kStateIoError = -1;
constexpr int16_t kStateSuccess = -2;
constexpr int16_t kStateFailure = -3;
constexpr int16_t kStateNoVerdict = -4;

bool Stopping() { return ThreadStopRequested(); }

// Sleeps `ms` clock milliseconds in slices; false when the worker was told to end.
bool Pause(uint32_t ms) {
  const uint32_t start = plat::TickCount();
  while (!Stopping()) {
    const uint32_t elapsed = plat::TickCount() - start;
    if (elapsed >= ms) return true;
    plat::Sleep(std::min<uint32_t>(ms - elapsed, 50));
  }
  return false;
}

std::string PathOf(const Bstr& path) { return plat::Utf16ToUtf8(path); }

bool LoadFile(const Bstr& path, std::vector<uint8_t>* buffer) {
  std::vector<uint8_t>().swap(*buffer);
  std::vector<uint8_t> data;
  if (plat::ReadWholeFile(PathOf(path), plat::FileShare::Read, kMaxDownloadBytes, &data) != plat::Err::Ok) return false;
  if (data.empty()) return false;
  *buffer = std::move(data);
  return true;
}

int16_t Progress(uint64_t done, uint64_t size) { return static_cast<int16_t>(done * 1000 / size); }

bool DirectPort(CBPort* port) { return (port->options() & DirectIo) != 0 || !port->WriterRunning(); }

// Direct mode: 64 KiB slices straight from the buffer, progress after each. False when an
// I/O error (or the end of the worker) stopped it. The last slice's 1000 is left to the
// caller: for a print download it is the final state, which a host takes as leave to use
// the port, so it may only appear once the worker is done with the port.
bool SendDirect(KorPrnModule& m, CBPort* port, const std::vector<uint8_t>& buf) {
  const uint64_t size = buf.size();
  uint64_t sent = 0;
  while (sent < size) {
    if ((port->status() & IoError) || Stopping()) return false;
    const unsigned len = static_cast<unsigned>(std::min<uint64_t>(size - sent, kDirectSlice));
    unsigned put = 0;
    const bool ok = port->Write(buf.data() + sent, len, &put);
    sent += std::min(put, len);
    if (put && sent < size) m.updateState.store(Progress(sent, size));
    // A port that refuses without an I/O error (closed under us) or takes nothing ends it.
    if ((!ok || put == 0) && !(port->status() & IoError)) return false;
  }
  return true;
}

// Ring mode, first half: the file buffer is lent to the writer as a full transmit ring.
void LendBuffer(CBPort* port, std::vector<uint8_t>& buf, RingState* saved) {
  RingState lent;
  lent.buffer = buf.data();
  lent.size = static_cast<uint32_t>(buf.size());
  lent.putIndex = lent.size;
  lent.takeIndex = 0;
  lent.count = static_cast<int32_t>(buf.size());
  port->SwapTransmitRing(saved, &lent);
  port->ReleaseWriter();
}

// Ring mode: watches the writer's progress, reporting at most every half percent. True
// when the ring emptied.
bool PollRing(KorPrnModule& m, CBPort* port, uint64_t size) {
  const uint64_t step = (size + 99) / 100;
  const uint64_t halfStep = (step + 1) / 2;
  uint64_t reported = 0;
  m.updateState.store(0);
  for (;;) {
    const int32_t count = port->TransmitRing().count;
    if (count <= 0) return true;
    if ((port->status() & IoError) || Stopping()) return false;
    const uint64_t taken = size - static_cast<uint64_t>(count);
    if (taken > reported + halfStep) {
      m.updateState.store(Progress(taken, size));
      reported = taken;
    }
    // Wakes when the ring empties; the poll interval is only an upper bound.
    port->WaitFor(2, kPollMs);
  }
}

// Ring mode, last half: the port's own ring goes back. A transfer that did not finish is
// not sent on: the writer is held first (it parks once its transfer is settled).
void GiveBackRing(KorPrnModule& m, CBPort* port, const RingState& saved, bool finished) {
  if (!finished) {
    port->HoldWriter(false);
    const uint32_t start = plat::TickCount();
    const uint32_t bound = port->writeTimeoutMs() + 1000;
    while (!(port->status() & WriterHeld) && plat::TickCount() - start < bound) plat::Sleep(10);
  }
  RingState dummy;
  port->SwapTransmitRing(&dummy, &saved);
  (void)m;
}

void ReleaseBuffer(ObjectJobs& jobs) { std::vector<uint8_t>().swap(jobs.buffer); }

void PrintWorker(KorPrnModule& m, std::shared_ptr<ObjectJobs> jobs, CBPort* port) {
  port->ResetBuffers(0);
  const uint64_t size = jobs->buffer.size();
  bool finished;
  if (DirectPort(port)) {
    finished = SendDirect(m, port, jobs->buffer);
  } else {
    RingState saved;
    LendBuffer(port, jobs->buffer, &saved);
    finished = PollRing(m, port, size);
    GiveBackRing(m, port, saved, finished);
  }
  ReleaseBuffer(*jobs);
  jobs->downloadRunning.store(false);
  // The final state is the worker's last act: a host that sees it finds the port free.
  MarkWorkerDone();
  m.updateState.store(finished ? 1000 : kStateIoError);
}

// The printer's verdict after a firmware image, by cable. 0 when none came.
int16_t AwaitVerdict(CBPort* port) {
  if (!Pause(5000)) return 0;
  switch (port->kind()) {
    case kPortSerial: {
      if (!Pause(5000)) return 0;
      auto* uart = static_cast<CUartPort*>(port);
      for (int i = 0; i < 50; ++i) {
        uint32_t bits = 0;
        if (uart->GetModemStatus(&bits)) return (bits & plat::kModemDsrOn) ? kStateFailure : kStateSuccess;
        if (!Pause(100)) return 0;
      }
      return 0;
    }
    case kPortParallel:
      for (int i = 0; i < 50; ++i) {
        uint8_t st = 0;
        unsigned len = 1;
        if (port->DeviceRequest(plat::req::kParQueryInformation, nullptr, 0, &st, &len) && len >= 1) {
          if (!(st & plat::kParStatusSelected)) return kStateSuccess;
          if (st & plat::kParStatusPaperEmpty) return kStateFailure;
        }
        if (!Pause(100)) return 0;
      }
      return 0;
    case kPortUsb:
      for (int i = 0; i < 300; ++i) {
        uint8_t st = 0;
        unsigned len = 1;
        if (port->GetPortStatus(&st, &len) && len >= 1) {
          if (!(st & plat::kUsbStatusSelect)) return kStateSuccess;
          if (st & plat::kUsbStatusPaperEmpty) return kStateFailure;
        }
        if (!Pause(100)) return 0;
      }
      return 0;
    default:
      return 0;
  }
}

void UpdateWorker(KorPrnModule& m, std::shared_ptr<ObjectJobs> jobs, CBPort* port) {
  port->ResetBuffers(0);
  const uint64_t size = jobs->buffer.size();
  bool sent;
  if (DirectPort(port)) {
    m.log.LogText(u"Update FW start", true);
    sent = SendDirect(m, port, jobs->buffer);
    if (sent) m.updateState.store(1000);
    m.log.LogText(u"Update FW Send Finish", true);
  } else {
    RingState saved;
    LendBuffer(port, jobs->buffer, &saved);
    m.log.LogText(u"Update FW start", true);
    sent = PollRing(m, port, size);
    if (sent) sent = port->WaitFor(2, std::max<uint32_t>(1, m.timeoutMs.load()));
    if (sent) {
      m.updateState.store(1000);
      m.log.LogText(u"Update FW Send Finish", true);
    }
    port->HoldReader();
    GiveBackRing(m, port, saved, sent);
  }
  ReleaseBuffer(*jobs);

  int16_t verdict = kStateIoError;
  if (sent) {
    verdict = AwaitVerdict(port);
    if (verdict == 0) verdict = Stopping() ? kStateIoError : kStateNoVerdict;
  }
  if (verdict == kStateSuccess) {
    m.log.LogText(u"Update FW  Success...", true);
    if (!(m.optionFlags.load() & kOptInitDevice)) {
      RestartPrinter(m, false);
      m.log.LogText(u"Update FW  Device restart...", true);
    }
  } else {
    m.log.LogText(u"Update FW  Fail...", true);
  }
  // The printer restarts (or failed): the host connects again.
  m.DropCurrent();
  jobs->downloadRunning.store(false);
  MarkWorkerDone();
  m.updateState.store(verdict);
}

// Steps shared by both downloads on the host's thread, after the firmware command: the
// pause, the file, the reconnect and the worker.
bool StartDownload(KorPrnModule& m, std::shared_ptr<ObjectJobs> jobs, const Bstr& path, bool firmware) {
  plat::Sleep(m.timeoutMs.load());
  m.updateState.store(0);
  if (!LoadFile(path, &jobs->buffer)) return false;
  CBPort* port = m.Current();
  if (!port) {
    ReleaseBuffer(*jobs);
    return false;
  }
  if (firmware) {
    if (port->kind() == kPortSerial) {
      if (!m.uart.SetBaud(kSerialBaudForDownload)) {
        ReleaseBuffer(*jobs);
        m.DropCurrent();
        return false;
      }
    } else if (port->kind() == kPortUsb) {
      // The printer in download mode may report another identity.
      m.usb.SetIdFilter(0, 0);
    }
  }
  port->Reconnect(true);
  jobs->downloadRunning.store(true);
  auto body = firmware ? &UpdateWorker : &PrintWorker;
  if (!m.workers.Start(jobs, WorkerKind::Download, [&m, jobs, port, body] { body(m, jobs, port); })) {
    jobs->downloadRunning.store(false);
    ReleaseBuffer(*jobs);
    return false;
  }
  return true;
}

plat::FileDialogRequest CfgDialog(bool save) {
  plat::FileDialogRequest r;
  r.save = save;
  r.filters = {{u"cfg(*.cfg)", u"*.cfg"}};
  if (save) r.defaultExtension = u"cfg";
  r.maxPathChars = 520;
  return r;
}

}  // namespace

std::shared_ptr<ObjectJobs> CPrnCtrl::Jobs() {
  if (!jobs_) {
    try {
      jobs_ = std::make_shared<ObjectJobs>();
    } catch (const std::bad_alloc&) {
    }
  }
  return jobs_;
}

void CPrnCtrl::StopWorkers() {
  if (!jobs_) return;
  KorPrnModule* m = KorPrnModule::IfLoaded();
  if (!m) return;
  m->workers.StopAndJoin(jobs_.get(), nullptr, [m] { m->CancelCurrentTransfers(); });
}

HRESULT CPrnCtrl::updateVersion(const Bstr& path, uint8_t* retVal) {
  KorPrnModule& m = KorPrnModule::Get();
  if (retVal) *retVal = 0;
  auto jobs = Jobs();
  if (!jobs || jobs->downloadRunning.load() || m.PortInUse()) return S_OK;
  if (!ExecuteCommand(m, kCmdFirmwareEnter, nullptr)) return S_OK;
  if (StartDownload(m, jobs, path, true) && retVal) *retVal = 1;
  return S_OK;
}

HRESULT CPrnCtrl::printData(const Bstr& path, uint8_t* retVal) {
  KorPrnModule& m = KorPrnModule::Get();
  if (retVal) *retVal = 0;
  auto jobs = Jobs();
  if (!jobs || jobs->downloadRunning.load() || m.PortInUse() || !m.Current()) return S_OK;
  if (StartDownload(m, jobs, path, false) && retVal) *retVal = 1;
  return S_OK;
}

HRESULT CPrnCtrl::get_updateState(int16_t* pVal) {
  if (pVal) *pVal = KorPrnModule::Get().updateState.load();
  return S_OK;
}

HRESULT CPrnCtrl::FileSize(const Bstr& path, uint32_t* pVal) {
  uint64_t size = 0;
  if (plat::FileSizeOf(PathOf(path), plat::FileShare::None, &size) != plat::Err::Ok) size = 0;
  if (pVal) *pVal = static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
  return S_OK;
}

HRESULT CPrnCtrl::GetDownLoadFile(Bstr* reDat) {
  plat::FileDialogRequest r;
  r.filters = {{u"mot(*.mot)", u"*.mot"}};
  r.maxPathChars = 520;
  const std::optional<std::u16string> path = plat::world().dialogs().AskFile(r);
  if (!path) return S_OK;
  // Only a file that opens is given back; it is not loaded here.
  if (!plat::FileOpensForReading(PathOf(*path), plat::FileShare::Read)) return S_OK;
  try {
    if (reDat) *reDat = *path;
  } catch (const std::bad_alloc&) {
    return S_FALSE;
  }
  return S_OK;
}

HRESULT CPrnCtrl::Import(Bstr* reDat) {
  const std::optional<std::u16string> path = plat::world().dialogs().AskFile(CfgDialog(false));
  if (!path) return S_OK;
  std::vector<uint8_t> data;
  const plat::Err e = plat::ReadWholeFile(PathOf(*path), plat::FileShare::Read, kMaxCfgBytes, &data);
  if (e == plat::Err::FileNotFound || e == plat::Err::AccessDenied) return S_OK;  // did not open
  if (e != plat::Err::Ok) return S_FALSE;
  try {
    std::u16string text(data.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i)
      text[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
    if (reDat) *reDat = std::move(text);
  } catch (const std::bad_alloc&) {
    return S_FALSE;
  }
  return S_OK;
}

HRESULT CPrnCtrl::Export(const Bstr& edsDat, int32_t datLng, uint8_t* reDat) {
  if (reDat) *reDat = 0;
  const std::optional<std::u16string> path = plat::world().dialogs().AskFile(CfgDialog(true));
  if (!path) return S_OK;
  if (reDat) *reDat = 1;
  // The count may not promise more characters than the text holds.
  if (datLng < 0 || static_cast<size_t>(datLng) > edsDat.size()) return S_OK;
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(static_cast<size_t>(datLng) * 2);
  } catch (const std::bad_alloc&) {
    return S_OK;
  }
  for (size_t i = 0; i < static_cast<size_t>(datLng); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(edsDat[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>(edsDat[i] >> 8);
  }
  if (plat::OverwriteFile(PathOf(*path), plat::FileShare::None, bytes.data(), bytes.size()) == plat::Err::Ok && reDat)
    *reDat = 2;
  return S_OK;
}

}  // namespace kp
