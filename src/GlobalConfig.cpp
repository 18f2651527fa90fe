#include "GlobalConfig.h"

std::atomic<int> GlobalConfig::CGIGetConfigNew{0};
std::atomic<int> GlobalConfig::P2PMinUploadSpeedForOnePeer{10};
