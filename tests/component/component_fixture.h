// Shared pieces of the component tests: a simulated world with a small scripted printer on
// USB, LPT1 and COM1, and calls into PrnCtrl the way a script makes them (by name, through
// IDispatch, arguments as a script engine passes them).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "component/automation/autom.h"
#include "component/automation/variant.h"
#include "component/korprn_ids.h"
#include "component/module_state.h"
#include "component/prn_ctrl.h"
#include "platform/device.h"
#include "platform/sim/sim_world.h"
#include "platform/world.h"
#include "bytes.h"
#include "wait.h"

namespace kp::test {

using kp_test::Bytes;
using kp_test::Cat;
using kp_test::kHandshake;

// A printer that answers by rules: when the host's unread bytes start with a rule's bytes
// (or, for a counting rule, once that many bytes are there), they are taken and the rule's
// answer is sent. Bytes no rule can ever take are dropped one by one.
class TestPrinter : public plat::sim::SimPeer {
 public:
  struct Rule {
    Bytes match;
    size_t anyCount = 0;  // with no match: take this many bytes
    Bytes reply;
    int times = -1;
  };

  explicit TestPrinter(uint32_t baud = 9600) : baud_(baud) {}

  void Add(Rule r) {
    std::lock_guard<std::mutex> g(mu_);
    rules_.push_back(std::move(r));
  }
  // The printer echoes the command.
  void Echo(const Bytes& cmd, int times = -1) { Add({cmd, 0, cmd, times}); }
  // Echo, two length bytes, data.
  void Query(const Bytes& cmd, const Bytes& data) {
    Bytes reply = cmd;
    reply.push_back(static_cast<uint8_t>(data.size() >> 8));
    reply.push_back(static_cast<uint8_t>(data.size()));
    Add({cmd, 0, Cat({reply, data})});
  }
  void AnswerHandshake() { Echo(kHandshake); }
  // Once `n` bytes are in, the printer takes no more (its link stalls, as a busy printer's
  // does) until the test acts: a download is then surely still running when it does.
  void StallAfter(size_t n) {
    std::lock_guard<std::mutex> g(mu_);
    stallAfter_ = n;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    rules_.clear();
    pending_.clear();
  }

  void OnHostData(plat::sim::SimPort& port, const uint8_t* data, size_t n) override {
    Bytes out;
    bool stall = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      received_.insert(received_.end(), data, data + n);
      if (stallAfter_ && received_.size() >= stallAfter_) {
        stallAfter_ = 0;
        stall = true;
      }
      const bool garbled = port.Kind() == plat::DeviceKind::Serial && lineBaud_ != baud_;
      if (!garbled) pending_.insert(pending_.end(), data, data + n);
      while (!pending_.empty()) {
        bool took = false, couldTake = false;
        for (auto& r : rules_) {
          if (r.times == 0) continue;
          const size_t need = r.match.empty() ? r.anyCount : r.match.size();
          if (need == 0) continue;
          const size_t have = std::min(need, pending_.size());
          const bool prefix = r.match.empty() || std::equal(r.match.begin(), r.match.begin() + have, pending_.begin());
          if (!prefix) continue;
          if (have < need) {
            couldTake = true;
            continue;
          }
          pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(need));
          out.insert(out.end(), r.reply.begin(), r.reply.end());
          if (r.times > 0) --r.times;
          took = true;
          break;
        }
        if (took) continue;
        if (couldTake) break;
        pending_.erase(pending_.begin());
      }
    }
    if (!out.empty()) port.SendToHost(out);
    if (stall) port.SetStalled(true);
  }

  plat::Err OnRequest(plat::sim::SimPort&, uint32_t code, const std::vector<uint8_t>& in,
                      std::vector<uint8_t>* out) override {
    if (code == plat::req::kParQueryInformation) {
      out->assign(1, plat::kParStatusSelected);
      return plat::Err::Ok;
    }
    if (code == plat::req::kIeee1284Negotiate) {
      *out = in;  // every mode asked for is granted
      return plat::Err::Ok;
    }
    if (code == plat::req::kUsbGetLptStatus) {
      out->assign(1, plat::kUsbStatusSelect | plat::kUsbStatusNotError);
      return plat::Err::Ok;
    }
    return plat::Err::Ok;  // INIT, negotiation, addresses: taken
  }

  void OnLineChange(plat::sim::SimPort&, const plat::sim::SerialLine& line) override {
    std::lock_guard<std::mutex> g(mu_);
    lineBaud_ = line.config.dcb.baudRate;
  }

  Bytes Received() {
    std::lock_guard<std::mutex> g(mu_);
    return received_;
  }
  void ClearReceived() {
    std::lock_guard<std::mutex> g(mu_);
    received_.clear();
  }
  size_t Count(const Bytes& seq) {
    Bytes r = Received();
    size_t n = 0;
    for (auto it = r.begin(); (it = std::search(it, r.end(), seq.begin(), seq.end())) != r.end(); ++it) ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<Rule> rules_;
  size_t stallAfter_ = 0;
  Bytes pending_;
  Bytes received_;
  uint32_t baud_;
  uint32_t lineBaud_ = 0;
};

// Clock scale of these tests: a reply deadline of 3000 clock ms is 300 real ms, well above
// scheduling noise under the sanitizers, and the 100 ms status pause costs 10 real ms.
inline constexpr double kScale = 10.0;
inline constexpr uint32_t kTestTimeoutMs = 3000;

class ComponentTest : public ::testing::Test {
 protected:
  explicit ComponentTest(bool usb = true, bool lpt = true, bool com = true, uint32_t comBaud = 9600) {
    plat::sim::SimOptions o;
    o.timeScale = kScale;
    auto w = std::make_unique<plat::sim::SimWorld>(o);
    world_ = w.get();
    scoped_ = std::make_unique<plat::ScopedWorld>(std::move(w));
    usbPrinter = std::make_shared<TestPrinter>();
    lptPrinter = std::make_shared<TestPrinter>();
    comPrinter = std::make_shared<TestPrinter>(comBaud);
    if (usb) usbPort = &world_->AttachUsb(0x1FC9, 0x7614, "T1", usbPrinter);
    if (lpt) lptPort = &world_->AttachParallel(1, lptPrinter);
    if (com) comPort = &world_->AttachSerial(1, comPrinter);
    KorPrnModule::Unload();
  }
  ~ComponentTest() override {
    objs_.clear();
    KorPrnModule::Unload();  // closes the port while its world is still there
  }

  autom::IDispatch* Obj() {
    if (objs_.empty()) objs_.push_back(NewObject());
    return objs_.front().get();
  }
  autom::ComPtr<autom::IDispatch> NewObject() {
    autom::ComPtr<autom::IDispatch> d;
    EXPECT_EQ(CPrnCtrl::CreateInstance(nullptr, autom::IID_IDispatch, d.put_void()), autom::S_OK);
    return d;
  }
  IPrnCtrl* Ctrl() {
    IPrnCtrl* p = nullptr;
    EXPECT_EQ(autom::QueryAs(Obj(), IID_IPrnCtrl, &p), autom::S_OK);
    p->Release();  // the fixture's object keeps it alive
    return p;
  }

  // A member called as a script calls it; `hr` receives the call's result code.
  autom::Variant Call(const std::string& name, std::vector<autom::Variant> args = {}, autom::HRESULT* hr = nullptr,
                      autom::IDispatch* obj = nullptr) {
    obj = obj ? obj : Obj();
    std::u16string n(name.begin(), name.end());
    autom::DispId id = 0;
    EXPECT_EQ(obj->GetIDsOfNames(autom::IID_NULL, &n, 1, 0, &id), autom::S_OK) << name;
    std::reverse(args.begin(), args.end());
    autom::DispParams p{args.data(), nullptr, static_cast<uint32_t>(args.size()), 0};
    autom::Variant r;
    const autom::HRESULT h = obj->Invoke(id, autom::IID_NULL, 0, autom::DISPATCH_METHOD | autom::DISPATCH_PROPERTYGET,
                                         &p, &r, nullptr, nullptr);
    if (hr) *hr = h;
    else EXPECT_TRUE(autom::Succeeded(h)) << name << ": " << autom::HResultName(h);
    return r;
  }
  void Put(const std::string& name, autom::Variant v, autom::IDispatch* obj = nullptr) {
    obj = obj ? obj : Obj();
    std::u16string n(name.begin(), name.end());
    autom::DispId id = 0;
    ASSERT_EQ(obj->GetIDsOfNames(autom::IID_NULL, &n, 1, 0, &id), autom::S_OK) << name;
    autom::DispId named = autom::DISPID_PROPERTYPUT;
    autom::DispParams p{&v, &named, 1, 1};
    ASSERT_EQ(obj->Invoke(id, autom::IID_NULL, 0, autom::DISPATCH_PROPERTYPUT, &p, nullptr, nullptr, nullptr),
              autom::S_OK)
        << name;
  }
  static autom::Variant I(int32_t v) { return autom::Variant::I4(v); }
  static autom::Variant S(const std::string& s) { return autom::Variant::Str(std::u16string(s.begin(), s.end())); }
  int64_t Int(const std::string& name, std::vector<autom::Variant> args = {}) { return Call(name, std::move(args)).AsInt64(); }

  // Connects with a printer that answers the handshake on the chosen cable.
  void ConnectOn(int portType, bool direct = true) {
    Put("Timeout", I(kTestTimeoutMs));
    Put("ioMode", I(direct ? 1 : 0));
    PrinterFor(portType).AnswerHandshake();
    ASSERT_EQ(Int("Connect", {I(portType)}), portType == 3 ? 1 : portType == 2 ? 2 : 3);
  }
  TestPrinter& PrinterFor(int portType) {
    return portType == 3 ? *usbPrinter : portType == 2 ? *lptPrinter : *comPrinter;
  }

  // Log file in the test's temporary folder.
  std::string TempPath(const std::string& name) { return world_->folders().TempFolder() + "/" + name; }
  static std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

  plat::sim::SimWorld* world_ = nullptr;
  std::unique_ptr<plat::ScopedWorld> scoped_;
  std::shared_ptr<TestPrinter> usbPrinter, lptPrinter, comPrinter;
  plat::sim::SimPort* usbPort = nullptr;
  plat::sim::SimPort* lptPort = nullptr;
  plat::sim::SimPort* comPort = nullptr;
  std::vector<autom::ComPtr<autom::IDispatch>> objs_;
};

}  // namespace kp::test
