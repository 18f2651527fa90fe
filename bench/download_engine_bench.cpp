// One prepush download through dmStartDownload (task manager, range client,
// virtual file, disk copy) from a loopback HTTP server into a temporary disk
// cache, against curl fetching the same file to the same disk in the same
// run: time ratio, CPU of each and the engine's memory (curl's own peak is
// not measurable from a spawned child sharing our address space at start). The engine runs as the
// daemon starts it (timer thread and virtual-file manager included); a
// fresh process has no HTTP speed cap. Time is taken to the moment the data
// file holds every byte under its final name; Finish follows at the next
// one-second tick and is reported apart.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "GlobalInfo.h"
#include "loopback_file_server.h"
#include "p2p/p2pvfs/P2PCacheManager.h"
#include "p2p/p2pvfs/P2PVirtualFileManager.h"
#include "proxy/api/downloader.h"
#include "proxy/task/ProjectManager.h"
#include "proxy/task/iTaskCallback.h"
#include "publiclib/Singleton.h"
#include "publiclib/TimerThread.h"

namespace {

using benchsupport::CpuSeconds;
using benchsupport::kFileSize;
using benchsupport::Now;

struct FinishFlag : iTaskCallback {
  std::atomic<int> finished{0}, failed{0};
  void OnTaskCallbackFileSize(const TaskCallbackArg&) override {}
  void OnTaskCallbackProgress(const TaskCallbackArg&) override {}
  void OnTaskCallbackFinish(const TaskCallbackArg&) override { ++finished; }
  void OnTaskCallbackError(const TaskCallbackArg&) override { ++failed; }
};

// A "Vm...:" figure of this process in MiB.
double VmMiB(const char* key) {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kb = 0;
  const size_t n = strlen(key);
  while (fgets(line, sizeof(line), f) != nullptr)
    if (strncmp(line, key, n) == 0) kb = atol(line + n);
  fclose(f);
  return static_cast<double>(kb) / 1024;
}

int64_t FileBytes(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

// The engine as start-up makes it, in a fresh cache directory.
bool StartEngine(std::string& dir) {
  char tmpl[] = "/tmp/vidhub_engine_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  dir = tmpl;
  GlobalInfo::MemoryMode = false;
  GlobalInfo::DataDir = dir + "/files/";
  if (P2PCacheManager::Init((dir + "/files").c_str()) != 0) return false;
  if (publiclib::TimerThread* t = publiclib::Singleton<publiclib::TimerThread>::GetInstance())
    t->StartThread();
  if (P2PVirtualFileManager* vfm = publiclib::Singleton<P2PVirtualFileManager>::GetInstance())
    vfm->Init();
  downloader::ProjectManager* manager = new downloader::ProjectManager();
  if (manager->Init() != 0) return false;
  downloader::gpProjectMangerInstance.store(manager);
  return true;
}

void BM_DmStartDownloadVsCurlToDisk(benchmark::State& state) {
  std::string dir;
  if (benchsupport::ServerPort() == 0 || !StartEngine(dir)) {
    state.SkipWithError("no loopback server or engine");
    return;
  }
  const std::string url = benchsupport::Url("/big.mp4");
  double engineWall = 0, engineCpu = 0, finishLag = 0, curlWall = 0, curlCpu = 0;
  const double rssBefore = VmMiB("VmRSS:");
  int run = 0;
  for (auto _ : state) {
    const std::string key = "bench" + std::to_string(run++);
    const std::string done = dir + "/files/" + key + ".mp4";
    FinishFlag flag;
    struct rusage r0, r1;
    getrusage(RUSAGE_SELF, &r0);
    const double t0 = Now();
    if (downloader::dmStartDownload(url.c_str(), key.c_str(), kFileSize, 0, &flag) <= 0) {
      state.SkipWithError("dmStartDownload failed");
      return;
    }
    while (FileBytes(done) != kFileSize && flag.failed == 0 && Now() - t0 < 50) usleep(2000);
    const double t1 = Now();
    getrusage(RUSAGE_SELF, &r1);
    while (flag.finished == 0 && flag.failed == 0 && Now() - t0 < 55) usleep(2000);
    if (flag.finished == 0) {
      state.SkipWithError("engine download did not finish");
      return;
    }
    engineWall += t1 - t0;
    finishLag += Now() - t1;
    engineCpu += CpuSeconds(r1) - CpuSeconds(r0);
    unlink(done.c_str());
    const std::string out = dir + "/curl.out";
    double w, c;
    if (!benchsupport::CurlRun("/big.mp4", out.c_str(), &w, &c)) {
      state.SkipWithError("curl not available or failed");
      return;
    }
    unlink(out.c_str());
    curlWall += w;
    curlCpu += c;
  }
  benchsupport::CompareCounters(state, "engine", engineWall, engineCpu, curlWall, curlCpu);
  const double n = static_cast<double>(state.iterations());
  state.counters["finish_lag_ms"] = finishLag * 1000 / n;
  // Peak and current memory of this process above its start (blocks wait
  // in memory for the virtual-file manager's next one-second trim).
  state.counters["engine_peak_MB"] = VmMiB("VmHWM:") - rssBefore;
  state.counters["engine_rss_after_MB"] = VmMiB("VmRSS:") - rssBefore;
  std::string cmd = "rm -rf '" + dir + "'";
  if (system(cmd.c_str()) != 0) state.SetLabel("temporary directory left behind");
}
BENCHMARK(BM_DmStartDownloadVsCurlToDisk)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
