/*
 * Holds one value of changing type as a tag (mnType) and a union (mValue), and converts it on
 * reading. Setters give back the old content through Clear before they store the new one: strings
 * are owned copies, objects and tables hold a reference, raw pointers are merely stored. Getters
 * fall back to a default for types they cannot convert. piDecodeVar builds a value from raw bytes:
 * Classify picks the kind, then DecodeInteger, strtod or a text copy produces the content.
 */
#include "publiclib/pi/serialization/Var.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <limits>

#include "publiclib/pi/utility/piAssert.h"

namespace publiclib {

namespace {

// Real to integer, truncated toward 0; NaN gives 0 and values outside the
// range saturate, so no conversion is undefined.
template <class T>
T TruncateReal(double d) {
  // Must come first: comparisons with NaN are false, so it would otherwise reach the cast.
  if (isnan(d)) return 0;
  // The minimum is a negated power of two and therefore exact as a double.
  if (d <= static_cast<double>(std::numeric_limits<T>::min())) {
    return std::numeric_limits<T>::min();
  }
  // The largest value of T is not exactly representable: compare with 2^bits.
  if (d >= -static_cast<double>(std::numeric_limits<T>::min())) {
    return std::numeric_limits<T>::max();
  }
  // Only values strictly between the limits get here: -3.9 gives -3, while 3e9 as int32_t has
  // already returned 2147483647.
  return static_cast<T>(d);
}

// Reads the leading number and ignores the rest: "12ab" gives 12, "ab" gives 0, and "1e3" gives 1.
int64_t ParseI64(const char* s) { return strtoll(s, NULL, 10); }

}  // namespace

Var::Var() { Init(); }
// Delegating to Var() sets the tag first; the setter's Clear would otherwise act on an
// uninitialized one.
Var::Var(bool b) : Var() { SetBoolean(b); }
Var::Var(int v) : Var() { SetI32(v); }
Var::Var(long v) : Var() { SetI64(v); }
Var::Var(long long v) : Var() { SetI64(v); }
Var::Var(float v) : Var() { SetF32(v); }
Var::Var(double v) : Var() { SetF64(v); }
Var::Var(const char* s) : Var() { SetString(s); }
Var::Var(void* p) : Var() { SetPointer(p); }
Var::Var(iRefObject* o) : Var() { SetObject(o); }
Var::Var(cTable* t) : Var() { SetTable(t); }
// The base is built afresh, so the copy does not take over the reference count of other.
Var::Var(const Var& other) : cIRefObjectImpl<iRefObject>() {
  Init();
  Copy(other);
}

Var& Var::operator=(const Var& other) {
  Copy(other);
  return *this;
}

Var::~Var() { Clear(); }

// Overwrites without releasing, so it may run only on a new value or once Clear has given the
// content back.
void Var::Init() {
  mnType = VAR_NULL;
  mValue.i64 = 0;
}

void Var::Clear() {
  switch (mnType) {
    case VAR_OBJECT:
      if (mValue.obj != NULL) mValue.obj->Release();
      break;
    case VAR_TABLE:
      if (mValue.table != NULL) ReleaseTable(mValue.table);
      break;
    case VAR_STRING:
      free(mValue.str);
      break;
    default:
      break;
  }
  // Resetting the tag makes a second Clear harmless, with no double free or release.
  Init();
}

void Var::SetNull() { Clear(); }

void Var::SetBoolean(bool b) {
  Clear();
  mnType = VAR_BOOLEAN;
  mValue.b = b;
}

void Var::SetI32(int32_t v) {
  Clear();
  mnType = VAR_I32;
  mValue.i32 = v;
}

void Var::SetI64(int64_t v) {
  Clear();
  mnType = VAR_I64;
  mValue.i64 = v;
}

void Var::SetF32(float v) {
  Clear();
  mnType = VAR_F32;
  mValue.f32 = v;
}

void Var::SetF64(double v) {
  Clear();
  mnType = VAR_F64;
  mValue.f64 = v;
}

// The pointer is not owned: Clear has no case for it. Null is stored as VAR_NULL.
void Var::SetPointer(void* p) {
  Clear();
  if (p == NULL) return;
  mnType = VAR_POINTER;
  mValue.ptr = p;
}

void Var::SetObject(iRefObject* o) {
  // Retain first: o may be the object this value holds.
  if (o != NULL) o->Retain();
  Clear();
  if (o == NULL) return;
  mnType = VAR_OBJECT;
  mValue.obj = o;
}

// Retains before Clear for the same reason as SetObject: t may be the table held here, with this
// as its last reference.
void Var::SetTable(cTable* t) {
  if (t != NULL) RetainTable(t);
  Clear();
  if (t == NULL) return;
  mnType = VAR_TABLE;
  mValue.table = t;
}

void Var::SetString(const char* s) {
  // Copy first: s may be this value's own text.
  char* copy = s != NULL ? strdup(s) : NULL;
  Clear();
  // A null s and a failed strdup both leave the value null; an empty text stays a VAR_STRING.
  if (copy == NULL) return;
  mnType = VAR_STRING;
  mValue.str = copy;
}

// Text is duplicated, while objects and tables are shared with one more reference.
void Var::Copy(const Var& other) {
  // Needed for the default case, where Clear would wipe the source before it is read.
  if (&other == this) return;
  switch (other.mnType) {
    case VAR_OBJECT:
      SetObject(other.mValue.obj);
      break;
    case VAR_TABLE:
      SetTable(other.mValue.table);
      break;
    case VAR_STRING:
      SetString(other.mValue.str);
      break;
    // These types own nothing, so copying tag and union is enough.
    default:
      Clear();
      mnType = other.mnType;
      mValue = other.mValue;
      break;
  }
}

// Tables count as objects, in line with GetObject; raw pointers do not.
bool Var::IsObject() const {
  return (mnType == VAR_OBJECT && mValue.obj != NULL) ||
         (mnType == VAR_TABLE && mValue.table != NULL);
}

int32_t Var::GetType() const {
  switch (mnType) {
    case VAR_POINTER:
    case VAR_OBJECT:
    case VAR_STRING:
    case VAR_TABLE:
      // One test serves all four types because the pointers share the union's storage.
      return mValue.ptr == NULL ? VAR_NULL : mnType;
    default:
      return mnType;
  }
}

bool Var::GetBoolean() const {
  switch (mnType) {
    case VAR_BOOLEAN:
      return mValue.b;
    case VAR_I32:
      return mValue.i32 != 0;
    case VAR_I64:
      return mValue.i64 != 0;
    case VAR_F32:
      return mValue.f32 != 0.0f;  // NaN compares unequal: true
    case VAR_F64:
      return mValue.f64 != 0.0;
    case VAR_STRING:
      // The text itself is not looked at: "false" and "0" are true as well.
      return mValue.str != NULL;
    case VAR_POINTER:
    case VAR_OBJECT:
    case VAR_TABLE:
      return mValue.ptr != NULL;
    default:
      return false;
  }
}

// Integers wrap but reals saturate: the integer 4294967297 gives 1, the real 4294967297.0 gives
// 2147483647. def is for null, pointer, object and table values; a text without a number gives 0.
int32_t Var::GetI32(int32_t def) const {
  switch (mnType) {
    case VAR_BOOLEAN:
      return mValue.b ? 1 : 0;
    case VAR_I32:
      return mValue.i32;
    case VAR_I64:
      return static_cast<int32_t>(static_cast<uint32_t>(mValue.i64));
    case VAR_F32:
      return TruncateReal<int32_t>(mValue.f32);
    case VAR_F64:
      return TruncateReal<int32_t>(mValue.f64);
    case VAR_STRING:
      if (mValue.str == NULL) return def;
      // Parsed as 64 bits and then cut to the low 32, so "4294967297" gives 1 like the integer.
      return static_cast<int32_t>(static_cast<uint32_t>(ParseI64(mValue.str)));
    default:
      return def;
  }
}

// A text is read as an integer only, so "1.9" gives 1; reals are truncated and saturated.
int64_t Var::GetI64(int64_t def) const {
  switch (mnType) {
    case VAR_BOOLEAN:
      return mValue.b ? 1 : 0;
    case VAR_I32:
      return mValue.i32;
    case VAR_I64:
      return mValue.i64;
    case VAR_F32:
      return TruncateReal<int64_t>(mValue.f32);
    case VAR_F64:
      return TruncateReal<int64_t>(mValue.f64);
    case VAR_STRING:
      if (mValue.str == NULL) return def;
      return ParseI64(mValue.str);
    default:
      return def;
  }
}

float Var::GetF32(float def) const {
  switch (mnType) {
    case VAR_BOOLEAN:
      return mValue.b ? 1.0f : 0.0f;
    case VAR_I32:
      // A float holds 24 significant bits: 16777217 becomes 16777216.
      return static_cast<float>(mValue.i32);
    case VAR_I64:
      return static_cast<float>(mValue.i64);
    case VAR_F32:
      return mValue.f32;
    case VAR_F64:
      return static_cast<float>(mValue.f64);
    case VAR_STRING:
      if (mValue.str == NULL) return def;
      return static_cast<float>(strtod(mValue.str, NULL));
    default:
      return def;
  }
}

double Var::GetF64(double def) const {
  switch (mnType) {
    case VAR_BOOLEAN:
      return mValue.b ? 1.0 : 0.0;
    case VAR_I32:
      return mValue.i32;
    case VAR_I64:
      // Exact up to 2^53 in magnitude; larger integers may be rounded.
      return static_cast<double>(mValue.i64);
    case VAR_F32:
      return mValue.f32;
    case VAR_F64:
      return mValue.f64;
    case VAR_STRING:
      if (mValue.str == NULL) return def;
      // Takes the longest numeric prefix: "1.5x" gives 1.5, and a text without a number gives 0,
      // not def.
      return strtod(mValue.str, NULL);
    default:
      return def;
  }
}

// Booleans, null, pointers, objects and tables give def, as does an empty text; a null def gives
// an empty string.
std::string Var::GetString(const char* def) const {
  char buffer[1024];
  switch (mnType) {
    case VAR_I32:
      snprintf(buffer, sizeof(buffer), "%d", mValue.i32);
      return buffer;
    case VAR_I64:
      snprintf(buffer, sizeof(buffer), "%lld", static_cast<long long>(mValue.i64));
      return buffer;
    case VAR_F32:
      snprintf(buffer, sizeof(buffer), "%f", static_cast<double>(mValue.f32));
      return buffer;
    case VAR_F64:
      // Six decimals, so 0.1 gives "0.100000". The largest double has 309 digits before the point,
      // which fits the buffer.
      snprintf(buffer, sizeof(buffer), "%f", mValue.f64);
      return buffer;
    case VAR_STRING:
      if (mValue.str != NULL && mValue.str[0] != '\0') return mValue.str;
      break;
    default:
      break;
  }
  return def != NULL ? def : "";
}

// The held object is returned without a Retain: a caller that keeps it beyond this value's life
// needs its own reference.
iRefObject* Var::GetObject(iRefObject* def) const {
  if (mnType == VAR_OBJECT && mValue.obj != NULL) return mValue.obj;
  if (mnType == VAR_TABLE && mValue.table != NULL) return TableObject(mValue.table);
  return def;
}

void* Var::GetPointer(void* def) const {
  if (mnType == VAR_POINTER && mValue.ptr != NULL) return mValue.ptr;
  return def;
}

// No Retain here either; the pointer is good as long as something holds the table.
cTable* Var::GetTable(cTable* def) const {
  if (mnType == VAR_TABLE && mValue.table != NULL) return mValue.table;
  return def;
}

namespace {

// Classes of piDecodeVar's automaton.
enum DecodeState {
  kStart,
  kSign,
  kDigits,  // accepting: integer
  kDot,
  kFraction,  // accepting: real
  kExpLetter,
  kExpSign,
  kExpDigits,  // accepting: real
  kText,
};

// Runs the bytes through the automaton and returns the state reached. "-12" ends in kDigits, ".5"
// in kFraction and "1.5e+3" in kExpDigits. An exponent needs both a fraction before it and a sign,
// so "1e5" and "1.5e5" are text. Inputs that break off, such as "-" or "5.", end in a state that
// piDecodeVar also treats as text.
DecodeState Classify(const uint8_t* p, uint64_t n) {
  DecodeState s = kStart;
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t c = p[i];
    const bool digit = c >= '0' && c <= '9';
    const bool sign = c == '+' || c == '-';
    switch (s) {
      case kStart:
        s = sign ? kSign : digit ? kDigits : c == '.' ? kDot : kText;
        break;
      case kSign:
        s = digit ? kDigits : c == '.' ? kDot : kText;
        break;
      case kDigits:
        s = digit ? kDigits : c == '.' ? kDot : kText;
        break;
      case kDot:
        s = digit ? kFraction : kText;
        break;
      case kFraction:
        s = digit ? kFraction : (c == 'e' || c == 'E') ? kExpLetter : kText;
        break;
      case kExpLetter:
        s = sign ? kExpSign : kText;
        break;
      case kExpSign:
      case kExpDigits:
        s = digit ? kExpDigits : kText;
        break;
      case kText:
        break;
    }
    // kText is never left again, so the remaining bytes need no look.
    if (s == kText) return kText;
  }
  return s;
}

// Decimal integer of the already classified bytes, saturated at the limits.
int64_t DecodeInteger(const uint8_t* p, uint64_t n) {
  // Needs n of at least 1 and bytes that Classify found to be kDigits; nothing is checked again
  // here.
  uint64_t i = 0;
  bool negative = false;
  if (p[0] == '+' || p[0] == '-') {
    negative = p[0] == '-';
    i = 1;
  }
  // Accumulate toward the sign so that the minimum is reachable.
  int64_t v = 0;
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < n; ++i) {
    const int d = p[i] - '0';
    if (negative) {
      // Tests before multiplying, since signed overflow is undefined. With v at
      // -922337203685477580, the digit 8 still fits and gives the minimum exactly; the digit 9
      // moves the bound to -922337203685477579 and saturates.
      if (v < (kMin + d) / 10) return kMin;
      v = v * 10 - d;
    } else {
      if (v > (kMax - d) / 10) return kMax;
      v = v * 10 + d;
    }
  }
  return v;
}

}  // namespace

// The bytes need no terminator; length alone bounds them. "42" becomes a VAR_I64 however small the
// number, "4.20" the real 4.2, and "v1" a text.
Var piDecodeVar(const void* pData1, uint64_t length) {
  piAssert(pData1 != NULL, Var());
  if (length == 0) return Var();
  const uint8_t* p = static_cast<const uint8_t*>(pData1);
  const DecodeState s = Classify(p, length);
  if (s == kDigits) return Var(static_cast<long long>(DecodeInteger(p, length)));
  if (s == kFraction || s == kExpDigits) {
    // Only digits, sign, '.' and 'e' remain: a bounded copy for strtod.
    const std::string text(reinterpret_cast<const char*>(p), static_cast<size_t>(length));
    return Var(strtod(text.c_str(), NULL));
  }
  // Text ends at the first zero byte: the 5 bytes "ab", zero, "cd" give "ab". A leading zero byte
  // gives an empty text, whereas length 0 gives null.
  const void* nul = memchr(p, '\0', static_cast<size_t>(length));
  const size_t textLen =
      nul != NULL ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) : length;
  Var v;
  // The temporary string supplies the terminator that SetString relies on.
  v.SetString(std::string(reinterpret_cast<const char*>(p), textLen).c_str());
  return v;
}

}  // namespace publiclib
