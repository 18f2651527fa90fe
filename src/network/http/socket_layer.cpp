#include "network/http/socket_layer.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <vector>

#include "publiclib/Mutex.h"
#include "publiclib/cthread.h"
#include "publiclib/network/Dns.h"

namespace {

enum SocketState {
  kCreated = 1,
  kConnecting = 2,
  kConnected = 3,
  kReceiving = 4,
  kPeerClosed = 5,
  kCloseRequested = 6,  // kept for the record's meaning; see closeRequested
  kError = 7,
};

constexpr int kTableSize = 32;
constexpr int kRecvBufferSize = 64 * 1024;
constexpr int kSelectMs = 50;
constexpr int kSlowConnectMs = 1000;
// Reads per readable socket and cycle: fewer select calls on a fast link,
// and no socket keeps the others waiting for long.
constexpr int kReadsPerCycle = 8;

}  // namespace

// Fields the owner writes from another thread are atomics; the rest belong
// to the layer's thread once the record is queued. A close request is a flag
// of its own, so no state write of the thread can lose it.
struct tcp_socket {
  int fd = -1;
  std::atomic<int> connectTimeoutMs{0};
  std::atomic<int> recvTimeoutMs{0};
  std::atomic<int64_t> bytesSent{0};
  int64_t bytesRecv = 0;
  std::atomic<int64_t> bytesExpected{0};
  std::atomic<int> speedLimit{0};
  std::atomic<int> state{kCreated};
  std::atomic<bool> closeRequested{false};
  std::atomic<tcp_hold_cb> hold{nullptr};
  bool throttled = false;
  bool slowReported = false;
  bool timeoutReported = false;
  void* user = nullptr;
  int ctx = 0;
  std::atomic<int64_t> connectStartMs{0};
  std::atomic<int64_t> lastRecvMs{0};
  std::atomic<int64_t> speedWindowStartMs{0};
  std::atomic<int64_t> speedWindowBytes{0};
  tcp_connect_cb onConnect = nullptr;
  tcp_recv_cb onRecv = nullptr;
  tcp_close_cb onClose = nullptr;
  tcp_error_cb onError = nullptr;
};

namespace {

publiclib::StaticMutex g_mutex;
publiclib::StaticMutex g_request_mutex;  // the HTTP client's
tcp_socket* g_new_sockets[kTableSize] GUARDED_BY(g_mutex);
tcp_socket* g_sockets[kTableSize];  // the thread's alone
cthread_t g_thread;
std::atomic<int> g_wake_fd{-1};
std::atomic<bool> g_running{false};
std::atomic<int> g_in_use{0};
char g_recv_buffer[kRecvBufferSize];

int64_t Now() { return static_cast<int64_t>(get_tick_count()); }

int Elapsed(int64_t now, int64_t since) { return static_cast<int>(now - since); }

// Under the table lock, as the closing of the descriptor: an owner's call
// racing the stop never writes to a closed descriptor, nor to another file
// that took its number.
void Wake() {
  g_mutex.Lock();
  const int fd = g_wake_fd.load();
  if (fd >= 0) {
    const uint64_t one = 1;
    ssize_t n;
    do {
      n = write(fd, &one, sizeof(one));
    } while (n < 0 && errno == EINTR);
  }
  g_mutex.Unlock();
}

void CloseWake() {
  g_mutex.Lock();
  const int fd = g_wake_fd.exchange(-1);
  if (fd >= 0) close(fd);
  g_mutex.Unlock();
}

void DrainWake(int fd) {
  uint64_t count;
  while (read(fd, &count, sizeof(count)) > 0) {
  }
}

void FreeSocket(tcp_socket* s) {
  if (s->fd >= 0) close(s->fd);
  delete s;
  g_in_use.fetch_sub(1);
}

bool Live(const tcp_socket* s) { return s != nullptr && !s->closeRequested.load(); }

void Fail(tcp_socket* s, int64_t now) {
  s->state.store(kError);
  if (s->onError) s->onError(s->user, s->ctx, -1, Elapsed(now, s->connectStartMs.load()));
}

// Step one: sockets created since the last cycle join the served table; one
// that finds no free entry waits for the next cycle.
void AdoptNewSockets() {
  g_mutex.Lock();
  int free = 0;
  for (int i = 0; i < kTableSize; ++i) {
    if (g_new_sockets[i] == nullptr) continue;
    while (free < kTableSize && g_sockets[free] != nullptr) ++free;
    if (free == kTableSize) break;
    g_sockets[free] = g_new_sockets[i];
    g_new_sockets[i] = nullptr;
  }
  g_mutex.Unlock();
}

void CheckTimeouts(int64_t now) {
  for (int i = 0; i < kTableSize; ++i) {
    tcp_socket* s = g_sockets[i];
    if (!Live(s)) continue;
    const int state = s->state.load();
    if (state == kConnecting) {
      const int64_t elapsed = now - s->connectStartMs.load();
      if (elapsed > kSlowConnectMs && !s->slowReported) {
        s->slowReported = true;
        if (s->onConnect) s->onConnect(s->user, s->ctx, -1, static_cast<int>(elapsed));
      }
      const int limit = s->connectTimeoutMs.load();
      if (Live(s) && s->state.load() == kConnecting && limit > 0 && elapsed >= limit &&
          !s->timeoutReported) {
        s->timeoutReported = true;
        if (s->onConnect) s->onConnect(s->user, s->ctx, -2, static_cast<int>(elapsed));
      }
    } else if (state == kReceiving) {
      const int limit = s->recvTimeoutMs.load();
      const int64_t idle = now - s->lastRecvMs.load();
      if (limit > 0 && s->bytesExpected.load() > 0 && idle >= limit && s->onRecv)
        s->onRecv(s->user, s->ctx, -1, nullptr, 0, static_cast<int>(idle));
    }
  }
}

// The bytes the next read may take: 0 when the socket's average since its
// window start is above its cap (the throttle holds it), otherwise at most
// what keeps that average, as the throttle measures it, within the cap.
// Without a cap: the whole buffer.
int64_t ReadAllowance(tcp_socket* s, int64_t now) {
  const int limit = s->speedLimit.load();
  if (limit <= 0) return kRecvBufferSize;
  const int64_t window = now - s->speedWindowStartMs.load();
  const int64_t bytes = s->speedWindowBytes.load();
  // The throttle's rate: whole bytes per millisecond times 1000, or the
  // bytes themselves in the window's first millisecond.
  const int64_t rate = window > 0 ? (bytes / window) * 1000 : bytes;
  if (limit < rate) return 0;
  // The most bytes the window may hold with that rate still at the cap.
  const int64_t most = window > 0 ? (int64_t(limit) / 1000 + 1) * window - 1 : int64_t(limit);
  const int64_t room = most - bytes;
  if (room <= 0) return 0;
  return room < kRecvBufferSize ? room : kRecvBufferSize;
}

bool Held(const tcp_socket* s) {
  const tcp_hold_cb hold = s->hold.load();
  return hold != nullptr && hold() != 0;
}

// One readable socket: up to kReadsPerCycle reads, each handed to onRecv,
// until the socket has nothing more, the owner closes it, its state
// changes, or the throttle or the receive hold stops it.
void ReadSocket(tcp_socket* s, int64_t now) {
  for (int reads = 0; reads < kReadsPerCycle; ++reads) {
    const int64_t allowed = ReadAllowance(s, now);
    if (allowed == 0 || Held(s)) {
      // Data is waiting: the peer is not silent, only held back.
      s->throttled = allowed == 0;
      s->lastRecvMs.store(now);
      return;
    }
    ssize_t n;
    do {
      n = recv(s->fd, g_recv_buffer, static_cast<size_t>(allowed), 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      s->speedWindowBytes.fetch_add(n);
      s->bytesRecv += n;
      s->lastRecvMs.store(now);
      if (s->bytesExpected.fetch_sub(n) - n <= 0) {
        s->bytesExpected.store(0);
        int receiving = kReceiving;
        s->state.compare_exchange_strong(receiving, kConnected);
      }
      if (s->onRecv)
        s->onRecv(s->user, s->ctx, 0, g_recv_buffer, static_cast<int>(n),
                  Elapsed(now, s->connectStartMs.load()));
      const int state = s->state.load();
      if (n < allowed || !Live(s) || state < kConnected || state > kReceiving) return;
    } else if (n == 0) {
      s->state.store(kPeerClosed);
      if (s->onClose) s->onClose(s->user, s->ctx, 1, Elapsed(now, s->connectStartMs.load()));
      return;
    } else {
      if (errno != EAGAIN && errno != EWOULDBLOCK) Fail(s, now);
      return;
    }
  }
}

void* SocketThread(void*) {
  const int wakeFd = g_wake_fd.load();
  int64_t lastCheck = Now();
  while (g_thread.stop.load() == 0) {
    fd_set readSet, writeSet, errorSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_ZERO(&errorSet);
    AdoptNewSockets();

    bool polled[kTableSize] = {};
    bool anyPolled = false;
    bool anyThrottled = false;
    int maxFd = wakeFd;
    for (int i = 0; i < kTableSize; ++i) {
      tcp_socket* s = g_sockets[i];
      if (s == nullptr) continue;
      if (s->closeRequested.load()) {
        if (s->onClose) s->onClose(s->user, s->ctx, 0, 0);
        g_sockets[i] = nullptr;
        FreeSocket(s);
        continue;
      }
      const int state = s->state.load();
      if (state < kConnecting || state > kReceiving) continue;
      if (s->throttled) {
        s->throttled = false;
        anyThrottled = true;
        continue;
      }
      // A held connected socket is not polled (its data would only wake
      // the thread again); it is not silent either.
      if (state != kConnecting && Held(s)) {
        s->lastRecvMs.store(Now());
        anyThrottled = true;
        continue;
      }
      FD_SET(s->fd, &readSet);
      FD_SET(s->fd, &errorSet);
      if (state == kConnecting) FD_SET(s->fd, &writeSet);
      if (s->fd > maxFd) maxFd = s->fd;
      polled[i] = true;
      anyPolled = true;
    }
    FD_SET(wakeFd, &readSet);

    // Nothing to watch: sleep until a wake-up. Otherwise wake within one
    // cycle for the time-outs and the throttle.
    struct timeval tv = {0, kSelectMs * 1000};
    const bool timed = anyPolled || anyThrottled;
    const int ready = select(maxFd + 1, &readSet, &writeSet, &errorSet, timed ? &tv : nullptr);
    const int64_t now = Now();
    if (ready < 0) {
      if (errno == EINTR) continue;
      // The sets are unchanged after a failed select: every polled socket fails.
      for (int i = 0; i < kTableSize; ++i)
        if (polled[i] && Live(g_sockets[i])) Fail(g_sockets[i], now);
      continue;
    }
    if (FD_ISSET(wakeFd, &readSet)) DrainWake(wakeFd);

    for (int i = 0; i < kTableSize && ready > 0; ++i) {
      tcp_socket* s = g_sockets[i];
      if (!polled[i] || !Live(s)) continue;
      const int state = s->state.load();
      if (state < kConnecting || state > kReceiving) continue;
      if (FD_ISSET(s->fd, &errorSet)) {
        Fail(s, now);
      } else if (state == kConnecting) {
        if (!FD_ISSET(s->fd, &writeSet)) continue;
        int soError = 0;
        socklen_t len = sizeof(soError);
        if (getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
          Fail(s, now);
          continue;
        }
        const int elapsed = Elapsed(now, s->connectStartMs.load());
        s->state.store(kConnected);
        s->connectStartMs.store(now);
        s->speedWindowStartMs.store(now);
        if (s->onConnect) s->onConnect(s->user, s->ctx, 0, elapsed);
      } else if (FD_ISSET(s->fd, &readSet)) {
        ReadSocket(s, now);
      }
    }
    // Time-outs are checked when the cycle was idle, and at least once per
    // cycle length, so a busy socket cannot hide a stalled one.
    if (ready == 0 || now - lastCheck >= kSelectMs) {
      lastCheck = now;
      CheckTimeouts(now);
    }
  }
  return nullptr;
}

// After the thread stopped: every socket left gets its owner's close notice
// (as after tcp_close), then goes. The new sockets are taken out of their
// table under the lock first: a tcp_create that passed its running check
// just before the stop may still add one, which then stays for the next
// start instead of being freed under its owner.
void FreeAll() {
  tcp_socket* created[kTableSize];
  g_mutex.Lock();
  for (int i = 0; i < kTableSize; ++i) {
    created[i] = g_new_sockets[i];
    g_new_sockets[i] = nullptr;
  }
  g_mutex.Unlock();
  for (tcp_socket** table : {g_sockets, created})
    for (int i = 0; i < kTableSize; ++i) {
      tcp_socket* s = table[i];
      if (s != nullptr && !s->closeRequested.load() && s->onClose)
        s->onClose(s->user, s->ctx, 0, 0);
    }
  for (int i = 0; i < kTableSize; ++i) {
    if (created[i] != nullptr) FreeSocket(created[i]);
    if (g_sockets[i] != nullptr) FreeSocket(g_sockets[i]);
    g_sockets[i] = nullptr;
  }
}

}  // namespace

extern "C" {

int init_network_layer(void) {
  if (g_running.load()) return 0;
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return -1;
  g_wake_fd.store(fd);
  const int rc = create_thread(&SocketThread, nullptr, &g_thread);
  if (rc != 0) {
    CloseWake();
    return rc;
  }
  g_running.store(true);
  return 0;
}

int uninit_network_layer(void) {
  // From here on tcp_create refuses: no new socket races the clean-up.
  if (!g_running.exchange(false)) return 0;
  g_thread.stop.store(1);
  Wake();
  join_thread(&g_thread);
  FreeAll();
  CloseWake();
  return 0;
}

int signal_socket_layer(void) {
  if (!g_running.load()) return -1;
  Wake();
  return 0;
}

pthread_mutex_t* socket_layer_request_lock(void) { return g_request_mutex.Native(); }
pthread_mutex_t* socket_layer_lock(void) { return g_mutex.Native(); }

tcp_socket* tcp_create(void* user, int ctx, tcp_connect_cb onConnect, tcp_recv_cb onRecv,
                       tcp_close_cb onClose, tcp_error_cb onError) {
  if (!g_running.load()) return nullptr;
  tcp_socket* s = new (std::nothrow) tcp_socket;
  if (s == nullptr) return nullptr;
  s->user = user;
  s->ctx = ctx;
  s->onConnect = onConnect;
  s->onRecv = onRecv;
  s->onClose = onClose;
  s->onError = onError;
  s->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  const struct linger lg = {1, 0};
  const int flags = s->fd >= 0 ? fcntl(s->fd, F_GETFL, 0) : -1;
  if (s->fd < 0 || s->fd >= FD_SETSIZE || flags < 0 ||
      setsockopt(s->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) != 0 ||
      fcntl(s->fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    if (s->fd >= 0) close(s->fd);
    delete s;
    return nullptr;
  }
  g_mutex.Lock();
  int slot = 0;
  while (slot < kTableSize && g_new_sockets[slot] != nullptr) ++slot;
  if (slot < kTableSize) {
    g_new_sockets[slot] = s;
    g_in_use.fetch_add(1);
  }
  g_mutex.Unlock();
  if (slot == kTableSize) {
    close(s->fd);
    delete s;
    return nullptr;
  }
  Wake();
  return s;
}

int tcp_connect(tcp_socket* s, const struct sockaddr_in* addr, int timeoutMs) {
  if (s == nullptr || addr == nullptr || s->state.load() != kCreated) return -1;
  struct sockaddr_in to;
  memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(addr->sin_addr.s_addr);
  to.sin_port = htons(addr->sin_port);
  int rc;
  do {
    rc = connect(s->fd, reinterpret_cast<const struct sockaddr*>(&to), sizeof(to));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EINPROGRESS) {
    s->state.store(kError);
    return -1;
  }
  s->connectTimeoutMs.store(timeoutMs);
  s->connectStartMs.store(Now());
  // Even a connect that completed at once is reported by the thread.
  s->state.store(kConnecting);
  Wake();
  return 0;
}

int tcp_send(tcp_socket* s, const void* data, int len, int flags) {
  if (s == nullptr || data == nullptr || len <= 0) return -1;
  const char* p = static_cast<const char*>(data);
  int sent = 0;
  while (sent < len) {
    const ssize_t n = send(s->fd, p + sent, static_cast<size_t>(len - sent), flags | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<int>(n);
  }
  s->bytesSent.fetch_add(sent);
  return sent;
}

void tcp_set_speed(tcp_socket* s, int bytesPerSecond) {
  if (s == nullptr) return;
  s->speedLimit.store(bytesPerSecond);
  s->speedWindowBytes.store(0);
  s->speedWindowStartMs.store(Now());
}

void tcp_set_recv_hold(tcp_socket* s, tcp_hold_cb hold) {
  if (s == nullptr) return;
  s->hold.store(hold);
}

void tcp_set_receive_timeout(tcp_socket* s, int ms) {
  if (s == nullptr) return;
  s->recvTimeoutMs.store(ms);
  s->lastRecvMs.store(Now());
  // Only a connected socket starts receiving; a closed or failed one stays so.
  int connected = kConnected;
  s->state.compare_exchange_strong(connected, kReceiving);
}

void tcp_set_receive_bytes(tcp_socket* s, int64_t n) {
  if (s == nullptr) return;
  s->bytesExpected.store(n);
}

void tcp_close(tcp_socket* s) {
  if (s == nullptr) return;
  s->closeRequested.store(true);
  Wake();
}

int dns(const char* host, int port, struct sockaddr_in* addrs, int count, int* elapsedMs) {
  const int64_t start = Now();
  int filled = 0;
  if (host != nullptr && addrs != nullptr && count > 0) {
    std::vector<unsigned> found;
    try {
      publiclib::Dns::Resolve(host, found);
    } catch (...) {
      found.clear();
    }
    const int n = static_cast<int>(found.size());
    for (; n > 0 && filled < count; ++filled) {
      memset(&addrs[filled], 0, sizeof(addrs[filled]));
      addrs[filled].sin_family = AF_INET;
      addrs[filled].sin_addr.s_addr = found[filled % n];
      addrs[filled].sin_port = static_cast<uint16_t>(port);
    }
  }
  if (elapsedMs != nullptr) *elapsedMs = Elapsed(Now(), start);
  return filled;
}

int tcp_sockets_in_use(void) { return g_in_use.load(); }

}  // extern "C"
