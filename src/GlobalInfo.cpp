#include "GlobalInfo.h"

const int GlobalInfo::AppVersionCode = 1000107;
std::string GlobalInfo::MacAddress = "0";
std::string GlobalInfo::MacAddressSet = "0";
std::atomic<bool> GlobalInfo::MemoryMode{true};
int GlobalInfo::CacheSpaceSizeFromParam = 0;

bool GlobalInfo::isAppStatusInvalid() { return false; }
