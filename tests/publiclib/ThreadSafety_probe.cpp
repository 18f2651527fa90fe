// Compiled by clang with -Wthread-safety as errors (tests/CMakeLists.txt):
// as it stands it must compile; with any one PLANT_* defined it must fail,
// so the lock types stay capabilities and the macros stay attributes.
#include <condition_variable>

#include "publiclib/Mutex.h"

namespace {

class Account {
 public:
  void Add(int n) EXCLUDES(m_lock) {
    publiclib::AutoLock lock(m_lock);
    AddLocked(n);
  }
  int Read() EXCLUDES(m_lock) {
#ifdef PLANT_UNLOCKED_READ
    return m_total;
#else
    publiclib::AutoLock lock(m_lock);
    return m_total;
#endif
  }
  void Twice(int n) EXCLUDES(m_lock) {
    {
#ifndef PLANT_MISSING_REQUIRES
      publiclib::AutoLock lock(m_lock);
#endif
      AddLocked(n);
    }
    AddLocked2(n);
  }

 private:
  void AddLocked(int n) REQUIRES(m_lock) { m_total += n; }
  void AddLocked2(int n) EXCLUDES(m_lock) {
#ifdef PLANT_EXCLUDED_HELD
    publiclib::AutoLock lock(m_lock);
    Add(n);
#else
    Add(n);
#endif
  }

  publiclib::Mutex m_lock;
  int m_total GUARDED_BY(m_lock) = 0;
};

class Queue {
 public:
  void Push() {
    publiclib::CondLock lock(m_mutex);
    ++m_items;
    m_ready.notify_one();
  }
  void Pop() {
    publiclib::CondLock lock(m_mutex);
    while (m_items == 0) m_ready.wait(lock.Native());
#ifdef PLANT_COND_UNLOCKED
    lock.Unlock();
#endif
    --m_items;
  }

 private:
  publiclib::CondMutex m_mutex;
  std::condition_variable m_ready;
  int m_items GUARDED_BY(m_mutex) = 0;
};

publiclib::StaticMutex g_lock;
int g_count GUARDED_BY(g_lock) = 0;

void Bump() {
#ifndef PLANT_STATIC_UNLOCKED
  g_lock.Lock();
#endif
  ++g_count;
#ifndef PLANT_STATIC_UNLOCKED
  g_lock.Unlock();
#endif
}

}  // namespace

int main() {
  Account a;
  a.Add(1);
  a.Twice(2);
  Queue q;
  q.Push();
  q.Pop();
  Bump();
  return a.Read() == 5 ? 0 : 1;
}
