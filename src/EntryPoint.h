// The process entry of vidhubd and the helpers of its module. Main thread only.
#pragma once

#include <signal.h>
#include <stdint.h>

#include <string>

// Runs the command line and then the watchdog loop; never returns: the
// process ends with status 0 after "-v" or SIGTERM, and with -1 without a
// cache path or when the watchdog fires.
int vidhubd_main(int argc, char** argv);

// Watchdog timing of vidhubd_main: GlobalInfo's limit and the pause between
// two checks. The daemon keeps 600001 ms and 60 s; a test build of the
// daemon shortens both. Call before vidhubd_main.
void SetWatchdogTiming(uint64_t limitMs, unsigned checkEveryMs);

// Pins the process to CPU 0; true when the affinity call failed.
bool razo_bind_cpu();
// a-z to upper case; every other byte unchanged.
char macCharOp(char c);
// The "--mac==" value: pieces between ':' joined, letters upper-cased.
std::string NormaliseMac(const char* value);
// Installs the crash handler for the cache path and consumes the crash file
// of the previous run.
void ReportCrash(const char* cachePath);
// Writes its notice, clears the keep-running flag and wakes WatchdogSleep
// (async-signal-safe; nothing installs it by default).
void handler_SIGTERM(int signal, siginfo_t* info, void* context);
// The watchdog loop's sleep: about ms milliseconds, or until handler_SIGTERM
// runs (a self-pipe wakes it at once). Main thread.
void WatchdogSleep(int ms);

// Tests one candidate storage directory: false for a null or empty path;
// true with hasDaemonDir set when "<path>/vidhubd" exists; otherwise true
// with totalMB (file-system size, capped at INT_MAX) when the file system can
// be measured, false when not. Outputs are left alone on the other paths.
bool checkStoragePath(const char* path, bool& hasDaemonDir, int& totalMB);
// Chooses a storage directory from "./vidhub_storage_path.ini" (one path per
// line): the first line whose directory holds "vidhubd", else the last line
// on a measurable file system; then appends "/vidhubd" and creates it (mode
// 0755), giving the empty text when that fails. Path unchanged when the file
// cannot be opened.
void GetStoragePathFromFile(std::string& path);
