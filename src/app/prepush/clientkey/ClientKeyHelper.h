// The client's identity and usage figures as the prepush and video requests
// send them, and the server time and rand string that the video service hands
// out and every client key carries back. Any thread may call these; they read
// GlobalInfo without locks (GetDiskCacheLimit takes GlobalInfo's mutex), the
// rand string sits under a lock of its own.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>

// Server time in seconds, 0 while unknown.
extern std::atomic<int64_t> g_llServerTime;

// GlobalInfo::MacAddress, at most 126 characters.
std::string GetUserGUID();
int GetNatType();
int GetPlatform();
std::string GetAppVersion();
int GetSdtForm();
// MB.
int64_t GetDiskCacheLimit();
int64_t GetDiskCacheSum();
int64_t GetPeriodWriteSize();
// KB uploaded to peers since the previous call (the prepush query's thread).
int64_t GetPeriodUploadsizeP2P();
// MB that HTTP download / upload / the upload limit carry in one query
// period; computed in 64 bits and clamped to the int range.
int GetDownloadAbility();
int GetMaxUploadAbility();
int GetUserMode();
int GetUploadSpeedLimit();

// The stored server time, or the current Unix time while it is 0.
int64_t GetServerTime();
void SetServerTime(int64_t t);
// A copy of the rand string / replaces it.
std::string GetRandStr();
void SetRandStr(const std::string& s);
