// Memory of the virtual files: bytes per held file (without blocks) and per
// cached 64 KiB block, each beside a plain reference holding the same data
// in std containers; and the HTTP write path beside a memcpy into a vector.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "p2p/p2pvfs/P2PUtilHelper.h"
#include "p2p/p2pvfs/P2PVirtualFile.h"
#include "p2p/p2pvfs/P2PVirtualFileManager.h"

namespace {

const int64_t kFileSize = 3 << 20;  // 48 blocks of 64 KiB

int64_t HeapInUse() { return int64_t(mallinfo2().uordblks); }

P2PVirtualFileConfig Config(int i) {
  P2PVirtualFileConfig c;
  c.key = "video_" + std::to_string(1000000 + i);
  c.fileSize = kFileSize;
  return c;
}

// Bytes per file held by the manager, against a key and a block-slot vector.
void BM_MemoryPerVirtualFile(benchmark::State& state) {
  const int n = int(state.range(0));
  int blockNum = 0, blockSize = 0, last = 0;
  P2PUtilHelper::CalcP2PBlockInfo(kFileSize, 1, blockNum, blockSize, last);
  double project = 0, reference = 0;
  for (auto _ : state) {
    int64_t before = HeapInUse();
    {
      P2PVirtualFileManager m;
      m.setMaxVirtualFileNumInMemory(n + 100);
      for (int i = 0; i < n; ++i) {
        P2PVirtualFileConfig c = Config(i);
        P2PVirtualFile* f = nullptr;
        m.getP2PVirtualFile(c, f, true);
        if (f != nullptr) f->decRefCounter();
      }
      project = double(HeapInUse() - before) / n;
    }
    before = HeapInUse();
    {
      std::vector<std::pair<std::string, std::vector<void*>>> plain;
      plain.reserve(size_t(n));
      for (int i = 0; i < n; ++i)
        plain.emplace_back(Config(i).key, std::vector<void*>(size_t(blockNum), nullptr));
      reference = double(HeapInUse() - before) / n;
      benchmark::DoNotOptimize(plain.data());
    }
  }
  state.counters["bytes_per_file"] = project;
  state.counters["reference_bytes"] = reference;
  state.counters["ratio"] = project / reference;
}
BENCHMARK(BM_MemoryPerVirtualFile)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond);

// Bytes per complete block in memory, against a vector of the same bytes.
void BM_MemoryPerCachedBlock(benchmark::State& state) {
  std::vector<char> data(static_cast<size_t>(kFileSize), 'd');
  int blockNum = 0, blockSize = 0, last = 0;
  P2PUtilHelper::CalcP2PBlockInfo(kFileSize, 1, blockNum, blockSize, last);
  double project = 0, reference = 0;
  for (auto _ : state) {
    P2PVirtualFile file;
    P2PVirtualFileConfig c = Config(0);
    file.init(c);
    int64_t before = HeapInUse();
    int dup = 0;
    file.writeData(1, 0, data.data(), int(data.size()), dup);
    project = double(HeapInUse() - before) / blockNum;
    before = HeapInUse();
    {
      std::vector<std::vector<char>> plain;
      plain.reserve(size_t(blockNum));
      for (int i = 0; i < blockNum; ++i)
        plain.emplace_back(data.begin() + int64_t(i) * blockSize,
                           data.begin() + std::min<int64_t>(kFileSize, int64_t(i + 1) * blockSize));
      reference = double(HeapInUse() - before) / blockNum;
      benchmark::DoNotOptimize(plain.data());
    }
  }
  state.counters["bytes_per_block"] = project;
  state.counters["reference_bytes"] = reference;
  state.counters["ratio"] = project / reference;
}
BENCHMARK(BM_MemoryPerCachedBlock)->Iterations(5)->Unit(benchmark::kMillisecond);

// The HTTP write path of a whole 3 MiB file in 16 KiB chunks, beside the
// same chunks copied into one buffer; the ratio compares the two times.
void BM_HttpWriteFile(benchmark::State& state) {
  std::vector<char> data(static_cast<size_t>(kFileSize), 'w');
  const int chunk = 16 * 1024;
  double ours = 0, plain = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    {
      P2PVirtualFile file;
      P2PVirtualFileConfig c = Config(0);
      file.init(c);
      int dup = 0;
      for (int64_t at = 0; at < kFileSize; at += chunk)
        file.writeData(1, at, data.data() + at, chunk, dup);
      benchmark::DoNotOptimize(file.getCacheSize());
    }
    auto t1 = std::chrono::steady_clock::now();
    {
      std::unique_ptr<char[]> out(new char[size_t(kFileSize)]);
      for (int64_t at = 0; at < kFileSize; at += chunk)
        memcpy(out.get() + at, data.data() + at, chunk);
      benchmark::DoNotOptimize(out.get());
    }
    auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    plain += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio_vs_memcpy"] = plain > 0 ? ours / plain : 0;
  state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_HttpWriteFile);

}  // namespace
