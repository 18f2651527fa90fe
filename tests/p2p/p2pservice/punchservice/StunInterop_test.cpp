// The NAT-type test against a real RFC 3489 server (stund from the Debian
// package stun-server, installed by scripts/deps.sh) on 127.0.0.2 and
// 127.0.0.3 inside a private network namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "p2p/p2pservice/punchservice/NatSocket.h"
#include "p2p/p2pservice/punchservice/Stun.h"
#include "p2p/p2pservice/punchservice/StunNatType.h"
#include "support/NetNamespace.h"

// Runs the NAT-type code against a stund child process on loopback. The test enters a private
// network namespace, starts the server, sends it a plain Binding Request to check the addresses it
// reports, and then runs the full classification. The order matters: the child has to be spawned
// after the namespace is entered, and the first exchange also waits until the server answers.
extern char** environ;

using namespace punchservice;

namespace {

const char* const kStund = "/usr/sbin/stund";

// Owns the child process: the constructor spawns it with its output discarded, and the destructor
// terminates and reaps it, so its ports are released before the test ends. Started() tells only
// that the spawn worked, not that the server is listening yet.
class Stund {
 public:
  Stund() {
    const char* argv[] = {kStund, "-h",   "127.0.0.2", "-a",   "127.0.0.3",
                          "-p",   "3478", "-o",        "3479", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&m_pid, kStund, &fa, nullptr, const_cast<char**>(argv), environ) != 0)
      m_pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Stund() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
  }
  bool Started() const { return m_pid > 0; }

 private:
  pid_t m_pid = -1;
};

// One Binding Request from a fresh socket; the parsed answer, or false
// after a bounded number of tries.
bool Ask(StunMessage& resp, uint16_t* localPort) {
  uint16_t port = 0;
  const Socket fd = openPort(port, 0, false);
  if (fd < 0) return false;
  *localPort = port;
  StunAtrString none;
  memset(&none, 0, sizeof(none));
  bool got = false;
  // At most 50 tries of 100 ms each, about 5 seconds, which covers requests sent before the server
  // has bound its ports.
  for (int i = 0; i < 50 && !got; ++i) {
    StunMessage req;
    stunBuildReqSimple(&req, none, false, false, 1);
    char buf[2048];
    const uint32_t n = stunEncodeMessage(req, buf, sizeof(buf), none, false);
    sendMessage(fd, buf, static_cast<int>(n), 0x7F000002u, 3478, false);
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(fd, &fds);
    // Set anew on each pass because select() on Linux overwrites the timeout with the time left.
    struct timeval tv = {0, 100000};
    if (select(fd + 1, &fds, nullptr, nullptr, &tv) <= 0) continue;
    char in[2048];
    int len = sizeof(in);
    uint32_t ip = 0;
    uint16_t from = 0;
    if (!getMessage(fd, in, &len, &ip, &from, false)) continue;
    stunParseMessage(in, static_cast<uint32_t>(len), resp, false);
    // Each try builds a request with a new id, so a late answer to an earlier try does not count.
    got = resp.header.type == BindResponseMsg && resp.header.id == req.header.id;
  }
  close(fd);
  return got;
}

}  // namespace

TEST(StunInterop, RealServerClassifiesLoopbackAsOpen) {
  // Checked before the namespace, so a missing package fails the test instead of skipping it.
  ASSERT_EQ(access(kStund, X_OK), 0) << kStund << " missing: install the package stun-server";
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  Stund server;
  ASSERT_TRUE(server.Started());

  StunMessage resp;
  uint16_t localPort = 0;
  ASSERT_TRUE(Ask(resp, &localPort)) << "stund did not answer";
  ASSERT_TRUE(resp.hasMappedAddress);
  EXPECT_EQ(resp.mappedAddress.ipv4.port, localPort);
  // Only the first octet is compared: 0x7F000001 >> 24 is 127, and any other loopback source
  // passes too.
  EXPECT_EQ(resp.mappedAddress.ipv4.addr >> 24, 127u);
  ASSERT_TRUE(resp.hasChangedAddress);
  EXPECT_EQ(resp.changedAddress.ipv4.addr, 0x7F000003u);
  EXPECT_EQ(resp.changedAddress.ipv4.port, 3479);

  StunAddress4 dest = {3478, 0x7F000002u};
  StunAddress4 src = {0, 0};
  std::atomic<bool> stop{false};
  bool preserve = false, hairpin = false;
  EXPECT_EQ(stunNatType(dest, false, &preserve, &hairpin, 60001, &src, nullptr, &stop),
            STUN_NAT_OPEN);
  EXPECT_TRUE(preserve);
  EXPECT_EQ(src.port, 60001);
  EXPECT_EQ(src.addr >> 24, 127u);
}
