/*
 * Starts and stops the HTTP module first, so its sockets close while the socket layer still runs.
 */
#include "network/http/NetworkLayer.h"

#include "network/http/http.h"
#include "network/http/socket_layer.h"

namespace publiclib {

bool InitNetworkLayer() {
  init_http_module();
  return init_network_layer() == 0;
}

void UninitNetworkLayer() {
  uninit_http_module();
  uninit_network_layer();
}

}  // namespace publiclib
