// Facade through which start-up and shut-down bring the P2P side up and
// down. Static members only; main thread.
#pragma once

class NetLayerAdapter;

class P2PDownloader {
 public:
  // Starts the P2P services and then the upload manager: 0, 2 for a null
  // adapter (nothing is started).
  static int Init(NetLayerAdapter* adapter);
  // Stops what Init started. 0.
  static int DeInit();
};
