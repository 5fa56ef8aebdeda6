// Type information: the description of a library's interfaces and classes (names, fixed
// dispids, parameter types and directions, help strings) and the late-bound call driven
// by it. An object answers IDispatch from its interface's description: names are looked
// up without regard to case, arguments are converted to the declared types, the
// [out, retval] parameter comes back as the call's result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "component/automation/autom.h"
#include "component/automation/variant.h"

namespace autom {

enum class InvokeKind : uint8_t { Func = 1, PropGet = 2, PropPut = 4 };

inline constexpr uint8_t kParamIn = 0x1;
inline constexpr uint8_t kParamOut = 0x2;
inline constexpr uint8_t kParamRetval = 0x8;

struct ParamDesc {
  std::u16string name;  // empty for property-put values
  VarType type = VarType::Empty;
  uint8_t flags = kParamIn;
  bool IsRetval() const { return (flags & kParamRetval) != 0; }
};

// Calls the member on the object (the interface pointer as void*) with the inputs already
// converted to their declared types, in declared order; writes the retval into *ret when
// ret is given.
using MemberCall = HRESULT (*)(void* self, Variant* args, Variant* ret);

struct FuncDesc {
  DispId dispid = 0;
  std::u16string name;
  InvokeKind kind = InvokeKind::Func;
  std::vector<ParamDesc> params;
  std::u16string help;
  MemberCall call = nullptr;

  uint32_t InputCount() const;
  const ParamDesc* Retval() const;
};

enum class TypeKind : uint8_t { Dual, DispInterface, CoClass };

struct TypeDesc {
  Guid guid;
  std::u16string name;
  std::u16string help;
  TypeKind kind = TypeKind::Dual;
  std::vector<FuncDesc> funcs;  // interfaces: members in slot order
  // Co-classes: the default interface and the default source (event) interface.
  Guid defaultInterface;
  Guid defaultSource;
};

struct LibDesc {
  Guid libid;
  std::u16string name;
  std::u16string help;
  uint16_t major = 1;
  uint16_t minor = 0;
  std::vector<const TypeDesc*> types;
};

class ITypeLib;

class ITypeInfo : public IUnknown {
 public:
  virtual const TypeDesc& Attributes() = 0;
  // memid -1: the type itself.
  virtual HRESULT GetDocumentation(DispId memid, std::u16string* name, std::u16string* help) = 0;
  virtual HRESULT GetFuncCount(uint32_t* count) = 0;
  virtual HRESULT GetFuncDesc(uint32_t index, const FuncDesc** out) = 0;
  virtual HRESULT GetIDsOfNames(const std::u16string* names, uint32_t count, DispId* ids) = 0;
  virtual HRESULT Invoke(void* instance, DispId member, uint16_t flags, DispParams* params,
                         Variant* result, ExcepInfo* excepInfo, uint32_t* argErr) = 0;
  virtual HRESULT GetContainingTypeLib(ITypeLib** out) = 0;

 protected:
  ~ITypeInfo() = default;
};

class ITypeLib : public IUnknown {
 public:
  virtual const LibDesc& Attributes() = 0;
  virtual uint32_t GetTypeInfoCount() = 0;
  virtual HRESULT GetTypeInfo(uint32_t index, ITypeInfo** out) = 0;
  virtual HRESULT GetTypeInfoOfGuid(const Guid& guid, ITypeInfo** out) = 0;
  // index -1: the library itself.
  virtual HRESULT GetDocumentation(int32_t index, std::u16string* name, std::u16string* help) = 0;

 protected:
  ~ITypeLib() = default;
};

// Case-insensitive comparison of ASCII names.
bool NameEquals(const std::u16string& a, const std::u16string& b);

// The late-bound call over one interface description, shared by every object.
HRESULT InvokeByDesc(const TypeDesc& type, void* instance, DispId member, uint16_t flags,
                     DispParams* params, Variant* result, uint32_t* argErr);
HRESULT IDsOfNamesByDesc(const TypeDesc& type, const std::u16string* names, uint32_t count, DispId* ids);

// A type library held in static storage for the life of the module: the descriptions and
// their type-info objects. Reference counts are not needed for objects that never go away.
class StaticTypeLib final : public ITypeLib {
 public:
  explicit StaticTypeLib(const LibDesc* desc);
  ~StaticTypeLib();
  StaticTypeLib(const StaticTypeLib&) = delete;
  StaticTypeLib& operator=(const StaticTypeLib&) = delete;

  HRESULT QueryInterface(const Guid& iid, void** out) override;
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  const LibDesc& Attributes() override { return *desc_; }
  uint32_t GetTypeInfoCount() override;
  HRESULT GetTypeInfo(uint32_t index, ITypeInfo** out) override;
  HRESULT GetTypeInfoOfGuid(const Guid& guid, ITypeInfo** out) override;
  HRESULT GetDocumentation(int32_t index, std::u16string* name, std::u16string* help) override;

  // Type info without reference counting (the library outlives it).
  ITypeInfo* InfoOf(const Guid& guid);

 private:
  class Info;
  const LibDesc* desc_;
  std::vector<Info*> infos_;
};

}  // namespace autom
