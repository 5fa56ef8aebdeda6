/*
 * Implements the tagged value passed through late-bound calls, its conversions, and the array type
 * it can hold. Integers, booleans and error codes share one 64-bit field, and the tag decides
 * whether it is read as signed or unsigned. ChangeType is the entry to conversion: integer targets
 * go through ToInteger, which brings every source to a sign and magnitude (Wide), checks the range
 * with Fits and builds the result with OfTag. Text is read by ParseNumber for integer, boolean and
 * double targets alike. Copying a variant copies its array too, through SafeArray::Clone.
 */
#include "component/automation/variant.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>

#include "platform/text.h"

namespace autom {

const char* VarTypeName(VarType t) {
  switch (t) {
    case VarType::Empty: return "empty";
    case VarType::Null: return "null";
    case VarType::I1: return "i8";
    case VarType::I2: return "i16";
    case VarType::I4: return "i32";
    case VarType::I8: return "i64";
    case VarType::UI1: return "u8";
    case VarType::UI2: return "u16";
    case VarType::UI4: return "u32";
    case VarType::UI8: return "u64";
    case VarType::R8: return "double";
    case VarType::Bstr: return "string";
    case VarType::Error: return "error";
    case VarType::Bool: return "bool";
    case VarType::Variant: return "variant";
    case VarType::ArrayOfVariant: return "variant array";
  }
  return "?";
}

// ---- Variant -------------------------------------------------------------------------------

Variant::Variant(const Variant& o) : vt_(o.vt_), i_(o.i_), r_(o.r_), s_(o.s_) {
  // The array is owned by one variant, so a copy needs its own; writing to an element of the copy
  // leaves the original unchanged.
  if (o.a_) a_ = o.a_->Clone();
}
Variant::Variant(Variant&& o) noexcept
    : vt_(o.vt_), i_(o.i_), r_(o.r_), s_(std::move(o.s_)), a_(std::move(o.a_)) {
  // Strings and arrays have been moved out, so the source must stop claiming their type; it
  // becomes Empty.
  o.vt_ = VarType::Empty;
  o.i_ = 0;
}
Variant& Variant::operator=(const Variant& o) {
  if (this != &o) {
    // The copy is finished before anything in *this changes, so an allocation failure leaves the
    // old value intact. It also allows o to be an element of the array that *this holds.
    Variant tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}
Variant& Variant::operator=(Variant&& o) noexcept {
  if (this != &o) {
    vt_ = o.vt_;
    i_ = o.i_;
    r_ = o.r_;
    s_ = std::move(o.s_);
    a_ = std::move(o.a_);
    o.vt_ = VarType::Empty;
    o.i_ = 0;
  }
  return *this;
}
// Defined here because deleting through the unique_ptr needs SafeArray to be complete, and it is
// only forward-declared where Variant is defined.
Variant::~Variant() = default;

Variant Variant::R8(double v) { Variant x; x.vt_ = VarType::R8; x.r_ = v; return x; }
// True is stored as -1, all bits set, so it converts to -1 in signed types and to 255 in UI1.
Variant Variant::Bool(bool v) { Variant x; x.vt_ = VarType::Bool; x.i_ = v ? -1 : 0; return x; }
Variant Variant::Str(std::u16string s) { Variant x; x.vt_ = VarType::Bstr; x.s_ = std::move(s); return x; }
Variant Variant::Null() { Variant x; x.vt_ = VarType::Null; return x; }
Variant Variant::Missing() {
  Variant x;
  // The marker is an error value with one particular code, which IsMissing compares. Other Error
  // variants are not missing arguments.
  x.vt_ = VarType::Error;
  x.i_ = DISP_E_PARAMNOTFOUND;
  return x;
}
Variant Variant::Array(std::unique_ptr<SafeArray> a) {
  Variant x;
  // A null array gives an Empty variant, so the array tag is not set without an array behind it.
  if (a) {
    x.vt_ = VarType::ArrayOfVariant;
    x.a_ = std::move(a);
  }
  return x;
}

bool Variant::IsInteger() const {
  switch (vt_) {
    case VarType::I1: case VarType::I2: case VarType::I4: case VarType::I8:
    case VarType::UI1: case VarType::UI2: case VarType::UI4: case VarType::UI8:
      return true;
    default:
      return false;
  }
}

void Variant::Clear() { *this = Variant(); }

std::string Variant::ToDisplay() const {
  switch (vt_) {
    case VarType::Empty: return "";
    case VarType::Null: return "Null";
    case VarType::Bool: return i_ ? "True" : "False";
    case VarType::R8: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.15g", r_);
      return buf;
    }
    case VarType::Bstr: return plat::Utf16ToUtf8(s_);
    case VarType::Error: return "Error " + HResultName(static_cast<HRESULT>(i_));
    // Unsigned tags need the unsigned view: the largest UI8 is held as -1 in i_ but has to print
    // as 18446744073709551615.
    case VarType::UI1: case VarType::UI2: case VarType::UI4: case VarType::UI8:
      return std::to_string(static_cast<uint64_t>(i_));
    case VarType::I1: case VarType::I2: case VarType::I4: case VarType::I8:
      return std::to_string(i_);
    case VarType::ArrayOfVariant: {
      std::string out = "[";
      // Elements are displayed recursively, so nested arrays show as nested brackets. An empty
      // array prints as [].
      for (uint32_t k = 0; a_ && k < a_->Count(); ++k) {
        if (k) out += ", ";
        out += a_->At(k).ToDisplay();
      }
      return out + "]";
    }
    case VarType::Variant: break;
  }
  return "?";
}

// ---- conversions ---------------------------------------------------------------------------

namespace {

// An integer of either sign with its full 64-bit magnitude.
struct Wide {
  bool negative = false;
  uint64_t magnitude = 0;
};

bool IsSignedTag(VarType t) {
  return t == VarType::I1 || t == VarType::I2 || t == VarType::I4 || t == VarType::I8;
}

Wide FromTag(const Variant& v) {
  Wide w;
  if (IsSignedTag(v.type()) || v.type() == VarType::Bool) {
    int64_t x = v.AsInt64();
    w.negative = x < 0;
    // Negating in unsigned arithmetic is defined even for INT64_MIN, whose magnitude 2^63 does not
    // fit int64_t.
    w.magnitude = w.negative ? (0 - static_cast<uint64_t>(x)) : static_cast<uint64_t>(x);
  } else {
    w.magnitude = v.AsUInt64();
  }
  return w;
}

// Rounds half to even, as script engines do when a fraction meets an integer type.
double RoundEven(double d) {
  double r = std::nearbyint(d);  // default rounding mode is to nearest, ties to even
  return r;
}

// Parses the text of a number: blanks around it, a sign, decimal digits with an optional
// fraction (rounded half to even), or &H hex / &O octal. false when it is no number;
// *overflow when it is one but does not fit 64 bits.
bool ParseNumber(const std::u16string& s, Wide* out, bool* overflow, bool* isFraction, double* asDouble) {
  *overflow = false;
  *isFraction = false;
  size_t i = 0, n = s.size();
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
  while (i < n && blank(s[i])) ++i;
  while (n > i && blank(s[n - 1])) --n;
  if (i >= n) return false;
  bool neg = false;
  if (s[i] == u'+' || s[i] == u'-') {
    neg = s[i] == u'-';
    ++i;
  }
  if (i >= n) return false;
  uint64_t mag = 0;
  if (s[i] == u'&' && i + 1 < n && (s[i + 1] == u'H' || s[i + 1] == u'h' || s[i + 1] == u'O' || s[i + 1] == u'o')) {
    unsigned base = (s[i + 1] == u'H' || s[i + 1] == u'h') ? 16 : 8;
    i += 2;
    if (i >= n) return false;
    for (; i < n; ++i) {
      char16_t c = s[i];
      unsigned d;
      if (c >= u'0' && c <= u'9') d = c - u'0';
      else if (base == 16 && c >= u'a' && c <= u'f') d = c - u'a' + 10;
      else if (base == 16 && c >= u'A' && c <= u'F') d = c - u'A' + 10;
      else return false;
      if (d >= base) return false;
      // The test comes before the multiplication, since the product itself would wrap unnoticed.
      // Scanning goes on after an overflow so that a bad character later in the text still makes
      // it no number.
      if (mag > (std::numeric_limits<uint64_t>::max() - d) / base) *overflow = true;
      mag = mag * base + d;
    }
    out->negative = neg && mag != 0;
    out->magnitude = mag;
    *asDouble = neg ? -static_cast<double>(mag) : static_cast<double>(mag);
    return true;
  }
  size_t digits = 0;
  std::string ascii;
  for (; i < n && s[i] >= u'0' && s[i] <= u'9'; ++i, ++digits) {
    unsigned d = s[i] - u'0';
    ascii += static_cast<char>(s[i]);
    // Same test in base 10. With mag at 1844674407370955161 a next digit of 5 still fits and gives
    // the largest uint64_t, while 6 sets *overflow.
    if (mag > (std::numeric_limits<uint64_t>::max() - d) / 10) *overflow = true;
    mag = mag * 10 + d;
  }
  std::string frac;
  if (i < n && s[i] == u'.') {
    ++i;
    for (; i < n && s[i] >= u'0' && s[i] <= u'9'; ++i) frac += static_cast<char>(s[i]);
  }
  // Anything left over, such as an exponent in "1e5", makes the text no number. "5." and ".5" are
  // accepted, a lone "." is not.
  if (i != n || (digits == 0 && frac.empty())) return false;
  // The double is read from the text and not from mag, so it keeps the fraction and is still right
  // when the integer part overflows 64 bits.
  std::string all = (neg ? "-" : "") + (ascii.empty() ? std::string("0") : ascii) + (frac.empty() ? "" : "." + frac);
  *asDouble = std::strtod(all.c_str(), nullptr);
  if (!frac.empty()) {
    *isFraction = true;
    // Round half to even on the exact digits.
    bool up = false;
    // The first fraction digit decides unless it is 5. Then later nonzero digits mean more than
    // half, and an exact half goes to the even neighbour: "2.5" gives 2, "3.5" gives 4, "2.51"
    // gives 3.
    if (frac[0] > '5') up = true;
    else if (frac[0] == '5') {
      bool rest = frac.find_first_not_of('0', 1) != std::string::npos;
      up = rest || (mag & 1u);
    }
    if (up) {
      if (mag == std::numeric_limits<uint64_t>::max()) *overflow = true;
      ++mag;
    }
  }
  // Zero never carries a sign. Otherwise "-0" or "-0.4" would be refused by Fits for unsigned
  // targets, which take no negative value.
  out->negative = neg && mag != 0;
  out->magnitude = mag;
  return true;
}

// Checks w against the range of an integer tag and yields its 64-bit pattern. UI8 values above
// INT64_MAX come out as negative int64_t, which is how Variant stores them.
bool Fits(const Wide& w, VarType to, int64_t* value) {
  int64_t lo = 0;
  uint64_t hi = 0;
  switch (to) {
    case VarType::I1: lo = INT8_MIN; hi = INT8_MAX; break;
    case VarType::I2: lo = INT16_MIN; hi = INT16_MAX; break;
    case VarType::I4: lo = INT32_MIN; hi = INT32_MAX; break;
    case VarType::I8: lo = INT64_MIN; hi = INT64_MAX; break;
    case VarType::UI1: hi = UINT8_MAX; break;
    case VarType::UI2: hi = UINT16_MAX; break;
    case VarType::UI4: hi = UINT32_MAX; break;
    case VarType::UI8: hi = UINT64_MAX; break;
    default: return false;
  }
  if (w.negative) {
    // For I1, lo is -128 and limit 128, so -128 fits and -129 does not. Unsigned tags leave lo at
    // 0, which rejects every negative number.
    uint64_t limit = 0 - static_cast<uint64_t>(lo);  // magnitude of the lowest value
    if (lo == 0 || w.magnitude > limit) return false;
    *value = static_cast<int64_t>(0 - w.magnitude);
    return true;
  }
  if (w.magnitude > hi) return false;
  *value = static_cast<int64_t>(w.magnitude);
  return true;
}

// The casts drop high bits, so v must already have passed Fits. The exception is -1 for True,
// where the cut is wanted: UI2 receives 65535.
Variant OfTag(VarType to, int64_t v) {
  switch (to) {
    case VarType::I1: return Variant::I1(static_cast<int8_t>(v));
    case VarType::I2: return Variant::I2(static_cast<int16_t>(v));
    case VarType::I4: return Variant::I4(static_cast<int32_t>(v));
    case VarType::I8: return Variant::I8(v);
    case VarType::UI1: return Variant::UI1(static_cast<uint8_t>(v));
    case VarType::UI2: return Variant::UI2(static_cast<uint16_t>(v));
    case VarType::UI4: return Variant::UI4(static_cast<uint32_t>(v));
    case VarType::UI8: return Variant::UI8(static_cast<uint64_t>(v));
    default: return Variant();
  }
}

bool IsIntegerTag(VarType t) {
  switch (t) {
    case VarType::I1: case VarType::I2: case VarType::I4: case VarType::I8:
    case VarType::UI1: case VarType::UI2: case VarType::UI4: case VarType::UI8:
      return true;
    default:
      return false;
  }
}

// Converts to one of the integer tags. *out is written only on success.
HRESULT ToInteger(const Variant& in, VarType to, Variant* out) {
  Wide w;
  switch (in.type()) {
    case VarType::Empty:
      *out = OfTag(to, 0);
      return S_OK;
    case VarType::Bool:
      // True is -1; unsigned targets take its bit pattern, as script engines do.
      if (in.AsBool() && !IsSignedTag(to)) {
        *out = OfTag(to, -1);
        return S_OK;
      }
      w = FromTag(in);
      break;
    case VarType::R8: {
      double d = in.AsDouble();
      // NaN and infinities have no integer value, and casting them would be undefined.
      if (!std::isfinite(d)) return DISP_E_OVERFLOW;
      // Rounding comes before the range check: for UI1, 254.5 becomes 254 and fits, while 255.5
      // becomes 256 and overflows.
      d = RoundEven(d);
      if (d >= 18446744073709551616.0 || d <= -9223372036854775809.0) return DISP_E_OVERFLOW;
      w.negative = d < 0;
      w.magnitude = w.negative ? static_cast<uint64_t>(-d) : static_cast<uint64_t>(d);
      break;
    }
    case VarType::Bstr: {
      bool overflow = false, fraction = false;
      double dbl = 0;
      // w already holds the rounded integer, so the fraction flag and the double are not needed
      // here. Empty or blank text is no number and gives a type mismatch, unlike an Empty variant,
      // which gives 0.
      if (!ParseNumber(in.AsString(), &w, &overflow, &fraction, &dbl)) return DISP_E_TYPEMISMATCH;
      if (overflow) return DISP_E_OVERFLOW;
      break;
    }
    default:
      if (!in.IsInteger()) return DISP_E_TYPEMISMATCH;
      w = FromTag(in);
      break;
  }
  int64_t v = 0;
  if (!Fits(w, to, &v)) return DISP_E_OVERFLOW;
  *out = OfTag(to, v);
  return S_OK;
}

// Widens char by char, which is right for ASCII only. It is used for the display text of numbers,
// booleans and Empty; strings are copied without coming here.
std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

// The order of the tests matters. A Variant target takes anything, Null, errors and arrays
// included, so it is handled before the tests that refuse them. *out keeps its old value on every
// failure.
HRESULT ChangeType(const Variant& in, VarType to, Variant* out) {
  if (!out) return E_POINTER;
  if (to == VarType::Variant) {
    *out = in;
    return S_OK;
  }
  if (in.type() == VarType::ArrayOfVariant || to == VarType::ArrayOfVariant) {
    if (in.type() == to) {
      *out = in;
      return S_OK;
    }
    return DISP_E_TYPEMISMATCH;
  }
  if (in.type() == VarType::Null || in.type() == VarType::Error) return DISP_E_TYPEMISMATCH;
  if (IsIntegerTag(to)) return ToInteger(in, to, out);
  switch (to) {
    case VarType::Bstr:
      if (in.type() == VarType::Bstr) *out = in;
      else *out = Variant::Str(Widen(in.ToDisplay()));
      return S_OK;
    case VarType::Bool:
      if (in.type() == VarType::Bstr) {
        std::string t = in.ToDisplay();
        for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The words must match in full, without blanks around them; numeric text may have blanks,
        // because ParseNumber trims them.
        if (t == "true" || t == "#true#") { *out = Variant::Bool(true); return S_OK; }
        if (t == "false" || t == "#false#") { *out = Variant::Bool(false); return S_OK; }
        Wide w;
        bool overflow = false, fraction = false;
        double d = 0;
        // The double decides, not the rounded integer: "0.4" is true although w would be 0.
        if (!ParseNumber(in.AsString(), &w, &overflow, &fraction, &d)) return DISP_E_TYPEMISMATCH;
        *out = Variant::Bool(d != 0);
        return S_OK;
      }
      if (in.type() == VarType::R8) { *out = Variant::Bool(in.AsDouble() != 0); return S_OK; }
      *out = Variant::Bool(in.AsInt64() != 0);
      return S_OK;
    case VarType::R8:
      switch (in.type()) {
        case VarType::Empty: *out = Variant::R8(0); return S_OK;
        case VarType::R8: *out = in; return S_OK;
        case VarType::Bstr: {
          Wide w;
          bool overflow = false, fraction = false;
          double d = 0;
          if (!ParseNumber(in.AsString(), &w, &overflow, &fraction, &d)) return DISP_E_TYPEMISMATCH;
          *out = Variant::R8(d);
          return S_OK;
        }
        // Needs its own case: through the signed view, values above INT64_MAX would turn negative.
        case VarType::UI8: *out = Variant::R8(static_cast<double>(in.AsUInt64())); return S_OK;
        // Covers the other integer tags and Bool, so True becomes -1.0.
        default: *out = Variant::R8(static_cast<double>(in.AsInt64())); return S_OK;
      }
    default:
      return DISP_E_BADVARTYPE;
  }
}

// ---- SafeArray -----------------------------------------------------------------------------

std::unique_ptr<SafeArray> SafeArray::CreateVector(int32_t lowerBound, uint32_t count) {
  // The upper bound must stay representable.
  if (static_cast<int64_t>(lowerBound) + count - 1 > INT32_MAX) return nullptr;
  std::unique_ptr<SafeArray> a(new (std::nothrow) SafeArray());
  if (!a) return nullptr;
  // Turns a failed allocation into the null return that callers check, so a huge count does not
  // end in an exception.
  try {
    a->elems_.resize(count);
  } catch (const std::bad_alloc&) {
    return nullptr;
  } catch (const std::length_error&) {
    return nullptr;
  }
  a->lowerBound_ = lowerBound;
  return a;
}

HRESULT SafeArray::GetLBound(uint32_t dim, int32_t* out) const {
  if (!out) return E_POINTER;
  if (dim != 1) return DISP_E_BADINDEX;
  *out = lowerBound_;
  return S_OK;
}

// The upper bound is inclusive: lower bound 5 with 3 elements gives 7. An empty array reports one
// less than its lower bound, so a loop from lower to upper runs zero times.
HRESULT SafeArray::GetUBound(uint32_t dim, int32_t* out) const {
  if (!out) return E_POINTER;
  if (dim != 1) return DISP_E_BADINDEX;
  *out = static_cast<int32_t>(static_cast<int64_t>(lowerBound_) + static_cast<int64_t>(elems_.size()) - 1);
  return S_OK;
}

HRESULT SafeArray::GetElement(int32_t index, Variant* out) const {
  if (!out) return E_POINTER;
  // Subtracting in 64 bits avoids overflow when index and lower bound lie far apart, such as
  // 2147483647 and -1. With lower bound 5, index 7 is position 2.
  int64_t pos = static_cast<int64_t>(index) - lowerBound_;
  if (pos < 0 || pos >= static_cast<int64_t>(elems_.size())) return DISP_E_BADINDEX;
  *out = elems_[static_cast<size_t>(pos)];
  return S_OK;
}

HRESULT SafeArray::PutElement(int32_t index, const Variant& v) {
  int64_t pos = static_cast<int64_t>(index) - lowerBound_;
  if (pos < 0 || pos >= static_cast<int64_t>(elems_.size())) return DISP_E_BADINDEX;
  // Stores a copy, so a nested array is cloned and the caller keeps its own.
  elems_[static_cast<size_t>(pos)] = v;
  return S_OK;
}

std::unique_ptr<SafeArray> SafeArray::Clone() const {
  std::unique_ptr<SafeArray> a(new SafeArray());
  a->lowerBound_ = lowerBound_;
  // Copying the elements runs Variant's copy constructor, which calls Clone again for nested
  // arrays, so the whole tree is duplicated. Unlike CreateVector, this lets an allocation failure
  // out as an exception.
  a->elems_ = elems_;
  return a;
}

}  // namespace autom
