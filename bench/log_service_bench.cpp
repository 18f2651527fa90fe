// Cost of a log call below the threshold, records per second written to the
// file above it, and the caller's cost while the writer is slow.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "log/LogService.h"
#include "platform/log/LogWriter.h"

namespace {

std::string MakeDir() {
  char tmpl[] = "/tmp/vidhub_bench_XXXXXX";
  const char* made = mkdtemp(tmpl);
  return made != nullptr ? made : "/tmp";
}

void RemoveDir(const std::string& dir) {
  int ignored = system(("rm -rf '" + dir + "'").c_str());
  (void)ignored;
}

void BM_LogBelowThreshold(benchmark::State& state) {
  LogService_SetLogLevel(6);
  for (auto _ : state) LogService_Proxy_Log(4, __FILE__, __LINE__, "dropped %d %s", 42, "text");
}
BENCHMARK(BM_LogBelowThreshold);

// Each iteration queues 10000 records and waits until the writer has put them
// in the file.
void BM_LogWrittenToFile(benchmark::State& state) {
  const std::string dir = MakeDir();
  LogService_SetMemoryMode(false);
  const int kBatch = 10000;
  for (auto _ : state) {
    LogService_Init(dir.c_str());
    LogService_SetLogLevel(2);
    for (int i = 0; i < kBatch; ++i)
      LogService_Proxy_Log(3, __FILE__, __LINE__, "record %d of the benchmark with some text", i);
    LogService_SetLogLevel(6);
    LogService_DeInit();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  RemoveDir(dir);
}
BENCHMARK(BM_LogWrittenToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The writer sleeps 1 ms per record: the caller only queues (and, once the
// queue is full, drops), so its cost stays that of a queued record.
void BM_LogCallerWhileWriterSlow(benchmark::State& state) {
  const std::string dir = MakeDir();
  LogService_SetMemoryMode(false);
  LogService_Init(dir.c_str());
  platform::LogWriter::Instance()->SetWriteDelayUs(1000);
  LogService_SetLogLevel(2);
  for (auto _ : state)
    LogService_Proxy_Log(3, __FILE__, __LINE__, "record while the disk stalls %d", 7);
  LogService_SetLogLevel(6);
  state.counters["dropped"] = static_cast<double>(platform::LogWriter::Instance()->DroppedCount());
  platform::LogWriter::Instance()->SetWriteDelayUs(0);
  LogService_DeInit();
  RemoveDir(dir);
}
BENCHMARK(BM_LogCallerWhileWriterSlow);

}  // namespace
