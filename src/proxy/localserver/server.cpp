#include "proxy/localserver/server.h"

#include <stdio.h>
#include <time.h>

#include <new>

#include "platform/httpserver/HttpServerKit.h"
#include "proxy/localserver/handlers.h"

int (*ls_thread_create)(pthread_t*, const pthread_attr_t*, void* (*)(void*),
                        void*) = pthread_create;

namespace {
int32_t CeilDiv(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a / b + (a % b != 0 ? 1 : 0));
}

// Nothing counted, and every slot of the ring holds a measured 0: a further
// measurement of an idle second changes nothing but the slot index.
bool RateSettled(const ls_server* s) {
  if (s->second_requests != 0 || s->ring_sum != 0) return false;
  for (int32_t slot : s->ring)
    if (slot != 0) return false;
  return true;
}

// Milliseconds until just after the next second of time(): the margin makes
// sure time() has moved on when the wait ends.
int MsToNextSecond() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return 1000 - static_cast<int>(ts.tv_nsec / 1000000) + 20;
}
}  // namespace

ls_server* ls_create_server(uint16_t port, int poll_ms) {
  ls_server* server = new (std::nothrow) ls_server();
  if (server == nullptr) return nullptr;
  server->port = port;
  server->poll_ms = poll_ms;
  server->mg_server = mg_create_server(server, ls_handler);
  char text[8];
  snprintf(text, sizeof(text), "%u", static_cast<unsigned>(port));
  if (server->mg_server == nullptr ||
      mg_set_option(server->mg_server, "listening_port", text) != nullptr) {
    ls_destroy_server(&server);
    return nullptr;
  }
  return server;
}

int ls_start_server(ls_server* server) {
  if (server == nullptr) return -1;
  pthread_t thread;
  if (ls_thread_create(&thread, nullptr, ls_thread_serve, server) != 0) return -1;
  server->thread = thread;
  server->thread_started = true;
  return 0;
}

void* ls_thread_serve(void* server) {
  ls_run_server(static_cast<ls_server*>(server));
  return nullptr;
}

int ls_run_server(ls_server* server) {
  int open = 0;
  while (server->stop.load() == 0) {
    // With a connection open, every pass comes within poll_ms, so each one
    // gets its poll event that often. Without one, the pass waits for a new
    // connection or the stop, and for the next second only while the rate
    // still has to fall to 0.
    const bool settled = open == 0 && RateSettled(server);
    int wait = server->poll_ms < 0 ? 0 : server->poll_ms;
    if (open == 0) wait = settled ? -1 : MsToNextSecond();
    open = mg_poll_server(server->mg_server, wait);
    const int64_t now = static_cast<int64_t>(time(nullptr));
    // The idle seconds slept through would each have measured 0 into a ring
    // of zeros: start the next measurement at this second instead of
    // averaging this pass's requests over the whole sleep.
    if (settled && server->last_second != 0 && now > server->last_second)
      server->last_second = static_cast<int32_t>(now);
    ls_update_request_speed(server, now);
  }
  return 0;
}

void ls_update_request_speed(ls_server* s, int64_t now) {
  const int32_t now32 = static_cast<int32_t>(now);
  if (s->last_second == 0) {
    s->last_second = now32;
    return;
  }
  const int32_t d = now32 - s->last_second;
  if (d <= 0) return;  // clock stepped back: keep counting
  const int32_t rate = CeilDiv(static_cast<uint32_t>(s->second_requests), static_cast<uint32_t>(d));
  int32_t& slot = s->ring[s->ring_index];
  if (slot == -1) {
    slot = rate;
    s->ring_sum += rate;
    s->request_speed.store(CeilDiv(static_cast<uint32_t>(s->ring_sum), s->ring_index + 1));
  } else {
    s->ring_sum = s->ring_sum - slot + rate;
    slot = rate;
    s->request_speed.store(CeilDiv(static_cast<uint32_t>(s->ring_sum), 5));
  }
  s->second_requests = 0;
  s->last_second = now32;
  s->ring_index = (s->ring_index + 1) % 5;
}

int ls_stop_server(ls_server* server) {
  if (server == nullptr) return -1;
  server->stop.store(1);
  mg_wakeup_server(server->mg_server);  // the loop may sleep without a time-out
  if (server->thread_started) {
    pthread_join(server->thread, nullptr);
    server->thread_started = false;
    server->thread = 0;
  }
  return 0;
}

void ls_destroy_server(ls_server** server) {
  if (server == nullptr || *server == nullptr) return;
  ls_server* s = *server;
  ls_stop_server(s);  // joins a thread still running, so none outlives the record
  mg_destroy_server(&s->mg_server);
  delete s;
  *server = nullptr;
}

int ls_get_request_speed(const ls_server* server) {
  return server != nullptr ? server->request_speed.load() : 0;
}
