// Process-wide instance of T, created on first use under a per-type mutex
// with a non-throwing allocation. Any thread may call GetInstance; it returns
// null when the allocation failed (the next call tries again). The instance
// lives until the process ends, except for the foundation objects that the
// shut-down sequence deletes itself (it exchanges m_pInstance with null).
#pragma once

#include <atomic>
#include <new>

#include "publiclib/Mutex.h"

namespace publiclib {

template <class T>
class Singleton {
 public:
  static T* GetInstance() {
    T* p = m_pInstance.load(std::memory_order_acquire);
    if (p != nullptr) return p;
    AutoLock lock(Lock());
    p = m_pInstance.load(std::memory_order_relaxed);
    if (p == nullptr) {
      p = new (std::nothrow) T();
      m_pInstance.store(p, std::memory_order_release);
    }
    return p;
  }

  // The per-type creation lock; built on first use, so a singleton may be
  // reached from any static initialiser.
  static Mutex& Lock() {
    static Mutex m_mutex;
    return m_mutex;
  }

  static std::atomic<T*> m_pInstance;
};

template <class T>
std::atomic<T*> Singleton<T>::m_pInstance{nullptr};

}  // namespace publiclib
