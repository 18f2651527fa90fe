// Bytes per second through the normal cache's Write into a 64 MiB cache, in
// synchronous and asynchronous mode, beside a plain pwrite loop of the same
// blocks with one fsync at the end, in the same run. Counters: both rates,
// their ratio per iteration (mean, min, max), and the peak of block buffers
// held in memory against ceil(budget / block size).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "media_cache_system/CCacheDB.h"
#include "media_cache_system/CNormalCache.h"
#include "media_cache_system/CWriteFileThread.h"

namespace {

using NXMediaCacheSystem::CacheConfig;
using NXMediaCacheSystem::CCacheDB;
using NXMediaCacheSystem::CNormalCache;
using NXMediaCacheSystem::CWriteFileThread;
using publiclib::cSmartPtr;

const int64_t kFileSize = 64LL * 1024 * 1024;
const int kChunk = 64 * 1024;
const int kBudget = 0x500000;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_CacheWrite(benchmark::State& state) {
  const bool async = state.range(0) != 0;
  char tmpl[] = "/tmp/vidhub_mcs_bench_XXXXXX";
  const std::string dir = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
  const std::vector<char> data(kChunk, 'v');
  double cacheRate = 0, plainRate = 0;
  std::vector<double> ratios;
  int peak = 0, bound = 0;
  int round = 0;
  for (auto _ : state) {
    // The plain reference: the same blocks with pwrite, one fsync.
    auto plainRun = [&](int blockSize) {
      const std::string plain = dir + "/plain";
      const int fd = open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      std::vector<char> block(static_cast<size_t>(blockSize), 'v');
      const auto start = std::chrono::steady_clock::now();
      for (int64_t off = 0; off < kFileSize; off += blockSize) {
        if (pwrite(fd, block.data(), block.size(), off) < 0) break;
      }
      fsync(fd);
      plainRate = kFileSize / Seconds(start);
      close(fd);
      unlink(plain.c_str());
    };
    cSmartPtr<CCacheDB> db = new CCacheDB();
    db->Init(dir + "/mcs.db");
    cSmartPtr<CWriteFileThread> thread;
    if (async) {
      thread = new CWriteFileThread();
      thread->Init();
    }
    cSmartPtr<CNormalCache> cache = new CNormalCache(db.Get(), thread.Get());
    CacheConfig c;
    c.cacheId = "bench" + std::to_string(state.iterations());
    c.targetPath = dir + "/" + c.cacheId;
    c.fileSize = kFileSize;
    c.maxMemorySize = kBudget;
    c.useAsynWriteFile = async;
    cache->Init(c);
    const int blockSize = cache->BlockSize();
    bound = (kBudget + blockSize - 1) / blockSize;
    // Which runs first alternates: the second meets the first one's pages.
    if (round % 2 == 1) plainRun(blockSize);
    auto start = std::chrono::steady_clock::now();
    for (int64_t off = 0; off < kFileSize; off += kChunk) {
      int count = kChunk;
      cache->Write(off, count, data.data(), kChunk);
      peak = std::max(peak, cache->BuffersHeld());
    }
    cache->WriteAllFullBlocks();
    cacheRate = kFileSize / Seconds(start);
    cache = nullptr;
    if (!thread.IsNull()) thread->Exit();
    if (round % 2 == 0) plainRun(blockSize);
    ++round;
    ratios.push_back(cacheRate / plainRate);
    unlink(c.targetPath.c_str());
  }
  state.counters["cache_MBps"] = cacheRate / 1e6;
  state.counters["pwrite_MBps"] = plainRate / 1e6;
  double mean = 0;
  for (double r : ratios) mean += r / double(ratios.size());
  state.counters["ratio"] = mean;
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["peak_blocks"] = peak;
  state.counters["max_blocks"] = bound;
  int ignored = system(("rm -rf '" + dir + "'").c_str());
  (void)ignored;
}
BENCHMARK(BM_CacheWrite)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
