/*
 * Checks how the download core brings its local HTTP server up and down: which port it takes, how
 * users share it, and what remains after a failed start or the exit option. Fixture cases first
 * enter a private network namespace, so the ports they hold or probe are their own. Sockets from
 * Listen act as rival servers or prove a port free, while Accepts and curl take the client's side.
 * A case that calls Init must also call DeInit, as the fixture has no TearDown.
 */
#include "proxy/api/downloader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "proxy/localserver/PlayData.h"
#include "proxy/localserver/server.h"
#include "support/NetNamespace.h"
#include "support/OwnProcess.h"
#include "support/Subprocess.h"
#include "support/WaitFor.h"

// These cases need a process of their own: the local server singleton keeps the port an earlier
// case bound.
VIDHUB_OWN_PROCESS("DownloaderTest.*");

namespace {

// A listening socket on a port (as a restarted server binds it: connections
// in TIME_WAIT do not count), or -1 when another listener holds it.
int Listen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True once the kernel completes the handshake, so it proves a listener on the port, not that a
// serving thread has handled anything.
bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

std::string CurlBody(int port, const std::string& target) {
  return testsupport::RunProcess({"/usr/bin/curl", "-s", "--max-time", "5",
                                  "http://127.0.0.1:" + std::to_string(port) + target},
                                 8000)
      .out;
}

// Has the signature of pthread_create but starts nothing, so a start that uses it fails at its
// thread.
int FailThread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

class DownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  }
};

TEST_F(DownloaderTest, TakenFirstPortMovesToTheNext) {
  int held = Listen(11596);
  ASSERT_GE(held, 0);
  ASSERT_EQ(downloader::Init(""), 0);
  EXPECT_EQ(downloader::dmGetLocalServerPort(), 11597);
  EXPECT_TRUE(Accepts(11597));
  downloader::DeInit();
  close(held);
}

TEST_F(DownloaderTest, NoFreePortInTheRangeFails) {
  // The candidates are 12000 and 12001, both held below, so the search runs out. The globals are
  // not put back: a later case in the same process would search this range too.
  downloader::LocalServerPortStart = 12000;
  downloader::LocalServerPortCount = 2;
  int a = Listen(12000), b = Listen(12001);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(downloader::Init(""), -1);
  EXPECT_EQ(downloader::gpLocalHttpServer, nullptr);
  EXPECT_EQ(downloader::dmGetLocalServerPort(), 0);
  EXPECT_FALSE(Accepts(12002));  // the range ends where it says
  // DeInit follows a failed Init here, so it has to cope with a null server.
  downloader::DeInit();
  close(a);
  close(b);
}

TEST_F(DownloaderTest, TwoInitsShareOneServerUntilTheLastDeInit) {
  ASSERT_EQ(downloader::Init(""), 0);
  ls_server* first = downloader::gpLocalHttpServer;
  downloader::ProjectManager* manager = downloader::dmGetProjectManager();
  ASSERT_NE(manager, nullptr);
  ASSERT_EQ(downloader::Init(""), 0);
  EXPECT_EQ(downloader::gpLocalHttpServer, first);
  EXPECT_EQ(downloader::dmGetProjectManager(), manager);
  EXPECT_EQ(downloader::InitCount(), 2);
  EXPECT_EQ(downloader::dmGetLocalServerPort(), 11596);
  EXPECT_FALSE(Accepts(11597));  // no second server

  // The count falls from 2 to 1, so the server and its play data must outlive this call.
  downloader::DeInit();
  EXPECT_TRUE(dm_play_data_ready());
  EXPECT_NE(CurlBody(11596, "/router_has_storage").find("router_has_storage"), std::string::npos);

  EXPECT_EQ(downloader::dmGetProjectManager(), manager);  // still running
  downloader::DeInit();
  EXPECT_EQ(downloader::gpLocalHttpServer, nullptr);
  EXPECT_EQ(downloader::dmGetProjectManager(), nullptr);
  EXPECT_FALSE(dm_play_data_ready());
  EXPECT_FALSE(Accepts(11596));
  int again = Listen(11596);  // the port is free again
  EXPECT_GE(again, 0);
  close(again);
}

TEST_F(DownloaderTest, FailedStartFreesTheRecordAndItsPort) {
  ls_thread_create = FailThread;
  EXPECT_EQ(downloader::Init(""), -1);
  ls_thread_create = pthread_create;
  EXPECT_EQ(downloader::gpLocalHttpServer, nullptr);
  EXPECT_EQ(downloader::dmGetLocalServerPort(), 0);
  // Binding works only if the failed start closed its listening socket.
  int port = Listen(11596);
  EXPECT_GE(port, 0);
  close(port);
  downloader::DeInit();
}

// Run only as the child of the test below: the daemon's server until the
// exit option ends the process.
TEST(DownloaderChild, DISABLED_ServeUntilExit) {
  ASSERT_EQ(downloader::Init(""), 0);
  // Lasts about 100 x 0.1 s = 10 s, so a child that ignores the exit option still ends by itself,
  // with a status other than 255.
  for (int i = 0; i < 100; ++i) usleep(100000);
  downloader::DeInit();
}

TEST_F(DownloaderTest, ExitOptionEndsTheProcessWithoutAnAnswer) {
  if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "no curl";
  char self[4096];
  // readlink adds no terminator, hence the byte kept back; the check on n keeps -1 from becoming
  // an index.
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  testsupport::ProcessResult child;
  // Started from a thread of this (private) network, so the child shares it.
  std::thread runner([&] {
    child = testsupport::RunProcess({self, "--gtest_also_run_disabled_tests",
                                     "--gtest_filter=DownloaderChild.DISABLED_ServeUntilExit"},
                                    15000);
  });
  // Without this wait curl could meet a closed port and report a refused connection instead of an
  // empty reply.
  EXPECT_TRUE(testsupport::WaitFor([] { return Accepts(11596); }, 5000));
  testsupport::ProcessResult curl =
      testsupport::RunProcess({"/usr/bin/curl", "-s", "-i", "--max-time", "5",
                               "http://127.0.0.1:11596/zm_opt?opt=exit&val=1"},
                              8000);
  // The thread writes child, so it may be read only after the join.
  runner.join();
  EXPECT_EQ(curl.out, "");
  EXPECT_EQ(curl.exitStatus, 52);  // empty reply from server
  EXPECT_FALSE(child.timedOut);
  // The parent sees only the low eight bits of an exit status, so -1 arrives as 255.
  EXPECT_EQ(child.exitStatus, 255) << child.out << child.err;
}

}  // namespace
