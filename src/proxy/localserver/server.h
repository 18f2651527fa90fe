// The local HTTP server: one record per server, one serving thread that
// runs the kit and keeps a per-second request rate averaged over the last
// five measurements. While a connection is open the thread passes at least
// every poll_ms; without one it sleeps until a connection comes or stop
// wakes it (after activity, once a second until the rate is back at 0).
//
// The owner (the download core, under its own mutex) creates, starts, stops
// and destroys; the serving thread runs the kit and every handler.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "proxy/localserver/ls_server.h"

// Creates the record and the kit server listening on port (all IPv4
// addresses); null when the port is taken or the kit fails (nothing left
// allocated or bound).
ls_server* ls_create_server(uint16_t port, int poll_ms);
// Starts the serving thread. 0, or -1 for a null record or when the thread
// cannot be created (the record is then left for ls_destroy_server).
int ls_start_server(ls_server* server);
// Thread body: runs ls_run_server.
void* ls_thread_serve(void* server);
// Serving loop until stop is set (checked before each pass); 0.
int ls_run_server(ls_server* server);
// Sets stop, wakes the serving loop and joins the serving thread if one
// runs. 0, or -1 for null.
int ls_stop_server(ls_server* server);
// Sets stop, destroys the kit server (its socket and connections), frees the
// record and clears *server; a serving thread still running is stopped and
// joined first.
void ls_destroy_server(ls_server** server);
// Current average requests per second; 0 for null. Any thread.
int ls_get_request_speed(const ls_server* server);
// One rate measurement at time now (seconds): the step the serving loop runs
// after every pass. Serving thread (or a test holding the record alone).
void ls_update_request_speed(ls_server* server, int64_t now);

// Thread creation used by ls_start_server; a test may replace it to make the
// start fail.
extern int (*ls_thread_create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
