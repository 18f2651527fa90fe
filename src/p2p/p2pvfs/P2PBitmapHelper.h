// Sends bitmap requests and responses to a peer and accepts bitmap requests.
// Stateless; any thread. The sender is the P2P side's UDP adapter (any type
// with UDP_SendtoData(ip, port, data, len)); its result is not looked at.
// Results as ClientProtocolAdapter's: 0 sent, 2 missing pointer or a packet
// that cannot be built (nothing is sent then).
#pragma once

#include "p2p/p2pvfs/ClientProtocolAdapter.h"

class P2PBitmapHelper {
 public:
  template <class Net>
  static int sendBitmapRequest(Net* adapter, const char* ip, unsigned short port,
                               const P2PBitmapInfo& info) {
    return P2PBuildAndSend<kP2PBitmapBufSize>(adapter, ip, port, info,
                                              &ClientProtocolAdapter::constructBitmapRequest);
  }
  template <class Net>
  static int sendBitmapResponse(Net* adapter, const char* ip, unsigned short port,
                                const P2PBitmapInfo& info) {
    return P2PBuildAndSend<kP2PBitmapBufSize>(adapter, ip, port, info,
                                              &ClientProtocolAdapter::constructBitmapResponse);
  }
  static int acceptBitmapRequest(const char* data, int len, P2PBitmapInfo& info) {
    return ClientProtocolAdapter::resloveBitmapRequest(data, len, info);
  }
};
