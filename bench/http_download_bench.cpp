// A large file from a loopback HTTP server through the range client into a
// discarding sink, against curl fetching the same file into /dev/null in the
// same run (time ratio and CPU of each), and the throttle's 10 s average at
// two caps. The server is a child process, so the client's CPU figure is
// this process's own and curl's is its child's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "network/http/NetworkLayer.h"
#include "network/http/http.h"

extern char** environ;

namespace {

constexpr int64_t kFileSize = 256LL << 20;
constexpr size_t kPattern = 1 << 20;
char g_pattern[kPattern];

// The child's server: one connection at a time, 206 from the asked start
// or 200 with the whole file; plain system calls only (it is forked from a
// process that may run threads).
void Serve(int listenFd) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  signal(SIGPIPE, SIG_IGN);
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
      const ssize_t w = write(fd, g_pattern + at, n);
      if (w <= 0)
        ok = false;
      else
        sent += w;
    }
    close(fd);
  }
}

unsigned short ServerPort() {
  static unsigned short port = [] {
    for (size_t i = 0; i < kPattern; ++i) g_pattern[i] = static_cast<char>(i * 131 + (i >> 9));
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

std::string Url(const char* path) {
  return "http://127.0.0.1:" + std::to_string(ServerPort()) + path;
}

double CpuSeconds(const struct rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A discarding sink that counts bytes and waits for the end.
struct Sink {
  std::mutex m;
  std::condition_variable cv;
  std::atomic<int64_t> bytes{0};
  bool done = false;
  int error = 0;

  http_request_param Param(int speed) {
    http_request_param p;
    memset(&p, 0, sizeof(p));
    p.user_data = this;
    p.range_start = 0;
    p.range_end = -1;
    p.max_speed = speed;
    p.on_data = [](void* u, int, int64_t, const char*, int len) {
      static_cast<Sink*>(u)->bytes.fetch_add(len, std::memory_order_relaxed);
    };
    p.on_complete = [](void* u, int) { static_cast<Sink*>(u)->Finish(0); };
    p.on_error = [](void* u, int, int code) { static_cast<Sink*>(u)->Finish(code); };
    return p;
  }
  void Finish(int code) {
    std::lock_guard<std::mutex> g(m);
    done = true;
    error = code;
    cv.notify_all();
  }
  bool Wait(double seconds) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::duration<double>(seconds), [&] { return done; });
  }
};

// Seconds and CPU seconds of one range-client download of the whole file.
bool ClientRun(double* wall, double* cpu) {
  Sink sink;
  http_request_param p = sink.Param(0);
  struct rusage r0, r1;
  getrusage(RUSAGE_SELF, &r0);
  const double t0 = Now();
  const int id = create_http_request(Url("/big.mp4").c_str(), &p);
  if (id < 0) return false;
  const bool ok = sink.Wait(60) && sink.error == 0 && sink.bytes.load() == kFileSize;
  *wall = Now() - t0;
  getrusage(RUSAGE_SELF, &r1);
  *cpu = CpuSeconds(r1) - CpuSeconds(r0);
  close_http_request(id);
  return ok;
}

bool CurlRun(double* wall, double* cpu) {
  const std::string url = Url("/big.mp4");
  char* argv[] = {const_cast<char*>("curl"),      const_cast<char*>("-s"),
                  const_cast<char*>("-o"),        const_cast<char*>("/dev/null"),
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

void BM_RangeClientVsCurl(benchmark::State& state) {
  if (ServerPort() == 0) {
    state.SkipWithError("no loopback server");
    return;
  }
  double clientWall = 0, clientCpu = 0, curlWall = 0, curlCpu = 0;
  for (auto _ : state) {
    double w, c;
    if (!ClientRun(&w, &c)) {
      state.SkipWithError("range client download failed");
      return;
    }
    clientWall += w;
    clientCpu += c;
    if (!CurlRun(&w, &c)) {
      state.SkipWithError("curl not available or failed");
      return;
    }
    curlWall += w;
    curlCpu += c;
  }
  const double n = static_cast<double>(state.iterations());
  const double mb = static_cast<double>(kFileSize) / (1 << 20);
  state.counters["client_MBps"] = mb * n / clientWall;
  state.counters["curl_MBps"] = mb * n / curlWall;
  state.counters["time_ratio"] = clientWall / curlWall;  // client time / curl time
  state.counters["client_cpu_ms"] = clientCpu * 1000 / n;
  state.counters["curl_cpu_ms"] = curlCpu * 1000 / n;
  state.counters["cpu_ratio"] = curlCpu > 0 ? clientCpu / curlCpu : 0;
}
BENCHMARK(BM_RangeClientVsCurl)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The throttle: the average over 10 s of one capped download, against its cap.
void BM_ThrottleTenSecondAverage(benchmark::State& state) {
  if (ServerPort() == 0) {
    state.SkipWithError("no loopback server");
    return;
  }
  const int cap = static_cast<int>(state.range(0));
  double average = 0;
  for (auto _ : state) {
    Sink sink;
    http_request_param p = sink.Param(cap);
    const int id = create_http_request(Url("/big.mp4").c_str(), &p);
    if (id < 0) {
      state.SkipWithError("request failed");
      return;
    }
    sink.Wait(10.0);
    average = static_cast<double>(sink.bytes.load()) / 10.0;
    close_http_request(id);
  }
  state.counters["cap_Bps"] = cap;
  state.counters["avg_Bps"] = average;
  state.counters["avg_to_cap"] = average / cap;
}
BENCHMARK(BM_ThrottleTenSecondAverage)
    ->Arg(200 * 1000)
    ->Arg(2000 * 1000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
