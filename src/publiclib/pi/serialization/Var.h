// Tagged value of the pi layer: null, boolean, 32- or 64-bit integer, single
// or double real, untyped pointer, reference-counted object, text or table,
// with converting getters. Values are normally copied; as an iRefObject a
// value can also be held by reference. Not synchronised: one thread uses a
// value at a time; the counts of held objects are atomic.
#pragma once

#include <stdint.h>

#include <string>

#include "publiclib/pi/utility/cIRefObjectImpl.h"
#include "publiclib/pi/utility/iRefObject.h"

namespace publiclib {

class cTable;

class Var : public cIRefObjectImpl<iRefObject> {
 public:
  // Type tags (GetType). VAR_RESERVED is never produced and reads like null.
  enum {
    VAR_NULL = 0,
    VAR_BOOLEAN = 1,
    VAR_I32 = 2,
    VAR_I64 = 3,
    VAR_F32 = 4,
    VAR_F64 = 5,
    VAR_POINTER = 6,
    VAR_OBJECT = 7,
    VAR_STRING = 8,
    VAR_RESERVED = 9,
    VAR_TABLE = 10,
  };

  // A pointer, object, text or table value is never null: constructing or
  // setting one from a null pointer gives the null value.
  Var();
  Var(bool b);         // NOLINT: implicit by design
  Var(int v);          // NOLINT
  Var(long v);         // NOLINT: the 64-bit kind on every build
  Var(long long v);    // NOLINT: the 64-bit kind
  Var(float v);        // NOLINT
  Var(double v);       // NOLINT
  Var(const char* s);  // NOLINT: copies the text
  Var(void* p);        // NOLINT
  Var(iRefObject* o);  // NOLINT: retains
  Var(cTable* t);      // NOLINT: retains
  Var(const Var& other);
  Var& operator=(const Var& other);
  ~Var() override;

  // Setters release what the value held first.
  void SetNull();
  void SetBoolean(bool b);
  void SetI32(int32_t v);
  void SetI64(int64_t v);
  void SetF32(float v);
  void SetF64(double v);
  void SetPointer(void* p);
  void SetObject(iRefObject* o);
  void SetTable(cTable* t);
  void SetString(const char* s);
  // Takes the other's kind and payload: objects and tables are shared (one
  // more reference), texts copied. Copying a value onto itself changes
  // nothing.
  void Copy(const Var& other);
  // Null tag and cleared payload without releasing anything (raw storage).
  void Init();

  bool IsNull() const { return mnType == VAR_NULL; }
  // An object or table value.
  bool IsObject() const;
  int32_t GetType() const;

  // Converting getters; the default is returned when no conversion applies.
  bool GetBoolean() const;
  int32_t GetI32(int32_t def) const;
  int64_t GetI64(int64_t def) const;
  float GetF32(float def) const;
  double GetF64(double def) const;
  // Integers "%d"/"%lld", reals "%f", a non-empty text itself; otherwise the
  // default (empty for a null default).
  std::string GetString(const char* def) const;
  iRefObject* GetObject(iRefObject* def) const;
  void* GetPointer(void* def) const;
  cTable* GetTable(cTable* def) const;

 private:
  void Clear();
  // A held table's count and its object view; defined with cTable
  // (cTable.cpp), whose type Var only declares.
  static void RetainTable(cTable* t);
  static void ReleaseTable(cTable* t);
  static iRefObject* TableObject(cTable* t);

  int32_t mnType;
  union {
    bool b;
    int32_t i32;
    int64_t i64;
    float f32;
    double f64;
    void* ptr;
    iRefObject* obj;
    char* str;
    cTable* table;
  } mValue;
};

// The most specific value the bytes spell: a decimal integer (64-bit kind,
// saturated), a real ("[+-]digits.digits" with an optional "e[+-]digits")
// or else the text up to the first NUL. Null value for length 0 and (with a
// piAssert line) for null bytes.
Var piDecodeVar(const void* pData1, uint64_t length);

}  // namespace publiclib
