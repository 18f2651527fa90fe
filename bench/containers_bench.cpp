// Hash map insert, lookup and memory per key (against std::unordered_map in
// the same run, with the ratio), and the list's merge sort.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "publiclib/containers/hash_map.h"
#include "publiclib/containers/list.h"

namespace {

// Times the project's hash map and list through Google Benchmark, which passes each registered Arg
// in as state.range(0). The hash map benchmarks share one key generator and build their strings
// before the timed loop, so formatting is never measured. Keys are distinct because each index is
// scaled by a nonzero constant; the int product limits n to 271182. Two benchmarks run
// std::unordered_map on the same keys and publish project / reference as a counter, so below 1
// favours the project's map.
std::vector<std::string> Keys(int n) {
  std::vector<std::string> keys;
  keys.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) keys.push_back("/data/p2p/" + std::to_string(i * 7919) + ".mp4");
  return keys;
}

// Creating and freeing the map happen inside the timed loop, so the per-item rate covers the map's
// whole life and growth from empty, not inserts alone.
void BM_HashMapInsert(benchmark::State& state) {
  std::vector<std::string> keys = Keys(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    hash_map_t* map = hash_map_create(nullptr);
    for (const std::string& k : keys) hash_map_insert(map, k.data(), k.size(), nullptr);
    benchmark::DoNotOptimize(hash_map_size(map));
    hash_map_free(map, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HashMapInsert)->Arg(1000)->Arg(100000);

void BM_HashMapFind(benchmark::State& state) {
  std::vector<std::string> keys = Keys(static_cast<int>(state.range(0)));
  hash_map_t* map = hash_map_create(nullptr);
  for (const std::string& k : keys) hash_map_insert(map, k.data(), k.size(), nullptr);
  size_t i = 0;
  for (auto _ : state) {
    // Wraps round the keys in insertion order, so every lookup is for a key that was inserted. One
    // pass is one lookup, which is why the item count below is not multiplied by the key count.
    const std::string& k = keys[i++ % keys.size()];
    hash_map_iterator_t it = hash_map_find(map, k.data(), k.size());
    benchmark::DoNotOptimize(it.kv);
  }
  hash_map_free(map, nullptr);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashMapFind)->Arg(1000)->Arg(100000);

// Heap bytes in use (glibc's count of allocated chunk bytes).
uint64_t HeapInUse() { return static_cast<uint64_t>(mallinfo2().uordblks); }

// Bytes per key of each map holding n keys, and project / reference.
void BM_HashMapMemory(benchmark::State& state) {
  const std::vector<std::string> keys = Keys(static_cast<int>(state.range(0)));
  const double n = static_cast<double>(keys.size());
  double project = 0, reference = 0;
  for (auto _ : state) {
    uint64_t before = HeapInUse();
    hash_map_t* map = hash_map_create(nullptr);
    for (const std::string& k : keys) hash_map_insert(map, k.data(), k.size(), nullptr);
    // Assigned rather than summed, so the counters show the last pass.
    project = static_cast<double>(HeapInUse() - before) / n;
    hash_map_free(map, nullptr);
    // The baseline is taken again after the first map is freed, so its memory is not charged to
    // the reference.
    before = HeapInUse();
    {
      // The inner scope destroys this map before the next pass reads its baseline.
      std::unordered_map<std::string, void*> ref;
      for (const std::string& k : keys) ref.emplace(k, nullptr);
      reference = static_cast<double>(HeapInUse() - before) / n;
    }
  }
  state.counters["project_bytes/key"] = project;
  state.counters["reference_bytes/key"] = reference;
  state.counters["ratio"] = project / reference;
}
BENCHMARK(BM_HashMapMemory)->Arg(1000)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond);

// Lookups of every key in a shuffled order, the project's map and then
// std::unordered_map, timed in turns; ratio = project time / reference time.
void BM_HashMapLookupVsStd(benchmark::State& state) {
  std::vector<std::string> keys = Keys(static_cast<int>(state.range(0)));
  hash_map_t* map = hash_map_create(nullptr);
  std::unordered_map<std::string, void*> ref;
  for (const std::string& k : keys) {
    hash_map_insert(map, k.data(), k.size(), nullptr);
    ref.emplace(k, nullptr);
  }
  // Shuffled after both maps are filled, so lookups do not follow insertion order. The fixed seed
  // gives both maps, and repeated runs, the same order.
  std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
  using Clock = std::chrono::steady_clock;
  double tProject = 0, tRef = 0;
  uint64_t found = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (const std::string& k : keys) {
      const hash_map_iterator_t it = hash_map_find(map, k.data(), k.size());
      // Counting hits for both maps and consuming the sum after the loop keeps the compiler from
      // dropping the lookups.
      found += !hash_map_is_end(&it);
    }
    auto t1 = Clock::now();
    for (const std::string& k : keys) found += ref.find(k) != ref.end();
    auto t2 = Clock::now();
    tProject += std::chrono::duration<double>(t1 - t0).count();
    tRef += std::chrono::duration<double>(t2 - t1).count();
  }
  benchmark::DoNotOptimize(found);
  const double lookups = static_cast<double>(keys.size()) * static_cast<double>(state.iterations());
  // For example, 1000 keys over 10 passes are 10000 lookups; 0.0005 s in total gives 50 ns each.
  state.counters["project_ns/lookup"] = tProject / lookups * 1e9;
  state.counters["reference_ns/lookup"] = tRef / lookups * 1e9;
  state.counters["ratio"] = tProject / tRef;
  hash_map_free(map, nullptr);
}
// The benchmark's own time spans both maps' passes; only the counters tell them apart.
BENCHMARK(BM_HashMapLookupVsStd)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The arguments are list elements, not the integers, so the payload is fetched first. Comparing
// instead of subtracting avoids overflow: -2000000000 minus 2000000000 does not fit in 32 bits.
int ByInt(const void* a, const void* b) {
  int32_t x = *static_cast<const int32_t*>(list_element_data(const_cast<void*>(a)));
  int32_t y = *static_cast<const int32_t*>(list_element_data(const_cast<void*>(b)));
  return x < y ? -1 : (x > y ? 1 : 0);
}

void BM_ListSort(benchmark::State& state) {
  std::mt19937 rng(1);
  list_t* list = list_create();
  for (int64_t i = 0; i < state.range(0); ++i) {
    int32_t v = static_cast<int32_t>(rng());
    list_push_back(list, &v, sizeof(v));
  }
  for (auto _ : state) {
    // Sorting an already sorted list after a reverse keeps every run alike.
    list_reverse(list);
    // The first pass sorts the random values; later ones start from the reversed result of the
    // pass before. The reversal is timed too.
    list_sort(list, ByInt);
    benchmark::DoNotOptimize(list_size(list));
  }
  list_free(list);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListSort)->Arg(1000)->Arg(100000);

}  // namespace
