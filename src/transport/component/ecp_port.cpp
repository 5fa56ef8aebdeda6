// CECP: a printer on a parallel port through the parallel class driver: IEEE 1284 mode
// negotiation, ECP channel addresses, device ID, status and INIT.
#include <cstdio>
#include <cstring>

#include "platform/text.h"
#include "platform/world.h"
#include "transport/component/ports.h"

namespace kp {

namespace {

// Masks for the read and write directions of one mode, sent as the two 16-bit halves of the
// negotiate request. A zero mask means the mode asks for nothing in that direction.
struct ModeMasks {
  uint16_t read;
  uint16_t write;
};
// Index = mode (1 compatibility ... 5 EPP).
constexpr ModeMasks kModeMasks[] = {
    {0, 0},
    {plat::kModeCompatibility, plat::kModeCompatibility},
    {plat::kModeNibble | plat::kModeChannelNibble, 0},
    {plat::kModeByteBidir, 0},
    {plat::kModeEcpAny, plat::kModeEcpAny},
    {plat::kModeEppAny, plat::kModeEppAny},
};

constexpr uint32_t kInitPauseMs = 100;
constexpr uint32_t kReconnectPauseMs = 1000;

std::u16string LptPath(uint8_t number) {
  char path[16];
  std::snprintf(path, sizeof path, "LPT%d:", number);
  return plat::Utf8ToUtf16(path);
}

}  // namespace

CECP::CECP() : CBPort(kPortParallel) { portNumber_ = 1; }
CECP::~CECP() = default;

bool CECP::Open(const PortSettings* settings, unsigned options) {
  if (IsOpen()) return false;
  ApplySettings(settings);
  SetKind(kPortParallel);
  return OpenDevice(LptPath(portNumber_), options);
}

// Goes back to mode 1 only when the base close succeeds, so that after a reopen SetMode negotiates
// a higher mode again instead of returning early on a stale match.
bool CECP::Close() {
  if (!CBPort::Close()) return false;
  mode_ = 1;
  return true;
}

// Ignores its argument: the path is built again from the port number. Since Close resets the mode,
// a caller that used ECP must call SetMode(4) again afterwards.
bool CECP::Reconnect(bool) {
  if (!IsOpen()) return false;
  Close();
  plat::Sleep(kReconnectPauseMs);
  ResetBuffers(0);
  return OpenDevice(LptPath(portNumber_), 0);
}

bool CECP::SetMode(uint8_t m) {
  if (m == mode_) return true;
  if (!IsOpen() || m < 1 || m > 5) return false;
  const ModeMasks sent = kModeMasks[m];
  uint8_t in[4];
  std::memcpy(in, &sent.read, 2);
  std::memcpy(in + 2, &sent.write, 2);
  // Zeroed so that a request that succeeds without filling in an answer matches no mask below and
  // the mode stays as it was.
  uint8_t out[4] = {0, 0, 0, 0};
  unsigned outSize = sizeof out;
  if (!DeviceRequest(plat::req::kIeee1284Negotiate, in, sizeof in, out, &outSize)) return false;
  uint16_t gotRead = 0, gotWrite = 0;
  std::memcpy(&gotRead, out, 2);
  std::memcpy(&gotWrite, out + 2, 2);
  // One matching direction is enough. For nibble (2) the write mask is 0, so the read half alone
  // decides.
  if (!(gotRead & sent.read) && !(gotWrite & sent.write)) return false;
  mode_ = m;
  return true;
}

bool CECP::SetChannel(uint8_t channel) {
  if (channel == channel_) return true;
  plat::Device* dev = device();
  if (!dev) return false;
  uint8_t out = 0;
  uint32_t returned = 0;
  // The read address first, then the write address.
  if (dev->Request(plat::req::kParSetReadAddress, &channel, 1, &out, 1, &returned) != plat::Err::Ok)
    return false;
  if (dev->Request(plat::req::kParSetWriteAddress, &channel, 1, &out, 1, &returned) != plat::Err::Ok)
    return false;
  // Recorded only after both addresses are accepted; a retry after a failure therefore sends both
  // requests again.
  channel_ = channel;
  return true;
}

bool CECP::GetDeviceId(void* buffer, unsigned* length) {
  if (!device() || !length) return false;
  uint32_t returned = 0;
  plat::Err e =
      device()->Request(plat::req::kParQueryDeviceId, nullptr, 0, buffer, *length, &returned);
  *length = returned;
  return e == plat::Err::Ok;
}

bool CECP::IsConnected() {
  plat::Device* dev = device();
  if (!dev) return false;
  uint8_t status = 0;
  uint32_t returned = 0;
  if (dev->Request(plat::req::kParQueryInformation, nullptr, 0, &status, 1, &returned) != plat::Err::Ok)
    return false;
  // Only the power-off bit counts here; other status bits do not make the printer disconnected.
  return !(status & plat::kParStatusPowerOff);
}

// Sends INIT twice and reports only the second result. Blocks the caller for at least 200 ms in
// pauses, or 300 ms when it first has to leave another mode.
bool CECP::ResetPrinter() {
  if (mode_ != 1) {
    SetMode(1);
    plat::Sleep(kInitPauseMs);
  }
  if (mode_ == 1 && device()) device()->CancelIo();
  plat::Sleep(kInitPauseMs);
  const uint8_t init = plat::kParInit;
  DeviceRequest(plat::req::kParSetInformation, &init, 1, nullptr, nullptr);
  plat::Sleep(kInitPauseMs);
  return DeviceRequest(plat::req::kParSetInformation, &init, 1, nullptr, nullptr);
}

}  // namespace kp
