/*
 * Receives datagrams on one select thread and dispatches them through a map from sender address to
 * session. Init prepares the socket, the receive buffers and the wake descriptor before it starts
 * the thread, and Uninit joins the thread before it releases them, so the loop runs without
 * locking those. The map is the part shared with other threads: registration, lookup and dispatch
 * take m_lock. SelectThread passes a ready socket to HandleSelectEvent, which either reports an
 * error through ErrorToAll or lets DrainSocket read and deliver.
 */
#include "publiclib/network/UdpService.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>
#include <utility>
#include <vector>

#include "log/LogService.h"

namespace publiclib {

namespace {
const char kLogPath[] = "../../src/publiclib/network/UdpService";
}

UdpService::UdpService() { SetOwner(this, &UdpService::RunThread); }

UdpService::~UdpService() { Uninit(); }

// When first is greater than last, the loop in Init tries no port and Init fails.
void UdpService::SetPortRange(unsigned short first, unsigned short last) {
  m_firstPort = first;
  m_lastPort = last;
}

bool UdpService::Init() {
  // A held descriptor means that Init already ran, so a second call leaves the running thread
  // alone and returns false.
  if (m_socket.load() != -1) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) return false;
  // select cannot watch a descriptor at or above FD_SETSIZE.
  if (fd >= FD_SETSIZE) {
    close(fd);
    LogService_Proxy_Log(LOG_ERROR, kLogPath, __LINE__, "UDP socket %d beyond select range\n", fd);
    return false;
  }
  // From here on m_socket owns the descriptor. A failure further down leaves it there, so Init
  // keeps returning false until Uninit has closed it.
  m_socket.store(fd);
  bool bound = false;
  // The counter is wider than the port fields, so a range ending at 65535 still terminates instead
  // of wrapping to 0. With 22345 taken and 22346 free, the second pass binds 22346.
  for (unsigned port = m_firstPort; port <= m_lastPort; ++port) {
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<unsigned short>(port));
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0) {
      m_localPort.store(static_cast<unsigned short>(port));
      bound = true;
      break;
    }
  }
  if (!bound) return false;
  const int rcv = kRecvBufferBytes, snd = kSendBufferBytes, on = 1;
  // The results are ignored because the buffer sizes are only a request; the socket also works
  // with the system's own sizes.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof(snd));
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
  // One block of 32 * 4096 = 131072 bytes serves every batch, so receiving allocates nothing. A
  // block left by an earlier failed Init is used again.
  if (m_datagrams == nullptr) m_datagrams = new (std::nothrow) char[kBatch][kDatagramSize];
  if (m_datagrams == nullptr || !m_wake.Open()) {
    LogService_Proxy_Log(4, kLogPath, __LINE__, "UDP select thread cannot be prepared\n");
    return false;
  }
  SetOwner(this, &UdpService::RunThread);
  return Start();
}

void UdpService::Stop() {
  // The flag must be set before the wake-up. The other way round, the thread could drain the
  // event, still see no stop and go back to a select that has no time-out.
  Thread::Stop();
  m_wake.Notify();
}

void UdpService::Uninit() {
  Stop();
  // The thread uses the wake descriptor, the buffers and the socket without a lock, so it must
  // have ended before any of them is released.
  Join(Thread::kInfinite);
  m_wake.Close();
  delete[] m_datagrams;
  m_datagrams = nullptr;
  // The exchange lets one call alone close the descriptor, so the destructor may follow an
  // explicit Uninit.
  const int fd = m_socket.exchange(-1);
  if (fd != -1) {
    close(fd);
    AutoLock lock(m_lock);
    m_sessions.clear();
  }
}

void UdpService::Register(const tagSessionKey& key, IUdpSession* session) {
  AutoLock lock(m_lock);
  m_sessions[key] = session;
}

void UdpService::RemoveKey(const tagSessionKey& key, IUdpSession* session) {
  AutoLock lock(m_lock);
  auto it = m_sessions.find(key);
  // Another session may have replaced this one under the key since it registered; comparing the
  // pointer keeps that newer entry.
  if (it != m_sessions.end() && it->second == session) m_sessions.erase(it);
}

void UdpService::Unregister(IUdpSession* session) {
  AutoLock lock(m_lock);
  // The whole map is walked because one session can sit under several keys: UdpSession::Create
  // does not remove an earlier (0, 0) entry when it moves to a real address.
  for (auto it = m_sessions.begin(); it != m_sessions.end();) {
    if (it->second == session)
      it = m_sessions.erase(it);
    else
      ++it;
  }
}

// The lock is released on return, so a caller that uses the pointer while other threads may
// destroy sessions has to hold GetLock() around both steps.
IUdpSession* UdpService::Lookup(const tagSessionKey& key) {
  AutoLock lock(m_lock);
  return LookupLocked(key);
}

IUdpSession* UdpService::LookupLocked(const tagSessionKey& key) {
  auto it = m_sessions.find(key);
  if (it == m_sessions.end() || it->second == nullptr) it = m_sessions.find(tagSessionKey{0, 0});
  return it == m_sessions.end() ? nullptr : it->second;
}

size_t UdpService::SessionCount() {
  AutoLock lock(m_lock);
  return m_sessions.size();
}

void UdpService::ErrorToAll(int err) {
  AutoLock lock(m_lock);
  // A callback may register or destroy sessions: walk a snapshot and call a
  // session only while the map still holds it under that key.
  std::vector<std::pair<tagSessionKey, IUdpSession*>> snapshot(m_sessions.begin(),
                                                               m_sessions.end());
  for (auto& entry : snapshot) {
    auto it = m_sessions.find(entry.first);
    if (it != m_sessions.end() && it->second == entry.second && entry.second != nullptr)
      entry.second->OnError(err);
  }
}

int UdpService::SelectThread() {
  while (!IsStop()) {
    const int fd = m_socket.load();
    const int wake = m_wake.Fd();
    fd_set rset, eset;
    // select overwrites its sets with the ready descriptors, so both are rebuilt on each pass.
    FD_ZERO(&rset);
    FD_ZERO(&eset);
    FD_SET(fd, &rset);
    FD_SET(fd, &eset);
    FD_SET(wake, &rset);
    // No time-out: the socket or Stop (through the eventfd) wakes the thread.
    int n = select((fd > wake ? fd : wake) + 1, &rset, nullptr, &eset, nullptr);
    m_passes.fetch_add(1, std::memory_order_relaxed);
    if (n == 0) continue;
    if (n < 0) {
      const int err = errno;
      // A signal interrupted the wait; this is no socket error and the sessions are not told.
      if (err == EINTR) continue;
      // Only every 500th failure is logged, so a lasting error cannot flood the log; the sessions
      // still hear of each one.
      if (++m_selectErrors >= kLogEvery) {
        LogService_Proxy_Log(LOG_ERROR, kLogPath, __LINE__, "UDP Select Error return %d\n", n);
        m_selectErrors = 0;
      }
      ErrorToAll(err);
      continue;
    }
    if (FD_ISSET(wake, &rset)) {
      m_wake.Drain();
      if (IsStop()) break;
      FD_CLR(wake, &rset);
      // n counts ready descriptors, so the wake event is taken off first. With n = 1 nothing else
      // is ready; with n = 2 the socket still has to be handled.
      if (--n == 0) continue;
    }
    HandleSelectEvent(rset, eset);
    if (++m_selectEvents >= kLogEvery) {
      LogService_Proxy_Log(LOG_TRACE, kLogPath, __LINE__, "UDP Select return %d\n", n);
      m_selectEvents = 0;
    }
  }
  printf("ThreadProc() break !!!\n");
  printf("ThreadProc() exit !!!\n");
  fflush(stdout);
  return 0;
}

void UdpService::HandleSelectEvent(const fd_set& readSet, const fd_set& exceptSet) {
  const int fd = m_socket.load();
  if (fd < 0) return;
  // An exceptional condition takes precedence: nothing is read on this pass, and data still
  // waiting makes the next select return at once.
  if (FD_ISSET(fd, &exceptSet)) {
    const int err = errno;
    if (++m_exceptEvents >= kLogEvery) {
      LogService_Proxy_Log(LOG_ERROR, kLogPath, __LINE__,
                           "UDP Select Error m_nSocket %d on  exceptfds\n", fd);
      m_exceptEvents = 0;
    }
    ErrorToAll(err);
    return;
  }
  if (!FD_ISSET(fd, &readSet)) return;
  DrainSocket(fd);
}

void UdpService::DrainSocket(int fd) {
  if (m_datagrams == nullptr) return;
  struct mmsghdr msgs[kBatch];
  struct iovec iovs[kBatch];
  struct sockaddr_in from[kBatch];
  // With batches of 32 and a limit of 256, at most 8 full batches are read before control returns
  // to select. A stop request is noticed between batches.
  for (int done = 0; done < kMaxPerWake && !IsStop();) {
    // recvmmsg writes the address length, flags and byte count back into the headers, so they are
    // set afresh before each call.
    for (int i = 0; i < kBatch; ++i) {
      iovs[i].iov_base = m_datagrams[i];
      iovs[i].iov_len = kDatagramSize;
      memset(&msgs[i].msg_hdr, 0, sizeof(msgs[i].msg_hdr));
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_len = 0;
    }
    const int got = recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (got < 0) {
      const int err = errno;
      // An empty socket ends the round; anything else goes to every session.
      if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) ErrorToAll(err);
      return;
    }
    {
      // The lock is held for one batch, not for the whole drain, so other threads can register or
      // remove sessions in between. It also keeps a session from being unregistered between its
      // lookup and its callback.
      AutoLock lock(m_lock);
      for (int i = 0; i < got; ++i) {
        const int len = static_cast<int>(msgs[i].msg_len);
        // An empty datagram is legal in UDP but is not passed on.
        if (len <= 0) continue;
        const tagSessionKey key{ntohl(from[i].sin_addr.s_addr), ntohs(from[i].sin_port)};
        if (IUdpSession* session = LookupLocked(key))
          session->OnRecvFrom(0, m_datagrams[i], len, key.ip, key.port);
      }
    }
    done += got;
    // With 40 datagrams waiting, the first call returns 32 and the second 8, which ends the drain
    // without a third call.
    if (got < kBatch) return;  // the socket is empty
  }
}

}  // namespace publiclib
