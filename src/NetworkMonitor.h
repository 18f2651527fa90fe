// Traffic of one network interface of the router, sampled once a second from
// /proc/net/dev into a ring of the last 64 samples, beside the daemon's own
// traffic as its caller reports it; from both it tells how much of a
// configured cap is left for the daemon.
//
// Static operations over the process-wide NetworkMonitorImpl, created on
// first use by any of them. Any thread may call them; they serialise on the
// monitor's lock. Sampling runs only after Init and needs the timer thread.
// Deinit must not run concurrently with the other operations.
#pragma once

#include <stdint.h>

class NetworkMonitor {
 public:
  // Names the interface (null or empty: found by the probe thread, whose
  // answer replaces the name once a connection to the probe host succeeds;
  // until then every interface is summed) and starts the 1000 ms sampling.
  static void Init(const char* ifName);
  static void SetMonitorIF(const char* ifName);
  static void SetMaxNetworkSpeed(unsigned downKBps, unsigned upKBps);
  // The daemon's cumulative received and sent byte counters.
  static void UpdateAppNetworkStats(uint64_t recvBytes, uint64_t sentBytes);
  // Takes one interface sample at once.
  static void UpdateNetworkStatus();
  // Interface rates in KiB/s over the last `seconds` samples; false (outputs
  // 0) when seconds <= 0 or fewer than two samples exist.
  static bool GetNetworkSpeed(int seconds, unsigned& recvKBps, unsigned& sentKBps);
  // The upload (download) cap and what is left of it after the interface's
  // traffic that is not the daemon's own; false (outputs untouched) while
  // either ring holds fewer than two samples.
  static bool GetUploadSpeedNoApp(int seconds, unsigned& capKBps, unsigned& freeKBps);
  static bool GetDownloadSpeedNoApp(int seconds, unsigned& capKBps, unsigned& freeKBps);
  // Stops sampling, stops and joins the probe thread and frees the monitor;
  // the next operation creates a fresh one.
  static void Deinit();
};
