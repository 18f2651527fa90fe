// The ping test: series of three numbered UDP probes, one per probe
// interval, to the upload-test server; the matching replies are timed and
// the average cost of each series goes to the completion callback.
//
// Threads: the ping thread sends the probes and publishes each series, then
// sleeps until a Signal (one further series per signal, none lost) or, at
// the latest, 10000 s. Replies arrive through a UDP session registered for
// the server's address on the UDP service thread, which times them. The
// fields shared by the two threads are atomics; no lock of its own. The
// probes leave from the UDP service's socket; when the host does not
// resolve nothing is sent and every probe counts as kNoReplyMs.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "publiclib/Thread.h"
#include "publiclib/network/UdpService.h"

class PingThread : public publiclib::Thread {
 public:
  // Completion callback: (user, average cost of the series in ms).
  typedef int (*CompleteFn)(void* user, unsigned long costMs);

  // Time between probes of a series, ms (1000; a seam).
  static std::atomic<int> ProbeIntervalMs;
  static constexpr int kProbes = 3;
  static constexpr int kNoReplyMs = 1000;
  static constexpr unsigned kSeriesWaitMs = 10000u * 1000u;
  static constexpr int kLookupTimeoutMs = 3000;

  PingThread();
  // Stops and joins the thread, then drops the UDP session.
  ~PingThread() override;

  void SetCallback(CompleteFn fn, void* user);
  int ThreadProc() override;
  // Also ends a sleep between probes at once.
  void Stop() override;

  // Sends probe index (0..2): 0 when all 20 bytes went out; -1 without the
  // UDP socket, server address or port, or on a short send (logged).
  int SendData(int index);
  // UDP service thread: times a reply that matches the probe in flight.
  void OnRecvFrom(int err, const char* data, int len, unsigned ip, unsigned short port);
  void OnError(int err);
  // Sequence numbers back to 1, 2, 3 and costs to kNoReplyMs.
  void Reset();

  uint32_t ServerIp() const { return m_serverIp.load(); }
  int ProbeCost(int index) const { return m_probeCost[index].load(); }

 private:
  // Resolves the server and registers the session for its address.
  void ResolveServer();
  // Sleeps ms unless stopped; false when stopped.
  bool SleepUnlessStopped(int ms);

  publiclib::UdpSession<PingThread> m_session;
  std::atomic<CompleteFn> m_callback{nullptr};
  std::atomic<void*> m_user{nullptr};
  std::atomic<uint32_t> m_serverIp{0};
  std::atomic<unsigned short> m_serverPort{0};
  std::atomic<int64_t> m_sendTime{0};
  std::atomic<int> m_probeIndex{0};
  std::atomic<uint32_t> m_probeSeq[kProbes];
  std::atomic<int> m_probeCost[kProbes];
  std::mutex m_sleepLock;
  std::condition_variable m_sleepCond;
};
