#include "publiclib/pi/file/cFile.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "publiclib/pi/file/piPath.h"
#include "publiclib/pi/utility/cSmartPtr.h"
#include "publiclib/pi/utility/piSystem.h"
#include "support/FileBytes.h"
#include "support/TempDir.h"

using namespace publiclib;
using testsupport::TempDir;

namespace {

using testsupport::ReadFile;

void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Runs f in a forked child (which may close its standard streams) and
// answers the child's exit code: f's result, or -1 when it did not exit.
int ExitCodeOfChild(const std::function<int()>& f) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) _exit(f());
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

// Each row opens "<dir>/<rel>" with the flags; an existing file holds "hello".
// When the open succeeds "XY" is written at offset 0 and the resulting file
// content is compared.
TEST(FileTest, OpenFlagMatrix) {
  struct Row {
    const char* rel;
    bool existing;
    uint32_t flags;
    bool opens;
    const char* after;  // content after writing "XY"; nullptr: not checked
  } rows[] = {
      {"missing/f", false, 4, false, nullptr},  // parent missing, no 0x08
      {"deep/er/f", false, 12, true, "XY"},     // parents created
      {"f", false, 2, false, nullptr},          // read-only, missing
      {"f", false, 6, true, "XY"},              // read-write creates
      {"f", false, 4, true, "XY"},              // write-only creates
      {"f", true, 4, true, "XYllo"},            // no truncation
      {"f", true, 5, true, "XY"},               // truncation
      {"f", true, 0x25, true, "XY"},            // truncation + append
      {"f", true, 0x24, true, "helloXY"},       // append: writes go to the end
      {"f", true, 2, true, "hello"},            // read-only: write refused
      {"f", true, 0, true, "hello"},            // no mode bits: read-only
      {"f", false, 0, false, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.rel) + " flags " + std::to_string(r.flags));
    TempDir dir;
    const std::string path = dir.Sub(r.rel);
    if (r.existing) WriteAll(path, "hello");
    cSmartPtr<iFile> f(piCreateFile(path.c_str(), r.flags));
    ASSERT_EQ(r.opens, !f.IsNull());
    if (!r.opens) {
      EXPECT_EQ(ENOENT, piGetErrno());
      EXPECT_FALSE(Exists(path));
      continue;
    }
    EXPECT_TRUE(f->IsOpen());
    EXPECT_EQ(path, f->GetPath());
    EXPECT_EQ(0, f->Seek(0, 0));
    const int64_t wrote = f->Write("XY", 2);
    EXPECT_EQ((r.flags & 4) ? 2 : 0, wrote);
    f->Close();
    EXPECT_EQ(r.after, ReadFile(path));
  }
  // Created parents and files carry 0755.
  TempDir dir;
  cSmartPtr<iFile> f(piCreateFile(dir.Sub("p/q/f").c_str(), 12));
  ASSERT_FALSE(f.IsNull());
  struct stat st;
  ASSERT_EQ(0, stat(dir.Sub("p/q").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0755u, st.st_mode & 0777);
  EXPECT_EQ(0, f->GetSize());
}

TEST(FileTest, PositionedReadsSizesAndKinds) {
  TempDir dir;
  const std::string path = dir.Sub("data");
  WriteAll(path, "0123456789");
  cSmartPtr<iFile> f(piCreateFile(path.c_str(), 6));
  ASSERT_FALSE(f.IsNull());
  EXPECT_EQ(10, f->GetSize());
  EXPECT_EQ(10, f->GetDataSize());
  EXPECT_EQ(10, f->Seek(0, 2));
  EXPECT_EQ(5, f->Seek(5, 7));  // unknown origin counts from the start
  EXPECT_EQ(7, f->Seek(2, 1));
  EXPECT_EQ(7, f->GetOffset());
  char buf[16] = {0};
  EXPECT_EQ(0, f->Read(buf, 0));
  EXPECT_EQ(3, f->Read(buf, sizeof(buf)));
  EXPECT_EQ("789", std::string(buf, 3));
  EXPECT_EQ(0, f->Read(buf, sizeof(buf)));  // end of file
  EXPECT_EQ(0, f->Write(buf, 0));
  EXPECT_EQ(4, f->GetDataSizeFromOffset(6));
  EXPECT_EQ(0, f->GetDataSizeFromOffset(11));
  EXPECT_EQ(0, f->GetFreeSizeFromOffset(3));
  EXPECT_EQ(-1, f->Seek(-20, 0));
  EXPECT_EQ(EINVAL, piGetErrno());
  EXPECT_EQ(1, f->GetType());
  EXPECT_GE(f->GetActualSize(), 0);
  EXPECT_TRUE(f->Flush());

  cSmartPtr<iFile> d(piCreateFile(dir.path().c_str(), 2));
  ASSERT_FALSE(d.IsNull());
  EXPECT_EQ(2, d->GetType());
  EXPECT_EQ(-1, d->Read(buf, sizeof(buf)));
  EXPECT_EQ(EISDIR, piGetErrno());
  cSmartPtr<iFile> n(piCreateFile("/dev/null", 2));
  ASSERT_FALSE(n.IsNull());
  EXPECT_EQ(3, n->GetType());
}

TEST(FileTest, ClosedObjectGivesNeutralResultsAndReopens) {
  TempDir dir;
  const std::string path = dir.Sub("f");
  WriteAll(path, "abc");
  cSmartPtr<iFile> f(piCreateFile(path.c_str(), 5));  // truncating
  ASSERT_FALSE(f.IsNull());
  EXPECT_EQ(3, f->Write("abc", 3));
  f->Close();
  f->Close();  // harmless
  EXPECT_FALSE(f->IsOpen());

  testing::internal::CaptureStderr();
  char buf[4];
  EXPECT_EQ(-1, f->Read(buf, 4));
  EXPECT_EQ(-1, f->Write("x", 1));
  EXPECT_EQ(-1, f->GetOffset());
  EXPECT_EQ(-1, f->Seek(0, 0));
  EXPECT_EQ(0, f->GetSize());
  EXPECT_EQ(0, f->GetActualSize());
  EXPECT_FALSE(f->Resize(1));
  EXPECT_FALSE(f->Flush());
  EXPECT_EQ(3, f->GetType());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("piAssert failed:piIsValidFd(mFd), ")) << err;
  EXPECT_NE(std::string::npos, err.find("piAssert failed:mFd >= 0, ")) << err;

  ASSERT_TRUE(f->Open());  // same flags: truncates again
  EXPECT_EQ(0, f->GetSize());

  testing::internal::CaptureStderr();
  EXPECT_EQ(nullptr, piCreateFile(nullptr, 2));
  EXPECT_EQ(-1, f->Read(nullptr, 1));
  EXPECT_EQ(-1, f->Write(nullptr, 1));
  const std::string err2 = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err2.find("piAssert failed:pszPath != NULL, ")) << err2;
  EXPECT_NE(std::string::npos, err2.find("piAssert failed:pBuffer != NULL, ")) << err2;
  EXPECT_NE(std::string::npos, err2.find("piAssert failed:pData1 != NULL, ")) << err2;
}

TEST(FileTest, ErrorNumbersFromFullDeviceAndNotADirectory) {
  cSmartPtr<iFile> full(piCreateFile("/dev/full", 4));
  ASSERT_FALSE(full.IsNull());
  EXPECT_EQ(0, full->Write("data", 4));
  EXPECT_EQ(ENOSPC, piGetErrno());
  EXPECT_EQ(28, piGetErrno());

  TempDir dir;
  const std::string plain = dir.Sub("plain");
  WriteAll(plain, "x");
  EXPECT_EQ(nullptr, piCreateFile((plain + "/child").c_str(), 4));
  EXPECT_EQ(ENOTDIR, piGetErrno());
  EXPECT_EQ(nullptr, piCreateFile((plain + "/child").c_str(), 2));
  EXPECT_EQ(ENOTDIR, piGetErrno());
}

TEST(FileTest, FlushReportsFailedSync) {
  // A pipe cannot be synced: fsync fails with EINVAL.
  TempDir dir;
  const std::string fifo = dir.Sub("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const int keep = open(fifo.c_str(), O_RDWR);  // so opening does not block
  ASSERT_GE(keep, 0);
  cSmartPtr<iFile> f(piCreateFile(fifo.c_str(), 4));
  ASSERT_FALSE(f.IsNull());
  EXPECT_FALSE(f->Flush());
  EXPECT_EQ(EINVAL, piGetErrno());
  close(keep);
}

TEST(FileTest, ResizeActsOnTheOpenFileNotThePath) {
  TempDir dir;
  const std::string path = dir.Sub("f");
  WriteAll(path, "0123456789");
  cSmartPtr<iFile> f(piCreateFile(path.c_str(), 6));
  ASSERT_FALSE(f.IsNull());
  ASSERT_EQ(0, rename(path.c_str(), dir.Sub("moved").c_str()));
  WriteAll(path, "other file");
  ASSERT_TRUE(f->Resize(4));
  EXPECT_EQ(4, f->GetSize());
  EXPECT_EQ("0123", ReadFile(dir.Sub("moved")));
  EXPECT_EQ("other file", ReadFile(path));
  ASSERT_TRUE(f->Resize(6));  // extends with zeros
  EXPECT_EQ(std::string("0123\0\0", 6), ReadFile(dir.Sub("moved")));
}

namespace {
std::atomic<int> g_alarms{0};
void OnAlarm(int) { g_alarms.fetch_add(1); }
}  // namespace

// Signals interrupt a blocking pipe write after part of the data went
// through; the write must carry on with the rest.
TEST(FileTest, ShortWritesContinueWithTheRest) {
  TempDir dir;
  const std::string fifo = dir.Sub("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const size_t total = 4u << 20;
  std::string payload(total, '\0');
  for (size_t i = 0; i < total; ++i) payload[i] = static_cast<char>(i * 131u + (i >> 12));

  std::string received;
  std::thread reader([&] {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    const int fd = open(fifo.c_str(), O_RDONLY);
    if (fd < 0) return;
    char buf[8192];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
      if (received.size() % (256u << 10) < sizeof(buf)) usleep(2000);  // drain slowly
    }
    close(fd);
  });

  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = OnAlarm;  // no SA_RESTART: writes return early
  sigemptyset(&sa.sa_mask);
  struct sigaction old;
  ASSERT_EQ(0, sigaction(SIGALRM, &sa, &old));

  cSmartPtr<iFile> f(piCreateFile(fifo.c_str(), 4));
  ASSERT_FALSE(f.IsNull());
  struct itimerval tv;
  memset(&tv, 0, sizeof(tv));
  tv.it_interval.tv_usec = 1000;
  tv.it_value.tv_usec = 1000;
  setitimer(ITIMER_REAL, &tv, nullptr);
  const int64_t wrote = f->Write(payload.data(), payload.size());
  memset(&tv, 0, sizeof(tv));
  setitimer(ITIMER_REAL, &tv, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  f->Close();
  reader.join();

  EXPECT_GT(g_alarms.load(), 0);
  EXPECT_EQ(static_cast<int64_t>(total), wrote);
  EXPECT_TRUE(received == payload);
}

// With 0, 1 and 2 closed the file must still land above 2, without
// placeholder files in its directory.
TEST(FileTest, DescriptorStaysAboveStandardStreams) {
  TempDir dir;
  const std::string path = dir.Sub("f");
  EXPECT_EQ(0, ExitCodeOfChild([&] {
    close(0);
    close(1);
    close(2);
    cFile* raw = piCreateFile(path.c_str(), 4);
    if (raw == nullptr) return 10;
    cSmartPtr<iFile> f(raw);
    if (!f->IsOpen()) return 11;
    for (int fd = 0; fd <= 2; ++fd) {
      if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) return 12 + fd;
    }
    if (f->Write("abc", 3) != 3) return 15;
    // The object's descriptor is the only one above 2 that names the file.
    struct stat want;
    if (stat(path.c_str(), &want) != 0) return 16;
    int found = -1;
    for (int fd = 3; fd < 64; ++fd) {
      struct stat st;
      if (fstat(fd, &st) == 0 && st.st_ino == want.st_ino && st.st_dev == want.st_dev) found = fd;
    }
    if (found < 3) return 17;
    if ((fcntl(found, F_GETFD) & FD_CLOEXEC) == 0) return 18;
    return 0;
  }));
  EXPECT_EQ("abc", ReadFile(path));
  for (const char* name : {"temp0", "temp1", "temp2"}) EXPECT_FALSE(Exists(dir.Sub(name))) << name;
}

// With only one of 0, 1 and 2 closed, the file still never takes that slot:
// a record logged to stderr must not land in a cache file.
TEST(FileTest, OneClosedStandardSlotStaysFree) {
  for (int closed : {0, 1, 2}) {
    SCOPED_TRACE(closed);
    TempDir dir;
    const std::string path = dir.Sub("f");
    EXPECT_EQ(0, ExitCodeOfChild([&] {
      close(closed);
      cFile* raw = piCreateFile(path.c_str(), 4);
      if (raw == nullptr) return 10;
      cSmartPtr<iFile> f(raw);
      if (!f->IsOpen()) return 11;
      if (fcntl(closed, F_GETFD) != -1 || errno != EBADF) return 12;
      if (f->Write("abc", 3) != 3) return 13;
      return 0;
    }));
    EXPECT_EQ("abc", ReadFile(path));
  }
}
