/*
 * Drives the printer through three port registers: Prepare starts the provider and sets the
 * addresses, SendImage feeds SendByte, and Release stops the provider. Register access needs a
 * successful Prepare first, because the addresses are 0 until then.
 */
#include "lptdownload/lpt_download.h"

#include "platform/world.h"

namespace lpt {

PortIoLoader WorldPortIo() {
  return [] { return plat::world().OpenPortIo(); };
}

CLptDownload::CLptDownload(PortIoLoader loader) : loader_(std::move(loader)) { LoadDriverLibrary(); }

CLptDownload::~CLptDownload() {
  Release();
  library.reset();
}

void CLptDownload::LoadDriverLibrary() {
  if (!library && loader_) library = loader_();
}

bool CLptDownload::Prepare() {
  problem_ = {};
  if (!library) LoadDriverLibrary();
  if (!library) {
    // With no provider to describe the problem, this code selects the "device not found" text in
    // PortProblemText.
    problem_.err = plat::Err::FileNotFound;
    return false;
  }
  bool ok = library->Start(&problem_);
  driverReady.store(ok);
  if (!ok) return false;
  SetBase(plat::kFirstParallelBase);
  return true;
}

void CLptDownload::Release() {
  // The exchange lets one Stop through per successful Prepare, however often Release is called.
  if (driverReady.exchange(false) && library) library->Stop();
}

void CLptDownload::SetBase(uint16_t base) {
  dataPort = base;
  statusPort = static_cast<uint16_t>(base + 1);
  controlPort = static_cast<uint16_t>(base + 2);
}

uint8_t CLptDownload::ReadStatus() {
  uint8_t v = 0;
  if (library) library->GetPortVal(statusPort, &v);
  return v;
}

void CLptDownload::WriteData(uint8_t value) {
  if (library) library->SetPortVal(dataPort, value);
}

void CLptDownload::WriteControl(uint8_t value) {
  if (library) library->SetPortVal(controlPort, value);
}

bool CLptDownload::ProbeReady() {
  for (int i = 0; i < kProbeReads; ++i) {
    if ((ReadStatus() & kStatusReadyMask) == kStatusReadyMask) return true;
  }
  return false;
}

bool CLptDownload::SendByte(uint8_t value) {
  for (int reads = 0; (ReadStatus() & kStatusReadyMask) != kStatusReadyMask;) {
    if (Abandoned()) return false;
    if (reads < kSpinReads + kShortPauses) ++reads;
    // The count stops at 20100, so it cannot overflow: reads up to 20000 go without pause, 20001
    // to 20099 sleep 1 ms each, and from 20100 on each sleeps 10 ms.
    if (reads > kSpinReads) plat::Sleep(reads < kSpinReads + kShortPauses ? kShortPauseMs : kLongPauseMs);
  }
  // The data must be on the lines before the strobe tells the printer to take it.
  WriteData(value);
  WriteControl(kControlStrobeOn);
  WriteControl(kControlStrobeOff);
  return true;
}

bool CLptDownload::SendImage(const uint8_t* data, size_t size) {
  progress.store(0, std::memory_order_relaxed);
  for (size_t k = 1; k <= size; ++k) {
    if (!SendByte(data[k - 1])) return false;
    // 64-bit arithmetic: the percentage stays right for any image that fits in memory.
    auto pct = static_cast<uint8_t>(k == size ? 100 : static_cast<uint64_t>(k) * 100 / size);
    // For 300 bytes this turns 1 after the third byte and reaches 100 only with the last.
    progress.store(pct, std::memory_order_relaxed);
  }
  return true;
}

}  // namespace lpt
