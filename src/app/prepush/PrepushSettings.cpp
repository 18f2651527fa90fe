/*
 * Defines the shared settings; constant initialisation gives each its default before any static
 * constructor could read it.
 */
#include "app/prepush/PrepushSettings.h"

std::atomic<int> g_nQueryInterval{300};
std::atomic<int> g_iOverTimes{4};
std::atomic<int> g_iRetryTimes{1};
std::atomic<int> g_nReportInterval{1800};
std::atomic<unsigned int> g_uLimitTimeStart{19};
std::atomic<unsigned int> g_uLimitTimeEnd{24};
std::atomic<int> g_isVinfoEncrypt{0};
std::atomic<int> g_nPeriodReportInterval{600};
