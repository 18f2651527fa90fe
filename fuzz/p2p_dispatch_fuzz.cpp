// The P2P datagram dispatcher on arbitrary datagrams. A seed query is made
// outstanding for the datagram's own serial and sender first, so that seed
// answers (command byte 0x8B) reach the peer-record decoder and the punch
// decisions. No socket: nothing is sent.
#include <stddef.h>
#include <stdint.h>

#include "p2p/p2pservice/P2PBaseService.h"
#include "p2p/p2pservice/P2PDownloader.h"
#include "p2p/p2pservice/base/P2PGlobalInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  static P2PBaseService* base = [] {
    P2PBaseService* b = P2PBaseService::GetInstance();
    P2PBaseService_ServerParams params;
    P2PDownloader::FillServerParams(params);
    b->InitP2PBaseService(nullptr, params);
    zmp2p::P2PGlobalInfo::UdpRealIP = 0x7F000063u;
    zmp2p::P2PGlobalInfo::UdpRealPort = 5000;
    return b;
  }();
  if (size >= 9)
    base->ExpectSeedAnswer(static_cast<unsigned short>((data[7] << 8) | data[8]), "127.0.0.9",
                           18888);
  base->UDP_RecvDataResult("127.0.0.9", 18888, reinterpret_cast<const char*>(data),
                           static_cast<int>(size));
  return 0;
}
