// The one select thread that serves every non-blocking TCP connection of the
// process, and its record of one connection.
//
// TcpLayer (a Singleton) runs ThreadFunc on its own thread: it watches every
// listed TcpSocket, sleeping in select until a descriptor is ready, the
// nearest time-out is due or it is signalled (a new record, connect, receive
// time-out, close or stop), enforces the connect and idle-receive time-outs and calls
// the socket's TcpObserver, always while holding the layer's recursive lock.
// A callback may Create, Connect, Send, SetRecvTimeout and Close any link,
// its own included, but must not destroy the object whose callback runs.
//
// A TcpSocket is shared by the layer and its link through a reference count:
// the layer drops its reference when it unlists a closed or failed record,
// the link when it closes; the last one frees it. So a link never touches
// freed memory, whatever the layer did with the record meanwhile.
#pragma once

#include <stdint.h>

#include <atomic>
#include <vector>

#include "publiclib/Mutex.h"
#include "publiclib/Thread.h"
#include "publiclib/WakeEvent.h"

namespace publiclib {

enum {
  TCP_ERR_NO_SOCKET = 4353,
  TCP_ERR_SOCKET = 4357,
  TCP_ERR_CONNECT_TIMEOUT = 4358,
  TCP_ERR_RECV = 4360,
  TCP_ERR_RECV_TIMEOUT = 4361,
  TCP_ERR_SELECT = 4365,
};

enum {
  LINK_TIMED_OUT = 0,
  LINK_CREATED = 1,
  LINK_CONNECTING = 2,
  LINK_CONNECTED = 3,
  LINK_RECEIVING = 4,
  LINK_CLOSED = 5,
  LINK_ERROR = 6,
};

// Receiver of one record's events; called on the layer thread under its lock.
class TcpObserver {
 public:
  virtual void OnConnect(int err) = 0;
  virtual void OnRecv(int err, const char* data, int len) = 0;
  virtual void OnError(int err) = 0;
  virtual void OnClose(bool byPeer) = 0;

 protected:
  ~TcpObserver() = default;
};

class TcpSocket {
 public:
  // Blocking send on the calling thread, waiting for writability in 20 ms
  // slices. Returns the bytes sent (fewer when timeoutMs > 0 has passed or
  // select failed), or -1 with the state LINK_ERROR on a socket error. Never
  // raises SIGPIPE. timeoutMs <= 0 waits without limit.
  int Send(const char* data, int len, int flags, int timeoutMs);

  int GetState() const { return m_state.load(); }
  int GetFd() const { return m_fd.load(); }

 private:
  friend class TcpLayer;
  TcpSocket() = default;
  void Release();
  // Moves a live record (states 0..4) to LINK_ERROR.
  void MarkError();
  bool IsWatched() const {
    const int s = m_state.load();
    return m_fd.load() >= 0 && s >= LINK_CREATED && s <= LINK_RECEIVING;
  }

  std::atomic<TcpObserver*> m_observer{nullptr};
  std::atomic<int> m_fd{-1};
  std::atomic<int64_t> m_lastActivity{0};
  std::atomic<int64_t> m_expected{0};
  std::atomic<int> m_connectTimeout{0};
  std::atomic<int> m_recvTimeout{0};
  std::atomic<unsigned> m_remoteIp{0};
  std::atomic<unsigned short> m_remotePort{0};
  std::atomic<int> m_state{LINK_TIMED_OUT};
  // Under the layer's lock: still on the active or new list.
  bool m_listed = false;
  std::atomic<int> m_refs{0};
};

class TcpLayer : public ThreadT<TcpLayer> {
 public:
  // Send's writability slices, and the bound of a select pass when no wake-up
  // descriptor could be made; receive buffer of one readable event.
  static constexpr int kSelectTimeoutMs = 20;
  static constexpr int kRecvBufferSize = 32768;

  TcpLayer();
  ~TcpLayer() override;

  // Binds ThreadFunc and starts the thread unless it runs; false on failure.
  bool StartThread();
  // Stops the thread and joins it without limit; the records are released.
  void StopThread();
  // Wakes the select thread (also for Stop): it rebuilds its sets and its
  // time-out at once.
  void Signal() override;
  // The select loop; returns 0 when the stop flag is set.
  int ThreadFunc();

  // Link operations (any thread; they take the layer's lock).
  // A new non-blocking socket with linger {on, 0}, queued in LINK_CREATED;
  // null when the socket cannot be made or its descriptor is too large for
  // select. The caller holds one reference.
  static TcpSocket* CreateSocket(TcpObserver* observer);
  // The next three take the link's record slot and read it under the lock,
  // so a record that another thread closes meanwhile is never touched.
  // 0 started (or completed), -1 empty slot, TCP_ERR_NO_SOCKET, TCP_ERR_SOCKET.
  static int ConnectSocket(const std::atomic<TcpSocket*>& slot, unsigned ip, unsigned short port,
                           int timeoutMs);
  static void SetRecvTimeout(const std::atomic<TcpSocket*>& slot, int64_t expectedBytes,
                             int timeoutMs);
  // Empties the slot and ends the caller's interest: a listed record is
  // closed and gets no more callbacks; then the caller's reference is dropped.
  static void CloseSocket(std::atomic<TcpSocket*>& slot);

  Mutex& GetLock() RETURN_CAPABILITY(m_lock) { return m_lock; }
  // Number of select passes so far (idle-cost figures and tests).
  uint64_t PassCount() const { return m_passes.load(std::memory_order_relaxed); }
  size_t RecordCount();

  // Wall-clock milliseconds, the base of every time-out of the layer.
  static int64_t NowMs();

 private:
  void RunThread() { ThreadFunc(); }
  void Queue(TcpSocket* s);
  void Unlist(TcpSocket* s) REQUIRES(m_lock);
  void ReleaseAll() REQUIRES(m_lock);
  bool OnLayerThread() const;
  // Observer calls of one pass: on the layer thread, holding the lock.
  void DispatchReady(TcpSocket* s, int fd, bool readable, bool writable, bool failed)
      REQUIRES(m_lock);
  void CheckTimeouts(TcpSocket* s, int64_t now) REQUIRES(m_lock);
  // Milliseconds until the record's connect or receive time-out is due (0
  // when due), -1 when it has none.
  static int64_t TimeoutLeftMs(TcpSocket* s, int64_t now);

  Mutex m_lock;
  std::vector<TcpSocket*> m_active GUARDED_BY(m_lock);
  std::vector<TcpSocket*> m_new GUARDED_BY(m_lock);
  // The layer thread's own: the receive buffer, and the records of one pass
  // (filled under the lock, used by the same thread after select).
  std::vector<char> m_buffer;
  std::vector<std::pair<TcpSocket*, int>> m_watched;
  std::atomic<uint64_t> m_passes{0};
  WakeEvent m_wake;  // notified by Signal
};

}  // namespace publiclib
