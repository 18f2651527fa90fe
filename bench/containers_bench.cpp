// Hash map insert and lookup, and the list's merge sort.
#include <benchmark/benchmark.h>
#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "publiclib/containers/hash_map.h"
#include "publiclib/containers/list.h"

namespace {

std::vector<std::string> Keys(int n) {
  std::vector<std::string> keys;
  keys.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) keys.push_back("/data/p2p/" + std::to_string(i * 7919) + ".mp4");
  return keys;
}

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
    const std::string& k = keys[i++ % keys.size()];
    hash_map_iterator_t it = hash_map_find(map, k.data(), k.size());
    benchmark::DoNotOptimize(it.kv);
  }
  hash_map_free(map, nullptr);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashMapFind)->Arg(1000)->Arg(100000);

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
    list_sort(list, ByInt);
    benchmark::DoNotOptimize(list_size(list));
  }
  list_free(list);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListSort)->Arg(1000)->Arg(100000);

}  // namespace
