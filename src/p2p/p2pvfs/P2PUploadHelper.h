// Sends piece-data requests and responses to a peer and accepts data
// requests. Stateless; any thread (data responses go out on the upload
// thread). The sender is the P2P side's UDP adapter (any type with
// UDP_SendtoData(ip, port, data, len)); its result is not looked at.
// Results as ClientProtocolAdapter's: 0 sent, 2 missing pointer or a packet
// that cannot be built (nothing is sent then).
#pragma once

#include "p2p/p2pvfs/ClientProtocolAdapter.h"

class P2PUploadHelper {
 public:
  template <class Net>
  static int sendDataRequest(Net* adapter, const char* ip, unsigned short port,
                             const P2PDataInfo& info) {
    return P2PBuildAndSend<kP2PDataBufSize>(adapter, ip, port, info,
                                            &ClientProtocolAdapter::constructDataRequest);
  }
  template <class Net>
  static int sendDataResponse(Net* adapter, const char* ip, unsigned short port,
                              const P2PDataInfo& info) {
    return P2PBuildAndSend<kP2PDataBufSize>(adapter, ip, port, info,
                                            &ClientProtocolAdapter::constructDataResponse);
  }
  static int acceptDataRequest(const char* data, int len, P2PDataInfo& info) {
    return ClientProtocolAdapter::resloveDataRequest(data, len, info);
  }
};
