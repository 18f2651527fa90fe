#include "network/http/socket_layer.h"

#include "publiclib/cthread.h"

namespace {

pthread_mutex_t g_requestLock;
pthread_mutex_t g_layerLock;
cthread_t g_layerThread;
bool g_initialised = false;

void* SocketLayerProc(void*) {
  while (g_layerThread.stop.load() == 0) {
    lock_mutex(&g_layerLock);
    // No sockets are served yet; the range client registers its own. With
    // nothing to serve the thread sleeps until it is signalled (new work, or
    // the stop of join_thread).
    unlock_mutex(&g_layerLock);
    wait_thread(&g_layerThread, -1);
  }
  return nullptr;
}

}  // namespace

extern "C" {

int init_network_layer(void) {
  if (g_initialised) return 0;
  init_mutex(&g_requestLock);
  init_mutex(&g_layerLock);
  int rc = create_thread(&SocketLayerProc, nullptr, &g_layerThread);
  if (rc != 0) {
    destroy_mutex(&g_layerLock);
    destroy_mutex(&g_requestLock);
    return rc;
  }
  g_initialised = true;
  return 0;
}

int uninit_network_layer(void) {
  if (!g_initialised) return 0;
  join_thread(&g_layerThread);
  destroy_mutex(&g_layerLock);
  destroy_mutex(&g_requestLock);
  g_initialised = false;
  return 0;
}

int signal_socket_layer(void) { return signal_thread(&g_layerThread); }

pthread_mutex_t* socket_layer_request_lock(void) { return &g_requestLock; }
pthread_mutex_t* socket_layer_lock(void) { return &g_layerLock; }

}  // extern "C"
