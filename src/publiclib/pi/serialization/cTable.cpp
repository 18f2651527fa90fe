/*
 * Implements the lookups of a text-keyed map of Var values. The typed getters check the key, find
 * the entry through Find and let the stored Var convert itself, so an absent entry and one that
 * does not convert both end in the caller's default. The Var helpers at the end need the full
 * cTable type, which Var.h only declares.
 */
#include "publiclib/pi/serialization/cTable.h"

#include "publiclib/pi/utility/piAssert.h"

namespace publiclib {

cTable::cTable() {}

cTable::~cTable() {}

const Var* cTable::Find(const char* pszKey) const {
  Entries::const_iterator it = mEntries.find(pszKey);
  return it == mEntries.end() ? NULL : &it->second;
}

int32_t cTable::GetType(const char* pszKey) const {
  piAssert(pszKey != NULL, 0);
  const Var* v = Find(pszKey);
  return v != NULL ? v->GetType() : 0;
}

int64_t cTable::GetI64(const char* pszKey, int64_t def) const {
  piAssert(pszKey != NULL, def);
  const Var* v = Find(pszKey);
  return v != NULL ? v->GetI64(def) : def;
}

double cTable::GetF64(const char* pszKey, double def) const {
  piAssert(pszKey != NULL, def);
  const Var* v = Find(pszKey);
  return v != NULL ? v->GetF64(def) : def;
}

std::string cTable::GetString(const char* pszKey, const char* def) const {
  piAssert(pszKey != NULL, def != NULL ? def : "");
  const Var* v = Find(pszKey);
  if (v != NULL) return v->GetString(def);
  // A std::string must not be built from a null pointer, so a null default becomes the empty text.
  return def != NULL ? def : "";
}

cTable* cTable::GetTable(const char* pszKey, cTable* def) const {
  piAssert(pszKey != NULL, def);
  const Var* v = Find(pszKey);
  return v != NULL ? v->GetTable(def) : def;
}

void cTable::Set(const char* pszKey, const Var& value) {
  piAssertVoid(pszKey != NULL);
  // map::insert leaves an existing key alone: after Set("a", 1) and Set("a", 2) the entry still
  // holds 1.
  mEntries.insert(Entries::value_type(pszKey, value));
}

void cTable::SetName(const char* pszName) { mstrName = pszName != NULL ? pszName : ""; }

void Var::RetainTable(cTable* t) { t->Retain(); }
void Var::ReleaseTable(cTable* t) { t->Release(); }
iRefObject* Var::TableObject(cTable* t) { return t; }

}  // namespace publiclib
