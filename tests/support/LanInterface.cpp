/*
 * Configures interfaces and routes through ioctl calls on a short-lived datagram socket, which
 * serves only as a handle to the kernel's network stack. A bridge is created, given its address
 * and mask, then brought up; the first failing step ends the sequence.
 */
#include "support/LanInterface.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

// request decides whether text is set as address or netmask; ifreq keeps both in one union, so
// ifr_addr can carry either.
bool SetAddress(int fd, const char* name, unsigned long request, const char* text) {
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  // Copying one byte less than the zeroed field keeps the name terminated; longer names are cut.
  strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  struct sockaddr_in* sin = reinterpret_cast<struct sockaddr_in*>(&ifr.ifr_addr);
  sin->sin_family = AF_INET;
  if (inet_pton(AF_INET, text, &sin->sin_addr) != 1) return false;
  return ioctl(fd, request, &ifr) == 0;
}

}  // namespace

bool AddBridgeInterface(const char* name, const char* ip, const char* mask) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  char bridge[IFNAMSIZ];
  memset(bridge, 0, sizeof(bridge));
  strncpy(bridge, name, IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCBRADDBR, bridge) == 0 && SetAddress(fd, name, SIOCSIFADDR, ip) &&
            SetAddress(fd, name, SIOCSIFNETMASK, mask);
  if (ok) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    // The current flags are read first so that the OR below keeps those already set.
    ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
      ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
      ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
  }
  close(fd);
  return ok;
}

bool AddDefaultRoute(const char* name) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  struct rtentry rt;
  memset(&rt, 0, sizeof(rt));
  // Zero destination and zero mask match every address, which makes this the default route.
  reinterpret_cast<struct sockaddr_in*>(&rt.rt_dst)->sin_family = AF_INET;
  reinterpret_cast<struct sockaddr_in*>(&rt.rt_genmask)->sin_family = AF_INET;
  reinterpret_cast<struct sockaddr_in*>(&rt.rt_gateway)->sin_family = AF_INET;
  char dev[IFNAMSIZ];
  memset(dev, 0, sizeof(dev));
  strncpy(dev, name, IFNAMSIZ - 1);
  // rt_dev is only a pointer, so dev must live until the ioctl returns.
  rt.rt_dev = dev;
  rt.rt_flags = RTF_UP;
  const bool ok = ioctl(fd, SIOCADDRT, &rt) == 0;
  close(fd);
  return ok;
}

}  // namespace testsupport
