// A small scripted web-panel printer for the tool's port and exchange tests: it splits the
// host's bytes into panel commands, request frames and loose bytes, records them, and
// answers through a rule the test sets. Also answers the parallel negotiation (and the
// ESC '\' that follows it on the next open) and the USB vendor request.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/sim/sim_world.h"
#include "bytes.h"

namespace kp_test {

// Puts a four-byte header before the payload: its length, high byte first, then 55 AA or two
// zeros. A 300-byte payload starts 01 2C. The length field has 16 bits, so the payload must not
// exceed 65535 bytes.
inline Bytes Block(const Bytes& payload, bool marker = false) {
  Bytes b(payload.size() + 4);
  b[0] = static_cast<uint8_t>(payload.size() >> 8);
  b[1] = static_cast<uint8_t>(payload.size() & 0xFF);
  b[2] = marker ? 0x55 : 0;
  b[3] = marker ? 0xAA : 0;
  std::copy(payload.begin(), payload.end(), b.begin() + 4);
  return b;
}

inline Bytes (&Text)(std::string_view) = ToBytes;

struct Unit {
  enum Kind { Command, Request, Loose } kind = Loose;
  uint8_t function = 0;  // Command: the function byte
  Bytes bytes;           // Command: 10 bytes; Request: the HTTP text; Loose: one byte
};

// Host bytes collect in a buffer that is cut into units, so the result does not depend on how the
// host splits its writes. `answer` runs with the mutex held and must not call Units(), Raw() or
// the other locking getters, which would deadlock. Set the public fields before traffic starts, as
// assigning them takes no lock.
class PanelPeer : public plat::sim::SimPeer {
 public:
  PanelPeer() {
    readyAfterNegotiation.push_back(0x1B);
    readyAfterNegotiation.push_back(0x5C);
  }
  // What to send back for a unit (empty: nothing).
  std::function<Bytes(const Unit&)> answer = [](const Unit& u) -> Bytes {
    // Echoes the whole command: 00 0A 00 00, then its ten bytes.
    if (u.kind == Unit::Command && u.function == 0x15) return Block(u.bytes);
    if (u.kind == Unit::Request) return Block(Text("<html>page</html>"));
    return {};
  };
  // Parallel negotiation: the mask answered, and whether the next open gets ESC '\'.
  uint16_t negotiateReadMask = 0x0008;
  plat::Err negotiateResult = plat::Err::Ok;
  Bytes readyAfterNegotiation;
  plat::Err vendorResult = plat::Err::Ok;

  void OnOpen(plat::sim::SimPort& port) override {
    std::lock_guard<std::mutex> g(mu_);
    ++opens_;
    // Cleared on use, so one negotiation gives the ready bytes to one open only.
    if (sendReadyOnOpen_) {
      sendReadyOnOpen_ = false;
      port.SendToHost(readyAfterNegotiation);
    }
  }

  void OnHostData(plat::sim::SimPort& port, const uint8_t* data, size_t n) override {
    // Replies are gathered under the lock and sent after it is released, in the order of their
    // units.
    std::vector<Bytes> replies;
    {
      std::lock_guard<std::mutex> g(mu_);
      raw_.insert(raw_.end(), data, data + n);
      pending_.insert(pending_.end(), data, data + n);
      Unit u;
      // One delivery may hold several units or part of one; an unfinished tail stays in `pending_`
      // for the next call.
      while (TakeUnit(&u)) {
        units_.push_back(u);
        Bytes r = answer(u);
        if (!r.empty()) replies.push_back(std::move(r));
      }
    }
    for (const Bytes& r : replies) port.SendToHost(r);
  }

  plat::Err OnRequest(plat::sim::SimPort& port, uint32_t code, const std::vector<uint8_t>& in,
                      std::vector<uint8_t>* out) override {
    (void)port;
    std::lock_guard<std::mutex> g(mu_);
    requests_.push_back({code, in});
    if (code == plat::req::kIeee1284Negotiate) {
      // Four bytes, low byte first: mask 0x0008 gives 08 00 00 00. They are filled in even when
      // `negotiateResult` is an error.
      out->assign(4, 0);
      (*out)[0] = static_cast<uint8_t>(negotiateReadMask & 0xFF);
      (*out)[1] = static_cast<uint8_t>(negotiateReadMask >> 8);
      if (plat::OkOrNotConnected(negotiateResult)) sendReadyOnOpen_ = true;
      return negotiateResult;
    }
    if (code == plat::req::kUsbVendorSetCommand) return vendorResult;
    return plat::Err::InvalidFunction;
  }

  std::vector<Unit> Units() {
    std::lock_guard<std::mutex> g(mu_);
    return units_;
  }
  Bytes Raw() {
    std::lock_guard<std::mutex> g(mu_);
    return raw_;
  }
  std::vector<std::pair<uint32_t, Bytes>> Requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }
  int Opens() {
    std::lock_guard<std::mutex> g(mu_);
    return opens_;
  }
  // Locks only through Units(), because `mu_` is not recursive. Requests are left out, so 0x7A
  // never appears.
  std::vector<uint8_t> CommandFunctions() {
    std::vector<uint8_t> f;
    for (const Unit& u : Units())
      if (u.kind == Unit::Command) f.push_back(u.function);
    return f;
  }

 private:
  // Also true for a buffer shorter than the signature that matches so far, which lets TakeUnit
  // wait for the rest.
  static bool IsSignatureStart(const Bytes& b) {
    static const uint8_t sig[9] = {0x1D, 0x1A, 0x1B, 0x1C, 0x1D, 'M', 'O', 'D', 'E'};
    for (size_t i = 0; i < b.size() && i < 9; ++i)
      if (b[i] != sig[i]) return false;
    return true;
  }

  // False means more bytes are needed, and `pending_` is then unchanged.
  bool TakeUnit(Unit* u) {
    if (pending_.empty()) return false;
    if (!IsSignatureStart(pending_)) {
      *u = Unit{Unit::Loose, 0, Bytes{pending_.front()}};
      // Dropping a single byte finds a signature right behind a stray one: in 1D 1D 1A the first
      // 1D is loose and the second may start a command.
      pending_.erase(pending_.begin());
      return true;
    }
    if (pending_.size() < 10) return false;
    const uint8_t fn = pending_[9];
    if (fn != 0x7A) {
      *u = Unit{Unit::Command, fn, Bytes(pending_.begin(), pending_.begin() + 10)};
      pending_.erase(pending_.begin(), pending_.begin() + 10);
      return true;
    }
    if (pending_.size() < 12) return false;
    const size_t len = (static_cast<size_t>(pending_[10]) << 8) | pending_[11];
    // Twelve bytes precede the text and two follow it. A length of 5 needs 19 bytes; the last two
    // are removed unchecked and show only in Raw().
    if (pending_.size() < len + 14) return false;
    *u = Unit{Unit::Request, fn, Bytes(pending_.begin() + 12, pending_.begin() + 12 + static_cast<long>(len))};
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(len) + 14);
    return true;
  }

  // Guards the records and parsing state below; the getters return copies, so a test can poll
  // while data arrives.
  std::mutex mu_;
  Bytes raw_;
  Bytes pending_;
  std::vector<Unit> units_;
  std::vector<std::pair<uint32_t, Bytes>> requests_;
  int opens_ = 0;
  bool sendReadyOnOpen_ = false;
};

}  // namespace kp_test
