/*
 * Forwards each static call to the one NetworkMonitorImpl of the process. Singleton::GetInstance
 * supplies the object, and the calls do nothing, or return false, when it yields null. Deinit
 * takes the object out of the singleton and deletes it, so other callers must have finished with
 * it by then.
 */
#include "NetworkMonitor.h"

#include "NetworkMonitorImpl.h"
#include "publiclib/Singleton.h"

namespace {
NetworkMonitorImpl* Impl() { return publiclib::Singleton<NetworkMonitorImpl>::GetInstance(); }
}  // namespace

void NetworkMonitor::Init(const char* ifName) {
  if (NetworkMonitorImpl* m = Impl()) m->Init(ifName);
}

void NetworkMonitor::SetMonitorIF(const char* ifName) {
  if (NetworkMonitorImpl* m = Impl()) m->SetMonitorIF(ifName);
}

void NetworkMonitor::SetMaxNetworkSpeed(unsigned downKBps, unsigned upKBps) {
  if (NetworkMonitorImpl* m = Impl()) m->SetMaxNetworkSpeed(downKBps, upKBps);
}

void NetworkMonitor::UpdateAppNetworkStats(uint64_t recvBytes, uint64_t sentBytes) {
  if (NetworkMonitorImpl* m = Impl()) m->UpdateAppNetworkStats(recvBytes, sentBytes);
}

void NetworkMonitor::UpdateNetworkStatus() {
  if (NetworkMonitorImpl* m = Impl()) m->UpdateNetworkStatus();
}

bool NetworkMonitor::GetNetworkSpeed(int seconds, unsigned& recvKBps, unsigned& sentKBps) {
  // Zeroed here as well, so the outputs are defined even without a monitor; the two NoApp calls
  // leave theirs untouched then.
  recvKBps = 0;
  sentKBps = 0;
  NetworkMonitorImpl* m = Impl();
  return m != nullptr && m->GetNetworkSpeed(seconds, recvKBps, sentKBps);
}

bool NetworkMonitor::GetUploadSpeedNoApp(int seconds, unsigned& capKBps, unsigned& freeKBps) {
  NetworkMonitorImpl* m = Impl();
  return m != nullptr && m->GetUploadSpeedNoApp(seconds, capKBps, freeKBps);
}

bool NetworkMonitor::GetDownloadSpeedNoApp(int seconds, unsigned& capKBps, unsigned& freeKBps) {
  NetworkMonitorImpl* m = Impl();
  return m != nullptr && m->GetDownloadSpeedNoApp(seconds, capKBps, freeKBps);
}

void NetworkMonitor::Deinit() {
  NetworkMonitorImpl* m = nullptr;
  {
    publiclib::AutoLock lock(publiclib::Singleton<NetworkMonitorImpl>::Lock());
    // With the pointer swapped for null, a second Deinit finds nothing to delete. The delete runs
    // after the lock is released, because joining the probe can take time.
    m = publiclib::Singleton<NetworkMonitorImpl>::m_pInstance.exchange(nullptr);
  }
  // The destructor stops the timer and joins the probe thread before any
  // member goes away.
  delete m;
}
