// The HTTP client's socket layer: one thread that serves the range client's
// sockets and sleeps while it has none, until signal_socket_layer or the
// stop wakes it. init/uninit are called from one thread at a time (start-up
// and shut-down); signal_socket_layer may be called from any thread.
#pragma once

#include <pthread.h>

extern "C" {
// Initialises the request lock and the layer lock (recursive) and starts the
// layer's thread: 0, or -1 / the POSIX error of create_thread.
int init_network_layer(void);
// Stops and joins the thread, then destroys both locks; always 0.
int uninit_network_layer(void);
// Wakes the layer's thread when work arrives.
int signal_socket_layer(void);
// The HTTP range client's request lock and the layer's lock.
pthread_mutex_t* socket_layer_request_lock(void);
pthread_mutex_t* socket_layer_lock(void);
}
