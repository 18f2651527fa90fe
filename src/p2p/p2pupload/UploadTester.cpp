/*
 * Starts, stops and restarts the three tests and publishes what they measure. Both upload tests
 * report to OnUploadTestComplete, the ping test to OnPingTestComplete; the tester passes itself as
 * the user pointer, so it must outlive their threads.
 */
#include "p2p/p2pupload/UploadTester.h"

#include <string>

#include "GlobalInfo.h"
#include "ORBReportHelper.h"

UploadTester::UploadTester() {
  pingTest.SetCallback(&UploadTester::OnPingTestComplete, this);
  tcpTest.SetCallback(&UploadTester::OnUploadTestComplete, this);
  udpTest.SetCallback(&UploadTester::OnUploadTestComplete, this);
}

UploadTester::~UploadTester() {
  udpTest.Join(publiclib::Thread::kInfinite);
  StopTcpUploadTest();
}

int UploadTester::StartUploadTest() {
  // A test that ended is reaped so that a new one starts; Start itself
  // does nothing while the thread runs.
  if (udpTest.GetState() == -1) udpTest.Join(publiclib::Thread::kInfinite);
  return udpTest.Start() ? 1 : 0;
}

int UploadTester::StartTcpUploadTest() {
  publiclib::AutoLock lock(tcpMutex);
  return tcpTest.Begin() ? 1 : 0;
}

int UploadTester::StopTcpUploadTest() {
  // Held across the join, so no other call can begin a TCP test meanwhile. The callbacks never
  // take this mutex, so the joined thread cannot be waiting for it.
  publiclib::AutoLock lock(tcpMutex);
  tcpTest.Join(publiclib::Thread::kInfinite);
  return 0;
}

int UploadTester::RestartTcpUplaodTest() {
  publiclib::AutoLock lock(tcpMutex);
  tcpTest.Join(publiclib::Thread::kInfinite);
  tcpTest.Reset();
  // Reset dropped the callback, so it has to be set again before Begin or the result would go
  // nowhere.
  tcpTest.SetCallback(&UploadTester::OnUploadTestComplete, this);
  return tcpTest.Begin() ? 1 : 0;
}

int UploadTester::StartPingTest() {
  pingTest.SetCallback(&UploadTester::OnPingTestComplete, this);
  return pingTest.Start() ? 1 : 0;
}

void UploadTester::DoPingTest() { pingTest.Signal(); }

int UploadTester::OnUploadTestComplete(void* user, int result, unsigned int speedKBps) {
  UploadTester* tester = static_cast<UploadTester*>(user);
  if (tester == nullptr) return 0;
  // A failed test leaves the last good speed in place, but its result is still passed to
  // ServerErrorReport.
  if (result == 0) {
    tester->maxUploadSpeed = static_cast<int>(speedKBps);
    GlobalInfo::setUploadTestResult(0, static_cast<int>(speedKBps));
  }
  std::string none;
  ORBReportHelper::ServerErrorReport(2, none, result, 0);
  return 0;
}

int UploadTester::OnPingTestComplete(void* /*user*/, unsigned long costMs) {
  GlobalInfo::P2PPingCost = static_cast<int>(costMs);
  return 0;
}

int UploadTester::GetMaxUploadSpeed() const {
  const int speed = maxUploadSpeed.load();
  return speed > 0 ? speed : 40;
}
