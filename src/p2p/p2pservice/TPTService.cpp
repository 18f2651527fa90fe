#include "p2p/p2pservice/TPTService.h"

TPTService::TPTService(iTPTRequestListener* listener) : m_listener(listener) {}

int TPTService::Init(std::string& host, std::string& backupHost, int maxRetries) {
  m_host = host;
  m_backupHost = backupHost;
  m_maxRetries = maxRetries;
  return 0;
}

int TPTService::StartService() {
  m_running = true;
  return 0;
}

int TPTService::StopService() {
  m_running = false;
  return 0;
}

int TPTService::RequestTPT(std::string key) {
  publiclib::AutoLock lock(m_queueMutex);
  m_queue.push_back(key);
  return 0;
}

std::list<std::string> TPTService::PendingKeys() {
  publiclib::AutoLock lock(m_queueMutex);
  return m_queue;
}
