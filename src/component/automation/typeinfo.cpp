/*
 * Carries out late-bound calls from static descriptions. IDsOfNamesByDesc turns names into a
 * dispid and parameter positions; InvokeByDesc then picks the accessor that suits the call flags,
 * puts the arguments into declared order, converts each with ChangeType and calls the member's
 * function pointer. StaticTypeLib exposes the same descriptions as type-info objects, one Info for
 * each TypeDesc, whose lookups and calls go to those two functions. The descriptions are held by
 * pointer and not copied, so they must outlive the library.
 */
#include "component/automation/typeinfo.h"

namespace autom {

// Number of arguments a caller must supply. The retval is left out because it comes back through
// the result: a getter with one index and a retval counts 1.
uint32_t FuncDesc::InputCount() const {
  uint32_t n = 0;
  for (const auto& p : params) n += p.IsRetval() ? 0 : 1;
  return n;
}

const ParamDesc* FuncDesc::Retval() const {
  for (const auto& p : params) {
    if (p.IsRetval()) return &p;
  }
  return nullptr;
}

// Only A to Z are folded, so letters outside ASCII must match exactly.
static char16_t Fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

bool NameEquals(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

// Picks the accessor of a member that answers the call flags; *found stays null when there is
// none. Put flags are tested first and never fall back to a getter or method. With both the method
// and get flags set, a method wins over a getter. A plain method call on a property that has only
// a getter reads the property, so obj.Prop(1) works as an indexed read.
static InvokeKind KindFor(uint16_t flags, const TypeDesc& type, DispId member, const FuncDesc** found) {
  *found = nullptr;
  const FuncDesc* func = nullptr;
  const FuncDesc* get = nullptr;
  const FuncDesc* put = nullptr;
  for (const auto& f : type.funcs) {
    if (f.dispid != member) continue;
    if (f.kind == InvokeKind::Func) func = &f;
    if (f.kind == InvokeKind::PropGet) get = &f;
    if (f.kind == InvokeKind::PropPut) put = &f;
  }
  if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
    *found = put;
    return InvokeKind::PropPut;
  }
  if ((flags & DISPATCH_METHOD) && func) {
    *found = func;
    return InvokeKind::Func;
  }
  if ((flags & DISPATCH_PROPERTYGET) && get) {
    *found = get;
    return InvokeKind::PropGet;
  }
  // A script that reads a method as a value (x = obj.Method) passes both flags; a method
  // asked for as a property only is not there.
  if ((flags & DISPATCH_METHOD) && get) {
    *found = get;
    return InvokeKind::PropGet;
  }
  return InvokeKind::Func;
}

HRESULT InvokeByDesc(const TypeDesc& type, void* instance, DispId member, uint16_t flags,
                     DispParams* params, Variant* result, uint32_t* argErr) {
  bool known = false;
  for (const auto& f : type.funcs) known = known || f.dispid == member;
  if (!known) return DISP_E_MEMBERNOTFOUND;
  const FuncDesc* f = nullptr;
  InvokeKind kind = KindFor(flags, type, member, &f);
  if (!f || !f->call) return DISP_E_MEMBERNOTFOUND;

  DispParams none;
  if (!params) params = &none;
  if (params->argCount && !params->args) return E_INVALIDARG;
  // Keeps the subtraction that yields the positional count from wrapping. For a property put,
  // which needs exactly one named argument, it also means argCount is at least 1, so once argCount
  // equals inputs the index inputs - 1 is valid.
  if (params->namedArgCount > params->argCount) return E_INVALIDARG;

  const uint32_t inputs = f->InputCount();
  // Declared position of each incoming argument.
  std::vector<int32_t> slotOf(inputs, -1);  // rgvarg index for each declared input
  if (kind == InvokeKind::PropPut) {
    if (params->namedArgCount != 1 || !params->namedArgIds || params->namedArgIds[0] != DISPID_PROPERTYPUT)
      return DISP_E_PARAMNOTFOUND;
    if (params->argCount != inputs) return DISP_E_BADPARAMCOUNT;
    // The value is the named argument; any index arguments come positionally before it.
    slotOf[inputs - 1] = 0;
    for (uint32_t i = 0; i + 1 < inputs; ++i) slotOf[i] = static_cast<int32_t>(params->argCount - 1 - i);
  } else {
    if (params->argCount != inputs) return DISP_E_BADPARAMCOUNT;
    const uint32_t positional = params->argCount - params->namedArgCount;
    // Arguments arrive last first, with the named ones at the front of the array. With three
    // arguments of which one is named, positional is 2, so input 0 comes from args[2], input 1
    // from args[1], and the named argument sits in args[0].
    for (uint32_t i = 0; i < positional; ++i) slotOf[i] = static_cast<int32_t>(params->argCount - 1 - i);
    for (uint32_t k = 0; k < params->namedArgCount; ++k) {
      DispId id = params->namedArgIds ? params->namedArgIds[k] : DISPID_UNKNOWN;
      // A named id is the 0-based position of an input. It is refused when it is negative, past
      // the last input, or already filled by a positional or earlier named argument. Since
      // argCount equals inputs, refusing duplicates also ensures that no input is left without a
      // value.
      if (id < 0 || static_cast<uint32_t>(id) >= inputs || slotOf[static_cast<size_t>(id)] != -1) {
        if (argErr) *argErr = k;
        return DISP_E_PARAMNOTFOUND;
      }
      slotOf[static_cast<size_t>(id)] = static_cast<int32_t>(k);
    }
  }

  std::vector<Variant> converted(inputs);
  uint32_t input = 0;
  for (const auto& p : f->params) {
    if (p.IsRetval()) continue;
    const int32_t slot = slotOf[input];
    if (slot < 0) return DISP_E_PARAMNOTFOUND;
    const Variant& arg = params->args[slot];
    // Tested before ChangeType, which would let the missing marker through to a parameter of type
    // Variant and report a plain type mismatch for other types.
    if (arg.IsMissing()) {
      if (argErr) *argErr = static_cast<uint32_t>(slot);
      return DISP_E_PARAMNOTOPTIONAL;
    }
    HRESULT hr = ChangeType(arg, p.type, &converted[input]);
    if (Failed(hr)) {
      if (argErr) *argErr = static_cast<uint32_t>(slot);
      return hr;
    }
    ++input;
  }

  // The member writes into a local, so the caller's result never shows a half-finished value: it
  // receives ret only on success and is cleared when the call fails or the member has no retval.
  // The member gets a place for its retval even if the caller passed no result.
  Variant ret;
  HRESULT hr = f->call(instance, converted.data(), f->Retval() ? &ret : nullptr);
  if (result) {
    if (Succeeded(hr) && f->Retval()) *result = std::move(ret);
    else result->Clear();
  }
  return hr;
}

// names[0] is the member and the rest are its parameters. Each entry of ids is filled even on
// failure, with DISPID_UNKNOWN for the names not found, so a caller can see which ones were wrong.
// If the member itself is unknown, its parameters are not looked up.
HRESULT IDsOfNamesByDesc(const TypeDesc& type, const std::u16string* names, uint32_t count, DispId* ids) {
  if (!names || !ids || count == 0) return E_INVALIDARG;
  const FuncDesc* member = nullptr;
  for (const auto& f : type.funcs) {
    if (NameEquals(f.name, names[0])) {
      member = &f;
      break;
    }
  }
  HRESULT hr = S_OK;
  ids[0] = member ? member->dispid : DISPID_UNKNOWN;
  if (!member) hr = DISP_E_UNKNOWNNAME;
  for (uint32_t i = 1; i < count; ++i) {
    ids[i] = DISPID_UNKNOWN;
    if (!member) continue;
    // Parameter names are looked up across every accessor of the member.
    for (const auto& f : type.funcs) {
      if (f.dispid != member->dispid) continue;
      // k counts all declared parameters, while InvokeByDesc numbers inputs only. The two agree as
      // long as a retval is declared after the inputs. When several accessors use the same
      // parameter name, the last match sets the id.
      for (size_t k = 0; k < f.params.size(); ++k) {
        if (!f.params[k].name.empty() && NameEquals(f.params[k].name, names[i])) ids[i] = static_cast<DispId>(k);
      }
    }
    if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

// ---- static type library -------------------------------------------------------------------

class StaticTypeLib::Info final : public ITypeInfo {
 public:
  Info(StaticTypeLib* lib, const TypeDesc* desc) : lib_(lib), desc_(desc) {}
  HRESULT QueryInterface(const Guid& iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_ITypeInfo) {
      *out = static_cast<ITypeInfo*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Fixed counts: nothing is tracked, and Release never deletes. The StaticTypeLib that created
  // the object frees it, so pointers handed out must not be used after the library is gone.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  const TypeDesc& Attributes() override { return *desc_; }
  HRESULT GetDocumentation(DispId memid, std::u16string* name, std::u16string* help) override {
    if (memid == -1) {
      if (name) *name = desc_->name;
      if (help) *help = desc_->help;
      return S_OK;
    }
    for (const auto& f : desc_->funcs) {
      if (f.dispid == memid) {
        if (name) *name = f.name;
        if (help) *help = f.help;
        return S_OK;
      }
    }
    return TYPE_E_ELEMENTNOTFOUND;
  }
  HRESULT GetFuncCount(uint32_t* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<uint32_t>(desc_->funcs.size());
    return S_OK;
  }
  HRESULT GetFuncDesc(uint32_t index, const FuncDesc** out) override {
    if (!out) return E_POINTER;
    if (index >= desc_->funcs.size()) return TYPE_E_ELEMENTNOTFOUND;
    *out = &desc_->funcs[index];
    return S_OK;
  }
  HRESULT GetIDsOfNames(const std::u16string* names, uint32_t count, DispId* ids) override {
    return IDsOfNamesByDesc(*desc_, names, count, ids);
  }
  HRESULT Invoke(void* instance, DispId member, uint16_t flags, DispParams* params, Variant* result,
                 ExcepInfo* excepInfo, uint32_t* argErr) override {
    (void)excepInfo;
    return InvokeByDesc(*desc_, instance, member, flags, params, result, argErr);
  }
  HRESULT GetContainingTypeLib(ITypeLib** out) override {
    if (!out) return E_POINTER;
    *out = lib_;
    return S_OK;
  }

 private:
  StaticTypeLib* lib_;
  const TypeDesc* desc_;
};

StaticTypeLib::StaticTypeLib(const LibDesc* desc) : desc_(desc) {
  // Keeps infos_ in the same order as desc_->types. InfoOf and GetDocumentation rely on one index
  // meaning the same type in both lists, so the types must not change afterwards.
  for (const TypeDesc* t : desc_->types) infos_.push_back(new Info(this, t));
}

StaticTypeLib::~StaticTypeLib() {
  for (Info* i : infos_) delete i;
}

HRESULT StaticTypeLib::QueryInterface(const Guid& iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_ITypeLib) {
    *out = static_cast<ITypeLib*>(this);
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

uint32_t StaticTypeLib::GetTypeInfoCount() { return static_cast<uint32_t>(infos_.size()); }

HRESULT StaticTypeLib::GetTypeInfo(uint32_t index, ITypeInfo** out) {
  if (!out) return E_POINTER;
  if (index >= infos_.size()) return TYPE_E_ELEMENTNOTFOUND;
  *out = infos_[index];
  return S_OK;
}

HRESULT StaticTypeLib::GetTypeInfoOfGuid(const Guid& guid, ITypeInfo** out) {
  if (!out) return E_POINTER;
  *out = InfoOf(guid);
  // InfoOf returns null for an unknown guid, so *out is null whenever the lookup fails.
  return *out ? S_OK : TYPE_E_ELEMENTNOTFOUND;
}

ITypeInfo* StaticTypeLib::InfoOf(const Guid& guid) {
  for (size_t i = 0; i < infos_.size(); ++i) {
    if (desc_->types[i]->guid == guid) return infos_[i];
  }
  return nullptr;
}

HRESULT StaticTypeLib::GetDocumentation(int32_t index, std::u16string* name, std::u16string* help) {
  if (index == -1) {
    if (name) *name = desc_->name;
    if (help) *help = desc_->help;
    return S_OK;
  }
  // The sign is tested first because a negative index cast to size_t would become a huge number.
  if (index < 0 || static_cast<size_t>(index) >= desc_->types.size()) return TYPE_E_ELEMENTNOTFOUND;
  if (name) *name = desc_->types[static_cast<size_t>(index)]->name;
  if (help) *help = desc_->types[static_cast<size_t>(index)]->help;
  return S_OK;
}

}  // namespace autom
