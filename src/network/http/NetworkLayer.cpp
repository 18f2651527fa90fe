#include "network/http/NetworkLayer.h"

#include "network/http/socket_layer.h"

namespace publiclib {

bool InitNetworkLayer() { return init_network_layer() == 0; }

void UninitNetworkLayer() { uninit_network_layer(); }

}  // namespace publiclib
