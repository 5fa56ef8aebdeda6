// Variants and safe arrays: the values that cross a late-bound call. A variant holds one
// value of a tagged type; a safe array is a one-dimensional, bounds-checked array of
// variants with its own lower bound. Conversions follow the rules script engines expect:
// numbers convert with a range check (DISP_E_OVERFLOW), strings parse as numbers
// (DISP_E_TYPEMISMATCH when they are none), numbers print as decimal text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "component/automation/autom.h"

namespace autom {

// Type tags (the numbers are those of the common variant layout).
enum class VarType : uint16_t {
  Empty = 0,
  Null = 1,
  I2 = 2,
  I4 = 3,
  R8 = 5,
  Bstr = 8,
  Error = 10,
  Bool = 11,
  Variant = 12,  // element type of arrays and the "any" parameter type
  I1 = 16,
  UI1 = 17,
  UI2 = 18,
  UI4 = 19,
  I8 = 20,
  UI8 = 21,
  ArrayOfVariant = 0x2000 | 12,
};

const char* VarTypeName(VarType t);  // "u8", "string", "variant array", ...

class SafeArray;

class Variant {
 public:
  Variant() = default;
  Variant(const Variant& o);
  Variant(Variant&& o) noexcept;
  Variant& operator=(const Variant& o);
  Variant& operator=(Variant&& o) noexcept;
  ~Variant();

  static Variant I1(int8_t v) { return Signed(VarType::I1, v); }
  static Variant I2(int16_t v) { return Signed(VarType::I2, v); }
  static Variant I4(int32_t v) { return Signed(VarType::I4, v); }
  static Variant I8(int64_t v) { return Signed(VarType::I8, v); }
  static Variant UI1(uint8_t v) { return Unsigned(VarType::UI1, v); }
  static Variant UI2(uint16_t v) { return Unsigned(VarType::UI2, v); }
  static Variant UI4(uint32_t v) { return Unsigned(VarType::UI4, v); }
  static Variant UI8(uint64_t v) { return Unsigned(VarType::UI8, v); }
  static Variant R8(double v);
  static Variant Bool(bool v);
  static Variant Str(std::u16string s);
  static Variant Null();
  // A missing optional argument.
  static Variant Missing();
  // Takes ownership of the array.
  static Variant Array(std::unique_ptr<SafeArray> a);

  VarType type() const { return vt_; }
  bool IsEmpty() const { return vt_ == VarType::Empty; }
  bool IsMissing() const { return vt_ == VarType::Error && i_ == static_cast<int64_t>(DISP_E_PARAMNOTFOUND); }
  bool IsInteger() const;

  // Raw accessors for the integer tags (signed and unsigned views of the same value).
  int64_t AsInt64() const { return i_; }
  uint64_t AsUInt64() const { return static_cast<uint64_t>(i_); }
  double AsDouble() const { return r_; }
  bool AsBool() const { return i_ != 0; }
  const std::u16string& AsString() const { return s_; }
  const SafeArray* AsArray() const { return a_.get(); }
  SafeArray* AsArray() { return a_.get(); }

  void Clear();
  // Display form for hosts and logs: numbers in decimal, strings as they are, arrays as
  // their elements in brackets.
  std::string ToDisplay() const;

 private:
  static Variant Signed(VarType t, int64_t v) { Variant x; x.vt_ = t; x.i_ = v; return x; }
  static Variant Unsigned(VarType t, uint64_t v) { Variant x; x.vt_ = t; x.i_ = static_cast<int64_t>(v); return x; }

  VarType vt_ = VarType::Empty;
  int64_t i_ = 0;
  double r_ = 0;
  std::u16string s_;
  std::unique_ptr<SafeArray> a_;
};

// Converts `in` to type `to` (a scalar tag, Bstr, or Variant for "as it is").
// S_OK, DISP_E_OVERFLOW, DISP_E_TYPEMISMATCH or DISP_E_BADVARTYPE.
HRESULT ChangeType(const Variant& in, VarType to, Variant* out);

// One-dimensional array of variants.
class SafeArray {
 public:
  // nullptr when `count` elements cannot be had.
  static std::unique_ptr<SafeArray> CreateVector(int32_t lowerBound, uint32_t count);

  uint32_t Dimensions() const { return 1; }
  VarType ElementType() const { return VarType::Variant; }
  uint32_t Count() const { return static_cast<uint32_t>(elems_.size()); }
  // dim is 1-based; only 1 exists.
  HRESULT GetLBound(uint32_t dim, int32_t* out) const;
  HRESULT GetUBound(uint32_t dim, int32_t* out) const;
  HRESULT GetElement(int32_t index, Variant* out) const;
  HRESULT PutElement(int32_t index, const Variant& v);
  // Direct access by 0-based position (no bounds offset).
  const Variant& At(uint32_t pos) const { return elems_.at(pos); }

  std::unique_ptr<SafeArray> Clone() const;

 private:
  SafeArray() = default;
  int32_t lowerBound_ = 0;
  std::vector<Variant> elems_;
};

}  // namespace autom
