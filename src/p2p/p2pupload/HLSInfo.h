// Upload figures of the external P2P module, written every second by the
// prepush manager and read (and the maximum cleared) by the upload manager and
// the status page. HLS_UploadInfoMutex guards all three; take it last,
// after any lock of the caller's own.
#pragma once

#include <stdint.h>

#include "publiclib/Mutex.h"

extern publiclib::Mutex HLS_UploadInfoMutex;
// bytes, the module's running total
extern int64_t HLS_P2PLastUploadSum GUARDED_BY(HLS_UploadInfoMutex);
// KB/s, highest since the last upload report
extern int HLS_P2PMaxUloadSpeedKBPeriod GUARDED_BY(HLS_UploadInfoMutex);
// bytes, growth since the previous tick
extern int64_t HLS_P2PUploadDelta GUARDED_BY(HLS_UploadInfoMutex);
