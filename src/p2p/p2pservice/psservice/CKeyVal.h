// The bag of an old peer-server message: key id -> one typed CKeyPair cell.
// The bag owns its cells and keeps them in a pool when cleared, so a bag
// parsed again and again stops allocating. One thread at a time; no locks.
// SetKey reports a cell that cannot be allocated by returning false (the key
// stays absent); GetKey is false for an absent key or a cell of the wrong
// kind, leaving the output unchanged.
#pragma once

#include <map>
#include <new>
#include <vector>

#include "p2p/p2pservice/psservice/CKeyPair.h"

namespace TC {
// Selects the copy-by-value form of SetKey / GetKey; carries no data.
template <int N>
struct Int2Type {
  enum { value = N };
};
}  // namespace TC

template <typename K>
class CKeyVal {
 public:
  struct ValPtr {
    bool used;
    CKeyPair* cell;
  };
  typedef std::map<K, CKeyPair*> Map;

  CKeyVal() : m_cursor(0) {}
  ~CKeyVal() {
    for (ValPtr* rec : m_pool) {
      delete rec->cell;
      delete rec;
    }
  }
  CKeyVal(const CKeyVal&) = delete;
  CKeyVal& operator=(const CKeyVal&) = delete;

  // Empties the map for reuse; every cell stays allocated in the pool.
  void Clear() {
    m_map.clear();
    for (ValPtr* rec : m_pool) rec->used = false;
    m_cursor = 0;
  }

  // Stores value under key (the cell takes the value's type). False when a
  // new cell is needed and cannot be allocated.
  template <typename V>
  bool SetKey(K key, const V& value, TC::Int2Type<1> = TC::Int2Type<1>()) {
    typename Map::iterator it = m_map.find(key);
    if (it != m_map.end()) {
      it->second->Set(value);
      return true;
    }
    while (m_cursor < m_pool.size() && m_pool[m_cursor]->used) ++m_cursor;
    if (m_cursor < m_pool.size() && m_pool[m_cursor]->cell != nullptr) {
      ValPtr* rec = m_pool[m_cursor];
      rec->cell->Set(value);
      rec->used = true;
      m_map[key] = rec->cell;
      return true;
    }
    CKeyPair* cell = new (std::nothrow) CKeyPair(value);
    if (cell == nullptr) return false;
    ValPtr* rec = new (std::nothrow) ValPtr{true, cell};
    if (rec == nullptr) {
      delete cell;
      return false;
    }
    try {
      m_pool.push_back(rec);
    } catch (...) {
      delete cell;
      delete rec;
      return false;
    }
    m_cursor = m_pool.size();
    try {
      m_map[key] = cell;
    } catch (...) {
      rec->used = false;
      return false;
    }
    return true;
  }

  template <typename V>
  bool GetKey(K key, V& out, TC::Int2Type<1> = TC::Int2Type<1>()) const {
    const CKeyPair* cell = Find(key);
    return cell != nullptr && cell->Get(out);
  }

  bool HasKey(K key) const { return Find(key) != nullptr; }
  const CKeyPair* Find(K key) const {
    typename Map::const_iterator it = m_map.lower_bound(key);
    return (it != m_map.end() && it->first == key) ? it->second : nullptr;
  }
  const Map& GetMap() const { return m_map; }
  size_t PoolSize() const { return m_pool.size(); }

 private:
  Map m_map;
  std::vector<ValPtr*> m_pool;
  size_t m_cursor;
};
