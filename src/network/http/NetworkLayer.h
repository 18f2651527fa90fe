// Start and stop of the HTTP client's socket layer for object-oriented
// callers (in the runtime foundation's namespace). Call from one thread at a
// time.
#pragma once

namespace publiclib {
// True when the socket layer's thread was started.
bool InitNetworkLayer();
void UninitNetworkLayer();
}  // namespace publiclib
