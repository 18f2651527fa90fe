/*
 * Checks the thread, semaphore, mutex, UDP socket and address-text helpers against the running
 * kernel, using loopback datagrams and short timed waits. Each test opens and closes its own
 * sockets, and most take a port picked by the kernel, so they can run beside other programs. Tests
 * that need a fixed port, a route or extra addresses first enter a private network namespace and
 * skip themselves when there is none. IP addresses and ports are compared in host byte order
 * throughout.
 */
#include "p2p/p2pservice/punchservice/NatSocket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "p2p/p2pservice/punchservice/MMutex.h"
#include "p2p/p2pservice/punchservice/Thread.h"
#include "support/NetNamespace.h"
#include "support/StreamCapture.h"
#include "support/UdpPeer.h"

using namespace punchservice;

namespace {

// Keeps its thread running until release is set, so a test decides when the thread may end. The
// fields are atomic because the test thread and the worker both touch them.
struct Counter : Runnable {
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  void run(void*) override {
    ++runs;
    while (!release) usleep(1000);
  }
};

uint16_t BoundPort(int fd) {
  struct sockaddr_in a;
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

uint32_t BoundIp(int fd) {
  struct sockaddr_in a;
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len);
  return ntohl(a.sin_addr.s_addr);
}

// Polls about once per millisecond, for roughly two seconds at most. The state is read again at
// the end, so a start during the last sleep still counts.
bool WaitUntilRunning(const Thread& t) {
  for (int i = 0; i < 2000 && t.getState() != Thread::STATE_RUNNING; ++i) usleep(1000);
  return t.getState() == Thread::STATE_RUNNING;
}

}  // namespace

TEST(NatThread, RunsItsTargetAndJoinsWithAndWithoutLimit) {
  Counter target;
  Thread never(&target);
  const uint64_t t0 = GetUpTimeMS();
  never.join(5000);  // never started: returns at once
  never.join();
  EXPECT_LT(GetUpTimeMS() - t0, 100u);

  Thread t(&target);
  ASSERT_TRUE(t.start(nullptr));
  ASSERT_TRUE(WaitUntilRunning(t));
  const uint64_t t1 = GetUpTimeMS();
  t.join(5);  // the target keeps running: gives up after about 6 ms
  EXPECT_EQ(t.getState(), Thread::STATE_RUNNING);
  EXPECT_LT(GetUpTimeMS() - t1, 1000u);
  // Must come before the join below: the target loops until it sees this flag, so the thread could
  // not reach STATE_FINISHED otherwise.
  target.release = true;
  t.join(0);
  EXPECT_EQ(t.getState(), Thread::STATE_FINISHED);
  EXPECT_EQ(target.runs.load(), 1);
  EXPECT_TRUE(t == &t);
  EXPECT_FALSE(t == &never);
  EXPECT_FALSE(t == nullptr);
}

TEST(NatSemaphore, CountsPostsAndTimesOutWithoutGoingNegative) {
  MSemaphore sem;
  sem.post();
  sem.post();
  // Both posts came before any wait, so the count goes 2, 1, 0 without blocking.
  EXPECT_TRUE(sem.wait(0));
  EXPECT_TRUE(sem.wait(10));
  const uint64_t t0 = GetUpTimeMS();
  EXPECT_FALSE(sem.wait(50));
  // The bound is a little under 50 to allow for clock rounding.
  EXPECT_GE(GetUpTimeMS() - t0, 45u);
  EXPECT_EQ(sem.count(), 0);

  // A post from another thread ends the wait early and is taken.
  std::thread poster([&] {
    // The delay gives the main thread time to block in wait first.
    usleep(30000);
    sem.post();
  });
  const uint64_t t1 = GetUpTimeMS();
  EXPECT_TRUE(sem.wait(10000));
  // Well below the 10000 ms limit, so passing means the post woke the waiter, not the timeout.
  EXPECT_LT(GetUpTimeMS() - t1, 5000u);
  poster.join();
  EXPECT_EQ(sem.count(), 0);

  MMutex m;
  m.lock();
  m.lock();  // recursive
  m.unlock();
  m.unlock();
}

TEST(NatSocket, OpenPortBindsTheChosenPortAndInterface) {
  uint16_t port = 0;
  // The port goes in as 0 and comes back as the number the kernel chose.
  const Socket fd = openPort(port, 0, false);
  ASSERT_GE(fd, 0);
  EXPECT_NE(port, 0);
  EXPECT_EQ(BoundPort(fd), port);
  EXPECT_EQ(BoundIp(fd), 0u);

  // 127.0.0.1 means all interfaces; another address is bound as given.
  uint16_t p2 = 0;
  const Socket any = openPort(p2, 0x7F000001u, false);
  ASSERT_GE(any, 0);
  EXPECT_EQ(BoundIp(any), 0u);
  uint16_t p3 = 0;
  const Socket lo2 = openPort(p3, 0x7F000002u, false);
  ASSERT_GE(lo2, 0);
  EXPECT_EQ(BoundIp(lo2), 0x7F000002u);

  // The same port again is in use.
  testsupport::StreamCapture cap(std::cerr);
  uint16_t again = port;
  // Fails because fd still holds this port, so fd must stay open until here.
  EXPECT_EQ(openPort(again, 0, false), INVALID_SOCKET);
  EXPECT_NE(cap.Text().find("for receiving UDP is in use"), std::string::npos);
  // An address that is not local cannot be bound.
  uint16_t p4 = 0;
  EXPECT_EQ(openPort(p4, 0xC0000201u, false), INVALID_SOCKET);
  close(fd);
  close(any);
  close(lo2);
}

TEST(NatSocket, FixedPortsInAPrivateNamespace) {
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  uint16_t p = 60001;
  const Socket a = openPort(p, 0, false);
  ASSERT_GE(a, 0);
  EXPECT_EQ(p, 60001);
  close(a);
}

TEST(NatSocket, ReceiveLeavesRoomForTheTerminator) {
  uint16_t port = 0;
  const Socket fd = openPort(port, 0, false);
  ASSERT_GE(fd, 0);
  testsupport::UdpPeer peer;
  char buf[256];

  // With a 256-byte buffer, 254 bytes are accepted and the zero lands at index 254. The 255 bytes
  // sent next are refused, although they and a terminator would just fit.
  ASSERT_TRUE(peer.SendTo(port, std::string(254, 'x')));
  int len = sizeof(buf);
  uint32_t ip = 0;
  uint16_t from = 0;
  ASSERT_TRUE(getMessage(fd, buf, &len, &ip, &from, false));
  EXPECT_EQ(len, 254);
  EXPECT_EQ(buf[254], 0);
  EXPECT_EQ(ip, 0x7F000001u);
  EXPECT_EQ(from, peer.Port());

  ASSERT_TRUE(peer.SendTo(port, std::string(255, 'y')));
  // len carries the capacity in and the received length out, so it is reset before each call.
  len = sizeof(buf);
  EXPECT_FALSE(getMessage(fd, buf, &len, &ip, &from, false));

  ASSERT_TRUE(peer.SendTo(port, std::string()));
  len = sizeof(buf);
  EXPECT_FALSE(getMessage(fd, buf, &len, &ip, &from, false));
  EXPECT_EQ(len, 0);
  close(fd);
}

TEST(NatSocket, SendReportsEveryFailure) {
  uint16_t port = 0;
  const Socket fd = openPort(port, 0, false);
  ASSERT_GE(fd, 0);
  testsupport::UdpPeer peer;
  EXPECT_TRUE(sendMessage(fd, "abc", 3, 0x7F000001u, peer.Port(), false));
  std::string got;
  EXPECT_TRUE(peer.Recv(&got, 1000));
  EXPECT_EQ(got, "abc");
  // Mismatched destination and port, empty data.
  EXPECT_FALSE(sendMessage(fd, "abc", 3, 0, 5, false));
  EXPECT_FALSE(sendMessage(fd, "abc", 3, 0x7F000001u, 0, false));
  EXPECT_FALSE(sendMessage(fd, "abc", 0, 0x7F000001u, peer.Port(), false));
  close(fd);
}

TEST(NatSocket, HostUnreachableFailsSilently) {
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  uint16_t port = 0;
  const Socket fd = openPort(port, 0, false);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(system("ip route add unreachable 198.51.100.0/24"), 0);
  testsupport::StreamCapture cap(std::cerr);
  EXPECT_FALSE(sendMessage(fd, "abc", 3, 0xC6336401u, 9, false));
  EXPECT_EQ(cap.Text(), "");
  close(fd);
}

TEST(NatSocket, LocalNetInfoSkipsLoopbackAndTakesTheFirstOther) {
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  std::vector<stNetInfo> list;
  EXPECT_EQ(getLocalNetInfo(list), 0xFFFFFFFFu);  // only 127.0.0.1
  EXPECT_TRUE(list.empty());
  // Both addresses sit on the loopback device under their own labels, and only the first is
  // reported.
  ASSERT_EQ(system("ip addr add 192.0.2.10/24 dev lo label lo:1 && "
                   "ip addr add 192.0.2.11/24 dev lo label lo:2"),
            0);
  EXPECT_EQ(getLocalNetInfo(list), 0u);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].strLocalIP, "192.0.2.10");
  EXPECT_EQ(list[0].strSecond, "");
  EXPECT_EQ(list[0].strMask, "255.255.255.0");
}

TEST(NatSocket, AddressTexts) {
  EXPECT_EQ(ipToText(0x7F000002u), "127.0.0.2");
  EXPECT_EQ(textToIp("10.1.2.3"), 0x0A010203u);
  // Three parts are refused, although inet_aton would read them as 10.1.0.2.
  EXPECT_EQ(textToIp("10.1.2"), 0u);
  EXPECT_EQ(textToIp("not an ip"), 0u);
  EXPECT_GT(GetUpTimeMS(), 0u);
}
