// Start and stop of the HTTP range client with its socket layer, for the
// start-up (NetLayerAdapter::Init / DeInit, in the runtime foundation's
// namespace). Call from one thread at a time.
#pragma once

namespace publiclib {
// Starts the HTTP module and the socket layer's thread; true when the thread
// runs.
bool InitNetworkLayer();
// Frees every open HTTP request, then stops the socket layer.
void UninitNetworkLayer();
}  // namespace publiclib
