// A named map from text keys to Var values, ordered by byte-wise comparison
// of the keys; tables nest through values of the table kind. Not
// synchronised: one thread uses a table at a time. Getters with a null key
// print a piAssert line and return the default; Set with a null key changes
// nothing.
#pragma once

#include <stdint.h>

#include <map>
#include <string>

#include "publiclib/pi/serialization/Var.h"
#include "publiclib/pi/utility/cIRefObjectImpl.h"
#include "publiclib/pi/utility/iRefObject.h"

namespace publiclib {

class cTable : public cIRefObjectImpl<iRefObject> {
 public:
  typedef std::map<std::string, Var> Entries;

  cTable();
  ~cTable() override;

  // The stored value's GetType(), 0 when the key is absent.
  int32_t GetType(const char* pszKey) const;
  // The stored value's getter with that default, or the default when absent.
  int64_t GetI64(const char* pszKey, int64_t def) const;
  double GetF64(const char* pszKey, double def) const;
  std::string GetString(const char* pszKey, const char* def) const;
  cTable* GetTable(const char* pszKey, cTable* def) const;
  // Stores a copy of value when the key is absent; an existing entry stays.
  void Set(const char* pszKey, const Var& value);

  const std::string& GetName() const { return mstrName; }
  // A null name gives the empty name.
  void SetName(const char* pszName);

  // The entries in ascending key order.
  const Entries& GetEntries() const { return mEntries; }

 private:
  const Var* Find(const char* pszKey) const;

  std::string mstrName;
  Entries mEntries;
};

}  // namespace publiclib
