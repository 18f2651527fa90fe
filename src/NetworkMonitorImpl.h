// The state behind NetworkMonitor: two rings of 64 traffic samples (the
// monitored interface from /proc/net/dev, and the daemon's own counters), the
// 1000 ms sample timer and the probe thread that finds the interface of the
// default route.
//
// One instance per process through publiclib::Singleton; NetworkMonitor is
// its only user. Every member function takes m_lock (recursive) itself; the
// sample timer's callback runs on the timer thread, holding the timer
// thread's lock, and then takes m_lock, so no caller may arm or destroy the
// timer while holding m_lock. The destructor stops the timer and stops and
// joins the probe thread: destroying the instance is safe while the probe
// still retries, but not while another thread is inside a member function.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <string>

#include "publiclib/Mutex.h"
#include "publiclib/Thread.h"
#include "publiclib/TimerThread.h"

// One reading of a pair of cumulative byte counters.
struct NetSample {
  int64_t timeUs = 0;  // wall clock, microseconds
  uint64_t recvBytes = 0;
  uint64_t sentBytes = 0;
};

// The last kSize samples, newest last. Not locked: its owner locks.
class NetSampleRing {
 public:
  static const int kSize = 64;

  void Push(const NetSample& sample);
  void Clear();
  int Count() const { return m_count; }
  // The sample `back` places before the newest (0 is the newest);
  // requires 0 <= back < Count().
  const NetSample& Back(int back) const;
  // Average rates in KiB/s over min(seconds, Count() - 1) intervals, ending at
  // the newest sample. False when seconds <= 0 or fewer than 2 samples (the
  // outputs are then left alone). A span of no time, or a counter that went
  // backwards, gives 0 for that direction; rates above 2^32-1 are clamped.
  bool Rate(int seconds, unsigned& recvKBps, unsigned& sentKBps) const;

 private:
  NetSample m_samples[kSize];
  int m_newest = -1;  // index of the newest sample, -1 when empty
  int m_count = 0;    // 0..kSize
};

class NetworkMonitorImpl {
 public:
  // The kernel's per-interface counters; tests point it at a fixture file.
  static std::string s_procNetDevPath;
  // Outside address the probe connects to; only the local address the
  // routing picks for it is used. Resolved through the host-name cache
  // (publiclib::Dns) on the probe thread.
  static std::string s_probeHost;
  static int s_probePort;
  // Pause between failed probe attempts.
  static unsigned s_probeRetryMs;
  // Clock of the samples: wall-clock microseconds. Tests install their own.
  static int64_t (*s_clockUs)();
  static int64_t WallClockUs();

  NetworkMonitorImpl();
  ~NetworkMonitorImpl();
  NetworkMonitorImpl(const NetworkMonitorImpl&) = delete;
  NetworkMonitorImpl& operator=(const NetworkMonitorImpl&) = delete;

  // Takes ifName as by SetMonitorIF (when not null), arms the 1000 ms sample
  // timer and, when ifName is null or empty, starts the probe thread unless
  // it runs.
  void Init(const char* ifName);
  // A non-null name other than the current one (cut to 255 characters)
  // becomes the monitored interface and empties both rings.
  void SetMonitorIF(const char* ifName);
  void SetMaxNetworkSpeed(unsigned downKBps, unsigned upKBps);
  void UpdateAppNetworkStats(uint64_t recvBytes, uint64_t sentBytes);
  // Reads s_procNetDevPath and appends one interface sample. A file that
  // cannot be opened gives a line on stderr and no sample.
  void UpdateNetworkStatus();
  // Interface rates in KiB/s; both outputs 0 on false (see NetSampleRing::Rate).
  bool GetNetworkSpeed(int seconds, unsigned& recvKBps, unsigned& sentKBps);
  // Cap and what is left of it once the interface's traffic that is not the
  // daemon's own is taken away. False (outputs untouched) while either ring
  // holds fewer than 2 samples or seconds <= 0.
  bool GetUploadSpeedNoApp(int seconds, unsigned& capKBps, unsigned& freeKBps);
  bool GetDownloadSpeedNoApp(int seconds, unsigned& capKBps, unsigned& freeKBps);

  // Sample timer callback (timer thread): reaps a probe thread that has
  // ended, then takes one sample.
  void OnTimer(int timerId, int fireCount);
  // Probe thread procedure.
  void threadProc();

  std::string InterfaceName();
  uint32_t LocalAddress();  // host order, 0 until the probe found it
  int InterfaceSampleCount();
  int AppSampleCount();
  bool ProbeStarted();  // started and not yet joined

  // Adds up the counters of one /proc/net/dev line. The line is used when,
  // after leading blanks, its name up to the first ':' equals ifName exactly
  // (any interface when ifName is empty) and the received (first) and sent
  // (ninth) fields after the ':' are decimal numbers. True when used.
  static bool ParseLine(const char* line, const char* ifName, uint64_t& recvBytes,
                        uint64_t& sentBytes);
  // Sums every used line of a /proc/net/dev text; lines longer than 1023
  // characters are skipped whole. Returns the number of used lines.
  static int ParseFile(FILE* file, const char* ifName, uint64_t& recvBytes, uint64_t& sentBytes);

 private:
  enum Direction { kRecv, kSent };
  bool SpeedNoApp(Direction dir, int seconds, unsigned& capKBps, unsigned& freeKBps);
  void SetInterfaceLocked(const char* ifName) REQUIRES(m_lock);
  // One connection attempt: the local address of a TCP connection to the
  // probe host, 0 on failure or when a stop was requested.
  uint32_t ProbeOnce();

  uint32_t m_localAddr GUARDED_BY(m_lock) = 0;
  std::atomic<unsigned> m_downCap{0};
  std::atomic<unsigned> m_upCap{0};
  NetSampleRing m_ifRing GUARDED_BY(m_lock);
  NetSampleRing m_appRing GUARDED_BY(m_lock);
  char m_ifName[256] GUARDED_BY(m_lock) = {0};
  publiclib::Mutex m_lock;
  // Declared before the timer so that the timer goes first on destruction:
  // its detach waits for a callback in flight, which may touch the thread.
  publiclib::ThreadT<NetworkMonitorImpl> m_probe;
  publiclib::TimerT<NetworkMonitorImpl> m_timer;
};
