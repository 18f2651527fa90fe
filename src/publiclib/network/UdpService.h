// The one shared UDP socket of the process and its select thread.
//
// UdpService (a Singleton) binds the first free port of 22345..23344 in Init
// and runs SelectThread, which sleeps until the socket is readable or Stop
// wakes it, then reads datagrams in batches (recvmmsg) until the socket is
// empty or kMaxPerWake were read, so stop and session changes are still seen
// between rounds. Every datagram (at most 4096 bytes; a longer one arrives
// truncated) goes to the session registered under the sender's
// address, else to the catch-all session under (0, 0), else drops it. A
// select or receive error calls OnError(errno) of every session. Session
// callbacks run on the select thread while the service's recursive lock is
// held; a callback may send, Create or destroy other sessions, never its own.
// Senders use the descriptor with sendto directly, without the lock.
//
// UdpSession<T> forwards OnRecvFrom/OnError to members of its owner. Create
// and the destructor may run on any thread and take the service's lock, so a
// session is never destroyed during one of its callbacks.
#pragma once

#include <stdint.h>
#include <sys/select.h>

#include <atomic>
#include <map>

#include "publiclib/Mutex.h"
#include "publiclib/Singleton.h"
#include "publiclib/Thread.h"
#include "publiclib/WakeEvent.h"

namespace publiclib {

struct tagSessionKey {
  unsigned ip;          // host order
  unsigned short port;  // host order
  bool operator<(const tagSessionKey& o) const { return ip != o.ip ? ip < o.ip : port < o.port; }
  bool operator==(const tagSessionKey& o) const { return ip == o.ip && port == o.port; }
};

class IUdpSession {
 public:
  virtual ~IUdpSession() = default;
  virtual void OnRecvFrom(int err, const char* data, int len, unsigned ip, unsigned short port) = 0;
  virtual void OnError(int err) = 0;
};

class UdpService : public ThreadT<UdpService> {
 public:
  static constexpr unsigned short kFirstPort = 22345;
  static constexpr unsigned short kLastPort = 23344;
  static constexpr int kRecvBufferBytes = 4194304;
  static constexpr int kSendBufferBytes = 2097152;
  static constexpr int kDatagramSize = 4096;
  static constexpr int kBatch = 32;        // datagrams per recvmmsg
  static constexpr int kMaxPerWake = 256;  // datagrams per readable wake-up
  static constexpr int kLogEvery = 500;

  UdpService();
  ~UdpService() override;

  // Ports Init tries, in ascending order (a seam for tests; the daemon keeps
  // 22345..23344). Call before Init.
  void SetPortRange(unsigned short first, unsigned short last);

  // Creates and binds the socket and starts the select thread. False (and no
  // thread) when no socket can be made, no port of the range binds or the
  // descriptor cannot be made non-blocking; a second call does nothing.
  bool Init();
  // Stops and joins the thread, closes the socket and forgets every session.
  void Uninit();

  // Sets the stop flag and wakes the select thread.
  void Stop() override;

  int SelectThread();
  void HandleSelectEvent(const fd_set& readSet, const fd_set& exceptSet);

  int GetSocket() const { return m_socket.load(); }
  unsigned short GetLocalPort() const { return m_localPort.load(); }

  // Session registry (any thread; takes the lock).
  void Register(const tagSessionKey& key, IUdpSession* session);
  // Removes the entry under key only when it maps to session.
  void RemoveKey(const tagSessionKey& key, IUdpSession* session);
  // Removes every entry that maps to session.
  void Unregister(IUdpSession* session);
  IUdpSession* Lookup(const tagSessionKey& key);
  size_t SessionCount();

  Mutex& GetLock() RETURN_CAPABILITY(m_lock) { return m_lock; }
  uint64_t PassCount() const { return m_passes.load(std::memory_order_relaxed); }

 private:
  void RunThread() { SelectThread(); }
  void ErrorToAll(int err);
  // Lookup with the lock already held.
  IUdpSession* LookupLocked(const tagSessionKey& key) REQUIRES(m_lock);
  // Reads until the socket is empty or kMaxPerWake datagrams were handed on.
  void DrainSocket(int fd);

  std::atomic<int> m_socket{-1};
  WakeEvent m_wake;                              // notified by Stop
  char (*m_datagrams)[kDatagramSize] = nullptr;  // kBatch receive buffers
  std::atomic<unsigned short> m_localPort{0};
  Mutex m_lock;
  std::map<tagSessionKey, IUdpSession*> m_sessions GUARDED_BY(m_lock);
  // Set before Init; the counters are the select thread's own.
  unsigned short m_firstPort = kFirstPort;
  unsigned short m_lastPort = kLastPort;
  int m_selectErrors = 0;
  int m_selectEvents = 0;
  int m_exceptEvents = 0;
  std::atomic<uint64_t> m_passes{0};
};

template <class T>
class UdpSession : public IUdpSession {
 public:
  typedef void (T::*RecvFn)(int err, const char* data, int len, unsigned ip, unsigned short port);
  typedef void (T::*ErrorFn)(int err);

  UdpSession() : m_service(Singleton<UdpService>::GetInstance()) {}
  ~UdpSession() override {
    // The service may already be gone at shut-down.
    if (UdpService* service = Singleton<UdpService>::m_pInstance.load()) service->Unregister(this);
  }
  UdpSession(const UdpSession&) = delete;
  UdpSession& operator=(const UdpSession&) = delete;

  void SetOwner(T* owner, RecvFn onRecv, ErrorFn onError) {
    m_owner = owner;
    m_onRecv = onRecv;
    m_onError = onError;
  }

  // Registers the session under (ip, port), host order, replacing another
  // session under that key; (0, 0) makes it the catch-all. Its earlier key is
  // dropped when that had a non-zero address and port. Always true.
  bool Create(unsigned ip, unsigned short port) {
    UdpService* service = Singleton<UdpService>::m_pInstance.load();
    if (service == nullptr) return true;
    AutoLock lock(service->GetLock());
    if (m_key.ip != 0 && m_key.port != 0) service->RemoveKey(m_key, this);
    m_key.ip = ip;
    m_key.port = port;
    service->Register(m_key, this);
    return true;
  }

  const tagSessionKey& GetKey() const { return m_key; }
  UdpService* GetService() const { return m_service; }

  void OnRecvFrom(int err, const char* data, int len, unsigned ip, unsigned short port) override {
    if (m_owner != nullptr && m_onRecv != nullptr) (m_owner->*m_onRecv)(err, data, len, ip, port);
  }
  void OnError(int err) override {
    if (m_owner != nullptr && m_onError != nullptr) (m_owner->*m_onError)(err);
  }

 private:
  tagSessionKey m_key{0, 0};
  UdpService* m_service;
  T* m_owner = nullptr;
  RecvFn m_onRecv = nullptr;
  ErrorFn m_onError = nullptr;
};

}  // namespace publiclib
