// A large file from a loopback HTTP server through the range client into a
// discarding sink, against curl fetching the same file into /dev/null in the
// same run (time ratio and CPU of each), and the throttle's 10 s average at
// two caps. The server is a child process, so the client's CPU figure is
// this process's own and curl's is its child's.
//
// BM_NginxToDiskCacheVsCurl: 512 MiB from Debian's nginx, in a private
// network namespace, through the range client into the P2P disk cache (a
// virtual file, its disk copy, the cache's writer and progress saver),
// against `curl -o` of the same file to the same disk, both compared byte
// for byte with the source. Counters: MB/s to every byte written (in the
// page cache, as curl leaves it) and its ratio to curl's; CPU seconds per GB
// of each and their ratio; time until the data is synced and under its
// final name against curl plus one fsync of its file (durable_ratio). Run
// with the sync-delay shim preloaded (scripts/download_bench.sh), every
// sync of both sides takes 10 ms longer. Files go to $VIDHUB_BENCH_DIR
// (default /var/tmp).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchNetNamespace.h"
#include "loopback_file_server.h"
#include "network/http/http.h"
#include "p2p/p2pvfs/P2PCacheImpl.h"
#include "p2p/p2pvfs/P2PDiskWriter.h"
#include "p2p/p2pvfs/P2PVirtualFile.h"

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

// ---- 512 MiB from nginx into the disk cache ----

constexpr int64_t kNginxFileSize = 512LL << 20;
constexpr unsigned short kNginxPort = 18080;

std::string BenchBase() {
  const char* dir = getenv("VIDHUB_BENCH_DIR");
  return dir != nullptr ? dir : "/var/tmp";
}

bool WriteSource(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<char> chunk(1 << 20);
  uint32_t x = 2463534242u;
  bool ok = true;
  for (int64_t at = 0; at < kNginxFileSize && ok; at += int64_t(chunk.size())) {
    for (size_t i = 0; i < chunk.size(); i += 4) {  // xorshift: no two blocks alike
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      memcpy(&chunk[i], &x, 4);
    }
    ok = write(fd, chunk.data(), chunk.size()) == ssize_t(chunk.size());
  }
  return close(fd) == 0 && ok;
}

// True when both files hold the same bytes.
bool SameBytes(const std::string& a, const std::string& b) {
  const int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC), fb = open(b.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = fa >= 0 && fb >= 0;
  std::vector<char> x(1 << 20), y(1 << 20);
  while (same) {
    const ssize_t n = read(fa, x.data(), x.size()), m = read(fb, y.data(), y.size());
    if (n != m || n < 0) same = false;
    if (n <= 0) break;
    same = same && memcmp(x.data(), y.data(), size_t(n)) == 0;
  }
  if (fa >= 0) close(fa);
  if (fb >= 0) close(fb);
  return same;
}

bool Accepts(unsigned short port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// nginx serving root/ on 127.0.0.1:kNginxPort of this thread's namespace.
pid_t StartNginx(const std::string& prefix) {
  const std::string conf = prefix + "/nginx.conf";
  FILE* f = fopen(conf.c_str(), "w");
  if (f == nullptr) return -1;
  fprintf(f,
          "daemon off; master_process off; worker_processes 1; user root;\n"
          "pid %s/nginx.pid; error_log %s/error.log;\n"
          "events { worker_connections 64; }\n"
          "http { access_log off; sendfile on; tcp_nopush on;\n"
          "  server { listen 127.0.0.1:%u; root %s/www; } }\n",
          prefix.c_str(), prefix.c_str(), unsigned(kNginxPort), prefix.c_str());
  fclose(f);
  const char* argv[] = {"nginx", "-p", prefix.c_str(), "-c", conf.c_str(), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "nginx", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return -1;
  for (int i = 0; i < 200 && !Accepts(kNginxPort); ++i) usleep(10000);
  if (!Accepts(kNginxPort)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

int64_t FileBytes(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

// The download task's part: data into the virtual file (its complete blocks
// go to the disk copy), blocks on disk out of memory as the one-second trim
// would have them, and the disk cache's receive hold.
struct CacheSink : Sink {
  P2PVirtualFile* file = nullptr;

  http_request_param Param() {
    http_request_param p = Sink::Param(0);
    p.on_data = [](void* u, int, int64_t offset, const char* buf, int len) {
      CacheSink* s = static_cast<CacheSink*>(static_cast<Sink*>(u));
      int dup = 0;
      s->file->writeData(1, offset, buf, len, dup);
      int64_t over = s->file->getCacheSize() - (16 << 20);
      if (over > 0) s->file->releaseMemory(over);
    };
    p.recv_hold = &P2PDiskWriter::Backlogged;
    return p;
  }
};

struct DiskRun {
  double written = 0;  // seconds to every byte in the data file
  double durable = 0;  // seconds to the synced file under its final name
  double cpu = 0;      // CPU seconds of this process up to `written`
  bool ok = false;
};

// One download into a fresh disk copy.
DiskRun ToDiskCache(const std::string& dir, const std::string& key, const std::string& url) {
  DiskRun run;
  P2PCacheImpl* cache = new P2PCacheImpl();
  cache->Init(dir.c_str(), key.c_str());
  P2PVirtualFile file;
  P2PVirtualFileConfig config;
  config.key = key;
  config.fileSize = kNginxFileSize;
  config.p2pCache = cache;
  if (file.init(config) != 0) {
    delete cache;
    return run;
  }
  file.notifyFileSize(kNginxFileSize);
  CacheSink sink;
  sink.file = &file;
  http_request_param p = sink.Param();
  struct rusage r0, r1;
  getrusage(RUSAGE_SELF, &r0);
  const double t0 = Now();
  const int id = create_http_request(url.c_str(), &p);
  if (id < 0) return run;
  sink.Wait(120);
  while (!cache->isFileFinishDownloadOnCache() && Now() - t0 < 120) usleep(500);
  run.written = Now() - t0;
  getrusage(RUSAGE_SELF, &r1);
  run.cpu = CpuSeconds(r1) - CpuSeconds(r0);
  const std::string done = dir + "/" + key + ".mp4";
  while (FileBytes(done) != kNginxFileSize && Now() - t0 < 240) usleep(500);
  run.durable = Now() - t0;
  close_http_request(id);
  run.ok = sink.done && sink.error == 0 && FileBytes(done) == kNginxFileSize;
  return run;
}

void BM_NginxToDiskCacheVsCurl(benchmark::State& state) {
  const std::string base = BenchBase() + "/vidhub_nginx_bench." + std::to_string(getpid());
  std::string error;
  double mbps = 0, curlMbps = 0, ratioSum = 0, cpuGb = 0, curlCpuGb = 0, durable = 0,
         curlDurable = 0;
  std::vector<double> ratios, cpuRatios, durableRatios;
  // Everything runs on a thread of its own in a private network namespace:
  // nginx, curl and the request's socket are made there.
  std::thread worker([&] {
    if (!benchsupport::PrivateNamespace()) {
      error = "no private network namespace (needs root)";
      return;
    }
    publiclib::InitNetworkLayer();
    if (mkdir(base.c_str(), 0755) != 0 || mkdir((base + "/www").c_str(), 0755) != 0 ||
        mkdir((base + "/files").c_str(), 0755) != 0 || !WriteSource(base + "/www/big.mp4")) {
      error = "cannot write the source file under " + base;
      return;
    }
    const pid_t nginx = StartNginx(base);
    if (nginx < 0) {
      error = "nginx not available";
      return;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(kNginxPort) + "/big.mp4";
    const double gb = double(kNginxFileSize) / 1e9;
    for (int i = 0; i < int(state.range(0)) && error.empty(); ++i) {
      const std::string key = "n" + std::to_string(i);
      DiskRun ours = ToDiskCache(base + "/files", key, url);
      const std::string ourFile = base + "/files/" + key + ".mp4";
      if (!ours.ok || !SameBytes(ourFile, base + "/www/big.mp4")) {
        error = "the disk cache's file differs from the source";
        break;
      }
      unlink(ourFile.c_str());
      const std::string out = base + "/curl.out";
      double curlWall = 0, curlCpu = 0;
      if (!benchsupport::CurlFetch(url, out.c_str(), &curlWall, &curlCpu)) {
        error = "curl not available or failed";
        break;
      }
      const double syncStart = Now();
      const int fd = open(out.c_str(), O_RDONLY | O_CLOEXEC);
      fsync(fd);  // curl's one sync at the end
      close(fd);
      const double curlSynced = curlWall + (Now() - syncStart);
      if (!SameBytes(out, base + "/www/big.mp4")) {
        error = "curl's file differs from the source";
        break;
      }
      unlink(out.c_str());
      const double ratio = curlWall / ours.written;
      ratios.push_back(ratio);
      cpuRatios.push_back((ours.cpu / gb) / (curlCpu / gb));
      durableRatios.push_back(curlSynced / ours.durable);
      mbps += double(kNginxFileSize) / 1e6 / ours.written;
      curlMbps += double(kNginxFileSize) / 1e6 / curlWall;
      ratioSum += ratio;
      cpuGb += ours.cpu / gb;
      curlCpuGb += curlCpu / gb;
      durable += ours.durable;
      curlDurable += curlSynced;
    }
    kill(nginx, SIGTERM);
    waitpid(nginx, nullptr, 0);
  });
  worker.join();
  std::string cmd = "rm -rf '" + base + "'";
  if (system(cmd.c_str()) != 0) error = error.empty() ? "files left behind" : error;
  for (auto _ : state) {
  }
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const double n = double(ratios.size());
  auto spread = [](const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end());
  };
  state.counters["cache_MBps"] = mbps / n;
  state.counters["curl_MBps"] = curlMbps / n;
  state.counters["mbps_ratio"] = ratioSum / n;
  state.counters["mbps_ratio_spread"] = spread(ratios);
  state.counters["cache_cpu_s_per_GB"] = cpuGb / n;
  state.counters["curl_cpu_s_per_GB"] = curlCpuGb / n;
  double cpuRatio = 0, durableRatio = 0;
  for (double v : cpuRatios) cpuRatio += v / n;
  for (double v : durableRatios) durableRatio += v / n;
  state.counters["cpu_ratio"] = cpuRatio;
  state.counters["cpu_ratio_spread"] = spread(cpuRatios);
  state.counters["durable_s"] = durable / n;
  state.counters["curl_synced_s"] = curlDurable / n;
  state.counters["durable_ratio"] = durableRatio;
  state.counters["durable_ratio_spread"] = spread(durableRatios);
  long (*delay)(void) =
      reinterpret_cast<long (*)(void)>(dlsym(RTLD_DEFAULT, "vidhub_sync_delay_ms"));
  state.SetLabel(delay != nullptr ? "syncs delayed " + std::to_string(delay()) + " ms"
                                  : "plain syncs");
}
BENCHMARK(BM_NginxToDiskCacheVsCurl)
    ->Arg(3)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
