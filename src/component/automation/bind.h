// Builds a member's description and its late-bound call from the C++ member function of
// the interface, so that declared types, directions and the call always agree:
//
//   Bind<&IPrnCtrl::getEDS>(12, InvokeKind::Func, u"getEDS", {u"retLen", u"modidx", u"retData"}, help)
//
// Inputs are taken by value (integers) or by const reference (strings, variants); the one
// output is the last parameter, a pointer, and is the [out, retval].
#pragma once

#include <initializer_list>
#include <string>
#include <tuple>
#include <utility>

#include "component/automation/typeinfo.h"

namespace autom {
namespace bind_detail {

// Left undefined on purpose of use: a parameter type with no specialization below stops the build
// instead of being converted in some default way.
template <class T>
struct Slot;

// Holds one integer input for the length of a call. Every slot has the same shape, which Thunk
// relies on: vt and out for the description, a constructor taking the arguments and an index, Arg
// for the call and Finish for the result.
template <class T, VarType VT>
struct IntIn {
  static constexpr VarType vt = VT;
  static constexpr bool out = false;
  T v;
  IntIn(Variant* args, size_t i) : v(static_cast<T>(args[i].AsInt64())) {}
  T Arg() { return v; }
  void Finish(Variant*) {}
};

template <class T, VarType VT>
struct IntOut {
  static constexpr VarType vt = VT;
  static constexpr bool out = true;
  // Zeroed, so a method that succeeds without writing its output yields 0 and not an indeterminate
  // value.
  T v{};
  IntOut(Variant*, size_t) {}
  T* Arg() { return &v; }
  void Finish(Variant* r) {
    // A null result means the caller does not want the value; the method still ran with a real
    // pointer.
    if (!r) return;
    // The branch is chosen at compile time. A further VarType needs its own branch here: without
    // one the code still builds, but *r is left as it was.
    if constexpr (VT == VarType::UI1) *r = Variant::UI1(v);
    else if constexpr (VT == VarType::UI2) *r = Variant::UI2(v);
    else if constexpr (VT == VarType::UI4) *r = Variant::UI4(v);
    else if constexpr (VT == VarType::I2) *r = Variant::I2(v);
    else if constexpr (VT == VarType::I4) *r = Variant::I4(v);
  }
};

// The pointer alone tells directions apart: uint8_t is an input, uint8_t* an output of the same
// VarType. The using declaration is needed because constructors are not inherited by themselves,
// and Thunk builds each slot from (args, I).
template <> struct Slot<uint8_t> : IntIn<uint8_t, VarType::UI1> { using IntIn::IntIn; };
template <> struct Slot<uint16_t> : IntIn<uint16_t, VarType::UI2> { using IntIn::IntIn; };
template <> struct Slot<uint32_t> : IntIn<uint32_t, VarType::UI4> { using IntIn::IntIn; };
template <> struct Slot<int16_t> : IntIn<int16_t, VarType::I2> { using IntIn::IntIn; };
template <> struct Slot<int32_t> : IntIn<int32_t, VarType::I4> { using IntIn::IntIn; };
template <> struct Slot<uint8_t*> : IntOut<uint8_t, VarType::UI1> { using IntOut::IntOut; };
template <> struct Slot<uint16_t*> : IntOut<uint16_t, VarType::UI2> { using IntOut::IntOut; };
template <> struct Slot<uint32_t*> : IntOut<uint32_t, VarType::UI4> { using IntOut::IntOut; };
template <> struct Slot<int16_t*> : IntOut<int16_t, VarType::I2> { using IntOut::IntOut; };
template <> struct Slot<int32_t*> : IntOut<int32_t, VarType::I4> { using IntOut::IntOut; };

template <>
struct Slot<const std::u16string&> {
  static constexpr VarType vt = VarType::Bstr;
  static constexpr bool out = false;
  // Refers to the string without copying it, so the arguments must stay alive and unchanged until
  // the call is over.
  const std::u16string& v;
  Slot(Variant* args, size_t i) : v(args[i].AsString()) {}
  const std::u16string& Arg() { return v; }
  void Finish(Variant*) {}
};

template <>
struct Slot<std::u16string*> {
  static constexpr VarType vt = VarType::Bstr;
  static constexpr bool out = true;
  std::u16string v;
  Slot(Variant*, size_t) {}
  std::u16string* Arg() { return &v; }
  void Finish(Variant* r) {
    // Moved, not copied: the slot is discarded right after Finish.
    if (r) *r = Variant::Str(std::move(v));
  }
};

// The method may store a value of whatever type it likes here; it is passed on as it is, with no
// conversion to a declared type.
template <>
struct Slot<Variant*> {
  static constexpr VarType vt = VarType::Variant;
  static constexpr bool out = true;
  Variant v;
  Slot(Variant*, size_t) {}
  Variant* Arg() { return &v; }
  void Finish(Variant* r) {
    if (r) *r = std::move(v);
  }
};

template <auto PMF>
struct Thunk;

// Takes the member pointer apart into its class C and parameter types A. Only members returning
// HRESULT match, and a const member does not.
template <class C, class... A, HRESULT (C::*PMF)(A...)>
struct Thunk<PMF> {
  // self must have been made from a C*. A cast from void* cannot adjust for base classes, so the
  // address of another base of the same object would be misread.
  static HRESULT Call(void* self, Variant* args, Variant* ret) {
    return Impl(static_cast<C*>(self), args, ret, std::index_sequence_for<A...>{});
  }
  // args is indexed in declaration order, args[0] being the first parameter, unlike DispParams,
  // which holds positional arguments reversed; the caller has to reorder them. Output slots ignore
  // their index and read no argument.
  template <size_t... I>
  static HRESULT Impl(C* obj, Variant* args, Variant* ret, std::index_sequence<I...>) {
    // The slots live until Impl returns, so the pointers and references given out by Arg hold
    // through the call and Finish. For a method without parameters the tuple is empty, hence
    // maybe_unused.
    [[maybe_unused]] std::tuple<Slot<A>...> slots(Slot<A>(args, I)...);
    (void)args;
    (void)ret;
    HRESULT hr = (obj->*PMF)(std::get<I>(slots).Arg()...);
    // Inputs have an empty Finish, so only the output writes ret. After a failure ret is left
    // untouched.
    if (Succeeded(hr)) (std::get<I>(slots).Finish(ret), ...);
    return hr;
  }
  // Types and directions come from the signature, only the names from the caller. Given two names
  // for three parameters, the third gets an empty name; surplus names are ignored.
  static std::vector<ParamDesc> Params(std::initializer_list<const char16_t*> names) {
    std::vector<ParamDesc> out;
    const char16_t* const* n = names.begin();
    size_t count = names.size();
    // Counts up inside the comma fold, which runs left to right, so name k meets parameter k.
    size_t k = 0;
    ((out.push_back(ParamDesc{k < count ? std::u16string(n[k]) : std::u16string(), Slot<A>::vt,
                              Slot<A>::out ? static_cast<uint8_t>(kParamOut | kParamRetval) : kParamIn}),
      ++k),
     ...);
    return out;
  }
};

}  // namespace bind_detail

template <auto PMF>
FuncDesc Bind(DispId id, InvokeKind kind, const char16_t* name, std::initializer_list<const char16_t*> paramNames,
              std::u16string help) {
  FuncDesc f;
  f.dispid = id;
  f.name = name;
  f.kind = kind;
  f.params = bind_detail::Thunk<PMF>::Params(paramNames);
  f.help = std::move(help);
  // An ordinary function pointer suffices because the member is a template argument: each bound
  // member gets its own Call, and the description need not store the member pointer.
  f.call = &bind_detail::Thunk<PMF>::Call;
  return f;
}

}  // namespace autom
