// The object frame of PrnCtrl: identity and reference counting (aggregatable), late-bound
// dispatch from the type library, error-info support, the event connection point, the
// site, class information, and the class factory with the module's lock count.
#include <new>

#include "component/automation/bind.h"
#include "component/korprn_ids.h"
#include "component/module_state.h"
#include "component/prn_ctrl.h"
#include "component/registration.h"

namespace kp {

using namespace autom;

// ---- type library --------------------------------------------------------------------------

namespace {

// Builds the help text of a property, with a space before the name; Meth puts the name straight
// after its word. Both end up in the type description, so the spacing is part of what the type
// library holds.
std::u16string Prop(const char16_t* name) { return std::u16string(u"属性 ") + name; }
std::u16string Meth(const char16_t* name) { return std::u16string(u"方法") + name; }

constexpr InvokeKind kGet = InvokeKind::PropGet;
constexpr InvokeKind kPut = InvokeKind::PropPut;
constexpr InvokeKind kFunc = InvokeKind::Func;

// Builds the table that name lookup and late-bound calls work from. Each Bind entry ties one
// member to its dispid, invoke kind, parameter names and help text. Table position and dispid are
// separate things: printData sits between dispids 18 and 19 but has 51, and some numbers, such as
// 3, 4 and 9, are not used. Give a new member a free dispid and leave the others alone, since
// hosts may have stored them.
TypeDesc MakeInterfaceDesc() {
  TypeDesc t;
  t.guid = IID_IPrnCtrl;
  t.name = u"IPrnCtrl";
  t.help = u"IPrnCtrl 接口";
  t.kind = TypeKind::Dual;
  // Slot order; dispids are fixed.
  t.funcs = {
      Bind<&IPrnCtrl::get_Port>(1, kGet, u"Port", {u"pVal"}, Prop(u"Port")),
      Bind<&IPrnCtrl::put_Port>(1, kPut, u"Port", {u""}, Prop(u"Port")),
      Bind<&IPrnCtrl::get_Timeout>(2, kGet, u"Timeout", {u"pVal"}, Prop(u"Timeout")),
      Bind<&IPrnCtrl::put_Timeout>(2, kPut, u"Timeout", {u""}, Prop(u"Timeout")),
      Bind<&IPrnCtrl::Connect>(5, kFunc, u"Connect", {u"portType", u"retVal"}, Meth(u"Connect")),
      Bind<&IPrnCtrl::Disconnect>(6, kFunc, u"Disconnect", {u"retVal"}, Meth(u"Disconnect")),
      Bind<&IPrnCtrl::get_PID>(7, kGet, u"PID", {u"pVal"}, Prop(u"PID")),
      Bind<&IPrnCtrl::put_PID>(7, kPut, u"PID", {u""}, Prop(u"PID")),
      Bind<&IPrnCtrl::get_VID>(8, kGet, u"VID", {u"pVal"}, Prop(u"VID")),
      Bind<&IPrnCtrl::put_VID>(8, kPut, u"VID", {u""}, Prop(u"VID")),
      Bind<&IPrnCtrl::get_isConnected>(10, kGet, u"isConnected", {u"pVal"}, Prop(u"isConnected")),
      Bind<&IPrnCtrl::getEDS>(12, kFunc, u"getEDS", {u"retLen", u"modidx", u"retData"}, Meth(u"getEDS")),
      Bind<&IPrnCtrl::getPrnInfo>(13, kFunc, u"getPrnInfo", {u"pInfo"}, Meth(u"getPrnInfo")),
      Bind<&IPrnCtrl::setEDS>(16, kFunc, u"setEDS", {u"edsDat", u"datLng", u"reDat"}, Meth(u"setEDS")),
      Bind<&IPrnCtrl::resetEDS>(17, kFunc, u"resetEDS", {u"cmdIdx", u"reDat"}, Meth(u"resetEDS")),
      Bind<&IPrnCtrl::updateVersion>(18, kFunc, u"updateVersion", {u"path", u"retVal"}, Meth(u"updateVersion")),
      Bind<&IPrnCtrl::printData>(51, kFunc, u"printData", {u"path", u"retVal"}, Meth(u"printData")),
      Bind<&IPrnCtrl::get_updateState>(19, kGet, u"updateState", {u"pVal"}, Prop(u"updateState")),
      Bind<&IPrnCtrl::dotTest>(20, kFunc, u"dotTest", {u"datStr", u"retVal"}, Meth(u"dotTest")),
      Bind<&IPrnCtrl::dotCheck>(21, kFunc, u"dotCheck", {u"retVal"}, Meth(u"dotCheck")),
      Bind<&IPrnCtrl::dotSet>(22, kFunc, u"dotSet", {u"datVal", u"retVal"}, Meth(u"dotSet")),
      // A method whose help string reads as a property's.
      Bind<&IPrnCtrl::FileSize>(28, kFunc, u"FileSize", {u"path", u"pVal"}, Prop(u"FileSize")),
      Bind<&IPrnCtrl::Export>(30, kFunc, u"Export", {u"edsDat", u"datLng", u"reDat"}, Meth(u"Export")),
      Bind<&IPrnCtrl::Import>(31, kFunc, u"Import", {u"reDat"}, Meth(u"Import")),
      Bind<&IPrnCtrl::GetDownLoadFile>(32, kFunc, u"GetDownLoadFile", {u"reDat"}, Meth(u"GetDownLoadFile")),
      Bind<&IPrnCtrl::restartDev>(33, kFunc, u"restartDev", {u"retVal"}, Meth(u"restartDev")),
      Bind<&IPrnCtrl::openLogFile>(34, kFunc, u"openLogFile", {u"path"}, Meth(u"openLogFile")),
      Bind<&IPrnCtrl::saveLogFile>(35, kFunc, u"saveLogFile", {}, Meth(u"saveLogFile")),
      Bind<&IPrnCtrl::closeLogfile>(36, kFunc, u"closeLogfile", {}, Meth(u"closeLogfile")),
      Bind<&IPrnCtrl::getEDSVal>(37, kFunc, u"getEDSVal", {u"cmdIdx", u"retData"}, Meth(u"getEDSVal")),
      Bind<&IPrnCtrl::get_LPTMode>(38, kGet, u"LPTMode", {u"pVal"}, Prop(u"LPTMode")),
      Bind<&IPrnCtrl::put_LPTMode>(38, kPut, u"LPTMode", {u""}, Prop(u"LPTMode")),
      Bind<&IPrnCtrl::get_LPTPortIdx>(39, kGet, u"LPTPortIdx", {u"pVal"}, Prop(u"LPTPortIdx")),
      Bind<&IPrnCtrl::put_LPTPortIdx>(39, kPut, u"LPTPortIdx", {u""}, Prop(u"LPTPortIdx")),
      Bind<&IPrnCtrl::get_exitRestart>(40, kGet, u"exitRestart", {u"pVal"}, Prop(u"exitRestart")),
      Bind<&IPrnCtrl::put_exitRestart>(40, kPut, u"exitRestart", {u""}, Prop(u"exitRestart")),
      Bind<&IPrnCtrl::devTest>(41, kFunc, u"devTest", {u"testIdx", u"retVal"}, Meth(u"devTest")),
      Bind<&IPrnCtrl::get_baud>(42, kGet, u"baud", {u"pVal"}, Prop(u"baud")),
      Bind<&IPrnCtrl::put_baud>(42, kPut, u"baud", {u""}, Prop(u"baud")),
      Bind<&IPrnCtrl::setMAC>(43, kFunc, u"setMAC", {u"datStr", u"p", u"reDat"}, Meth(u"setMAC")),
      Bind<&IPrnCtrl::get_initDevice>(44, kGet, u"initDevice", {u"pVal"}, Prop(u"initDevice")),
      Bind<&IPrnCtrl::put_initDevice>(44, kPut, u"initDevice", {u""}, Prop(u"initDevice")),
      Bind<&IPrnCtrl::setDevVal>(45, kFunc, u"setDevVal", {u"cmdIdx", u"dataStr", u"retVal"}, Meth(u"setDevVal")),
      Bind<&IPrnCtrl::devTestEx>(46, kFunc, u"devTestEx", {u"cmdIdx", u"testStr", u"retVal"}, Meth(u"devTestEx")),
      Bind<&IPrnCtrl::devTestEx4>(47, kFunc, u"devTestEx4", {u"cmdIdx", u"testStr", u"retVal"}, Meth(u"devTestEx4")),
      Bind<&IPrnCtrl::getExchgTblInfo>(48, kFunc, u"getExchgTblInfo", {u"emulType", u"itemIdx", u"retData"},
                                       Meth(u"getExchgTblInfo")),
      Bind<&IPrnCtrl::setExchgTblInfo>(49, kFunc, u"setExchgTblInfo",
                                       {u"emulType", u"itemIdx", u"dataStr", u"retVal"}, Meth(u"setExchgTblInfo")),
      Bind<&IPrnCtrl::get_ioMode>(50, kGet, u"ioMode", {u"pVal"}, Prop(u"ioMode")),
      Bind<&IPrnCtrl::put_ioMode>(50, kPut, u"ioMode", {u""}, Prop(u"ioMode")),
      Bind<&IPrnCtrl::GetdevTestExResult>(52, kFunc, u"GetdevTestExResult", {u"retVal"}, Meth(u"GetdevTestExResult")),
  };
  return t;
}

// Filled in by hand and not with Bind, because no C++ interface stands behind the events: sinks
// receive ioFinish through IDispatch::Invoke. The dispid 1 and the single unsigned 32-bit argument
// must stay in step with what Fire_ioFinish sends.
TypeDesc MakeEventsDesc() {
  TypeDesc t;
  t.guid = DIID__IPrnCtrlEvents;
  t.name = u"_IPrnCtrlEvents";
  t.help = u"_IPrnCtrlEvents 接口";
  t.kind = TypeKind::DispInterface;
  FuncDesc f;
  f.dispid = 1;
  f.name = u"ioFinish";
  f.kind = InvokeKind::Func;
  f.params = {ParamDesc{u"ioNums", VarType::UI4, kParamIn}};
  f.help = Meth(u"ioFinish");
  t.funcs.push_back(std::move(f));
  return t;
}

// Lists no functions. The class entry names its default interface and its default event source by
// GUID, and the two must match the GUIDs of the descriptions above.
TypeDesc MakeClassDesc() {
  TypeDesc t;
  t.guid = CLSID_PrnCtrl;
  t.name = u"PrnCtrl";
  t.help = u"PrnCtrl Class";
  t.kind = TypeKind::CoClass;
  t.defaultInterface = IID_IPrnCtrl;
  t.defaultSource = DIID__IPrnCtrlEvents;
  return t;
}

// Member order is a rule here. Members are built from top to bottom; lib stores the addresses of
// the three descriptions and typeLib is given the address of lib, so each is built before the one
// that points to it. A copy would still point into the original.
struct Library {
  TypeDesc iface = MakeInterfaceDesc();
  TypeDesc events = MakeEventsDesc();
  TypeDesc coclass = MakeClassDesc();
  LibDesc lib{LIBID_KorPrnLib, u"KorPrnLib", u"KorPrn 1.0 类型库", 1, 0, {&iface, &events, &coclass}};
  StaticTypeLib typeLib{&lib};
};

// Built on the first call, once even if several threads arrive together, and kept until the
// program ends its statics, so references handed out from it stay valid until then.
Library& Lib() {
  static Library lib;
  return lib;
}

}  // namespace

StaticTypeLib& KorPrnTypeLib() { return Lib().typeLib; }
const TypeDesc& PrnCtrlInterfaceDesc() { return Lib().iface; }
const TypeDesc& PrnCtrlEventsDesc() { return Lib().events; }

// ---- object identity -----------------------------------------------------------------------

CPrnCtrl::CPrnCtrl(IUnknown* outer) : outer_(outer ? outer : &inner_) { ++ModuleLockCount(); }

// Runs from Inner::Release once the count is 0. Workers are ended first, while all members still
// exist; sinks that are still connected are released after this body, by the destructor of
// events_.
CPrnCtrl::~CPrnCtrl() {
  // No worker outlives its object's use: a download or test wait ends here.
  StopWorkers();
  if (site_) site_->Release();
  // Pairs with the increment in the constructor. While an object lives, the count is above 0 and
  // ComponentCanUnloadNow answers S_FALSE.
  --ModuleLockCount();
}

HRESULT CPrnCtrl::CreateInstance(IUnknown* outer, const Guid& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // An aggregating object must hold our own IUnknown, nothing else.
  if (outer && !(iid == IID_IUnknown)) return CLASS_E_NOAGGREGATION;
  // The nothrow form turns a failed allocation into a null pointer, which becomes an error code
  // for the caller and not an exception.
  CPrnCtrl* obj = new (std::nothrow) CPrnCtrl(outer);
  if (!obj) return E_OUTOFMEMORY;
  // Holds the object through the query. On success the count runs 0, 1, 2 and back to 1, which is
  // the caller's reference. If iid is not supported it runs 0, 1, 0 and the Release below deletes
  // the object, so obj must not be used after it.
  obj->inner_.AddRef();
  HRESULT hr = obj->inner_.QueryInterface(iid, out);
  obj->inner_.Release();
  return hr;
}

HRESULT CPrnCtrl::InnerQueryInterface(const Guid& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid == IID_IUnknown) {
    *out = static_cast<IUnknown*>(&inner_);
    // Counted on inner_ itself and not through AddRef: an aggregating outer object owns this
    // object by this very pointer, and AddRef would add the count to the outer object instead.
    inner_.AddRef();
    return S_OK;
  }
  // The casts matter: each interface base has its own place in the object and its own method
  // table, so *out must receive the address of exactly that base. IDispatch and IPrnCtrl share one
  // address, since IPrnCtrl derives from IDispatch.
  if (iid == IID_IDispatch || iid == IID_IPrnCtrl) *out = static_cast<IPrnCtrl*>(this);
  else if (iid == IID_ISupportErrorInfo) *out = static_cast<ISupportErrorInfo*>(this);
  else if (iid == IID_IConnectionPointContainer) *out = static_cast<IConnectionPointContainer*>(this);
  else if (iid == IID_IObjectWithSite) *out = static_cast<IObjectWithSite*>(this);
  else if (iid == IID_IProvideClassInfo || iid == IID_IProvideClassInfo2) *out = static_cast<IProvideClassInfo2*>(this);
  else if (iid == IID_ICancelCalls) *out = static_cast<ICancelCalls*>(this);
  if (!*out) return E_NOINTERFACE;
  // Goes to outer_, because the client's later Release on this pointer goes there too. Counting on
  // inner_ here would put the two out of balance under aggregation.
  AddRef();
  return S_OK;
}

HRESULT CPrnCtrl::Inner::QueryInterface(const Guid& iid, void** out) { return self_->InnerQueryInterface(iid, out); }
uint32_t CPrnCtrl::Inner::AddRef() { return ++self_->refs_; }
uint32_t CPrnCtrl::Inner::Release() {
  // The result of the decrement is kept in n, so just the thread that reached 0 deletes, and the
  // return does not read the object after it is gone.
  const uint32_t n = --self_->refs_;
  if (n == 0) delete self_;
  return n;
}

// Forwarding the query keeps the COM identity rule: a client of an aggregated object gets the
// outer object's IUnknown from whichever interface it asks.
HRESULT CPrnCtrl::QueryInterface(const Guid& iid, void** out) { return outer_->QueryInterface(iid, out); }
// On a stand-alone object this reaches refs_ by way of inner_. On an aggregated one it raises the
// outer object's count and leaves refs_ as it is.
uint32_t CPrnCtrl::AddRef() { return outer_->AddRef(); }
uint32_t CPrnCtrl::Release() { return outer_->Release(); }

// ---- IDispatch -----------------------------------------------------------------------------

HRESULT CPrnCtrl::GetTypeInfoCount(uint32_t* count) {
  if (!count) return E_POINTER;
  *count = 1;
  return S_OK;
}

HRESULT CPrnCtrl::GetTypeInfo(uint32_t index, uint32_t, ITypeInfo** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  *out = KorPrnTypeLib().InfoOf(IID_IPrnCtrl);
  return S_OK;
}

HRESULT CPrnCtrl::GetIDsOfNames(const Guid& iid, const std::u16string* names, uint32_t count, uint32_t,
                                DispId* ids) {
  // The iid argument is reserved in IDispatch and must be IID_NULL; Invoke makes the same check.
  if (!(iid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  return IDsOfNamesByDesc(PrnCtrlInterfaceDesc(), names, count, ids);
}

HRESULT CPrnCtrl::Invoke(DispId member, const Guid& iid, uint32_t, uint16_t flags, DispParams* params,
                         Variant* result, ExcepInfo*, uint32_t* argErr) {
  if (!(iid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  // The call's own stop flag: CancelCalls from another thread ends its waits.
  std::atomic<bool> stop{false};
  // Ties the flag's place in calls_ to this scope, so a return or an exception takes it off the
  // list. Locals are destroyed in reverse order: stopScope, then this entry, then stop itself, so
  // CancelCalls does not find a pointer to a dead flag. Keep the three declarations in this order.
  struct InFlight {
    CPrnCtrl* self;
    std::atomic<bool>* stop;
    InFlight(CPrnCtrl* s, std::atomic<bool>* f) : self(s), stop(f) {
      plat::MutexLock g(self->callsMu_);
      self->calls_.push_back(stop);
    }
    ~InFlight() {
      plat::MutexLock g(self->callsMu_);
      std::erase(self->calls_, stop);
    }
  } inFlight(this, &stop);
  CallStopScope stopScope(&stop);
  try {
    // The cast picks the IPrnCtrl base, the type whose members the table entries were bound to.
    return InvokeByDesc(PrnCtrlInterfaceDesc(), static_cast<IPrnCtrl*>(this), member, flags, params, result, argErr);
  } catch (const std::bad_alloc&) {
    // A late-bound host expects an HRESULT, so running out of memory inside the call comes back as
    // a code.
    return E_OUTOFMEMORY;
  }
}

HRESULT CPrnCtrl::CancelCalls() {
  {
    // The lock is held while the flags are set. An Invoke that is about to return must wait for it
    // to leave the list, so its flag cannot go out of scope during the loop.
    plat::MutexLock g(callsMu_);
    // With no call listed there is nothing to stop, and the module's transfers are left alone.
    if (calls_.empty()) return S_OK;
    for (std::atomic<bool>* f : calls_) f->store(true);
  }
  // A direct transfer the call waits on ends now; the flag stops its next one.
  if (KorPrnModule* m = KorPrnModule::IfLoaded()) m->CancelCurrentTransfers();
  return S_OK;
}

// ---- error info, class info, site ----------------------------------------------------------

HRESULT CPrnCtrl::InterfaceSupportsErrorInfo(const Guid& iid) { return iid == IID_IPrnCtrl ? S_OK : S_FALSE; }

// Returns the description of the class, where GetTypeInfo returns that of the interface. The class
// description is the one that names the default event source.
HRESULT CPrnCtrl::GetClassInfo(ITypeInfo** out) {
  if (!out) return E_POINTER;
  *out = KorPrnTypeLib().InfoOf(CLSID_PrnCtrl);
  return S_OK;
}

HRESULT CPrnCtrl::GetGUID(uint32_t kind, Guid* out) {
  if (!out) return E_POINTER;
  // The default source interface is the one kind that can be asked for; another kind gets a zeroed
  // GUID along with the error.
  if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
    *out = Guid{};
    return E_INVALIDARG;
  }
  *out = DIID__IPrnCtrlEvents;
  return S_OK;
}

HRESULT CPrnCtrl::SetSite(IUnknown* site) {
  plat::MutexLock lock(siteMu_);
  // The new site is counted before the old one is dropped. If both are the same object and site_
  // holds its last reference, the opposite order would destroy it between the two steps. A null
  // site just clears the field.
  if (site) site->AddRef();
  if (site_) site_->Release();
  site_ = site;
  return S_OK;
}

HRESULT CPrnCtrl::GetSite(const Guid& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  plat::MutexLock lock(siteMu_);
  if (!site_) return E_FAIL;
  // The site adds the caller's reference in its own QueryInterface. The lock keeps SetSite from
  // releasing site_ in the meantime.
  return site_->QueryInterface(iid, out);
}

// ---- connection points ---------------------------------------------------------------------

HRESULT CPrnCtrl::EnumConnectionPoints(std::vector<IConnectionPoint*>* points) {
  if (!points) return E_POINTER;
  points->clear();
  // The caller must Release the pointer it gets. Since the source counts on its owner, that
  // reference holds the whole object.
  events_.AddRef();
  points->push_back(&events_);
  return S_OK;
}

HRESULT CPrnCtrl::FindConnectionPoint(const Guid& iid, IConnectionPoint** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!(iid == DIID__IPrnCtrlEvents)) return CONNECT_E_NOCONNECTION;
  events_.AddRef();
  *out = &events_;
  return S_OK;
}

CProxy_IPrnCtrlEvents::~CProxy_IPrnCtrlEvents() {
  // Entries left here belong to sinks that were not disconnected by Unadvise. No lock is taken,
  // because the owner's last reference is already gone.
  for (auto& s : sinks_) s.second->Release();
}

HRESULT CProxy_IPrnCtrlEvents::QueryInterface(const Guid& iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IConnectionPoint) {
    *out = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

// The connection point lives inside its object and keeps it alive.
uint32_t CProxy_IPrnCtrlEvents::AddRef() { return owner_->AddRef(); }
uint32_t CProxy_IPrnCtrlEvents::Release() { return owner_->Release(); }

HRESULT CProxy_IPrnCtrlEvents::GetConnectionInterface(Guid* iid) {
  if (!iid) return E_POINTER;
  *iid = DIID__IPrnCtrlEvents;
  return S_OK;
}

HRESULT CProxy_IPrnCtrlEvents::GetConnectionPointContainer(IConnectionPointContainer** out) {
  if (!out) return E_POINTER;
  // The caller must Release the result. Assigning owner_ converts it to the
  // IConnectionPointContainer base.
  owner_->AddRef();
  *out = owner_;
  return S_OK;
}

HRESULT CProxy_IPrnCtrlEvents::Advise(IUnknown* sink, uint32_t* cookie) {
  if (!cookie) return E_POINTER;
  *cookie = 0;
  if (!sink) return E_POINTER;
  IDispatch* d = nullptr;
  // The second query runs only if the first fails, so that a sink which knows just IDispatch can
  // connect too. The reference gained by the query passes to sinks_ and is therefore not released
  // here.
  if (Failed(QueryAs(sink, DIID__IPrnCtrlEvents, &d)) && Failed(QueryAs(sink, IID_IDispatch, &d)))
    return CONNECT_E_CANNOTCONNECT;
  // Taken only after the queries, so the sink's own code does not run while mu_ is held.
  plat::MutexLock lock(mu_);
  *cookie = nextCookie_++;
  sinks_.emplace_back(*cookie, d);
  return S_OK;
}

HRESULT CProxy_IPrnCtrlEvents::Unadvise(uint32_t cookie) {
  // Declared outside the locked block so that the Release below runs without mu_. The last Release
  // may run the sink's destructor, which may call back into this source.
  IDispatch* d = nullptr;
  {
    plat::MutexLock lock(mu_);
    for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
      if (it->first == cookie) {
        d = it->second;
        sinks_.erase(it);
        break;
      }
    }
  }
  // Still null when no entry matched, for example for a cookie that was given up before.
  if (!d) return CONNECT_E_NOCONNECTION;
  d->Release();
  return S_OK;
}

HRESULT CProxy_IPrnCtrlEvents::EnumConnections(std::vector<uint32_t>* cookies) {
  if (!cookies) return E_POINTER;
  plat::MutexLock lock(mu_);
  cookies->clear();
  for (auto& s : sinks_) cookies->push_back(s.first);
  return S_OK;
}

void CProxy_IPrnCtrlEvents::Fire_ioFinish(uint32_t ioNums) {
  // A private copy of the sink list with a reference on each entry. The calls below run without
  // mu_, so a sink may call Advise or Unadvise from its handler. One that disconnects meanwhile
  // stays alive until its turn is over and still gets this event; one that connects meanwhile does
  // not.
  std::vector<IDispatch*> targets;
  {
    plat::MutexLock lock(mu_);
    for (auto& s : sinks_) {
      s.second->AddRef();
      targets.push_back(s.second);
    }
  }
  for (IDispatch* d : targets) {
    // Built anew for each sink, so a sink that alters its argument does not change what the next
    // one receives.
    Variant arg = Variant::UI4(ioNums);
    DispParams p{&arg, nullptr, 1, 0};
    // Dispid 1 is ioFinish in MakeEventsDesc. The returned code is ignored, so a sink that reports
    // failure does not keep the event from the others.
    d->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr);
    d->Release();
  }
}

// ---- class factory -------------------------------------------------------------------------

namespace {

// Holds no state, so one static instance serves all requests. AddRef and Release return fixed
// numbers and QueryInterface hands out the pointer without counting. A factory reference therefore
// does not enter the module count; LockServer does.
class CPrnCtrlFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(const Guid& iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *out = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // One factory for the module's life.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, const Guid& iid, void** out) override {
    return CPrnCtrl::CreateInstance(outer, iid, out);
  }
  HRESULT LockServer(bool lock) override {
    // Locks share one counter with living objects, so each lock must be matched by an unlock. Two
    // objects and one lock make 3, and ComponentCanUnloadNow answers S_OK only at 0.
    if (lock) ++ModuleLockCount();
    else --ModuleLockCount();
    return S_OK;
  }
};

CPrnCtrlFactory g_factory;

}  // namespace

HRESULT ComponentGetClassObject(const Guid& clsid, const Guid& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The component serves a single class; another clsid ends here with *out already null.
  if (!(clsid == CLSID_PrnCtrl)) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(iid, out);
}

HRESULT ComponentCanUnloadNow() { return ModuleLockCount().load() == 0 ? S_OK : S_FALSE; }

}  // namespace kp
