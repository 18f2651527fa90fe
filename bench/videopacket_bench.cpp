// Encode and decode of a prepush-sized reply: an access packet whose payload
// holds a list of 100 small records. Reports frames/s (items_per_second),
// MB/s and operator-new allocations per frame.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "publiclib/videocomm/CVideoPacket.h"

namespace {

std::atomic<uint64_t> g_allocs{0};

struct Resource : loam::MoxStructBase {
  std::string fileId;
  int32_t type = 0;
  int64_t size = 0;
  int32_t duration = 0;
  std::string url;

  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(fileId, 0, true);
    is.read(type, 1, true);
    is.read(size, 2, true);
    is.read(duration, 3, false);
    is.read(url, 4, false);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(fileId, 0);
    os.write(type, 1);
    os.write(size, 2);
    os.write(duration, 3);
    os.write(url, 4);
  }
};

struct Reply {
  int32_t result = 0, interval = 0;
  std::vector<Resource> resources;

  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(result, 0, true);
    is.read(interval, 1, true);
    is.read(resources, 4, true);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(result, 0);
    os.write(interval, 1);
    os.write(resources, 4);
  }
};

Reply makeReply() {
  Reply r;
  r.interval = 600;
  for (int i = 0; i < 100; ++i) {
    Resource res;
    res.fileId = "0123456789abcdef0123456789abcdef" + std::to_string(i);
    res.type = 2;
    res.size = 300000000LL + i;
    res.duration = 5400;
    res.url = "v/" + std::to_string(i) + ".mp4";
    r.resources.push_back(res);
  }
  return r;
}

void encodeFrame(const Reply& reply, CVideoPacket& p) {
  loam::MoxOutputStream<loam::BufferWriter> os;
  reply.writeTo(os);
  p.setCommand(PREPUSH_QUERY_CMD);
  p.headKind = 3;
  p.seq = 1;
  p.payload.assign(reinterpret_cast<const char*>(os.buffer().data()), os.buffer().length());
  p.encode();
}

void BM_EncodeFrame(benchmark::State& state) {
  const Reply reply = makeReply();
  uint64_t bytes = 0;
  uint64_t allocs = 0;
  for (auto _ : state) {
    uint64_t before = g_allocs.load(std::memory_order_relaxed);
    CVideoPacket p;
    encodeFrame(reply, p);
    allocs += g_allocs.load(std::memory_order_relaxed) - before;
    bytes += p.bufferLength();
    benchmark::DoNotOptimize(p.buffer());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/frame"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_EncodeFrame);

void BM_DecodeFrame(benchmark::State& state) {
  CVideoPacket src;
  encodeFrame(makeReply(), src);
  const std::vector<unsigned char> frame(src.buffer(), src.buffer() + src.bufferLength());
  uint64_t allocs = 0;
  for (auto _ : state) {
    uint64_t before = g_allocs.load(std::memory_order_relaxed);
    CVideoPacket p;
    p.set_packet(frame.data(), static_cast<uint32_t>(frame.size()));
    if (p.decode() != 0) state.SkipWithError("decode failed");
    loam::MoxInputStream<loam::BufferReader> is(p.payload.data(), p.payload.size());
    Reply reply;
    reply.readFrom(is);
    allocs += g_allocs.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(reply.resources.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(frame.size() * state.iterations()));
  state.SetItemsProcessed(state.iterations());
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
  state.counters["allocs/frame"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_DecodeFrame);

}  // namespace

// Counts the allocations made through operator new (strings, vectors, the Mox
// writer's buffer); the frame buffer comes from malloc and is not counted.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  void* p = malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  void* p = malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
