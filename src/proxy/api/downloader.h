// Entry points of the download core: start and stop of the download engine
// and of the local HTTP server, and the start of one prepush download.
// Start-up and shut-down call Init/DeInit on the main thread; they serialise
// on gMutex. dmStartDownload runs on the prepush side's thread without
// gMutex (a listener may start the next download from inside a callback);
// its callers stop before the DeInit that ends the engine.
#pragma once

#include <stdint.h>

#include <atomic>

#include "proxy/task/TaskInitArg.h"
#include "publiclib/Mutex.h"

struct ls_server;
class iTaskCallback;

namespace downloader {
class ProjectManager;

extern publiclib::Mutex gMutex;       // guards Init and DeInit
extern int gInitCounter;              // Init calls not yet undone
extern ls_server* gpLocalHttpServer;  // null while no server runs
// The task manager; null before Init and after the last DeInit.
extern std::atomic<ProjectManager*> gpProjectMangerInstance;
typedef void (*TextHook)(const char* text);
extern std::atomic<TextHook> gLogFunc;
extern std::atomic<TextHook> gReportFunc;
// First port tried for the local server and how many in a row (11596, 100).
extern int LocalServerPortStart;
extern int LocalServerPortCount;

// Applies a non-null configuration text, seeds the random generator and
// counts the call; the first call starts the task manager and the local
// server on the first free port of the range. 0; -1 when the manager's
// thread cannot start, or no port yields a server or its thread cannot
// start (then no server stays allocated or bound).
int Init(const char* configStr);
// Undoes one Init; the one that brings the count to 0 stops and destroys the
// server, empties the play-data registry, then stops every task and the
// manager. 0.
int DeInit();

// Starts the HTTP download of a prepush file into its disk copy (or into
// memory when the disk cache refuses it). The task id; 0 when the file is
// already complete on disk (Finish was called inside this call, and a
// non-zero resourceId is reported to the peer server); -2 for a missing
// argument; -1 when the engine does not run or the task cannot be created.
// Every failure calls callback->OnTaskCallbackError first (when there is a
// callback).
int dmStartDownload(const char* cdnUrls, const char* fileId, int64_t fileSize,
                    unsigned long resourceId, iTaskCallback* callback);
// ProjectManager::createTask; -1 when the engine does not run.
int dmStartDownload(TaskInitArg& arg);
ProjectManager* dmGetProjectManager();
const char* dmGetVersion();
int dmGetLastError();
void dmHandlerMemoryWarning();
// Optional hooks of an embedding program.
void dmSetLogFunc(TextHook fn);
void dmSetReportFunc(TextHook fn);
void dmLogUseLogFunc(const char* text);
void dmORBReport(const char* text);
// Number of Init calls not yet undone.
int InitCount();
// The port the local server listens on; 0 before it started.
int dmGetLocalServerPort();
}  // namespace downloader

extern std::atomic<int> gLocalServerPort;
