// The upload tester (process-wide through publiclib::Singleton<UploadTester>):
// owns the TCP upload test, the UDP upload test and the ping test, and
// receives their results.
// The upload manager's start runs StartTcpUploadTest and StartPingTest; its
// timer calls DoPingTest every five seconds.
//
// Threads: the Start/Stop/Restart operations may be called from any thread
// and serialise on the tester's tcpMutex (taken before the TCP layer's
// lock, never inside a layer callback). The completion callbacks run on the
// TCP layer thread (or the test thread), the UDP service thread (UDP test)
// and the ping thread; they take no
// lock of the tester. The tester is never destroyed while the daemon runs;
// its destructor stops and joins the test threads.
#pragma once

#include <atomic>

#include "p2p/p2pupload/PingThread.h"
#include "p2p/p2pupload/UploadTcpThread.h"
#include "p2p/p2pupload/UploadThread.h"
#include "publiclib/Mutex.h"

class UploadTester {
 public:
  UploadTester();
  ~UploadTester();
  UploadTester(const UploadTester&) = delete;
  UploadTester& operator=(const UploadTester&) = delete;

  // Starts a TCP upload test unless one is in progress; 1 when one runs
  // (already or now), 0 when the test thread cannot be created.
  int StartTcpUploadTest();
  // Sets the test thread's stop flag (which also ends a data phase) and
  // joins the thread. 0.
  int StopTcpUploadTest();
  // Stops and joins the test, resets it, gives it the callback again and
  // starts a new one; 1 when started, else 0.
  int RestartTcpUplaodTest();

  // Starts the UDP upload test's thread unless it runs; 1 when it runs, 0
  // when it cannot be created.
  int StartUploadTest();

  // Starts the ping thread unless it runs; 1 when it runs, 0 when it cannot
  // be created.
  int StartPingTest();
  // Wakes the ping thread for one more series.
  void DoPingTest();

  // Result of an upload test: with result 0 the speed becomes the last
  // result and goes to GlobalInfo::setUploadTestResult. Nothing for a null
  // user. 0.
  static int OnUploadTestComplete(void* user, int result, unsigned int speedKBps);
  // Publishes a ping series: GlobalInfo::P2PPingCost = costMs. 0.
  static int OnPingTestComplete(void* user, unsigned long costMs);

  // Speed of the last successful upload test, or 40 when there is none.
  int GetMaxUploadSpeed() const;

  UploadTcpThread& TcpTest() { return tcpTest; }
  UploadThread& UdpTest() { return udpTest; }
  PingThread& PingTest() { return pingTest; }

 private:
  std::atomic<int> maxUploadSpeed{0};
  UploadThread udpTest;
  PingThread pingTest;
  UploadTcpThread tcpTest;
  publiclib::Mutex tcpMutex;
};
