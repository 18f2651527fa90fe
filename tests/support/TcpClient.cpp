/*
 * Connects from a chosen loopback address, collects an answer within a total time, and counts
 * accepted connections from the kernel's tables. The count joins two sources by inode: the sockets
 * among this process's descriptors, and the rows of /proc/net/tcp. The join is needed because that
 * table lists the sockets of other processes in the network namespace as well.
 */
#include "support/TcpClient.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <set>

#include "support/LoopbackSocket.h"

namespace testsupport {

namespace {

long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Inodes of the sockets among this process's descriptors.
std::set<unsigned long> OwnSocketInodes() {
  std::set<unsigned long> inodes;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return inodes;
  while (dirent* e = readdir(dir)) {
    char path[300], link[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%s", e->d_name);
    ssize_t n = readlink(path, link, sizeof(link) - 1);
    if (n <= 0) continue;
    // readlink adds no terminator; the size passed to it leaves room for this one.
    link[n] = '\0';
    unsigned long inode = 0;
    // A socket's link reads like "socket:[12345]"; files and pipes fail the scan and are passed
    // over.
    if (sscanf(link, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  closedir(dir);
  return inodes;
}

}  // namespace

int ConnectFrom(unsigned fromIp, unsigned ip, unsigned short port, int ms) {
  unsigned short bound = 0;
  const int fd = BindTestSocket(SOCK_STREAM, fromIp, 0, &bound);
  if (fd < 0) return -1;
  const int flags = fcntl(fd, F_GETFL, 0);
  // A non-blocking connect returns at once with EINPROGRESS, which lets poll bound the wait by ms.
  // The saved flags are put back on success, so the caller gets a blocking socket.
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(ip);
  addr.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p = {fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof(err);
    // Becoming ready only means the attempt has ended, and a refused connection does that too;
    // SO_ERROR tells whether it succeeded.
    ok = poll(&p, 1, ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  if (!ok) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, flags);
  return fd;
}

std::string ReadUntilClose(int fd, int ms) {
  std::string out;
  const long long end = NowMs() + ms;
  char buf[4096];
  for (;;) {
    // Worked out afresh each round, so a slow sender cannot stretch the total: with ms 1000, data
    // arriving after 700 leaves 300.
    const long long left = end - NowMs();
    if (left <= 0) break;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int CountAcceptedSockets(unsigned short port, unsigned fromIp) {
  const std::set<unsigned long> own = OwnSocketInodes();
  FILE* f = fopen("/proc/net/tcp", "r");
  if (f == nullptr) return -1;
  char line[512];
  // The table is read in pieces while it changes: a line may come twice.
  std::set<unsigned long> counted;
  if (fgets(line, sizeof(line), f) == nullptr) {  // the column names
    fclose(f);
    return -1;
  }
  while (fgets(line, sizeof(line), f) != nullptr) {
    unsigned localIp, localPort, remoteIp, remotePort, state;
    unsigned long inode;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (sscanf(line, " %*d: %x:%x %x:%x %x %*x:%*x %*x:%*x %*x %*u %*u %lu", &localIp, &localPort,
               &remoteIp, &remotePort, &state, &inode) != 6)
      continue;
    // The listening socket has the same local port and may belong to this process, so its state
    // has to rule it out.
    const unsigned kListen = 0x0A;
    // A client socket in this process has port on its remote side, so only the server's end
    // counts. A connection not yet accepted has no descriptor here and is left out.
    if (localPort != port || state == kListen || own.count(inode) == 0) continue;
    // The addresses are written as the kernel holds them (network order).
    if (fromIp != 0 && ntohl(remoteIp) != fromIp) continue;
    counted.insert(inode);
  }
  fclose(f);
  return static_cast<int>(counted.size());
}

}  // namespace testsupport
