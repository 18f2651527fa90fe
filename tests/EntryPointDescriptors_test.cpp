// The daemon started with only its standard error closed: no socket or file
// it opens may take descriptor 2, or every text meant for standard error
// would go into that file or out on that connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/NetNamespace.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

TEST(EntryPointDescriptors, OnlyStandardErrorClosed) {
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  testsupport::TempDir dir;
  const std::string arg = "--cache_path=" + dir.path();
  // The daemon loads its module from its working directory.
  ASSERT_EQ(symlink(MESHCORE_MODULE, (dir.path() + "/meshcore.so").c_str()), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDWR);
    if (devnull < 0 || dup2(devnull, 0) < 0 || dup2(devnull, 1) < 0) _exit(126);
    if (devnull > 2) close(devnull);
    close(2);
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    execl(VIDHUBD_BINARY, VIDHUBD_BINARY, arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Once the whole start-up has run (its sockets, database and files are
  // open), look at what descriptor 2 names.
  const std::string fd2 = "/proc/" + std::to_string(pid) + "/fd/2";
  const bool started =
      testsupport::WaitFor([&] { return std::filesystem::exists(dir / "files"); }, 10000);
  usleep(1500000);
  std::error_code ec;
  const std::string target = std::filesystem::read_symlink(fd2, ec).string();
  int status = 0;
  const bool running = waitpid(pid, &status, WNOHANG) == 0;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  ASSERT_TRUE(started);
  ASSERT_TRUE(running) << "the daemon ended early";
  EXPECT_TRUE(ec || target == "/dev/null") << "descriptor 2 is " << target;
}
