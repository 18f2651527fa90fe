// Server-tunable settings of the prepush application with their compiled-in
// defaults. The configuration answer writes them on the TCP layer thread; the
// prepush timer and tasks read them on any thread without a lock.
#pragma once

#include <atomic>

// Seconds between two prepush queries (300).
extern std::atomic<int> g_nQueryInterval;
// Positive multiplier of the prepush download time-out, 30 s per unit (4).
extern std::atomic<int> g_iOverTimes;
// Retries of a failed prepush download (1).
extern std::atomic<int> g_iRetryTimes;
// Timer ticks between two reports of the HLS file ids (1800).
extern std::atomic<int> g_nReportInterval;
// Hours bounding the prepush download limit time (19 to 24).
extern std::atomic<unsigned int> g_uLimitTimeStart;
extern std::atomic<unsigned int> g_uLimitTimeEnd;
// Non-zero: HLS tasks fetch their video information by the encrypted road
// (0). GlobalConfig::IsVinfoEncrypt names this same value.
extern std::atomic<int> g_isVinfoEncrypt;
// Seconds (prepush ticks) between two period reports (600); 0 or less: none.
// GlobalConfig::PeriodReportInterval names this same value.
extern std::atomic<int> g_nPeriodReportInterval;
