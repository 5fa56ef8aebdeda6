// PrnCtrl: the component's one creatable class. Its dual interface IPrnCtrl carries the 50
// members in their fixed slot order; late-bound callers reach the same members through
// IDispatch by name or dispid.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "component/automation/autom.h"
#include "component/automation/typeinfo.h"
#include "component/automation/variant.h"
#include "platform/mutex.h"

namespace kp {

using autom::HRESULT;
using Bstr = std::u16string;

// The get_ and put_ members pair up into one late-bound property: MakeInterfaceDesc gives both
// halves the same dispid, so get_Port and put_Port are both reached as 1 and the invoke kind tells
// them apart. A new or retyped member must be matched here, in CPrnCtrl and in that table, because
// early-bound callers go by slot and late-bound ones by the table.
class IPrnCtrl : public autom::IDispatch {
 public:
  virtual HRESULT get_Port(uint32_t* pVal) = 0;
  virtual HRESULT put_Port(uint32_t newVal) = 0;
  virtual HRESULT get_Timeout(uint32_t* pVal) = 0;
  virtual HRESULT put_Timeout(uint32_t newVal) = 0;
  virtual HRESULT Connect(uint32_t portType, uint8_t* retVal) = 0;
  virtual HRESULT Disconnect(uint8_t* retVal) = 0;
  virtual HRESULT get_PID(uint16_t* pVal) = 0;
  virtual HRESULT put_PID(uint16_t newVal) = 0;
  virtual HRESULT get_VID(uint16_t* pVal) = 0;
  virtual HRESULT put_VID(uint16_t newVal) = 0;
  virtual HRESULT get_isConnected(uint8_t* pVal) = 0;
  virtual HRESULT getEDS(uint16_t retLen, uint16_t modidx, Bstr* retData) = 0;
  virtual HRESULT getPrnInfo(Bstr* pInfo) = 0;
  virtual HRESULT setEDS(const Bstr& edsDat, int32_t datLng, uint8_t* reDat) = 0;
  virtual HRESULT resetEDS(int32_t cmdIdx, uint8_t* reDat) = 0;
  virtual HRESULT updateVersion(const Bstr& path, uint8_t* retVal) = 0;
  virtual HRESULT printData(const Bstr& path, uint8_t* retVal) = 0;
  virtual HRESULT get_updateState(int16_t* pVal) = 0;
  virtual HRESULT dotTest(const Bstr& datStr, uint8_t* retVal) = 0;
  virtual HRESULT dotCheck(uint8_t* retVal) = 0;
  virtual HRESULT dotSet(const Bstr& datVal, uint8_t* retVal) = 0;
  virtual HRESULT FileSize(const Bstr& path, uint32_t* pVal) = 0;
  virtual HRESULT Export(const Bstr& edsDat, int32_t datLng, uint8_t* reDat) = 0;
  virtual HRESULT Import(Bstr* reDat) = 0;
  virtual HRESULT GetDownLoadFile(Bstr* reDat) = 0;
  virtual HRESULT restartDev(uint8_t* retVal) = 0;
  virtual HRESULT openLogFile(const Bstr& path) = 0;
  virtual HRESULT saveLogFile() = 0;
  virtual HRESULT closeLogfile() = 0;
  virtual HRESULT getEDSVal(uint16_t cmdIdx, autom::Variant* retData) = 0;
  virtual HRESULT get_LPTMode(uint8_t* pVal) = 0;
  virtual HRESULT put_LPTMode(uint8_t newVal) = 0;
  virtual HRESULT get_LPTPortIdx(uint8_t* pVal) = 0;
  virtual HRESULT put_LPTPortIdx(uint8_t newVal) = 0;
  virtual HRESULT get_exitRestart(uint8_t* pVal) = 0;
  virtual HRESULT put_exitRestart(uint8_t newVal) = 0;
  virtual HRESULT devTest(uint16_t testIdx, uint8_t* retVal) = 0;
  virtual HRESULT get_baud(uint32_t* pVal) = 0;
  virtual HRESULT put_baud(uint32_t newVal) = 0;
  virtual HRESULT setMAC(const Bstr& datStr, int32_t p, uint8_t* reDat) = 0;
  virtual HRESULT get_initDevice(uint8_t* pVal) = 0;
  virtual HRESULT put_initDevice(uint8_t newVal) = 0;
  virtual HRESULT setDevVal(uint8_t cmdIdx, const Bstr& dataStr, uint8_t* retVal) = 0;
  virtual HRESULT devTestEx(uint16_t cmdIdx, const Bstr& testStr, uint8_t* retVal) = 0;
  virtual HRESULT devTestEx4(uint16_t cmdIdx, const Bstr& testStr, uint32_t* retVal) = 0;
  virtual HRESULT getExchgTblInfo(int16_t emulType, int16_t itemIdx, Bstr* retData) = 0;
  virtual HRESULT setExchgTblInfo(int16_t emulType, int16_t itemIdx, const Bstr& dataStr, uint8_t* retVal) = 0;
  virtual HRESULT get_ioMode(uint8_t* pVal) = 0;
  virtual HRESULT put_ioMode(uint8_t newVal) = 0;
  virtual HRESULT GetdevTestExResult(uint8_t* retVal) = 0;

 protected:
  // Protected and not virtual, so a client cannot delete an object through this interface; its
  // life ends through Release.
  ~IPrnCtrl() = default;
};

// The type library: KorPrnLib 1.0 with IPrnCtrl, _IPrnCtrlEvents and the class PrnCtrl.
autom::StaticTypeLib& KorPrnTypeLib();
// GetIDsOfNames and Invoke both read this one description, so the dispid a name yields cannot
// drift apart from the member that is then called.
const autom::TypeDesc& PrnCtrlInterfaceDesc();
const autom::TypeDesc& PrnCtrlEventsDesc();

class CPrnCtrl;
// Left incomplete here: a shared_ptr can be held to a type that is only declared, because its
// deleter is fixed where the state is made.
struct ObjectJobs;

// The event source for _IPrnCtrlEvents. Sinks connect and disconnect; the component never
// raises ioFinish itself, but the source can.
class CProxy_IPrnCtrlEvents final : public autom::IConnectionPoint {
 public:
  // The owner is stored without a reference. The source is a member of that owner, so a counted
  // link back would keep the object alive for ever.
  explicit CProxy_IPrnCtrlEvents(CPrnCtrl* owner) : owner_(owner) {}
  ~CProxy_IPrnCtrlEvents();

  // Answers for IUnknown and IConnectionPoint alone. A connection point has an identity of its
  // own; the way back to the object is GetConnectionPointContainer.
  autom::HRESULT QueryInterface(const autom::Guid& iid, void** out) override;
  // Counted on the owner, which passes the count on to an aggregating outer object. The source has
  // no count of its own that could reach zero.
  uint32_t AddRef() override;
  uint32_t Release() override;
  autom::HRESULT GetConnectionInterface(autom::Guid* iid) override;
  autom::HRESULT GetConnectionPointContainer(autom::IConnectionPointContainer** out) override;
  // Takes a sink that answers for the events interface or, failing that, for plain IDispatch, and
  // keeps one reference to it. After a failure *cookie is 0; otherwise it is the number Unadvise
  // needs.
  autom::HRESULT Advise(autom::IUnknown* sink, uint32_t* cookie) override;
  // Drops the sink's entry and its reference. A cookie that is unknown or already given up yields
  // CONNECT_E_NOCONNECTION.
  autom::HRESULT Unadvise(uint32_t cookie) override;
  autom::HRESULT EnumConnections(std::vector<uint32_t>* cookies) override;

  // Calls ioFinish(ioNums) on every connected sink.
  void Fire_ioFinish(uint32_t ioNums);

 private:
  CPrnCtrl* owner_;
  plat::Mutex mu_;
  // The next cookie to hand out. Numbers count up and are not taken over from sinks that left:
  // after cookies 1 and 2, Unadvise(1) and another Advise give 3, so a stale 1 does not name the
  // newcomer.
  uint32_t nextCookie_ KP_GUARDED_BY(mu_) = 1;
  // Pairs of cookie and sink in the order of connection. Each pointer owns one reference, given
  // back by Unadvise or by the destructor.
  std::vector<std::pair<uint32_t, autom::IDispatch*>> sinks_ KP_GUARDED_BY(mu_);
};

// Two layers of identity make aggregation work. QueryInterface, AddRef and Release of this class
// forward to outer_, while inner_ works on the object's real count and interface lookup. When the
// object stands alone, outer_ is inner_ and the layers meet; inside another object, outer_ is that
// object, which holds this one through inner_. Late-bound calls run through Invoke, which lists a
// stop flag in calls_ for CancelCalls to set.
class CPrnCtrl final : public IPrnCtrl,
                       public autom::ISupportErrorInfo,
                       public autom::IConnectionPointContainer,
                       public autom::IObjectWithSite,
                       public autom::IProvideClassInfo2,
                       public autom::ICancelCalls {
 public:
  // Creates an object for the class factory: `outer` aggregates it (then only IUnknown
  // may be asked for).
  static autom::HRESULT CreateInstance(autom::IUnknown* outer, const autom::Guid& iid, void** out);

  // IUnknown (delegating to the outer object when aggregated).
  autom::HRESULT QueryInterface(const autom::Guid& iid, void** out) override;
  uint32_t AddRef() override;
  // Can destroy a stand-alone object, so nothing of it may be touched after the last Release.
  uint32_t Release() override;

  // IDispatch
  autom::HRESULT GetTypeInfoCount(uint32_t* count) override;
  // Index 0 is the one valid index, in line with the count of 1 from GetTypeInfoCount. The lcid is
  // ignored.
  autom::HRESULT GetTypeInfo(uint32_t index, uint32_t lcid, autom::ITypeInfo** out) override;
  autom::HRESULT GetIDsOfNames(const autom::Guid& iid, const std::u16string* names, uint32_t count, uint32_t lcid,
                               autom::DispId* ids) override;
  // excepInfo is left as the caller passed it; a failure is told by the HRESULT.
  autom::HRESULT Invoke(autom::DispId member, const autom::Guid& iid, uint32_t lcid, uint16_t flags,
                        autom::DispParams* params, autom::Variant* result, autom::ExcepInfo* excepInfo,
                        uint32_t* argErr) override;

  // ISupportErrorInfo
  autom::HRESULT InterfaceSupportsErrorInfo(const autom::Guid& iid) override;
  // IConnectionPointContainer
  autom::HRESULT EnumConnectionPoints(std::vector<autom::IConnectionPoint*>* points) override;
  autom::HRESULT FindConnectionPoint(const autom::Guid& iid, autom::IConnectionPoint** out) override;
  // IObjectWithSite
  autom::HRESULT SetSite(autom::IUnknown* site) override;
  // Fails with E_FAIL while no site is set. Otherwise the site itself answers for iid.
  autom::HRESULT GetSite(const autom::Guid& iid, void** out) override;
  // IProvideClassInfo2
  autom::HRESULT GetClassInfo(autom::ITypeInfo** out) override;
  autom::HRESULT GetGUID(uint32_t kind, autom::Guid* out) override;
  // ICancelCalls
  autom::HRESULT CancelCalls() override;

  // IPrnCtrl
  HRESULT get_Port(uint32_t* pVal) override;
  HRESULT put_Port(uint32_t newVal) override;
  HRESULT get_Timeout(uint32_t* pVal) override;
  HRESULT put_Timeout(uint32_t newVal) override;
  HRESULT Connect(uint32_t portType, uint8_t* retVal) override;
  HRESULT Disconnect(uint8_t* retVal) override;
  HRESULT get_PID(uint16_t* pVal) override;
  HRESULT put_PID(uint16_t newVal) override;
  HRESULT get_VID(uint16_t* pVal) override;
  HRESULT put_VID(uint16_t newVal) override;
  HRESULT get_isConnected(uint8_t* pVal) override;
  HRESULT getEDS(uint16_t retLen, uint16_t modidx, Bstr* retData) override;
  HRESULT getPrnInfo(Bstr* pInfo) override;
  HRESULT setEDS(const Bstr& edsDat, int32_t datLng, uint8_t* reDat) override;
  HRESULT resetEDS(int32_t cmdIdx, uint8_t* reDat) override;
  HRESULT updateVersion(const Bstr& path, uint8_t* retVal) override;
  HRESULT printData(const Bstr& path, uint8_t* retVal) override;
  HRESULT get_updateState(int16_t* pVal) override;
  HRESULT dotTest(const Bstr& datStr, uint8_t* retVal) override;
  HRESULT dotCheck(uint8_t* retVal) override;
  HRESULT dotSet(const Bstr& datVal, uint8_t* retVal) override;
  HRESULT FileSize(const Bstr& path, uint32_t* pVal) override;
  HRESULT Export(const Bstr& edsDat, int32_t datLng, uint8_t* reDat) override;
  HRESULT Import(Bstr* reDat) override;
  HRESULT GetDownLoadFile(Bstr* reDat) override;
  HRESULT restartDev(uint8_t* retVal) override;
  HRESULT openLogFile(const Bstr& path) override;
  HRESULT saveLogFile() override;
  HRESULT closeLogfile() override;
  HRESULT getEDSVal(uint16_t cmdIdx, autom::Variant* retData) override;
  HRESULT get_LPTMode(uint8_t* pVal) override;
  HRESULT put_LPTMode(uint8_t newVal) override;
  HRESULT get_LPTPortIdx(uint8_t* pVal) override;
  HRESULT put_LPTPortIdx(uint8_t newVal) override;
  HRESULT get_exitRestart(uint8_t* pVal) override;
  HRESULT put_exitRestart(uint8_t newVal) override;
  HRESULT devTest(uint16_t testIdx, uint8_t* retVal) override;
  HRESULT get_baud(uint32_t* pVal) override;
  HRESULT put_baud(uint32_t newVal) override;
  HRESULT setMAC(const Bstr& datStr, int32_t p, uint8_t* reDat) override;
  HRESULT get_initDevice(uint8_t* pVal) override;
  HRESULT put_initDevice(uint8_t newVal) override;
  HRESULT setDevVal(uint8_t cmdIdx, const Bstr& dataStr, uint8_t* retVal) override;
  HRESULT devTestEx(uint16_t cmdIdx, const Bstr& testStr, uint8_t* retVal) override;
  HRESULT devTestEx4(uint16_t cmdIdx, const Bstr& testStr, uint32_t* retVal) override;
  HRESULT getExchgTblInfo(int16_t emulType, int16_t itemIdx, Bstr* retData) override;
  HRESULT setExchgTblInfo(int16_t emulType, int16_t itemIdx, const Bstr& dataStr, uint8_t* retVal) override;
  HRESULT get_ioMode(uint8_t* pVal) override;
  HRESULT put_ioMode(uint8_t newVal) override;
  HRESULT GetdevTestExResult(uint8_t* retVal) override;

  // Hands out the embedded source without adding a reference, so the result is good only as long
  // as the caller keeps this object alive.
  CProxy_IPrnCtrlEvents& events() { return events_; }

 private:
  friend class CProxy_IPrnCtrlEvents;

  // The object's own IUnknown, which an aggregating outer object holds.
  class Inner final : public autom::IUnknown {
   public:
    // Just stores the pointer, which matters because inner_ is built while the CPrnCtrl around it
    // is still under construction.
    explicit Inner(CPrnCtrl* self) : self_(self) {}
    autom::HRESULT QueryInterface(const autom::Guid& iid, void** out) override;
    // This pair changes refs_ directly, unlike the pair of CPrnCtrl, which goes to outer_.
    uint32_t AddRef() override;
    uint32_t Release() override;

   private:
    CPrnCtrl* self_;
  };

  // Private, as is the destructor: objects are made in CreateInstance and end in Inner::Release.
  // The outer pointer is kept without a reference, since the outer object holds this one and a
  // counted link back would form a cycle that never frees.
  explicit CPrnCtrl(autom::IUnknown* outer);
  ~CPrnCtrl();
  // The real interface lookup behind both layers. It must not be routed through QueryInterface,
  // which on a stand-alone object ends up here again and would loop.
  autom::HRESULT InnerQueryInterface(const autom::Guid& iid, void** out);

  // The state this object shares with its workers (made on first use; null without memory).
  std::shared_ptr<ObjectJobs> Jobs();
  // Ends and joins this object's workers.
  void StopWorkers();

  Inner inner_{this};
  // Shared ownership: the state lasts until the last holder lets go, be it this object or a
  // worker.
  std::shared_ptr<ObjectJobs> jobs_;
  autom::IUnknown* outer_;  // the controlling unknown: the outer object or inner_
  // Starts at 0, so the creator must take the first reference before any matched AddRef and
  // Release can run; CreateInstance does that. Atomic because references can be taken and dropped
  // on different threads.
  std::atomic<uint32_t> refs_{0};
  CProxy_IPrnCtrlEvents events_{this};
  plat::Mutex siteMu_;
  // Owns one reference when not null, given back by SetSite on replacement or by the destructor.
  autom::IUnknown* site_ KP_GUARDED_BY(siteMu_) = nullptr;
  // The stop flags of the calls in flight on this object (CancelCalls sets them).
  plat::Mutex callsMu_;
  // Points at flags on the stacks of running Invoke calls. An entry must leave the list, under the
  // lock, before its flag goes out of scope.
  std::vector<std::atomic<bool>*> calls_ KP_GUARDED_BY(callsMu_);
};

}  // namespace kp
