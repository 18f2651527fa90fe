// A large file from a loopback HTTP server through the range client into a
// discarding sink, against curl fetching the same file into /dev/null in the
// same run (time ratio and CPU of each), and the throttle's 10 s average at
// two caps. The server is a child process, so the client's CPU figure is
// this process's own and curl's is its child's.
#include <benchmark/benchmark.h>
#include <string.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "loopback_file_server.h"
#include "network/http/http.h"

namespace {

using benchsupport::CpuSeconds;
using benchsupport::kFileSize;
using benchsupport::Now;
using benchsupport::ServerPort;
using benchsupport::Url;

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
    if (!benchsupport::CurlRun("/big.mp4", "/dev/null", &w, &c)) {
      state.SkipWithError("curl not available or failed");
      return;
    }
    curlWall += w;
    curlCpu += c;
  }
  benchsupport::CompareCounters(state, "client", clientWall, clientCpu, curlWall, curlCpu);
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
