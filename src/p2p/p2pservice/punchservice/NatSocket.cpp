/*
 * Wraps IPv4 UDP sockets for the NAT layer: openPort yields a bound descriptor, which getMessage
 * and sendMessage then use for one datagram per call. Callers see host-order numbers, and the
 * conversion to and from network order happens at the socket calls. The descriptor belongs to the
 * caller once openPort has succeeded. Small helpers supply the clock, a local interface address
 * and the conversion between text and number.
 */
#include "p2p/p2pservice/punchservice/NatSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <iostream>

#include "publiclib/network/IpText.h"

namespace punchservice {

uint64_t GetUpTimeMS() {
  struct timespec ts;
  // A clock still within its first second also gives 0. After that, 12 s and 345678901 ns become
  // 12345.
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0 || ts.tv_sec <= 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

Socket openPort(uint16_t& port, uint32_t interfaceIp, bool verbose) {
  const Socket fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) {
    std::cerr << "Could not create a UDP socket:" << errno << std::endl;
    return INVALID_SOCKET;
  }
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (interfaceIp != 0 && interfaceIp != 0x7F000001u) {
    addr.sin_addr.s_addr = htonl(interfaceIp);
    if (verbose) {
      std::clog << "Binding to interface 0x" << std::hex << addr.sin_addr.s_addr << std::dec
                << std::endl;
    }
  }
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
    // errno is copied before any output, because writing to a stream can change it.
    const int e = errno;
    if (e == EADDRINUSE) {
      std::cerr << "Port " << port << " for receiving UDP is in use" << std::endl;
    } else if (e == EADDRNOTAVAIL) {
      if (verbose) std::cerr << "Cannot assign requested address" << std::endl;
    } else if (e == 0) {
      std::cerr << "Could not bind socket" << std::endl;
    } else {
      std::cerr << "Could not bind UDP receive port"
                << "Error=" << e << " " << strerror(e) << std::endl;
    }
    close(fd);
    return INVALID_SOCKET;
  }
  // Reading the address back is what reveals the number the system chose for port 0. The caller's
  // port is changed only after this succeeds.
  socklen_t alen = sizeof(addr);
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &alen) != 0) {
    fprintf(stderr, "getsockname() error:%s\n", strerror(errno));
    close(fd);
    return INVALID_SOCKET;
  }
  port = ntohs(addr.sin_port);
  if (verbose) std::clog << "Opened port " << port << " with fd " << fd << std::endl;
  return fd;
}

bool getMessage(Socket fd, char* buf, int* len, uint32_t* srcIp, uint16_t* srcPort, bool verbose) {
  if (buf == nullptr || len == nullptr || *len <= 0) return false;
  const int size = *len;
  struct sockaddr_in from;
  socklen_t flen = sizeof(from);
  memset(&from, 0, sizeof(from));
  const ssize_t n = recvfrom(fd, buf, static_cast<size_t>(size), 0,
                             reinterpret_cast<struct sockaddr*>(&from), &flen);
  if (n < 0) {
    const int e = errno;
    *len = 0;
    if (e == ENOTSOCK)
      std::cerr << "Error fd not a socket" << std::endl;
    else if (e == ECONNRESET)
      std::cerr << "Error connection reset - host not reachable" << std::endl;
    else
      std::cerr << "Socket Error=" << e << std::endl;
    // The stream output may have overwritten errno, so it is put back for a caller that needs to
    // know why the receive failed.
    errno = e;
    return false;
  }
  *len = static_cast<int>(n);
  // An empty UDP datagram is legal and does not mean that the socket was closed. It returns false
  // without setting errno or the source address.
  if (n == 0) {
    std::clog << "socket closed? zero len" << std::endl;
    return false;
  }
  if (srcIp != nullptr) *srcIp = ntohl(from.sin_addr.s_addr);
  if (srcPort != nullptr) *srcPort = ntohs(from.sin_port);
  // recvfrom cuts a longer datagram to the buffer without an error, so a full buffer cannot be
  // trusted to hold all of it. With 100 bytes, 98 are accepted and 99 or 100 refused; the length
  // and source are still reported then.
  if (n + 1 >= size) {
    if (verbose) std::clog << "Received a message that was too large" << std::endl;
    return false;
  }
  buf[n] = 0;
  return true;
}

bool sendMessage(Socket fd, const char* buf, int len, uint32_t dstIp, uint16_t dstPort,
                 bool verbose) {
  if (buf == nullptr || len <= 0) return false;
  ssize_t n;
  // The port selects the mode, and a half-given destination is refused before any socket call,
  // leaving errno as it was.
  if (dstPort == 0) {
    if (dstIp != 0) return false;
    n = send(fd, buf, static_cast<size_t>(len), 0);
  } else {
    if (dstIp == 0) return false;
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(dstPort);
    to.sin_addr.s_addr = htonl(dstIp);
    n = sendto(fd, buf, static_cast<size_t>(len), 0, reinterpret_cast<struct sockaddr*>(&to),
               sizeof(to));
  }
  if (n < 0) {
    const int e = errno;
    if (e == EAFNOSUPPORT) {
      // A refused, down or unreachable host still makes the call fail, but without a line of
      // output, so sending to absent peers does not fill the log.
      std::cerr << "err EAFNOSUPPORT in send" << std::endl;
    } else if (e != ECONNREFUSED && e != EHOSTDOWN && e != EHOSTUNREACH) {
      std::cerr << "err " << e << " " << strerror(e) << " in send" << std::endl;
    }
    errno = e;
    return false;
  }
  if (n == 0) {
    std::cerr << "no data sent in send" << std::endl;
    return false;
  }
  if (n != len) {
    if (verbose) std::clog << "only " << n << " out of " << len << " bytes sent" << std::endl;
    return false;
  }
  return true;
}

uint32_t getLocalNetInfo(std::vector<stNetInfo>& out) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 0xFFFFFFFFu;
  // The extra element rounds the array up to cover the 512 bytes offered to the kernel. With a
  // 40-byte ifreq that is 13 elements, of which 12 fit in 512 bytes, so interfaces beyond those
  // are not considered.
  struct ifreq reqs[512 / sizeof(struct ifreq) + 1];
  struct ifconf conf;
  memset(reqs, 0, sizeof(reqs));
  conf.ifc_len = 512;
  conf.ifc_req = reqs;
  const int rc = ioctl(fd, SIOCGIFCONF, &conf);
  close(fd);
  if (rc != 0 || conf.ifc_len <= 0) return 0xFFFFFFFFu;
  const size_t count = static_cast<size_t>(conf.ifc_len) / sizeof(struct ifreq);
  for (size_t i = 0; i < count && i < sizeof(reqs) / sizeof(reqs[0]); ++i) {
    if (reqs[i].ifr_addr.sa_family != AF_INET) continue;
    const struct sockaddr_in* sin = reinterpret_cast<const struct sockaddr_in*>(&reqs[i].ifr_addr);
    char text[INET_ADDRSTRLEN] = {0};
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)) == nullptr) continue;
    if (strcmp(text, "127.0.0.1") == 0) continue;
    stNetInfo info;
    // The limit of 31 never shortens the text, since a dotted IPv4 address takes at most 15
    // characters.
    info.strLocalIP.assign(text, strnlen(text, 31));
    info.strMask = "255.255.255.0";
    out.push_back(info);
    return 0;
  }
  return 0xFFFFFFFFu;
}

std::string ipToText(uint32_t hostOrderIp) { return publiclib::IpText(hostOrderIp); }

uint32_t textToIp(const std::string& text) {
  struct in_addr a;
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return 0;
  return ntohl(a.s_addr);
}

}  // namespace punchservice
