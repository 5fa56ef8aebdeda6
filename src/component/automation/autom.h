// A small automation object model of our own: result codes, GUIDs, reference-counted
// interfaces with QueryInterface, late-bound dispatch, the class factory and the event
// connection points. Scripts and host programs reach the control component through it,
// in-process, the way script hosts reach automation servers elsewhere.
//
// Interfaces are abstract C++ classes (one vtable each, IUnknown first). Both sides of a
// call are built by the same compiler, so standard strings cross the boundary as they are.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace autom {

// ---- result codes ------------------------------------------------------------------------

using HRESULT = int32_t;

constexpr HRESULT MakeCode(uint32_t v) { return static_cast<HRESULT>(v); }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = MakeCode(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = MakeCode(0x80004002u);
inline constexpr HRESULT E_POINTER = MakeCode(0x80004003u);
inline constexpr HRESULT E_FAIL = MakeCode(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = MakeCode(0x8000FFFFu);
inline constexpr HRESULT E_OUTOFMEMORY = MakeCode(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = MakeCode(0x80070057u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = MakeCode(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeCode(0x80040111u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = MakeCode(0x80040154u);
inline constexpr HRESULT CO_E_CLASSSTRING = MakeCode(0x800401F3u);
inline constexpr HRESULT CO_E_DLLNOTFOUND = MakeCode(0x800401F8u);
inline constexpr HRESULT CO_E_ERRORINDLL = MakeCode(0x800401F9u);
inline constexpr HRESULT SELFREG_E_CLASS = MakeCode(0x80040201u);
inline constexpr HRESULT CONNECT_E_NOCONNECTION = MakeCode(0x80040200u);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = MakeCode(0x80040202u);
inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = MakeCode(0x80020001u);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = MakeCode(0x80020003u);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = MakeCode(0x80020004u);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = MakeCode(0x80020005u);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = MakeCode(0x80020006u);
inline constexpr HRESULT DISP_E_NONAMEDARGS = MakeCode(0x80020007u);
inline constexpr HRESULT DISP_E_BADVARTYPE = MakeCode(0x80020008u);
inline constexpr HRESULT DISP_E_EXCEPTION = MakeCode(0x80020009u);
inline constexpr HRESULT DISP_E_OVERFLOW = MakeCode(0x8002000Au);
inline constexpr HRESULT DISP_E_BADINDEX = MakeCode(0x8002000Bu);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = MakeCode(0x8002000Eu);
inline constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = MakeCode(0x8002000Fu);
inline constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = MakeCode(0x8002802Bu);

inline bool Succeeded(HRESULT hr) { return hr >= 0; }
inline bool Failed(HRESULT hr) { return hr < 0; }
// Symbolic name of a code we use ("E_NOTIMPL"), or its hex form.
std::string HResultName(HRESULT hr);

// ---- GUIDs -------------------------------------------------------------------------------

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
  bool operator==(const Guid&) const = default;
};

// "{DEBA6DEE-023A-4A86-ACA8-450C3A6C400E}" (upper case, braces).
std::string GuidToString(const Guid& g);
// Accepts the braced or bare form, any letter case.
bool GuidFromString(std::string_view s, Guid* out);

// Interface IDs of the model's own interfaces.
extern const Guid IID_IUnknown;
extern const Guid IID_IDispatch;
extern const Guid IID_IClassFactory;
extern const Guid IID_ISupportErrorInfo;
extern const Guid IID_IConnectionPointContainer;
extern const Guid IID_IConnectionPoint;
extern const Guid IID_IObjectWithSite;
extern const Guid IID_IProvideClassInfo;
extern const Guid IID_IProvideClassInfo2;
extern const Guid IID_ITypeInfo;
extern const Guid IID_ITypeLib;
extern const Guid IID_NULL;
extern const Guid IID_ICancelCalls;

// ---- interfaces --------------------------------------------------------------------------

class IUnknown {
 public:
  virtual HRESULT QueryInterface(const Guid& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;  // released through Release, never deleted directly
};

class Variant;
class ITypeInfo;

using DispId = int32_t;
inline constexpr DispId DISPID_UNKNOWN = -1;
inline constexpr DispId DISPID_PROPERTYPUT = -3;

// Invoke flags.
inline constexpr uint16_t DISPATCH_METHOD = 0x1;
inline constexpr uint16_t DISPATCH_PROPERTYGET = 0x2;
inline constexpr uint16_t DISPATCH_PROPERTYPUT = 0x4;
inline constexpr uint16_t DISPATCH_PROPERTYPUTREF = 0x8;

// Arguments of Invoke: `args` holds the named arguments first, then the positional ones
// in reverse order (the last argument first), as late-bound callers pass them.
struct DispParams {
  Variant* args = nullptr;
  const DispId* namedArgIds = nullptr;
  uint32_t argCount = 0;
  uint32_t namedArgCount = 0;
};

struct ExcepInfo {
  uint16_t code = 0;
  std::u16string source;
  std::u16string description;
  HRESULT scode = S_OK;
};

class IDispatch : public IUnknown {
 public:
  virtual HRESULT GetTypeInfoCount(uint32_t* count) = 0;
  virtual HRESULT GetTypeInfo(uint32_t index, uint32_t lcid, ITypeInfo** out) = 0;
  // Case-insensitive; names[0] is the member, further names its parameters.
  virtual HRESULT GetIDsOfNames(const Guid& iid, const std::u16string* names, uint32_t count,
                                uint32_t lcid, DispId* ids) = 0;
  virtual HRESULT Invoke(DispId member, const Guid& iid, uint32_t lcid, uint16_t flags,
                         DispParams* params, Variant* result, ExcepInfo* excepInfo,
                         uint32_t* argErr) = 0;

 protected:
  ~IDispatch() = default;
};

// Ends the calls in flight on an object from another thread (a host's Ctrl+C): they stop
// waiting as soon as they can and return their failure value. Calls made afterwards are
// not affected. Hosts ask for it with QueryInterface; objects without it cannot be cut short.
class ICancelCalls : public IUnknown {
 public:
  virtual HRESULT CancelCalls() = 0;

 protected:
  ~ICancelCalls() = default;
};

class IClassFactory : public IUnknown {
 public:
  virtual HRESULT CreateInstance(IUnknown* outer, const Guid& iid, void** out) = 0;
  virtual HRESULT LockServer(bool lock) = 0;

 protected:
  ~IClassFactory() = default;
};

class ISupportErrorInfo : public IUnknown {
 public:
  virtual HRESULT InterfaceSupportsErrorInfo(const Guid& iid) = 0;

 protected:
  ~ISupportErrorInfo() = default;
};

class IConnectionPointContainer;

class IConnectionPoint : public IUnknown {
 public:
  virtual HRESULT GetConnectionInterface(Guid* iid) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) = 0;
  virtual HRESULT Advise(IUnknown* sink, uint32_t* cookie) = 0;
  virtual HRESULT Unadvise(uint32_t cookie) = 0;
  // The cookies of the connected sinks, in connection order.
  virtual HRESULT EnumConnections(std::vector<uint32_t>* cookies) = 0;

 protected:
  ~IConnectionPoint() = default;
};

class IConnectionPointContainer : public IUnknown {
 public:
  // Each returned point is AddRef'ed for the caller.
  virtual HRESULT EnumConnectionPoints(std::vector<IConnectionPoint*>* points) = 0;
  virtual HRESULT FindConnectionPoint(const Guid& iid, IConnectionPoint** out) = 0;

 protected:
  ~IConnectionPointContainer() = default;
};

class IObjectWithSite : public IUnknown {
 public:
  virtual HRESULT SetSite(IUnknown* site) = 0;
  virtual HRESULT GetSite(const Guid& iid, void** out) = 0;

 protected:
  ~IObjectWithSite() = default;
};

class IProvideClassInfo : public IUnknown {
 public:
  virtual HRESULT GetClassInfo(ITypeInfo** out) = 0;

 protected:
  ~IProvideClassInfo() = default;
};

inline constexpr uint32_t GUIDKIND_DEFAULT_SOURCE_DISP_IID = 1;

class IProvideClassInfo2 : public IProvideClassInfo {
 public:
  virtual HRESULT GetGUID(uint32_t kind, Guid* out) = 0;

 protected:
  ~IProvideClassInfo2() = default;
};

// Typed QueryInterface helper.
template <class T>
HRESULT QueryAs(IUnknown* unk, const Guid& iid, T** out) {
  *out = nullptr;
  if (!unk) return E_POINTER;
  void* p = nullptr;
  HRESULT hr = unk->QueryInterface(iid, &p);
  if (Succeeded(hr)) *out = static_cast<T*>(p);
  return hr;
}

// Owning interface pointer (AddRef on copy, Release on destruction).
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes over a reference the caller already holds.
  static ComPtr Attach(T* p) { ComPtr c; c.p_ = p; return c; }
  ComPtr(const ComPtr& o) : p_(o.p_) { if (p_) p_->AddRef(); }
  ComPtr(ComPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ComPtr& operator=(ComPtr o) noexcept { std::swap(p_, o.p_); return *this; }
  ~ComPtr() { if (p_) p_->Release(); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out parameters: releases what is held and hands out the slot.
  T** put() { reset(); return &p_; }
  void** put_void() { reset(); return reinterpret_cast<void**>(&p_); }
  void reset() { if (p_) { p_->Release(); p_ = nullptr; } }
  T* detach() { T* p = p_; p_ = nullptr; return p; }

 private:
  T* p_ = nullptr;
};

}  // namespace autom
