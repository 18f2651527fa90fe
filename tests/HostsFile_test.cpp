// The private hosts file maps the daemon's names to loopback and leaves the
// machine's own /etc/hosts as it was.
#include "support/HostsFile.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/FileBytes.h"
#include "support/TempDir.h"

namespace {

std::string Lookup(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return "";
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(res);
  return text;
}

using testsupport::ReadFile;

TEST(HostsFile, NamesResolveInsideAndTheMachineFileStaysAsItWas) {
  const std::string before = ReadFile("/etc/hosts");
  testsupport::TempDir dir;
  int pipefd[2];
  ASSERT_EQ(0, pipe(pipefd));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The namespace is entered in a child, so this process keeps the machine's view.
  if (child == 0) {
    std::string why;
    const bool ok = testsupport::EnterPrivateHostsFile(
        {{"prepush.vidhub.invalid", "127.0.0.5"}, {"tpt.vidhub.invalid", "127.0.1.7"}}, dir.path(),
        &why);
    const std::string answer =
        ok ? Lookup("prepush.vidhub.invalid") + " " + Lookup("tpt.vidhub.invalid") : "skip " + why;
    (void)!write(pipefd[1], answer.data(), answer.size());
    _exit(0);
  }
  close(pipefd[1]);
  char buf[256] = {};
  const ssize_t n = read(pipefd[0], buf, sizeof buf - 1);
  close(pipefd[0]);
  int status = 0;
  waitpid(child, &status, 0);
  const std::string answer(buf, n > 0 ? size_t(n) : 0);
  if (answer.rfind("skip", 0) == 0) GTEST_SKIP() << answer;
  EXPECT_EQ("127.0.0.5 127.0.1.7", answer);
  EXPECT_EQ(before, ReadFile("/etc/hosts"));
}

}  // namespace
