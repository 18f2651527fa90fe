#include "p2p/p2pservice/NetLayerAdapter.h"

#include "network/http/NetworkLayer.h"

NetLayerAdapter::NetLayerAdapter() {}

int NetLayerAdapter::Init() {
  publiclib::InitNetworkLayer();
  // The owner goes in before the session is registered: the select thread
  // may dispatch to it as soon as Create releases the service lock.
  m_session.SetOwner(this, &NetLayerAdapter::OnUDPRecvData, &NetLayerAdapter::OnUDPError);
  if (!m_session.Create(0, 0)) return kSessionRegisterFailed;
  if (publiclib::UdpService* udp = publiclib::Singleton<publiclib::UdpService>::m_pInstance.load())
    m_localPort.store(udp->GetLocalPort());
  return 0;
}

int NetLayerAdapter::DeInit() {
  publiclib::UninitNetworkLayer();
  return 0;
}

void NetLayerAdapter::OnUDPRecvData(int err, const char*, int len, unsigned, unsigned short) {
  // The P2P dispatch takes these once the P2P base service stands; until
  // then datagrams are counted and dropped.
  if (err == 0 && len > 0) m_received.fetch_add(1);
}

void NetLayerAdapter::OnUDPError(int) {}
