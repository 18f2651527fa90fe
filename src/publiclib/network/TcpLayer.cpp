/*
 * Drives TCP connections from one select loop. CreateSocket queues a record, ConnectSocket starts
 * its connect, and ThreadFunc moves queued records to the active list, watches them and passes
 * each ready one to DispatchReady, the others to CheckTimeouts. The state changes before the
 * observer is called, so a callback finds the new state in place. Apart from shut-down, records
 * leave the list lazily: they are first marked closed or failed, and the start of a later pass
 * unlists them. Send runs on the caller's thread without the layer's lock and touches only atomic
 * fields of the record.
 */
#include "publiclib/network/TcpLayer.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "publiclib/Singleton.h"
#include "publiclib/WakeEvent.h"
#include "publiclib/network/SimpleSocket.h"

namespace publiclib {

int64_t TcpLayer::NowMs() {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return 0;
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

void TcpSocket::Release() {
  // fetch_sub answers the count before the subtraction, so 1 means that this was the last
  // reference.
  if (m_refs.fetch_sub(1) != 1) return;
  // The exchange hands the descriptor to one closer only; Unlist and CloseSocket take it the same
  // way, and whoever comes later gets -1.
  const int fd = m_fd.exchange(-1);
  if (fd >= 0) close(fd);
  delete this;
}

void TcpSocket::MarkError() {
  int s = m_state.load();
  // A failed exchange reloads s, so a record that becomes LINK_CLOSED meanwhile ends the loop and
  // stays closed.
  while (s <= LINK_RECEIVING && !m_state.compare_exchange_weak(s, LINK_ERROR)) {
  }
}

int TcpSocket::Send(const char* data, int len, int flags, int timeoutMs) {
  const int fd = m_fd.load();
  if (fd < 0 || fd >= FD_SETSIZE) return -1;
  const int64_t start = TcpLayer::NowMs();
  if (len <= 0) return 0;
  if (data == nullptr) return -1;
  int sent = 0;
  for (;;) {
    fd_set wset, eset;
    FD_ZERO(&wset);
    FD_ZERO(&eset);
    FD_SET(fd, &wset);
    FD_SET(fd, &eset);
    // Set up afresh on every turn, as are the sets, because select may change its arguments.
    struct timeval tv = {0, TcpLayer::kSelectTimeoutMs * 1000};
    const int n = select(fd + 1, nullptr, &wset, &eset, &tv);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sent;
    }
    if (n > 0 && FD_ISSET(fd, &eset)) {
      MarkError();
      return -1;
    }
    if (n > 0 && FD_ISSET(fd, &wset)) {
      // MSG_NOSIGNAL: a peer that has gone must fail the send, not end the process.
      const ssize_t r =
          send(fd, data + sent, static_cast<size_t>(len - sent), flags | MSG_NOSIGNAL);
      if (r > 0) {
        sent += static_cast<int>(r);
        if (sent >= len) return sent;
        continue;
      }
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      MarkError();
      return -1;
    }
    // Only a slice that moved no data gets here, so a send that keeps progressing is not cut
    // short. With timeoutMs 50 and a blocked socket, the third 20 ms slice ends the wait at about
    // 60 ms.
    if (timeoutMs > 0 && TcpLayer::NowMs() - start >= timeoutMs) return sent;
  }
}

TcpLayer::TcpLayer() : m_buffer(kRecvBufferSize) { SetOwner(this, &TcpLayer::RunThread); }

TcpLayer::~TcpLayer() {
  StopThread();
  // The thread is joined by now; this takes care of records queued after its last pass, or when it
  // never ran.
  AutoLock lock(m_lock);
  ReleaseAll();
}

bool TcpLayer::StartThread() {
  // Without a wake-up descriptor the select passes are bounded instead.
  m_wake.Open();
  SetOwner(this, &TcpLayer::RunThread);
  return Start();
}

void TcpLayer::StopThread() {
  Stop();
  Join(Thread::kInfinite);
  // Closed only after the join, because the thread selects on this descriptor until it ends.
  m_wake.Close();
}

void TcpLayer::Signal() {
  // The loop sleeps in one of two places, so both are woken: Thread::Signal ends the Wait used
  // while nothing is watched, and m_wake ends a select.
  Thread::Signal();
  m_wake.Notify();
}

bool TcpLayer::OnLayerThread() const {
  const pthread_t handle = GetThreadID();
  return handle != 0 && pthread_equal(handle, pthread_self());
}

size_t TcpLayer::RecordCount() {
  AutoLock lock(m_lock);
  return m_active.size() + m_new.size();
}

// The layer thread moves the record to the active list at its next pass. The signal follows the
// unlock, so the woken thread does not run into this lock.
void TcpLayer::Queue(TcpSocket* s) {
  {
    AutoLock lock(m_lock);
    m_new.push_back(s);
    s->m_listed = true;
  }
  Signal();
}

void TcpLayer::Unlist(TcpSocket* s) {
  s->m_listed = false;
  const int fd = s->m_fd.exchange(-1);
  if (fd >= 0) close(fd);
  // Gives up the layer's reference and may free the record, so callers must drop their list entry
  // without looking at s again.
  s->Release();
}

void TcpLayer::ReleaseAll() {
  // Merged without duplicates, since Unlist must give back the layer's single reference just once
  // per record.
  for (TcpSocket* s : m_new)
    if (std::find(m_active.begin(), m_active.end(), s) == m_active.end()) m_active.push_back(s);
  m_new.clear();
  for (TcpSocket* s : m_active) {
    // Observers are detached without a callback; a link that still holds the record sees
    // LINK_CLOSED when it asks for the state.
    s->m_observer.store(nullptr);
    s->m_state.store(LINK_CLOSED);
    Unlist(s);
  }
  m_active.clear();
}

TcpSocket* TcpLayer::CreateSocket(TcpObserver* observer) {
  TcpLayer* layer = Singleton<TcpLayer>::GetInstance();
  if (layer == nullptr) return nullptr;
  const int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) return nullptr;
  // select cannot watch a descriptor at or above FD_SETSIZE.
  if (fd >= FD_SETSIZE) {
    close(fd);
    return nullptr;
  }
  if (!SimpleSocket::SetLingerNonBlocking(fd)) {
    close(fd);
    return nullptr;
  }
  TcpSocket* s = new (std::nothrow) TcpSocket();
  if (s == nullptr) {
    close(fd);
    return nullptr;
  }
  // Every field is set before Queue, after which the layer thread can already work on the record.
  s->m_observer.store(observer);
  s->m_fd.store(fd);
  s->m_state.store(LINK_CREATED);
  s->m_refs.store(2);  // the link and the layer
  layer->Queue(s);
  return s;
}

int TcpLayer::ConnectSocket(const std::atomic<TcpSocket*>& slot, unsigned ip, unsigned short port,
                            int timeoutMs) {
  TcpLayer* layer = Singleton<TcpLayer>::m_pInstance.load();
  if (layer == nullptr) return slot.load() == nullptr ? -1 : TCP_ERR_NO_SOCKET;
  int rc;
  {
    AutoLock lock(layer->m_lock);
    TcpSocket* s = slot.load();
    if (s == nullptr) return -1;
    const int fd = s->m_fd.load();
    if (fd < 0 || !s->m_listed) return TCP_ERR_NO_SOCKET;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(ip);
    addr.sin_port = htons(port);
    rc = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
    // EINPROGRESS is the normal answer of a non-blocking connect. A connect that completes at once
    // also goes through LINK_CONNECTING: the socket is then writable, and the next pass reports
    // OnConnect from the layer thread.
    if (rc == 0 || errno == EINPROGRESS) {
      s->m_remoteIp.store(ip);
      s->m_remotePort.store(port);
      s->m_connectTimeout.store(timeoutMs);
      s->m_lastActivity.store(NowMs());
      s->m_state.store(LINK_CONNECTING);
      rc = 0;
    } else {
      // The caller learns of this failure from the return code alone; no observer call follows,
      // and a later pass unlists the record.
      s->m_state.store(LINK_ERROR);
      rc = TCP_ERR_SOCKET;
    }
  }
  // A layer asleep on records it does not watch must see the new connect.
  if (rc == 0) layer->Signal();
  return rc;
}

void TcpLayer::SetRecvTimeout(const std::atomic<TcpSocket*>& slot, int64_t expectedBytes,
                              int timeoutMs) {
  TcpLayer* layer = Singleton<TcpLayer>::m_pInstance.load();
  if (layer == nullptr) return;
  AutoLock lock(layer->m_lock);
  TcpSocket* s = slot.load();
  if (s == nullptr) return;
  // The receive time-out runs only while this count is above 0; DispatchReady lowers it with each
  // block received.
  s->m_expected.store(expectedBytes);
  s->m_lastActivity.store(NowMs());
  s->m_recvTimeout.store(timeoutMs);
  // Only a connected record changes state: a closed, failed or timed-out one
  // must stay so.
  const int state = s->m_state.load();
  if (state == LINK_CONNECTED || state == LINK_RECEIVING)
    s->m_state.store(timeoutMs > 0 ? LINK_RECEIVING : LINK_CONNECTED);
  // A layer asleep in select must take the new time-out into account.
  if (!layer->OnLayerThread()) layer->Signal();
}

void TcpLayer::CloseSocket(std::atomic<TcpSocket*>& slot) {
  TcpLayer* layer = Singleton<TcpLayer>::m_pInstance.load();
  if (layer == nullptr) {
    if (TcpSocket* s = slot.exchange(nullptr)) s->Release();
    return;
  }
  bool wake = false;
  TcpSocket* s;
  {
    AutoLock lock(layer->m_lock);
    s = slot.exchange(nullptr);
    if (s == nullptr) return;
    if (s->m_listed) {
      // Callbacks run under this same lock, so no other thread can be inside one now and none can
      // start afterwards.
      s->m_observer.store(nullptr);
      // The layer thread may be inside select on this descriptor: closing it
      // there would fail the select of every link. Off the layer thread the
      // layer closes it at its next pass.
      if (layer->OnLayerThread() || layer->GetThreadID() == 0) {
        const int fd = s->m_fd.exchange(-1);
        if (fd >= 0) close(fd);
      } else {
        wake = true;
      }
      s->m_lastActivity.store(0);
      s->m_connectTimeout.store(0);
      s->m_recvTimeout.store(0);
      s->m_expected.store(0);
      // From here IsWatched is false: the rest of a running pass skips the record, and the next
      // pass unlists it.
      s->m_state.store(LINK_CLOSED);
    }
  }
  // A listed record outlives this call through the layer's own reference; an unlisted one may be
  // freed here.
  s->Release();
  if (wake) layer->Signal();
}

void TcpLayer::DispatchReady(TcpSocket* s, int fd, bool readable, bool writable, bool failed) {
  if (failed) {
    s->MarkError();
    if (TcpObserver* o = s->m_observer.load()) o->OnError(TCP_ERR_SOCKET);
    return;
  }
  const int state = s->m_state.load();
  if (state == LINK_CONNECTING) {
    if (!writable) return;
    // A writable connecting socket has either connected or failed.
    int soerr = 0;
    socklen_t len = sizeof(soerr);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr == 0) {
      // Must precede the callback: SetRecvTimeout, called from OnConnect, starts the receive
      // time-out only on a record already connected.
      s->m_state.store(LINK_CONNECTED);
      if (TcpObserver* o = s->m_observer.load()) o->OnConnect(0);
    } else {
      s->m_state.store(LINK_ERROR);
      if (TcpObserver* o = s->m_observer.load()) o->OnConnect(TCP_ERR_SOCKET);
    }
    return;
  }
  if (!readable || (state != LINK_CONNECTED && state != LINK_RECEIVING)) return;
  // One read per pass keeps a busy link from holding up the others; whatever is left makes the
  // next select return at once.
  const ssize_t n = recv(fd, m_buffer.data(), m_buffer.size(), 0);
  if (n > 0) {
    s->m_lastActivity.store(NowMs());
    // fetch_sub answers the old count, hence the second subtraction: with 1000 expected, a block
    // of 400 leaves 600, and a further 600 leaves 0 and ends the wait.
    const int64_t left = s->m_expected.fetch_sub(n) - n;
    if (left < 1) {
      s->m_expected.store(0);
      int expect = LINK_RECEIVING;
      // Changes the state only if it is still LINK_RECEIVING, so an error set by a Send on another
      // thread is kept.
      s->m_state.compare_exchange_strong(expect, LINK_CONNECTED);
    }
    // Called last, so that a new expected count set by the callback through SetRecvTimeout is not
    // overwritten by the bookkeeping above.
    if (TcpObserver* o = s->m_observer.load()) o->OnRecv(0, m_buffer.data(), static_cast<int>(n));
  } else if (n == 0) {
    s->m_state.store(LINK_CLOSED);
    if (TcpObserver* o = s->m_observer.load()) o->OnClose(true);
  } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
    s->MarkError();
    if (TcpObserver* o = s->m_observer.load()) o->OnError(TCP_ERR_RECV);
  }
}

int64_t TcpLayer::TimeoutLeftMs(TcpSocket* s, int64_t now) {
  const int state = s->m_state.load();
  int limit = 0;
  if (state == LINK_CONNECTING) {
    limit = s->m_connectTimeout.load();
  } else if (state == LINK_RECEIVING && s->m_lastActivity.load() != 0 && s->m_expected.load() > 0) {
    limit = s->m_recvTimeout.load();
  }
  // A limit of 0 or less means no time-out, for a connect as well as for a receive.
  if (limit <= 0) return -1;
  const int64_t elapsed = now - s->m_lastActivity.load();
  // A clock that stepped back waits one whole time-out at most.
  if (elapsed < 0) return limit;
  // With a limit of 5000 and 1200 ms elapsed, 3800 ms remain.
  return elapsed >= limit ? 0 : limit - elapsed;
}

void TcpLayer::CheckTimeouts(TcpSocket* s, int64_t now) {
  const int state = s->m_state.load();
  const int64_t elapsed = now - s->m_lastActivity.load();
  if (state == LINK_CONNECTING) {
    const int limit = s->m_connectTimeout.load();
    if (limit > 0 && elapsed >= limit) {
      // A timed-out record is no longer watched but keeps its place on the active list and its
      // descriptor until the link closes it.
      s->m_state.store(LINK_TIMED_OUT);
      if (TcpObserver* o = s->m_observer.load()) o->OnConnect(TCP_ERR_CONNECT_TIMEOUT);
    }
  } else if (state == LINK_RECEIVING) {
    const int limit = s->m_recvTimeout.load();
    if (limit > 0 && s->m_lastActivity.load() != 0 && s->m_expected.load() > 0 &&
        elapsed >= limit) {
      s->m_state.store(LINK_TIMED_OUT);
      if (TcpObserver* o = s->m_observer.load()) o->OnRecv(TCP_ERR_RECV_TIMEOUT, nullptr, 0);
    }
  }
}

int TcpLayer::ThreadFunc() {
  for (;;) {
    // Stop is tested once per pass, so Signal has to end the sleep for it to be noticed soon.
    if (IsStop()) {
      AutoLock lock(m_lock);
      ReleaseAll();
      return 0;
    }
    fd_set rset, wset, eset;
    FD_ZERO(&rset);
    FD_ZERO(&wset);
    FD_ZERO(&eset);
    int maxfd = -1;
    int64_t waitMs = -1;  // until the nearest time-out; -1 without one
    const int wake = m_wake.Fd();
    {
      AutoLock lock(m_lock);
      const int64_t start = NowMs();
      for (TcpSocket* s : m_new)
        if (std::find(m_active.begin(), m_active.end(), s) == m_active.end()) m_active.push_back(s);
      m_new.clear();
      // Moves closed and failed records to the tail, where Unlist gives them up before the erase
      // removes their pointers.
      auto gone = std::stable_partition(m_active.begin(), m_active.end(), [](TcpSocket* s) {
        const int st = s->m_state.load();
        return st != LINK_CLOSED && st != LINK_ERROR;
      });
      for (auto it = gone; it != m_active.end(); ++it) Unlist(*it);
      m_active.erase(gone, m_active.end());

      m_watched.clear();
      for (TcpSocket* s : m_active) {
        if (!s->IsWatched()) continue;
        const int fd = s->m_fd.load();
        const int st = s->m_state.load();
        // Only writability matters while connecting; DispatchReady then asks the socket for the
        // result.
        if (st == LINK_CONNECTING) {
          FD_SET(fd, &wset);
        } else if (st == LINK_CONNECTED || st == LINK_RECEIVING) {
          FD_SET(fd, &rset);
          FD_SET(fd, &eset);
        }
        maxfd = std::max(maxfd, fd);
        // The descriptor is kept beside the record so that a change during select can be noticed
        // afterwards.
        m_watched.emplace_back(s, fd);
        const int64_t left = TimeoutLeftMs(s, start);
        if (left >= 0 && (waitMs < 0 || left < waitMs)) waitMs = left;
      }
    }
    m_passes.fetch_add(1, std::memory_order_relaxed);
    // With no descriptor to select on, the thread sleeps on its own signal and uses no time until
    // Signal is called.
    if (m_watched.empty()) {
      Wait(Thread::kInfinite);
      continue;
    }

    // Sleeps until a descriptor is ready, the nearest time-out is due or the
    // layer is signalled (new work, a close, stop).
    if (wake >= 0) {
      FD_SET(wake, &rset);
      maxfd = std::max(maxfd, wake);
    } else if (waitMs < 0 || waitMs > kSelectTimeoutMs) {
      waitMs = kSelectTimeoutMs;
    }
    struct timeval tv = {static_cast<time_t>(waitMs / 1000),
                         static_cast<suseconds_t>(waitMs % 1000 * 1000)};
    int n = select(maxfd + 1, &rset, &wset, &eset, waitMs >= 0 ? &tv : nullptr);
    // Saved at once, since the calls below may overwrite errno.
    const int selectErr = errno;
    if (n > 0 && wake >= 0 && FD_ISSET(wake, &rset)) {
      m_wake.Drain();
      FD_CLR(wake, &rset);
      // Leaves n as the number of ready sockets without the wake-up descriptor.
      --n;
      while (Wait(0)) {
      }                      // the signals this wake-up stood for
      if (n == 0) continue;  // rebuild the sets first
    }

    // The lock was free during select, so other threads may have closed watched records. Their
    // pointers are still valid, because while the loop runs only this thread unlists records and
    // drops the layer's references.
    AutoLock lock(m_lock);
    // An interrupted select is no failure: it goes on with n below 0, ignores the sets and checks
    // only the time-outs.
    if (n < 0 && selectErr != EINTR) {
      for (auto& w : m_watched) {
        TcpSocket* s = w.first;
        if (!s->IsWatched() || s->m_fd.load() != w.second || !FD_ISSET(w.second, &eset)) continue;
        s->MarkError();
        if (TcpObserver* o = s->m_observer.load()) o->OnError(TCP_ERR_SELECT);
      }
      continue;
    }
    // Records already closed or re-created by an earlier callback of this
    // pass are skipped: their state or descriptor no longer matches.
    const int64_t now = NowMs();
    for (auto& w : m_watched) {
      TcpSocket* s = w.first;
      const int fd = w.second;
      if (!s->IsWatched() || s->m_fd.load() != fd) continue;
      // Any readiness takes precedence over the clock: data that arrived by the end of this select
      // is delivered even if the limit has just passed.
      const bool r = n > 0 && FD_ISSET(fd, &rset);
      const bool wr = n > 0 && FD_ISSET(fd, &wset);
      const bool e = n > 0 && FD_ISSET(fd, &eset);
      if (r || wr || e)
        DispatchReady(s, fd, r, wr, e);
      else
        CheckTimeouts(s, now);
    }
  }
}

}  // namespace publiclib
