// The HTTP client's socket layer: one select thread that serves up to 32
// non-blocking IPv4 client sockets, reports to four callbacks per socket,
// throttles reads to a byte rate and watches connect and receive time-outs.
// The thread only receives: reads of up to 64 KiB, each cut so that the
// byte-rate average never passes the cap, and a socket whose receive hold
// answers non-zero (its owner's consumer is backed up) is not read until it
// answers 0, without counting as silent.
//
// Threads: init/uninit are called from one thread at a time (start-up and
// shut-down). tcp_* and dns may be called from any thread; tcp_send runs on
// the caller's thread. Callbacks run on the layer's thread with no lock of
// this layer held, so they may call any tcp_* function. The layer's own lock
// guards its table of new sockets and the wake-up descriptor (a wake-up
// never meets its closing); the setters are lock-free field writes the
// thread picks up in its next cycle.
//
// With no socket to poll the thread sleeps until a socket is created,
// connected or closed, or the layer is signalled or stopped (an eventfd
// wake-up); while sockets are polled it wakes at least every 50 ms.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>

// One socket of the layer; opaque to its owner.
struct tcp_socket;

// code 0 connected, -1 still connecting after one second, -2 connect time-out
// (each notice once per socket).
typedef void (*tcp_connect_cb)(void* user, int ctx, int code, int elapsedMs);
// error 0 with data, -1 receive time-out (no data; repeats until the owner
// acts).
typedef void (*tcp_recv_cb)(void* user, int ctx, int error, const char* data, int len,
                            int elapsedMs);
// Non-zero while the socket must not be read. Called on the layer's thread
// before each read; must not block.
typedef int (*tcp_hold_cb)(void);
// byPeer 1 when the peer ended the stream, 0 after the owner's tcp_close.
typedef void (*tcp_close_cb)(void* user, int ctx, int byPeer, int elapsedMs);
// code -1: a failed connect (SO_ERROR), an exception or a receive error.
typedef void (*tcp_error_cb)(void* user, int ctx, int code, int elapsedMs);

extern "C" {
// Starts the layer's thread: 0, or -1 / the POSIX error of thread creation
// (nothing stays started). A second call does nothing.
int init_network_layer(void);
// Stops and joins the thread, gives every socket left its onClose(0) on the
// calling thread and frees it; always 0. A second call does nothing.
int uninit_network_layer(void);
// Wakes the layer's thread; 0, -1 when the layer is not running.
int signal_socket_layer(void);
// The HTTP range client's request lock and the layer's lock (recursive).
pthread_mutex_t* socket_layer_request_lock(void);
pthread_mutex_t* socket_layer_lock(void);

// A non-blocking socket with a reset-on-close linger, queued for the thread
// in the created state. Null when the layer is not running, the table of new sockets is full, the
// socket or an option fails, or its descriptor cannot be polled (at or above
// FD_SETSIZE); the descriptor is then closed.
tcp_socket* tcp_create(void* user, int ctx, tcp_connect_cb onConnect, tcp_recv_cb onRecv,
                       tcp_close_cb onClose, tcp_error_cb onError);
// Starts a connect to addr (address and port in host byte order) with a
// connect time-out (0 none): 0, the outcome follows through onConnect or
// onError; -1 for a null argument, a socket not in the created state, or a
// connect that failed at once.
int tcp_connect(tcp_socket* s, const struct sockaddr_in* addr, int timeoutMs);
// Sends on the caller's thread until everything is sent or a send fails
// (never raises SIGPIPE); the bytes sent, -1 for a null socket or len <= 0.
int tcp_send(tcp_socket* s, const void* data, int len, int flags);
// Receive cap in bytes per second (0 none); restarts the throttle window.
void tcp_set_speed(tcp_socket* s, int bytesPerSecond);
// The receive hold (null: none). Whoever releases a hold calls
// signal_socket_layer so the socket is read again at once.
void tcp_set_recv_hold(tcp_socket* s, tcp_hold_cb hold);
// Arms the receive time-out of a connected socket from now.
void tcp_set_receive_timeout(tcp_socket* s, int ms);
// The bytes the owner still expects; the receive time-out counts only while
// some are expected.
void tcp_set_receive_bytes(tcp_socket* s, int64_t n);
// Asks the thread to close and free the socket in its next cycle; the owner
// must not use it afterwards. Safe from any thread.
void tcp_close(tcp_socket* s);

// Resolves host (through publiclib::Dns's resolver, uncached) to at most
// count IPv4 addresses with the given port, host byte order; fewer found are
// repeated in order to fill count. The number filled, 0 on failure or for
// an answer without IPv4 addresses. elapsedMs, when not null, gets the
// look-up time. Blocks the caller for the look-up.
int dns(const char* host, int port, struct sockaddr_in* addrs, int count, int* elapsedMs);

// Sockets held by the layer (new and served), for the status page and tests.
int tcp_sockets_in_use(void);
}
