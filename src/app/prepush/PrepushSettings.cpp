#include "app/prepush/PrepushSettings.h"

std::atomic<int> g_nQueryInterval{300};
std::atomic<int> g_iOverTimes{4};
std::atomic<int> g_iRetryTimes{1};
