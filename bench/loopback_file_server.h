// Shared by the download benchmarks: a forked loopback HTTP server for one
// generated file (206 from the asked start, or 200 with the whole file),
// curl fetching the same URL as the plain reference, and the clocks.
// The server runs in a child, so this process's CPU figures are its own.
// Header only: every benchmark source of the one binary shares one server.
#pragma once

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "network/http/NetworkLayer.h"

extern char** environ;

namespace benchsupport {

constexpr int64_t kFileSize = 256LL << 20;
constexpr size_t kPattern = 1 << 20;

inline char* Pattern() {
  static char pattern[kPattern];
  return pattern;
}

// The child's server: one connection at a time; plain system calls only
// (it is forked from a process that may run threads).
inline void Serve(int listenFd) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  signal(SIGPIPE, SIG_IGN);
  const char* pattern = Pattern();
  for (;;) {
    const int fd = accept(listenFd, nullptr, nullptr);
    if (fd < 0) continue;
    char req[4096];
    size_t got = 0;
    while (got < sizeof(req) - 1) {
      const ssize_t n = read(fd, req + got, sizeof(req) - 1 - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      req[got] = '\0';
      if (strstr(req, "\r\n\r\n") != nullptr) break;
    }
    req[got] = '\0';
    long long start = 0;
    const char* range = strstr(req, "Range: bytes=");
    if (range != nullptr) start = atoll(range + 13);
    if (start < 0 || start >= kFileSize) start = 0;
    char head[256];
    const long long length = kFileSize - start;
    const int headLen =
        range != nullptr
            ? snprintf(head, sizeof(head),
                       "HTTP/1.1 206 Partial Content\r\nContent-Length: %lld\r\nContent-Range: "
                       "bytes %lld-%lld/%lld\r\n\r\n",
                       length, start, static_cast<long long>(kFileSize - 1),
                       static_cast<long long>(kFileSize))
            : snprintf(head, sizeof(head), "HTTP/1.1 200 OK\r\nContent-Length: %lld\r\n\r\n",
                       length);
    bool ok = write(fd, head, static_cast<size_t>(headLen)) == headLen;
    long long sent = 0;
    while (ok && sent < length) {
      const size_t at = static_cast<size_t>((start + sent) % kPattern);
      size_t n = kPattern - at;
      if (static_cast<long long>(n) > length - sent) n = static_cast<size_t>(length - sent);
      const ssize_t w = write(fd, pattern + at, n);
      if (w <= 0)
        ok = false;
      else
        sent += w;
    }
    close(fd);
  }
}

// The server's port (started on first use, with the HTTP client's socket
// layer); 0 when it could not start.
inline unsigned short ServerPort() {
  static unsigned short port = [] {
    char* pattern = Pattern();
    for (size_t i = 0; i < kPattern; ++i) pattern[i] = static_cast<char>(i * 131 + (i >> 9));
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(fd, 8) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return static_cast<unsigned short>(0);
    const pid_t child = fork();
    if (child == 0) Serve(fd);
    close(fd);
    if (child < 0) return static_cast<unsigned short>(0);
    publiclib::InitNetworkLayer();
    return ntohs(addr.sin_port);
  }();
  return port;
}

inline std::string Url(const char* path) {
  return "http://127.0.0.1:" + std::to_string(ServerPort()) + path;
}

inline double CpuSeconds(const struct rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

inline double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// curl fetching url into out: seconds and CPU seconds; false when curl is
// missing or fails. A fetch that stalls ends after ten minutes.
inline bool CurlFetch(const std::string& url, const char* out, double* wall, double* cpu) {
  char* argv[] = {const_cast<char*>("curl"),      const_cast<char*>("-s"),
                  const_cast<char*>("-m"),        const_cast<char*>("600"),
                  const_cast<char*>("-o"),        const_cast<char*>(out),
                  const_cast<char*>(url.c_str()), nullptr};
  const double t0 = Now();
  pid_t pid;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  struct rusage r;
  if (wait4(pid, &status, 0, &r) != pid) return false;
  *wall = Now() - t0;
  *cpu = CpuSeconds(r);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The same for path on the loopback server.
inline bool CurlRun(const char* path, const char* out, double* wall, double* cpu) {
  return CurlFetch(Url(path), out, wall, cpu);
}

// Throughput, time and CPU of the project's path (name) against curl over
// n runs of the whole file, and their ratios.
inline void CompareCounters(benchmark::State& state, const std::string& name, double wall,
                            double cpu, double curlWall, double curlCpu) {
  const double n = static_cast<double>(state.iterations());
  const double mb = static_cast<double>(kFileSize) / (1 << 20);
  state.counters[name + "_MBps"] = mb * n / wall;
  state.counters["curl_MBps"] = mb * n / curlWall;
  state.counters["time_ratio"] = wall / curlWall;  // project time / curl time
  state.counters[name + "_cpu_ms"] = cpu * 1000 / n;
  state.counters["curl_cpu_ms"] = curlCpu * 1000 / n;
  state.counters["cpu_ratio"] = curlCpu > 0 ? cpu / curlCpu : 0;
}

}  // namespace benchsupport
