// Writing a 64 MiB data file block by block through DataFile (its progress
// saved in batches after a data sync, and at the finish) against a plain
// pwrite loop of the same blocks with one fsync at the end, and the cost of
// one progress-file update against a bare write and sync of the same size.
// Files go to $VIDHUB_BENCH_DIR (default: the current directory), so run it
// on the disk that is to be measured.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "storage/DataFile.h"
#include "storage/DiskOps.h"
#include "storage/cinfo_file.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string BenchDir() {
  const char* dir = getenv("VIDHUB_BENCH_DIR");
  std::string base = dir != nullptr ? dir : ".";
  std::string path = base + "/datafile_bench." + std::to_string(getpid());
  mkdir(path.c_str(), 0755);
  return path;
}

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

constexpr int64_t kFileSize = int64_t(64) << 20;

// The storage layer's syncs, counted.
std::atomic<int> g_syncs{0};
int CountedSync(int fd) {
  ++g_syncs;
  return fdatasync(fd);
}

// speed_ratio: the plain loop's time over DataFile's (above 1: DataFile is
// faster), per iteration; its mean and the spread of the iterations.
void BM_DataFileVsPwrite64MB(benchmark::State& state) {
  const uint32_t block = uint32_t(state.range(0)) * 1024;
  const uint32_t blocks = uint32_t(kFileSize / block);
  const std::string dir = BenchDir();
  std::vector<char> data(block, 'x');
  storage::DiskOps counted = storage::Disk();
  counted.fdatasync = &CountedSync;
  storage::SetDiskOps(&counted);
  std::vector<double> ratios;
  double ours = 0, plain = 0;
  int syncs = 0;
  int round = 0;
  for (auto _ : state) {
    auto plainRun = [&] {
      Clock::time_point t0 = Clock::now();
      int fd = open((dir + "/plain").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      for (uint32_t i = 0; i < blocks; ++i)
        benchmark::DoNotOptimize(pwrite(fd, data.data(), block, off_t(uint64_t(i) * block)));
      fsync(fd);
      close(fd);
      return Seconds(t0, Clock::now());
    };
    // Which runs first alternates: the second meets the first one's pages.
    double plainSeconds = round % 2 == 1 ? plainRun() : 0;
    g_syncs = 0;
    Clock::time_point t0 = Clock::now();
    {
      DataFile f;
      f.Init(eFileFormat_MP4, "b", dir.c_str(), 1, "b.mp4");
      f.SetFileSize(kFileSize, blocks, block, block);
      uint64_t written = 0;
      for (uint32_t i = 0; i < blocks; ++i)
        f.Write(uint64_t(i) * block, data.data(), block, written);
      f.SetFinish();
      f.Close();
    }
    const double ourSeconds = Seconds(t0, Clock::now());
    syncs = g_syncs.load();
    if (round++ % 2 == 0) plainSeconds = plainRun();
    ours += ourSeconds;
    plain += plainSeconds;
    ratios.push_back(plainSeconds / ourSeconds);
    state.SetIterationTime(ourSeconds);
    unlink((dir + "/b.mp4").c_str());
    unlink((dir + "/plain").c_str());
  }
  storage::SetDiskOps(nullptr);
  rmdir(dir.c_str());
  double mean = 0;
  for (double r : ratios) mean += r / double(ratios.size());
  state.counters["speed_ratio"] = mean;
  state.counters["speed_ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["speed_ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["datafile_ms"] = ours * 1000 / double(state.iterations());
  state.counters["pwrite_ms"] = plain * 1000 / double(state.iterations());
  state.counters["blocks"] = blocks;
  state.counters["syncs_per_file"] = syncs;
  state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}
BENCHMARK(BM_DataFileVsPwrite64MB)
    ->Arg(32)
    ->Arg(128)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One bit change of a progress file of range(0) blocks, against a pwrite of
// the same byte count plus fdatasync on a plain file.
void BM_CfgUpdate(benchmark::State& state) {
  const uint32_t blocks = uint32_t(state.range(0));
  const std::string dir = BenchDir();
  cinfo_file* h = nullptr;
  cinfo_file_open(&h, (dir + "/u.cfg").c_str(), 0);
  cinfo_file_init(h, uint64_t(blocks) * 32768, blocks, 32768, 32768);
  const size_t bytes = kCInfoHeaderSize + (blocks + 7) / 8;
  std::vector<char> same(bytes, 'y');
  int fd = open((dir + "/ref").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  double ours = 0, plain = 0;
  uint32_t i = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    cinfo_file_set(h, i % blocks, int((i / blocks) % 2 == 0));
    Clock::time_point t1 = Clock::now();
    benchmark::DoNotOptimize(pwrite(fd, same.data(), bytes, 0));
    fdatasync(fd);
    Clock::time_point t2 = Clock::now();
    ours += Seconds(t0, t1);
    plain += Seconds(t1, t2);
    state.SetIterationTime(Seconds(t0, t1));
    ++i;
  }
  close(fd);
  cinfo_file_close(h);
  unlink((dir + "/u.cfg").c_str());
  unlink((dir + "/ref").c_str());
  rmdir(dir.c_str());
  state.counters["bytes_per_update"] = double(bytes);
  state.counters["ratio_vs_pwrite_sync"] = plain > 0 ? ours / plain : 0;
}
BENCHMARK(BM_CfgUpdate)
    ->Arg(512)
    ->Arg(2048)
    ->Arg(131072)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
