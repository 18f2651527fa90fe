/*
 * Runs the daemon's command line, starts its services and then holds the main thread in a loop
 * that checks the app status between sleeps. Arguments act strictly in the order given, so options
 * after the cache path are applied when dmInit has already run. g_run and the self-pipe link
 * handler_SIGTERM to that loop: the handler clears the flag and writes a byte, WatchdogSleep
 * returns and the loop ends. vidhubd_main leaves through FlushAndExit.
 */
#include "EntryPoint.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>

#include "CrashHandler.h"
#include "DownloadManager.h"
#include "GlobalInfo.h"
#include "ORBReportHelper.h"
#include "p2p/p2pservice/base/P2PCommon.h"
#include "publiclib/pi/utility/piSystem.h"

namespace {
volatile sig_atomic_t g_run = 1;
// Time between two watchdog checks.
int g_checkEveryMs = 60000;
// Self-pipe of the watchdog loop: handler_SIGTERM writes a byte so that the
// main thread wakes at once instead of at its next check.
int g_wakePipe[2] = {-1, -1};
// Copy of the pipe's write end for the handler, set once the pipe exists; while it is -1 the
// handler clears only the flag.
volatile sig_atomic_t g_wakeWriteFd = -1;

int64_t MonotonicMs() {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Leaves the process without running static destructors: other threads may
// still use the objects they would destroy.
[[noreturn]] void FlushAndExit(int status) {
  // _exit does not flush stdio, so buffered text would be lost without these calls.
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}

// A daemon started with descriptor 0, 1 or 2 closed would hand that number
// to its first socket or file, and every text meant for standard output or
// error would then go into it. Each closed one is held by /dev/null.
void KeepStandardDescriptorsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    // open returns the lowest free number, so going upwards from 0 it normally lands on fd itself;
    // dup2 covers the case where it does not.
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = open("/dev/null", O_RDWR);
    if (held >= 0 && held != fd) {
      dup2(held, fd);
      close(held);
    }
  }
}
}  // namespace

void SetWatchdogTiming(uint64_t limitMs, unsigned checkEveryMs) {
  GlobalInfo::WatchdogLimitMs = limitMs;
  // Values from 1 to 60000 are taken; 0 or 70000, for example, gives 60000.
  g_checkEveryMs =
      checkEveryMs > 0 && checkEveryMs <= 60000 ? static_cast<int>(checkEveryMs) : 60000;
}

void WatchdogSleep(int ms) {
  // The pipe is made on the first sleep and kept. Both ends must be non-blocking: the draining
  // read loop ends on an empty pipe instead of hanging, and the handler's write cannot block on a
  // full one.
  if (g_wakePipe[0] < 0 && pipe2(g_wakePipe, O_NONBLOCK | O_CLOEXEC) == 0)
    g_wakeWriteFd = g_wakePipe[1];
  // A wait of 2500 ms becomes 1000, 1000 and 500, with g_run tested before each slice.
  if (g_wakePipe[0] < 0) {
    // No pipe: sleep in one-second slices.
    for (int left = ms; left > 0 && g_run != 0; left -= 1000)
      publiclib::piSleepUS(static_cast<uint64_t>(left < 1000 ? left : 1000) * 1000u);
    return;
  }
  const int64_t until = MonotonicMs() + ms;
  // The rest is recomputed from a fixed deadline, so a wake-up after 20000 of 60000 ms leaves
  // 40000. A signal landing between the g_run test and poll is not lost, because its byte makes
  // poll return at once.
  for (int64_t left = ms; left > 0 && g_run != 0; left = until - MonotonicMs()) {
    struct pollfd pfd = {g_wakePipe[0], POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left)) > 0) {
      char drain[16];
      while (read(g_wakePipe[0], drain, sizeof(drain)) > 0) {
      }
    }
  }
}

bool razo_bind_cpu() {
  unsigned char mask[128];
  memset(mask, 0, sizeof(mask));
  mask[0] = 1;
  return sched_setaffinity(0, sizeof(mask), reinterpret_cast<cpu_set_t*>(mask)) != 0;
}

char macCharOp(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 32);
  return c;
}

// "00:22:6d:2c:4d:02" becomes "00226D2C4D02". Length and digits are not checked, and value must
// not be null.
std::string NormaliseMac(const char* value) {
  std::string out;
  for (const char* p = value; *p != '\0'; ++p)
    if (*p != ':') out.push_back(macCharOp(*p));
  return out;
}

void ReportCrash(const char* cachePath) {
  if (cachePath == nullptr) return;
  // Installing comes first because it sets the path from which the next call reads the old crash
  // file.
  crash_handler_install(cachePath);
  char buffer[2048];
  memset(buffer, 0, sizeof(buffer));
  if (const char* crash = crash_handler_get_last_crash_once(buffer, sizeof(buffer))) {
    std::string text(crash);
    ORBReportHelper::CrashReport(text);
  }
}

void handler_SIGTERM(int, siginfo_t*, void*) {
  // write can change errno, which the interrupted code may be about to read.
  const int savedErrno = errno;
  static const char msg[] = "vidhubd handler_SIGTERM \n";
  ssize_t ignored = write(2, msg, sizeof(msg) - 1);
  // The flag is cleared before the byte is written, so a loop woken by the byte already finds it
  // 0.
  g_run = 0;
  const int wake = g_wakeWriteFd;
  if (wake >= 0) {
    const char byte = 1;
    ignored = write(wake, &byte, 1);
  }
  (void)ignored;
  errno = savedErrno;
}

bool checkStoragePath(const char* path, bool& hasDaemonDir, int& totalMB) {
  if (path == nullptr || path[0] == '\0') return false;
  std::string daemonDir = std::string(path) + "/vidhubd";
  // An existing directory settles the matter without measuring, and totalMB stays as the caller
  // set it.
  if (access(daemonDir.c_str(), F_OK) == 0) {
    hasDaemonDir = true;
    return true;
  }
  uint64_t total = 0, free = 0;
  if (getSdCardInfos(path, total, free) != 0) return false;
  totalMB = total > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(total);
  return true;
}

void GetStoragePathFromFile(std::string& path) {
  FILE* file = fopen("./vidhub_storage_path.ini", "re");
  if (file == nullptr) {
    fprintf(stderr, "open ini file failed!\n");
    return;
  }
  char line[128];
  while (fgets(line, sizeof(line), file) != nullptr) {
    size_t length = strlen(line);
    if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
    printf("%s\n", line);
    bool hasDaemonDir = false;
    int totalMB = 0;
    if (!checkStoragePath(line, hasDaemonDir, totalMB)) continue;
    if (hasDaemonDir) {
      path = line;
      break;
    }
    // Sizes are not compared: of two measurable lines the later wins, even if smaller. A line that
    // already holds the daemon's directory ends the search above.
    if (totalMB > 0) path = line;
  }
  printf("storagepath:%s\n", path.c_str());
  if (!path.empty()) {
    path += "/vidhubd";
    struct stat st;
    // mkdir creates just the last level, so the chosen directory itself must exist.
    if (stat(path.c_str(), &st) != 0 && mkdir(path.c_str(), 0755) != 0) path.clear();
  }
  fclose(file);
}

int vidhubd_main(int argc, char** argv) {
  KeepStandardDescriptorsOpen();
  if (argc < 2) {
    perror("require cache path, exit\n");
    FlushAndExit(-1);
  }
  // New threads inherit their creator's affinity, so pinning before dmInit also covers the service
  // threads it starts. A failure is ignored.
  razo_bind_cpu();

  bool sawCachePath = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // Only the prefix is compared, without regard to case, so "-V" and "-verbose" print the
    // version too.
    if (strncasecmp(arg, "-v", 2) == 0) {
      printf("%d\n", GlobalInfo::AppVersionCode);
      FlushAndExit(0);
    } else if (strncasecmp(arg, "--mac==", 7) == 0) {
      std::string mac = NormaliseMac(arg + 7);
      GlobalInfo::MacAddressSet = mac;
      GlobalInfo::MacAddress = mac;
      printf("MacAddressSet:%s\n", mac.c_str());
    } else if (strncasecmp(arg, "--cache_path=", 13) == 0) {
      const char* path = arg + 13;
      if (sawCachePath) {
        // The services are up already; a second start-up would run them twice.
        fprintf(stderr, "second cache path ignored: %s\n", path);
        continue;
      }
      printf("storage path:%s\n", path);
      fflush(stdout);
      // dmInit precedes ReportCrash because it starts the report queue and the ORB report helper
      // that the crash report goes through.
      download_manager::dmInit(path);
      ReportCrash(path);
      sawCachePath = true;
    } else if (strncasecmp(arg, "--cache_size=", 13) == 0) {
      // Parsing stops at the first non-digit: "100GB" gives 100, and a value without leading
      // digits gives 0.
      GlobalInfo::CacheSpaceSizeFromParam = static_cast<int>(strtoll(arg + 13, nullptr, 10));
      printf("cache_size:%d GB\n", GlobalInfo::CacheSpaceSizeFromParam);
    }
  }
  // Output to a pipe or file is buffered, and the loop below may run for a long time before the
  // next flush.
  fflush(stdout);

  if (!sawCachePath) {
    perror("need cache path, exit\n");
    puts("usage: ./vidhubd --mac=00:22:6D:2C:4D:02  --cache_path=... --cache_size=100");
    FlushAndExit(-1);
  }

  while (g_run != 0) {
    if (GlobalInfo::isAppStatusInvalid()) {
      perror("AppStatusInvalid, exit");
      FlushAndExit(-1);
    }
    if (g_run == 0) break;
    WatchdogSleep(g_checkEveryMs);
  }
  perror("SIGTERM and exit");
  FlushAndExit(0);
}
