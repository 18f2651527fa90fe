#include "proxy/localserver/PlayData.h"

#include <atomic>

namespace {
std::atomic<bool> g_mutex_init{false};
}

int dm_init_play_data() {
  g_mutex_init.store(true);
  return 0;
}

int dm_deinit_play_data() {
  g_mutex_init.store(false);
  return 0;
}

bool dm_play_data_ready() { return g_mutex_init.load(); }
