// Registry of the play data the playback endpoint serves. Its owner, the
// download core, initialises it at its first start and empties it at its
// final stop (under the core's mutex). No play data is created yet, so the
// registry holds nothing.
#pragma once

// Marks the registry ready (once). 0.
int dm_init_play_data();
// Empties the registry and marks it not ready. 0.
int dm_deinit_play_data();
// Whether dm_init_play_data ran and no dm_deinit_play_data since.
bool dm_play_data_ready();
