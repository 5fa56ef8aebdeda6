// PrnCtrl as scripts and hosts see it: names, dispids, argument conversion, results,
// type information, identity, aggregation, the event connection point, the class factory
// with the module's lock count, and registration.
#include <map>

#include "component/automation/activation.h"
#include "component/registration.h"
#include "component_fixture.h"

namespace kp::test {
namespace {

using namespace autom;

// Adds nothing to ComponentTest. The tests go through the Call, Int and Put helpers for ordinary
// script calls, and use Obj() directly where they must shape the DispParams, the interface id or
// the error index themselves.
class DispatchTest : public ComponentTest {};

TEST_F(DispatchTest, FiftyMembersWithFixedDispidsAndHelpStrings) {
  ITypeInfo* info = nullptr;
  ASSERT_EQ(Obj()->GetTypeInfo(0, 0, &info), S_OK);
  const TypeDesc& t = info->Attributes();
  // Fifty counts function descriptors, not names. The map below has 40 names; ten of them are
  // properties with both a get and a put, which share one dispid but take two descriptors: 40 + 10
  // = 50. A new read-write property therefore raises this count by two.
  ASSERT_EQ(t.funcs.size(), 50u);
  const std::map<std::string, DispId> ids = {
      {"Port", 1}, {"Timeout", 2}, {"Connect", 5}, {"Disconnect", 6}, {"PID", 7}, {"VID", 8},
      {"isConnected", 10}, {"getEDS", 12}, {"getPrnInfo", 13}, {"setEDS", 16}, {"resetEDS", 17},
      {"updateVersion", 18}, {"printData", 51}, {"updateState", 19}, {"dotTest", 20}, {"dotCheck", 21},
      {"dotSet", 22}, {"FileSize", 28}, {"Export", 30}, {"Import", 31}, {"GetDownLoadFile", 32},
      {"restartDev", 33}, {"openLogFile", 34}, {"saveLogFile", 35}, {"closeLogfile", 36}, {"getEDSVal", 37},
      {"LPTMode", 38}, {"LPTPortIdx", 39}, {"exitRestart", 40}, {"devTest", 41}, {"baud", 42}, {"setMAC", 43},
      {"initDevice", 44}, {"setDevVal", 45}, {"devTestEx", 46}, {"devTestEx4", 47}, {"getExchgTblInfo", 48},
      {"setExchgTblInfo", 49}, {"ioMode", 50}, {"GetdevTestExResult", 52}};
  for (const auto& f : t.funcs) {
    // Narrowing character by character is enough because the member names are plain ASCII. The
    // ASSERT on the next line must stay ahead of ids.at(), which throws for a name that is not in
    // the map.
    const std::string name(f.name.begin(), f.name.end());
    ASSERT_TRUE(ids.count(name)) << name;
    EXPECT_EQ(f.dispid, ids.at(name)) << name;
    // The comparison is exact, down to the space: the property prefix ends with one, the method
    // prefix does not. FileSize takes the property prefix whatever its invoke kind, so its help
    // text cannot be derived from the kind alone.
    const std::u16string want = (f.kind != InvokeKind::Func || f.name == u"FileSize") ? u"属性 " + f.name : u"方法" + f.name;
    EXPECT_EQ(f.help, want) << name;
    // Every member except the two log flushes has its [out, retval] last.
    if (f.kind != InvokeKind::PropPut && f.name != u"openLogFile" && f.name != u"saveLogFile" &&
        f.name != u"closeLogfile") {
      EXPECT_TRUE(f.params.back().IsRetval()) << name;
    }
  }
  // Slot order puts printData right after updateVersion.
  EXPECT_EQ(t.funcs[15].name, u"updateVersion");
  // Table position and dispid are independent: printData has dispid 51 yet sits at index 16.
  // Vtable callers depend on the position and script callers on the id, so neither may be changed
  // to match the other.
  EXPECT_EQ(t.funcs[16].name, u"printData");

  ITypeLib* lib = nullptr;
  ASSERT_EQ(info->GetContainingTypeLib(&lib), S_OK);
  std::u16string name, help;
  // -1 is MEMBERID_NIL, which asks for the documentation of the library or type as a whole instead
  // of one of its members.
  lib->GetDocumentation(-1, &name, &help);
  EXPECT_EQ(name, u"KorPrnLib");
  EXPECT_EQ(help, u"KorPrn 1.0 类型库");
  EXPECT_EQ(lib->Attributes().major, 1);
  EXPECT_EQ(lib->Attributes().minor, 0);
  ITypeInfo* cls = nullptr;
  ASSERT_EQ(lib->GetTypeInfoOfGuid(CLSID_PrnCtrl, &cls), S_OK);
  cls->GetDocumentation(-1, &name, &help);
  EXPECT_EQ(help, u"PrnCtrl Class");
  ITypeInfo* ev = nullptr;
  ASSERT_EQ(lib->GetTypeInfoOfGuid(DIID__IPrnCtrlEvents, &ev), S_OK);
  EXPECT_EQ(ev->Attributes().help, u"_IPrnCtrlEvents 接口");
  EXPECT_EQ(ev->Attributes().funcs.at(0).name, u"ioFinish");
  EXPECT_EQ(ev->Attributes().funcs.at(0).dispid, 1);
  EXPECT_EQ(t.help, u"IPrnCtrl 接口");
}

TEST_F(DispatchTest, NamesAreLookedUpWithoutCase) {
  struct Case {
    std::u16string name;
    DispId id;
  } cases[] = {{u"GETEDS", 12}, {u"timeout", 2}, {u"IsConnected", 10}, {u"closelogfile", 36}};
  for (const auto& c : cases) {
    DispId id = 0;
    EXPECT_EQ(Obj()->GetIDsOfNames(IID_NULL, &c.name, 1, 0, &id), S_OK);
    EXPECT_EQ(id, c.id);
  }
  // In one lookup the first name is the member and the others are its parameters, answered by
  // position. MODIDX is the second parameter of getEDS and gives 1. The unknown third name fails
  // the call as a whole, yet the ids already found are still filled in.
  std::u16string names[] = {u"getEDS", u"MODIDX", u"nope"};
  DispId got[3];
  EXPECT_EQ(Obj()->GetIDsOfNames(IID_NULL, names, 3, 0, got), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(got[0], 12);
  EXPECT_EQ(got[1], 1);
  EXPECT_EQ(got[2], DISPID_UNKNOWN);
  std::u16string bad = u"Conect";
  // With the member name itself unknown, the id must still be written as DISPID_UNKNOWN. The slot
  // held 12 from the lookup above, so a stale value would show.
  EXPECT_EQ(Obj()->GetIDsOfNames(IID_NULL, &bad, 1, 0, got), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(got[0], DISPID_UNKNOWN);
}

TEST_F(DispatchTest, ArgumentsAreConvertedAndCheckedAsTheTypesDeclare) {
  HRESULT hr = S_OK;
  // Strings convert to numbers, results come back in their declared types.
  Put("Timeout", S("2500"));
  // The value went in as a string and must come back as the unsigned 32-bit number the property
  // declares, not as the type it was put with.
  Variant t = Call("Timeout");
  EXPECT_EQ(t.type(), VarType::UI4);
  EXPECT_EQ(t.AsInt64(), 2500);
  EXPECT_EQ(Call("isConnected").type(), VarType::UI1);

  struct Case {
    const char* member;
    std::vector<Variant> args;
    HRESULT want;
  } cases[] = {
      {"getEDS", {I(22)}, DISP_E_BADPARAMCOUNT},
      {"getEDS", {I(22), I(1), I(0)}, DISP_E_BADPARAMCOUNT},
      {"Timeout", {I(5)}, DISP_E_BADPARAMCOUNT},
      {"getEDS", {S("abc"), I(1)}, DISP_E_TYPEMISMATCH},
      {"getEDS", {I(70000), I(1)}, DISP_E_OVERFLOW},
      {"getEDS", {I(-1), I(1)}, DISP_E_OVERFLOW},
      {"Connect", {Variant::Null()}, DISP_E_TYPEMISMATCH},
      {"getEDS", {Variant::Missing(), I(1)}, DISP_E_PARAMNOTOPTIONAL},
      {"updateVersion", {}, DISP_E_BADPARAMCOUNT},
  };
  // Too few and too many arguments both count as a bad count, also for a property get. The two
  // overflow rows show that numbers are range-checked and not cut down: 70000 truncated to 16 bits
  // would pass quietly as 4464. Null cannot be converted, and an argument marked as missing is
  // reported separately from one that was left out.
  for (auto& c : cases) {
    Variant r = Call(c.member, c.args, &hr);
    EXPECT_EQ(hr, c.want) << c.member << " " << HResultName(hr);
    // A failed call must leave the result empty, so that a script cannot pick up a half-made
    // value.
    EXPECT_TRUE(r.IsEmpty());
  }

  // The argument index of a bad argument counts in the reversed array.
  std::u16string n = u"getEDS";
  DispId id = 0;
  Obj()->GetIDsOfNames(IID_NULL, &n, 1, 0, &id);
  // Positional arguments are stored last to first. The bad string is retLen, the first parameter,
  // so it lies in args[1] and the reported index is 1. The start value 99 shows that the index was
  // really written.
  Variant args[2] = {I(1), S("x")};  // modidx, retLen
  DispParams p{args, nullptr, 2, 0};
  uint32_t argErr = 99;
  EXPECT_EQ(Obj()->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, &argErr), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argErr, 1u);

  // Named arguments by parameter position.
  DispId named[2] = {1, 0};  // modidx, retLen
  // Each entry of the id array places the value at the same index: 1 goes to position 1 (modidx)
  // and 60 to position 0 (retLen). Both counts are 2, so no positional argument is left over.
  Variant nargs[2] = {I(1), I(60)};
  DispParams np{nargs, named, 2, 2};
  Variant r;
  EXPECT_EQ(Obj()->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &np, &r, nullptr, nullptr), S_OK);
}

TEST_F(DispatchTest, PropertyPutRulesAndReadOnlyProperties) {
  std::u16string n = u"Timeout";
  DispId id = 0;
  Obj()->GetIDsOfNames(IID_NULL, &n, 1, 0, &id);
  Variant v = I(10);
  // A property put has to name its value DISPID_PROPERTYPUT. Here the value comes without a name,
  // so the call fails before the setter runs and the default stays in place.
  DispParams unnamed{&v, nullptr, 1, 0};
  EXPECT_EQ(Obj()->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &unnamed, nullptr, nullptr, nullptr),
            DISP_E_PARAMNOTFOUND);
  EXPECT_EQ(Int("Timeout"), 60000);  // untouched

  n = u"isConnected";
  Obj()->GetIDsOfNames(IID_NULL, &n, 1, 0, &id);
  DispId put = DISPID_PROPERTYPUT;
  // This block is well formed, so the failures below come from the member and not from the
  // arguments. isConnected has no put, and Connect is a method.
  DispParams named{&v, &put, 1, 1};
  EXPECT_EQ(Obj()->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &named, nullptr, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  // A method is no property, and an unknown dispid is no member.
  n = u"Connect";
  Obj()->GetIDsOfNames(IID_NULL, &n, 1, 0, &id);
  EXPECT_EQ(Obj()->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &named, nullptr, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  // Dispid 3 lies in a gap of the id table. The parameter block is null as well, and the expected
  // answer is still about the member.
  EXPECT_EQ(Obj()->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
  Variant dummy;
  // Timeout is readable through dispid 2, so the only thing wrong in the next call is the
  // interface id: Invoke accepts nothing but IID_NULL there.
  DispParams none;
  EXPECT_EQ(Obj()->Invoke(2, kp::IID_IPrnCtrl, 0, DISPATCH_PROPERTYGET, &none, &dummy, nullptr, nullptr),
            DISP_E_UNKNOWNINTERFACE);
}

TEST_F(DispatchTest, DefaultsAndPropertyLogLines) {
  EXPECT_EQ(Int("Timeout"), 60000);
  EXPECT_EQ(Int("LPTMode"), 0);
  EXPECT_EQ(Int("LPTPortIdx"), 1);
  EXPECT_EQ(Int("ioMode"), 1);
  EXPECT_EQ(Int("initDevice"), 0);
  EXPECT_EQ(Int("exitRestart"), 0);
  EXPECT_EQ(Int("baud"), 9600);
  EXPECT_EQ(Int("PID"), 0);
  EXPECT_EQ(Int("VID"), 0);
  EXPECT_EQ(Int("isConnected"), 0);
  // The no-op members answer S_OK and write nothing.
  HRESULT hr = E_FAIL;
  // hr starts as E_FAIL, so S_OK afterwards can only come from the call.
  EXPECT_EQ(Call("Port", {}, &hr).AsInt64(), 0);
  EXPECT_EQ(hr, S_OK);
  Put("Port", I(7));
  Bstr info = u"untouched";
  // Calling through the interface lets the out string start with a marker. The marker survives,
  // which shows that the member reports success without touching its result.
  EXPECT_EQ(Ctrl()->getPrnInfo(&info), S_OK);
  EXPECT_EQ(info, u"untouched");

  const std::string path = TempPath("props.log");
  Call("openLogFile", {S(path)});
  Put("Timeout", I(2000));
  // Only 1 selects ECP. The value 2 falls back to nibble mode, reads back as 0 and is logged under
  // the name of that mode, not as a number.
  Put("LPTMode", I(2));
  EXPECT_EQ(Int("LPTMode"), 0);
  Put("LPTMode", I(1));
  EXPECT_EQ(Int("LPTMode"), 1);
  Put("LPTPortIdx", I(3));
  // The log gets the number as passed, 5, while the property keeps a flag and reads back 1.
  // exitRestart below folds 9 to 1 in the same way.
  Put("initDevice", I(5));
  EXPECT_EQ(Int("initDevice"), 1);
  Put("initDevice", I(0));
  Put("ioMode", I(0));
  EXPECT_EQ(Int("ioMode"), 0);
  Put("exitRestart", I(9));
  EXPECT_EQ(Int("exitRestart"), 1);
  Put("baud", I(19200));
  EXPECT_EQ(Int("baud"), 19200);
  // The ids are logged in decimal: 0x7614 appears as 30228 and 0x1FC9 as 8137 in the lines checked
  // below.
  Put("PID", I(0x7614));
  Put("VID", I(0x1FC9));
  EXPECT_EQ(Int("PID"), 0x7614);
  EXPECT_EQ(Int("VID"), 0x1FC9);
  // The log is still open here, so it has to be flushed before the file is read back.
  Call("saveLogFile");
  const std::string log = ReadFile(path);
  for (const char* line : {" : Set Timeout2000\r\n", " : Set nibble mode\r\n", " : Set ecp mode\r\n",
                           " : Set Port Index 3\r\n", " : initDevice 5\r\n", " : initDevice 0\r\n", " : PID : 30228\r\n",
                           " : VID : 8137\r\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  // The puts of baud and ioMode above took effect but must leave no line in the log.
  EXPECT_EQ(log.find("baud"), std::string::npos);
  EXPECT_EQ(log.find("ioMode"), std::string::npos);
}

TEST_F(DispatchTest, IdentityErrorInfoAndClassInfo) {
  ComPtr<IUnknown> u1, u2;
  // COM identity: asking any interface of an object for IUnknown must give the same pointer each
  // time. The two pointers compared below start from different interfaces.
  ASSERT_EQ(Obj()->QueryInterface(IID_IUnknown, u1.put_void()), S_OK);
  ComPtr<ISupportErrorInfo> sei;
  ASSERT_EQ(Obj()->QueryInterface(IID_ISupportErrorInfo, sei.put_void()), S_OK);
  ASSERT_EQ(sei->QueryInterface(IID_IUnknown, u2.put_void()), S_OK);
  EXPECT_EQ(u1.get(), u2.get());
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(kp::IID_IPrnCtrl), S_OK);
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
  void* p = nullptr;
  EXPECT_EQ(Obj()->QueryInterface(IID_IClassFactory, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  ComPtr<IProvideClassInfo2> pci;
  ASSERT_EQ(Obj()->QueryInterface(IID_IProvideClassInfo2, pci.put_void()), S_OK);
  Guid g;
  EXPECT_EQ(pci->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &g), S_OK);
  EXPECT_EQ(g, DIID__IPrnCtrlEvents);
  ITypeInfo* ci = nullptr;
  ASSERT_EQ(pci->GetClassInfo(&ci), S_OK);
  EXPECT_EQ(ci->Attributes().guid, CLSID_PrnCtrl);
  ComPtr<IObjectWithSite> site;
  ASSERT_EQ(Obj()->QueryInterface(IID_IObjectWithSite, site.put_void()), S_OK);
  // Before any SetSite there is no site to hand out, and that is a failure, not a null success.
  EXPECT_EQ(site->GetSite(IID_IUnknown, &p), E_FAIL);
  EXPECT_EQ(site->SetSite(u1.get()), S_OK);
  ComPtr<IUnknown> back;
  EXPECT_EQ(site->GetSite(IID_IUnknown, back.put_void()), S_OK);
  EXPECT_EQ(back.get(), u1.get());
  // The object was made its own site above. A site is held by reference under the COM contract, so
  // without this reset the object would keep itself alive.
  EXPECT_EQ(site->SetSite(nullptr), S_OK);
}

// An outer object that aggregates PrnCtrl and counts its own references.
class Outer final : public IUnknown {
 public:
  // Only IUnknown is answered here, which makes this object the identity of the whole aggregate.
  // Everything else goes to inner, so inner must be set before any other interface is asked for.
  HRESULT QueryInterface(const Guid& iid, void** out) override {
    if (iid == IID_IUnknown) {
      *out = this;
      AddRef();
      return S_OK;
    }
    return inner->QueryInterface(iid, out);  // delegated
  }
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  // Starts at one for the test's own hold. Release only counts down and never deletes, because the
  // object lives on the stack.
  uint32_t refs = 1;
  // The inner object's own IUnknown, whose count is separate from refs. The test owns this
  // reference and releases it by hand.
  IUnknown* inner = nullptr;
};

TEST_F(DispatchTest, AggregationAndTheModuleLockCount) {
  // The fixture's objects may already hold the module, so the checks below compare with this
  // starting count and not with zero.
  const long base = ModuleLockCount().load();
  Outer outer;
  void* p = nullptr;
  // An aggregated object may only be created as IUnknown, since that is the one interface whose
  // references stay with the inner object. Asking for IDispatch is refused even though the object
  // has it.
  EXPECT_EQ(CPrnCtrl::CreateInstance(&outer, IID_IDispatch, &p), CLASS_E_NOAGGREGATION);
  ASSERT_EQ(CPrnCtrl::CreateInstance(&outer, IID_IUnknown, &p), S_OK);
  outer.inner = static_cast<IUnknown*>(p);
  EXPECT_EQ(ModuleLockCount().load(), base + 1);
  IDispatch* d = nullptr;
  ASSERT_EQ(QueryAs(&outer, IID_IDispatch, &d), S_OK);
  EXPECT_EQ(outer.refs, 2u);  // the interface's reference went to the outer object
  IUnknown* viaInner = nullptr;
  ASSERT_EQ(QueryAs(d, IID_IUnknown, &viaInner), S_OK);
  EXPECT_EQ(viaInner, &outer);  // identity is the outer object's
  viaInner->Release();
  d->Release();
  EXPECT_EQ(outer.refs, 1u);
  // Releasing the inner IUnknown directly, not through the outer object, destroys the inner object
  // and gives its module lock back.
  outer.inner->Release();
  EXPECT_EQ(ModuleLockCount().load(), base);

  // Class factory: objects and LockServer hold the module.
  objs_.clear();
  ComPtr<IClassFactory> f;
  ASSERT_EQ(ComponentGetClassObject(CLSID_PrnCtrl, IID_IClassFactory, f.put_void()), S_OK);
  EXPECT_EQ(ComponentGetClassObject(kp::IID_IPrnCtrl, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
  // The factory pointer f is still held at this point and does not keep the module loaded. Only
  // living objects and LockServer do.
  EXPECT_EQ(ComponentCanUnloadNow(), S_OK);
  ASSERT_EQ(f->LockServer(true), S_OK);
  EXPECT_EQ(ComponentCanUnloadNow(), S_FALSE);
  ASSERT_EQ(f->LockServer(false), S_OK);
  ComPtr<IDispatch> obj;
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IDispatch, obj.put_void()), S_OK);
  EXPECT_EQ(ComponentCanUnloadNow(), S_FALSE);
  obj.reset();
  EXPECT_EQ(ComponentCanUnloadNow(), S_OK);
}

// A sink for _IPrnCtrlEvents.
class Sink final : public IDispatch {
 public:
  // Events arrive through IDispatch::Invoke, so the event interface id is answered with the same
  // IDispatch pointer. Without that id in the list, Advise would have no sink to connect.
  HRESULT QueryInterface(const Guid& iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == DIID__IPrnCtrlEvents) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  HRESULT GetTypeInfoCount(uint32_t* c) override { *c = 0; return S_OK; }
  HRESULT GetTypeInfo(uint32_t, uint32_t, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(const Guid&, const std::u16string*, uint32_t, uint32_t, DispId*) override { return E_NOTIMPL; }
  HRESULT Invoke(DispId member, const Guid&, uint32_t, uint16_t, DispParams* p, Variant*, ExcepInfo*,
                 uint32_t*) override {
    // Records the member id and the first argument; -1 stands for a call without arguments.
    calls.emplace_back(member, p && p->argCount ? p->args[0].AsInt64() : -1);
    return S_OK;
  }
  uint32_t refs = 1;
  std::vector<std::pair<DispId, int64_t>> calls;
};

class NotASink final : public IUnknown {
 public:
  // Knows only IUnknown, so a connection point that asks it for the event interface is turned
  // down.
  HRESULT QueryInterface(const Guid& iid, void** out) override {
    *out = iid == IID_IUnknown ? this : nullptr;
    return *out ? S_OK : E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
};

TEST_F(DispatchTest, EventSinksConnectAndDisconnect) {
  ComPtr<IConnectionPointContainer> cpc;
  ASSERT_EQ(Obj()->QueryInterface(IID_IConnectionPointContainer, cpc.put_void()), S_OK);
  IConnectionPoint* raw = nullptr;
  EXPECT_EQ(cpc->FindConnectionPoint(IID_IDispatch, &raw), CONNECT_E_NOCONNECTION);
  ComPtr<IConnectionPoint> cp;
  ASSERT_EQ(cpc->FindConnectionPoint(DIID__IPrnCtrlEvents, cp.put()), S_OK);
  Guid g;
  EXPECT_EQ(cp->GetConnectionInterface(&g), S_OK);
  EXPECT_EQ(g, DIID__IPrnCtrlEvents);

  Sink a, b;
  NotASink bad;
  // cbad starts at 7 to make visible that a refused Advise sets the cookie to 0.
  uint32_t ca = 0, cb = 0, cbad = 7;
  ASSERT_EQ(cp->Advise(&a, &ca), S_OK);
  ASSERT_EQ(cp->Advise(&b, &cb), S_OK);
  EXPECT_EQ(cp->Advise(&bad, &cbad), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cbad, 0u);
  EXPECT_NE(ca, cb);
  // One reference is the sink's own and one is held by the connection point until Unadvise or the
  // end of the object.
  EXPECT_EQ(a.refs, 2u);
  std::vector<uint32_t> cookies;
  cp->EnumConnections(&cookies);
  EXPECT_EQ(cookies, (std::vector<uint32_t>{ca, cb}));

  // The component itself never raises ioFinish: a connect, a query and a log call leave
  // the sinks untouched.
  Put("Timeout", I(200));
  Call("Connect", {I(4)});
  EXPECT_TRUE(a.calls.empty());
  // The source can raise it.
  static_cast<CPrnCtrl*>(static_cast<IPrnCtrl*>(Obj()))->events().Fire_ioFinish(42);
  ASSERT_EQ(a.calls.size(), 1u);
  EXPECT_EQ(a.calls[0], (std::pair<DispId, int64_t>(1, 42)));

  EXPECT_EQ(cp->Unadvise(ca), S_OK);
  // A cookie is good for one Unadvise; the second finds no connection and must not release the
  // sink again.
  EXPECT_EQ(cp->Unadvise(ca), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(a.refs, 1u);
  objs_.clear();  // the object goes and lets go of b
  // cpc came from QueryInterface on the object and still holds it after objs_.clear(). The count
  // of b is therefore checked only after both pointers are gone.
  cp.reset();
  cpc.reset();
  EXPECT_EQ(b.refs, 1u);
}

TEST_F(DispatchTest, RegistrationAddsOurKeysAndRemovesOnlyThem) {
  plat::Registry& reg = world_->registry();
  const plat::Hive cr = plat::Hive::ClassesRoot;
  // Someone else's class under the shared root.
  reg.SetValue(cr, "CLSID\\{11111111-2222-3333-4444-555555555555}", "", plat::RegValue::Sz("Other"));
  ASSERT_EQ(RegisterComponent("/opt/kp/libkorprn.so"), S_OK);

  const std::string clsid = GuidToString(CLSID_PrnCtrl);
  // A failed read gives a marker text, so a missing key or value shows up in the comparison and is
  // not mistaken for an empty one.
  auto value = [&](const std::string& key, const std::string& name = "") {
    plat::RegValue v;
    return plat::Ok(reg.GetValue(cr, key, name, &v)) ? v.str : std::string("<missing>");
  };
  EXPECT_EQ(value("KorPrn.PrnCtrl.1"), "PrnCtrl Class");
  EXPECT_EQ(value("KorPrn.PrnCtrl.1\\CLSID"), clsid);
  EXPECT_EQ(value("KorPrn.PrnCtrl"), "PrnCtrl Class");
  EXPECT_EQ(value("KorPrn.PrnCtrl\\CurVer"), "KorPrn.PrnCtrl.1");
  EXPECT_EQ(value("CLSID\\" + clsid), "PrnCtrl Class");
  EXPECT_EQ(value("CLSID\\" + clsid + "\\ProgID"), "KorPrn.PrnCtrl.1");
  EXPECT_EQ(value("CLSID\\" + clsid + "\\VersionIndependentProgID"), "KorPrn.PrnCtrl");
  EXPECT_TRUE(reg.KeyExists(cr, "CLSID\\" + clsid + "\\Programmable"));
  EXPECT_EQ(value("CLSID\\" + clsid + "\\InprocServer32"), "/opt/kp/libkorprn.so");
  EXPECT_EQ(value("CLSID\\" + clsid + "\\InprocServer32", "ThreadingModel"), "Apartment");
  EXPECT_EQ(value("CLSID\\" + clsid, "AppID"), GuidToString(APPID_KorPrn));
  EXPECT_EQ(value("CLSID\\" + clsid + "\\TypeLib"), GuidToString(LIBID_KorPrnLib));
  EXPECT_EQ(value("AppID\\" + GuidToString(APPID_KorPrn)), "KorPrn");
  EXPECT_EQ(value("AppID\\KorPrn.DLL", "AppID"), GuidToString(APPID_KorPrn));
  EXPECT_EQ(value("TypeLib\\" + GuidToString(LIBID_KorPrnLib) + "\\1.0"), "KorPrn 1.0 类型库");
  EXPECT_EQ(value("Interface\\" + GuidToString(kp::IID_IPrnCtrl)), "IPrnCtrl");

  Guid g;
  ASSERT_EQ(CLSIDFromProgID(u"korprn.prnctrl", &g), S_OK);  // keys ignore case
  EXPECT_EQ(g, CLSID_PrnCtrl);
  std::string path;
  EXPECT_EQ(InprocServerPath(g, &path), S_OK);
  EXPECT_EQ(path, "/opt/kp/libkorprn.so");
  // Registering twice is the same as once.
  ASSERT_EQ(RegisterComponent("/opt/kp/libkorprn.so"), S_OK);

  // One call has to undo both registrations above, because registering does not count.
  ASSERT_EQ(UnregisterComponent(), S_OK);
  for (const std::string& k : {std::string("KorPrn.PrnCtrl.1"), std::string("KorPrn.PrnCtrl"), "CLSID\\" + clsid,
                               std::string("AppID\\KorPrn.DLL"), "AppID\\" + GuidToString(APPID_KorPrn),
                               "TypeLib\\" + GuidToString(LIBID_KorPrnLib), "Interface\\" + GuidToString(kp::IID_IPrnCtrl)})
    EXPECT_FALSE(reg.KeyExists(cr, k)) << k;
  // The four root keys are shared with other components. Removal must stop at our own subkeys, or
  // the foreign class set up at the start would go with them.
  for (const char* root : {"CLSID", "AppID", "TypeLib", "Interface"}) EXPECT_TRUE(reg.KeyExists(cr, root)) << root;
  EXPECT_EQ(value("CLSID\\{11111111-2222-3333-4444-555555555555}"), "Other");
  // With the keys gone, the program id no longer resolves, although the same lookup succeeded
  // above.
  EXPECT_EQ(CLSIDFromProgID(u"KorPrn.PrnCtrl", &g), CO_E_CLASSSTRING);
}

}  // namespace
}  // namespace kp::test
