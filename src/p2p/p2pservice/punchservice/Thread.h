// The NAT layer's own thread objects over POSIX threads: a runnable interface
// and a thread that runs either its target's run() or its own override.
// A Thread is started once by its owner, joined, then deleted by the owner;
// the running thread only writes the state (atomic) and its id. Nothing here
// throws; start() answers false when the system refuses a new thread.
#pragma once

#include <pthread.h>

#include <atomic>

namespace punchservice {

class Runnable {
 public:
  virtual void run(void* arg) = 0;

 protected:
  ~Runnable() = default;
};

class Thread final : public Runnable {
 public:
  enum State { STATE_CREATED = 0, STATE_RUNNING = 1, STATE_FINISHED = -1 };

  Thread();
  explicit Thread(Runnable* target);
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Creates the thread with the stored attributes; true when it exists.
  bool start(void* arg = nullptr);
  // Runs the target's run(arg), when there is a target.
  void run(void* arg) override;
  // Waits until the thread has ended; at once when it was never started.
  void join();
  // ms 0 waits like join(); otherwise polls the state every 1 ms for at most
  // ms + 1 checks. At once when the thread was never started.
  void join(unsigned long ms);

  static int getNextThreadNum();
  static pthread_t getCurrentThreadID() { return pthread_self(); }
  pthread_t getThreadID() const { return m_id.load(); }
  int getState() const { return m_state.load(); }
  int getThreadNum() const { return m_num; }
  bool operator==(const Thread* other) const { return other != nullptr && other->m_num == m_num; }
  // True when the calling thread is other's thread.
  bool isEquals(Thread* other) const;

  // Affect only threads started afterwards.
  void setThreadScope(bool system);
  void setThreadPriority(int prio);
  int getThreadPriority() const { return m_param.sched_priority; }

 private:
  static void* entry(void* self);

  int m_num;
  Runnable* m_target = nullptr;
  std::atomic<pthread_t> m_id{0};
  std::atomic<int> m_state{STATE_CREATED};
  bool m_started = false;
  bool m_joined = false;
  pthread_t m_handle{};
  pthread_attr_t m_attr;
  struct sched_param m_param {};
  void* m_arg = nullptr;
};

}  // namespace punchservice
