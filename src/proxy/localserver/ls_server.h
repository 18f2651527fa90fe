// The record of one local HTTP server, shared by the server's life cycle and
// its handlers. The owner (the download core, under its own mutex) writes
// it while no serving thread runs; `stop` and `request_speed` are atomics
// read across threads; the counters belong to the serving thread.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

struct mg_server;

struct ls_server {
  std::atomic<uint16_t> stop{0};  // 1: the serving loop ends at its next check
  uint16_t port = 0;
  int32_t poll_ms = 0;
  struct mg_server* mg_server = nullptr;  // its server parameter is this record
  int32_t last_second = 0;                // start of the current count, 0 = not yet set
  int32_t second_requests = 0;            // requests since last_second
  uint32_t ring_index = 0;                // next slot, 0..4
  std::atomic<int32_t> request_speed{0};
  int32_t ring_sum = 0;
  int32_t ring[5] = {-1, -1, -1, -1, -1};  // -1: empty slot
  pthread_t thread = 0;
  bool thread_started = false;
};
