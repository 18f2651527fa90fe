// Upload figures of the external P2P module, written every second by the
// prepush manager and read (and the maximum cleared) by the upload manager and
// the status page. HLS_UploadInfoMutex guards the first two; take it last,
// after any lock of the caller's own.
#pragma once

#include <stdint.h>

#include "publiclib/Mutex.h"

extern int64_t HLS_P2PLastUploadSum;      // bytes, the module's running total
extern int HLS_P2PMaxUloadSpeedKBPeriod;  // KB/s, highest since the last upload report
extern int64_t HLS_P2PUploadDelta;        // bytes, growth since the previous tick
extern publiclib::Mutex HLS_UploadInfoMutex;
