// libkorprn as hosts load it: registration through its export into the world's registry,
// creation by ProgID through that registration, the world handed over to the library,
// and the unload check.
#include "component/automation/activation.h"
#include "component_fixture.h"

#ifndef KORPRN_LIBRARY_PATH
#error "KORPRN_LIBRARY_PATH names the built libkorprn"
#endif

namespace kp::test {
namespace {

using namespace autom;

class LibraryTest : public ComponentTest {
 protected:
  ~LibraryTest() override {
    objs_.clear();
    UnloadServers(true);
  }
};

TEST_F(LibraryTest, RegisteredProgIdCreatesAWorkingObjectInTheHostsWorld) {
  ServerModule* m = nullptr;
  std::string error;
  ASSERT_EQ(LoadServer(KORPRN_LIBRARY_PATH, &m, &error), S_OK) << error;
  auto version = reinterpret_cast<const char* (*)()>(m->Symbol("KorPrnVersion"));
  ASSERT_NE(version, nullptr);
  EXPECT_STREQ(version(), "2.0.0.12");
  // Nothing but the entry points is visible.
  EXPECT_EQ(m->Symbol("_ZN2kp12KorPrnModule3GetEv"), nullptr);

  ASSERT_EQ(m->Register(), S_OK);
  std::string path;
  ASSERT_EQ(InprocServerPath(CLSID_PrnCtrl, &path), S_OK);
  EXPECT_EQ(path, KORPRN_LIBRARY_PATH);

  Guid clsid;
  ASSERT_EQ(CLSIDFromProgID(u"KorPrn.PrnCtrl", &clsid), S_OK);
  ComPtr<IDispatch> obj;
  ASSERT_EQ(CreateInstance(clsid, nullptr, IID_IDispatch, obj.put_void(), &error), S_OK) << error;
  EXPECT_EQ(m->CanUnloadNow(), S_FALSE);

  // The library's object talks to this test's printer: the world was handed over.
  usbPrinter->AnswerHandshake();
  usbPrinter->Query({0x1D, 0x01, 0x01}, {0x0A, 0x0B, 0x0C});
  Put("Timeout", I(kTestTimeoutMs), obj.get());
  EXPECT_EQ(Call("Connect", {I(3)}, nullptr, obj.get()).AsInt64(), 1);
  EXPECT_EQ(Call("getEDS", {I(22), I(1)}, nullptr, obj.get()).AsString(), u"0A0B0C");
  // Its module state is its own, not the one linked into this test.
  EXPECT_EQ(Int("isConnected"), 0);

  obj.reset();
  EXPECT_EQ(m->CanUnloadNow(), S_OK);
  ASSERT_EQ(m->Unregister(), S_OK);
  EXPECT_EQ(CLSIDFromProgID(u"KorPrn.PrnCtrl", &clsid), CO_E_CLASSSTRING);
  // Unloading takes the world back: the library closes its port.
  UnloadServers(false);
  EXPECT_FALSE(usbPort->OpenByHost());
}

TEST_F(LibraryTest, UnregisteredOrMissingServersFailClearly) {
  ComPtr<IDispatch> obj;
  std::string error;
  EXPECT_EQ(CreateInstance(CLSID_PrnCtrl, nullptr, IID_IDispatch, obj.put_void(), &error), REGDB_E_CLASSNOTREG);
  ServerModule* m = nullptr;
  EXPECT_EQ(LoadServer("/nonexistent/libkorprn.so", &m, &error), CO_E_DLLNOTFOUND);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(LoadServer("libkorprn.so", &m, &error), CO_E_DLLNOTFOUND);  // paths only
}

}  // namespace
}  // namespace kp::test
