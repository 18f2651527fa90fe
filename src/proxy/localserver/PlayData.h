// Registry of the play data the playback endpoint serves: one entry per
// video a player opened (file id, CDN URLs, size, duration, offsets), newest
// first. Any thread; every call takes the registry's recursive mutex. The
// download core initialises it at its first start and empties it at its
// final stop, after the local server stopped.
//
// Entries never leave the registry by pointer: readers copy an entry's
// fields under the mutex (dm_get_play_data_info), writers change them under
// it, so a concurrent dm_remove_play_data never frees an entry in use.
#pragma once

#include <stdint.h>

#include <string>

struct PlayDataInfo {
  int id = 0;
  int kind = 0;
  int file_duration = 0;
  std::string cdn_urls;
  std::string file_id;
  int64_t file_size = 0;
  int64_t current_offset = 0;
  int64_t total_offset = 0;
};

// Marks the registry ready (once). 0.
int dm_init_play_data();
// Frees every entry and marks the registry not ready. 0.
int dm_deinit_play_data();
// Whether dm_init_play_data ran and no dm_deinit_play_data since.
bool dm_play_data_ready();

// Registers a video under the next id (100001 upward). The id, or -1 for a
// null text or when memory runs out.
int dm_create_play_data(const char* cdnUrls, int kind, const char* fileId, int64_t fileSize,
                        int fileDuration);
// The same under the caller's id; the id, or -1 as above.
int dm_create_play_data_ex(const char* cdnUrls, int kind, const char* fileId, int64_t fileSize,
                           int fileDuration, int id);
// The next id (100001 + counter); advances the counter.
int dm_gen_play_data_id();
// Copies the newest entry with that id into *out: true, false when absent.
bool dm_get_play_data_info(int id, PlayDataInfo* out);
// Sets the offsets of the entry with that id: true, false when absent.
bool dm_set_play_data_current_offset(int id, int64_t offset);
bool dm_set_play_data_total_offset(int id, int64_t offset);
// Unlinks and frees the newest entry with that id; 0 whether found or not.
int dm_remove_play_data(int id);
