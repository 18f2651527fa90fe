/*
 * Defines the shared upload counters, starting at zero, and their mutex.
 */
#include "p2p/p2pupload/HLSInfo.h"

int64_t HLS_P2PLastUploadSum = 0;
int HLS_P2PMaxUloadSpeedKBPeriod = 0;
int64_t HLS_P2PUploadDelta = 0;
publiclib::Mutex HLS_UploadInfoMutex;
