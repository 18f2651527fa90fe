// Facade through which start-up and shut-down bring the P2P side up and
// down. Static members only; main thread.
#pragma once

class NetLayerAdapter;
struct P2PBaseService_ServerParams;

class P2PDownloader {
 public:
  // Sets up and starts the P2P base service (STUN test, TPT client,
  // peer-server client; the punch client follows the peer-server login),
  // then the upload manager: 0, 2 for a null adapter (nothing is started).
  static int Init(NetLayerAdapter* adapter);
  // The base service with the configured servers: 0, 2 for a null adapter.
  static int InitP2PService(NetLayerAdapter* adapter);
  // Stops the base service, then the upload manager. 0.
  static int DeInit();
  static int StartP2PService();
  static int StopP2PService();

  // The server record InitP2PService passes (P2PConfig's hosts).
  static void FillServerParams(P2PBaseService_ServerParams& params);
};
