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
struct mp4_bridge;
class iTaskCallback;

namespace downloader {
class ProjectManager;

extern publiclib::Mutex gMutex;  // guards Init and DeInit
// Init calls not yet undone.
extern int gInitCounter GUARDED_BY(gMutex);
// Null while no server runs.
extern ls_server* gpLocalHttpServer GUARDED_BY(gMutex);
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

// Player side: a player registers a video, gets a loopback URL for it and
// reads it through the local server's playback endpoint. Any thread; the
// play-data fields are read and written under the registry's mutex, the
// current play's counters under gPlayMutex.
enum eNetworkState { UnknownState = 0, WifiOn = 1, WifiOff = 2 };
enum eAppState { APPToFront = 3, APPToBack = 4 };
enum ePlayerState { PlayPause = 5, PlayResume = 6, PlayBuffered = 7, PlayError = 8 };
// Names of the state values 0..8.
extern const char* const StateArray[9];
// Key mixed into the data-id text.
extern uint16_t DataIdKey;

// Registers the play data and starts a play: its id, or -1 (no play
// started) when the play data cannot be made.
int dmStartPlay(const char* cdnUrls, int kind, const char* fileId, int64_t fileSize, int duration);
// The same under the caller's id.
int dmStartPlayForAndroid(const char* cdnUrls, int kind, const char* fileId, int64_t fileSize,
                          int duration, int playDataId);
// Removes the play data; a running play sends its quality report (step 4).
// 0; 1 without an engine.
int dmStopPlay(int playDataId);
// 0 when the play data has a file id, a size >= 0 and URLs; else 1.
int dmOpenFile(int playDataId, int64_t, int64_t, int& fileIdOut);
// Records size as the total offset. 0; 1 for missing play data or engine.
int dmGetFileSize(int playDataId, int64_t& size);
// Records offset + readLen as the current offset; reads no bytes. 0; 1 as
// above.
int dmReadData(int playDataId, int64_t offset, char* buf, int len, int& readLen);
int dmCloseFile(int fileId);
int64_t dmGetCurrentOffset(int playDataId);
int64_t dmGetTotalOffset(int playDataId);
int dmSetRemainTime(int, int remainTime);
int dmSetNetworkState(int state);
int dmSetAppState(int state);
int dmSetPlayerState(int state);
// The id hidden in a hex text that differs at every call; null when it
// does not fit in size.
char* dmEncodeDataId(int id, char* buf, int size);
// 0 for null, a text shorter than 12 characters or one that is not hex.
int dmDecodeDataId(const char* text);
// "http://127.0.0.1:<port>/playmp4?data_id=<encoded>": 0, or -1 (null or
// too small dst, local server over its request rate).
int dmBuildPlayURL(int playDataId, char* dst, int dstSize);
// The quality report of a running play, which it ends.
void doPlayQosReport(int step);
// Whether a play runs (tests).
bool dmPlayRunning();
}  // namespace downloader

extern std::atomic<int> gLocalServerPort;

// Bridge from the playback endpoint's plain functions to the player
// functions above; serving thread of the local server.

// dmOpenFile: 0, else -1.
int dm_fopen(int dataId, int64_t a, int64_t b, int* fileId);
// dmGetFileSize: 0, 1 (not known yet), else -1.
int dm_fsize(int dataId, int64_t* size);
// dmReadData: 0, else -1.
int dm_fread(int dataId, int64_t offset, char* buffer, int length, int* got);
// dmCloseFile: 0, else -1.
int dm_fclose(int fileId);
// dmDecodeDataId.
int dm_decode_dataid(const char* text);
// The functions above as the endpoint's bridge.
const mp4_bridge* dm_server_bridge();
