/*
 * Opens one IPv4 socket and connects it with a bounded wait. Open must come before Connect, and it
 * stores a stream descriptor only once its options are set. Connect starts a non-blocking connect,
 * waits for it in select and then reads the outcome from the socket. After a failed Connect the
 * descriptor stays open until Close or the next Open.
 */
#include "publiclib/network/SimpleSocket.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace publiclib {

bool SimpleSocket::SetLingerNonBlocking(int fd) {
  struct linger lg;
  lg.l_onoff = 1;
  // With linger on and zero seconds, close drops unsent data and resets the connection instead of
  // lingering.
  lg.l_linger = 0;
  const int flags = fcntl(fd, F_GETFL, 0);
  return setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) == 0 && flags >= 0 &&
         fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool SimpleSocket::Open(int type) {
  Close();
  if (type != kStream && type != kDatagram) return false;
  const int fd = socket(AF_INET, type == kStream ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (fd < 0) return false;
  if (type == kStream && !SetLingerNonBlocking(fd)) {
    close(fd);
    return false;
  }
  m_fd = fd;
  m_type = type;
  m_connected = false;
  return true;
}

void SimpleSocket::Close() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  m_connected = false;
}

bool SimpleSocket::Connect(unsigned ip, unsigned short port, int timeoutMs) {
  if (m_fd < 0) return false;
  if (m_type == kDatagram) return true;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(ip);
  addr.sin_port = htons(port);
  if (connect(m_fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0) {
    m_connected = true;
    return true;
  }
  if (errno != EINPROGRESS && errno != EINTR) return false;
  // select cannot watch a descriptor at or above FD_SETSIZE.
  if (m_fd >= FD_SETSIZE || timeoutMs < 0) return false;
  fd_set wset, eset;
  FD_ZERO(&wset);
  FD_ZERO(&eset);
  FD_SET(m_fd, &wset);
  FD_SET(m_fd, &eset);
  struct timeval tv;
  tv.tv_sec = timeoutMs / 1000;
  // The remainder goes into microseconds: 1500 ms becomes 1 s and 500000 us.
  tv.tv_usec = (timeoutMs % 1000) * 1000;
  if (select(m_fd + 1, nullptr, &wset, &eset, &tv) <= 0) return false;
  if (FD_ISSET(m_fd, &eset) || !FD_ISSET(m_fd, &wset)) return false;
  int err = 0;
  // Writable only means that the connect has ended; SO_ERROR tells whether it succeeded.
  socklen_t len = sizeof(err);
  if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  m_connected = (err == 0);
  return m_connected;
}

}  // namespace publiclib
