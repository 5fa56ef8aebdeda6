// A simulated world with the virtual printer on every cable, and helpers that talk to it
// through the world's devices as host code does.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim/sim_world.h"
#include "vprinter/formats.h"
#include "vprinter/sim_setup.h"
#include "vprinter/virtual_printer.h"
#include "bytes.h"
#include "wait.h"

namespace vprinter::testing {

using kp_test::Bytes;

// Bad hex records a non-fatal failure that quotes the text, and the test carries on with whatever
// the parser left in the buffer.
inline Bytes H(const std::string& hex) {
  Bytes b;
  EXPECT_TRUE(ParseHex(hex, &b)) << hex;
  return b;
}

using kp_test::Cat;
inline Bytes (&Str)(std::string_view) = kp_test::ToBytes;
using kp_test::kHandshake;

// Takes the handshake bytes and swaps the last one for `fn`, so kHandshake must not be empty.
inline Bytes ModeFrame(uint8_t fn) {
  Bytes b(kHandshake.begin(), kHandshake.end() - 1);
  b.push_back(fn);
  return b;
}

// A request frame of the panel link around an HTTP text.
inline Bytes RequestFrame(const std::string& http) {
  Bytes f = ModeFrame(0x7A);
  // The length goes high byte first and counts the HTTP text only, not the two closing bytes: 300
  // characters give 01 2C. It has 16 bits, so the text must stay under 65536 bytes.
  f.push_back(static_cast<uint8_t>(http.size() >> 8));
  f.push_back(static_cast<uint8_t>(http.size()));
  f.insert(f.end(), http.begin(), http.end());
  f.push_back(0x1B);
  f.push_back(0x5C);
  return f;
}

inline std::string Get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nAccept-Encoding: gzip, deflate\r\nHost: 127.0.0.1\r\nConnection: Keep-Alive\r\n\r\n";
}

inline std::string Post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nHost: 127.0.0.1\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A valid S-record image with a version in its header record.
inline Bytes SRecordImage(const std::string& version = "V3.00", size_t dataRecords = 4) {
  // Builds one record from its address and data bytes. The leading count covers the body plus the
  // checksum, hence the + 1, and the checksum is the inverted low byte of the sum, count included.
  // For type 9 with body 00 00 the count is 03, the sum 3 and the checksum FC.
  auto rec = [](char type, std::vector<uint8_t> body) {
    std::vector<uint8_t> all;
    all.reserve(body.size() + 2);
    all.push_back(static_cast<uint8_t>(body.size() + 1));
    all.insert(all.end(), body.begin(), body.end());
    unsigned sum = 0;
    for (uint8_t b : all) sum += b;
    all.push_back(static_cast<uint8_t>(~sum));
    return "S" + std::string(1, type) + HexBytes(all.data(), all.size(), "") + "\r\n";
  };
  std::string text;
  // The header record has an address too, so two zero bytes come before the version text.
  std::vector<uint8_t> s0 = {0, 0};
  s0.insert(s0.end(), version.begin(), version.end());
  text += rec('0', s0);
  for (size_t i = 0; i < dataRecords; ++i) {
    std::vector<uint8_t> d = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i * 16)};
    // The fill depends on the record index, so neighbouring records differ: record 0 holds 0 to
    // 15, record 1 holds 31 to 46.
    for (int k = 0; k < 16; ++k) d.push_back(static_cast<uint8_t>(i * 31 + k));
    text += rec('1', d);
  }
  text += rec('9', {0, 0});
  return Str(text);
}

// Make must run before any other helper, since they dereference world_ or printer_. The fixture
// owns every device that Open hands out, so tests hold plain pointers and don't delete them.
class VpTest : public ::testing::Test {
 protected:
  // Scale 50: the printer's shortest timer that matters (100 ms) is 2 ms of real time.
  void Make(PrinterConfig cfg = {}, double scale = 50) {
    plat::sim::SimOptions o;
    o.timeScale = scale;
    world_ = MakeSimWorldWithPrinter(&printer_, o, std::move(cfg));
  }
  void TearDown() override {
    // Devices go first, while the world that opened them still exists.
    devices_.clear();
    world_.reset();
  }

  plat::sim::SimWorld& world() { return *world_; }
  VirtualPrinter& printer() { return *printer_; }

  // The path contains the configured serial number, so it follows the config given to Make.
  std::string UsbPath() const {
    return plat::UsbDevicePathFromInstanceId(
        "USB\\VID_1FC9&PID_7614\\" + printer_->config().serial, plat::kUsbPrintInterfaceGuid);
  }

  // Returns null after recording a failure. The pointer stays valid while devices_ grows, because
  // the vector moves only the owning pointers, and it ends with Close or TearDown.
  plat::Device* Open(const std::string& name) {
    std::unique_ptr<plat::Device> d;
    plat::OpenOptions o;
    plat::Err e = world_->OpenDevice(name, o, &d);
    EXPECT_EQ(e, plat::Err::Ok) << name << ": " << plat::ErrName(e);
    if (!d) return nullptr;
    devices_.push_back(std::move(d));
    return devices_.back().get();
  }
  // For tests that want only the result code: a device that does open is destroyed again on
  // return.
  plat::Err TryOpen(const std::string& name) {
    std::unique_ptr<plat::Device> d;
    return world_->OpenDevice(name, plat::OpenOptions{}, &d);
  }
  void Close(plat::Device* d) {
    for (auto it = devices_.begin(); it != devices_.end(); ++it)
      if (it->get() == d) {
        // Erasing destroys the device, so the caller's pointer is dead afterwards. It also
        // invalidates the iterator, so the loop has to end here.
        devices_.erase(it);
        return;
      }
  }
  // Serial port on the host side at a given line, DTR on, reads that return what is there.
  plat::Device* OpenSerial(uint32_t baud = 9600, const std::string& frame = "8N1", bool xon = false) {
    plat::Device* d = Open("COM1");
    if (d) SetLine(d, baud, frame, xon);
    return d;
  }
  // `frame` is data bits, parity letter, stop bits: "7E2" means 7 bits, even parity, two stop
  // bits. An unknown letter means no parity. The current config is read first so that fields not
  // set here keep their values.
  void SetLine(plat::Device* d, uint32_t baud, const std::string& frame = "8N1", bool xon = false) {
    plat::CommConfig c;
    ASSERT_EQ(d->GetCommConfig(&c), plat::Err::Ok);
    c.dcb.baudRate = baud;
    c.dcb.byteSize = static_cast<uint8_t>(frame[0] - '0');
    c.dcb.parity = frame[1] == 'E' ? plat::kParityEven : frame[1] == 'O' ? plat::kParityOdd
                 : frame[1] == 'M' ? plat::kParityMark : frame[1] == 'S' ? plat::kParitySpace : plat::kParityNone;
    c.dcb.stopBits = frame[2] == '2' ? plat::kStopBits2 : plat::kStopBits1;
    c.dcb.fDtrControl = plat::DtrControl::Enable;
    c.dcb.fOutX = xon;
    ASSERT_EQ(d->SetCommConfig(c), plat::Err::Ok);
    plat::CommTimeouts t;
    // Under the Win32 time-out rules this combination returns at once with the bytes on hand, or
    // waits up to the constant for the first one.
    t.readInterval = t.readTotalMultiplier = plat::CommTimeouts::kMaxDword;
    t.readTotalConstant = 2000;
    ASSERT_EQ(d->SetCommTimeouts(t), plat::Err::Ok);
  }

  // The time-out only bounds a failure: links under a loaded sanitizer run slow.
  void Write(plat::Device* d, const Bytes& b, uint32_t timeoutMs = 120000) {
    uint32_t n = 0;
    ASSERT_EQ(d->Write(b.data(), static_cast<uint32_t>(b.size()), &n, timeoutMs), plat::Err::Ok);
    ASSERT_EQ(n, b.size());
  }
  // Up to n bytes, waiting at most `ms` clock milliseconds in all.
  Bytes Read(plat::Device* d, size_t n, uint32_t ms = 20000) {
    Bytes out(n);
    size_t got = 0;
    // One deadline covers the whole loop, and each pass gets only what is left: with 200 ms, a
    // first read that takes 50 leaves 150. A short result therefore means the time ran out or the
    // device failed.
    uint64_t end = world_->clock().NowMs() + ms;
    while (got < n) {
      uint64_t now = world_->clock().NowMs();
      if (now >= end) break;
      uint32_t k = 0;
      plat::Err e = d->Read(out.data() + got, static_cast<uint32_t>(n - got), &k, static_cast<uint32_t>(end - now));
      // Counted before the error check, so bytes that came with a time-out or an error are kept.
      got += k;
      if (e != plat::Err::Ok && e != plat::Err::Timeout) break;
    }
    out.resize(got);
    return out;
  }
  // True when nothing (more) arrives within `ms`.
  bool Quiet(plat::Device* d, uint32_t ms = 200) { return Read(d, 1, ms).empty(); }
  // A failed assertion in Write leaves only Write, so the read still runs and may wait out its
  // full time.
  Bytes Exchange(plat::Device* d, const Bytes& cmd, size_t answer) {
    Write(d, cmd);
    return Read(d, answer);
  }
  // Reads one answer block: {payload, marker seen}.
  std::pair<Bytes, bool> ReadBlock(plat::Device* d) {
    Bytes head = Read(d, 4);
    if (head.size() != 4) {
      ADD_FAILURE() << "no block header";
      return {};
    }
    // The payload size is high byte first: 01 2C is 300 bytes.
    size_t n = (head[0] << 8) | head[1];
    Bytes payload = Read(d, n);
    EXPECT_EQ(payload.size(), n);
    // A wrong marker is reported to the caller and fails nothing here, so tests that care must
    // check the second value.
    return {payload, head[2] == 0x55 && head[3] == 0xAA};
  }
  // `outLen` caps the answer. `out` may be null, and otherwise gets the returned bytes even when
  // the call fails.
  plat::Err Request(plat::Device* d, uint32_t code, const Bytes& in, Bytes* out, uint32_t outLen = 256) {
    Bytes buf(outLen);
    uint32_t got = 0;
    plat::Err e = d->Request(code, in.data(), static_cast<uint32_t>(in.size()), buf.data(), outLen, &got);
    buf.resize(got);
    if (out) *out = buf;
    return e;
  }
  uint32_t Modem(plat::Device* d) {
    uint32_t m = 0;
    EXPECT_EQ(d->GetModemStatus(&m), plat::Err::Ok);
    return m;
  }
  // Waits until `pred` holds; false after `ms` of the world's clock.
  bool WaitFor(const std::function<bool()>& pred, uint32_t ms = 60000) {
    // `ms` is clock time, but the wait runs in real time: at scale 50, 60000 becomes 1200.
    // Rounding up keeps a short wait from becoming zero, as 30 would give 0.6 and so waits 1.
    return kp_test::WaitUntil(
        pred, std::chrono::ceil<std::chrono::milliseconds>(world_->clock().ToReal(ms)));
  }
  void SleepClock(uint32_t ms) { world_->clock().Sleep(ms); }

  std::unique_ptr<plat::sim::SimWorld> world_;
  std::shared_ptr<VirtualPrinter> printer_;
  std::vector<std::unique_ptr<plat::Device>> devices_;
};

}  // namespace vprinter::testing
