// Stand-in for the external P2P module: a small shared object with the same
// plain-function entry points (MeshcoreApi.h) that keeps its state in
// memory, stores one file per finished HLS task under the "cache_dir" it is
// given (within "max_cache_size_mb"), lists those resources with their file
// ids, reports cache and upload figures, and offers AES-GCM (libcrypto) and
// Base64. Built with -Bsymbolic: its entry points share the names of the
// daemon's wrappers and must bind to their own definitions.
//
// Test controls (MeshcoreTest_*) set the figures the daemon reads and give
// the call log, one line per entry-point call. Every entry point is safe to
// call from any thread; the state sits under one mutex.
#include <errno.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/meshcore/MeshcoreApi.h"

// Plays the P2P module in memory: a task carries its video information from creation to a file,
// and that file becomes a listed resource. The usual path is Init, the cache_dir setting,
// NewTaskByVinfo, optionally the file ids, then StartTask, which does the whole download inside
// one call. File ids have to be set before StartTask, because the resource takes its copy there.
// Tasks, resources, settings, key and log share one State behind a mutex that cannot be locked
// twice by a thread, so entry points write their log line before they take the lock.
#define MESHCORE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using zmp2p::_PREPUSH_RESOURCE_INFO;
using zmp2p::_TASK_INFO;

// One task from NewTaskByVinfo until DelTask or Uninit. Its resource is a separate copy and
// outlives it.
struct Task {
  std::string vid, format, vinfo;
  bool started = false;
  bool finished = false;
  // 0, or a code above 1010000 set by StartTask. It reaches the caller through GetTaskInfo, not
  // through StartTask's result.
  int errorCode = 0;
  std::vector<int64_t> fileIds;
};

// One stored file, or a made-up entry from the test controls. StartTask keeps at most one entry
// that is not raw for each vid and format it stores.
struct Resource {
  std::string vid, format, file;
  // 0 means no expiry. A resource stored again starts from 0, so its timestamp has to be set anew.
  int64_t validUntil = 0;
  // Size charged against the cache limit; entries added by the test controls stay at 0.
  int64_t bytes = 0;
  std::vector<int64_t> fileIds;
  int rawCount = 0;      // test resources: the count as listed
  bool rawNull = false;  // test resources: no id array
  // Marks an entry listed with an odd count or a null id array. Expiry, timestamps and replacement
  // in StartTask all pass over it.
  bool raw = false;
};

// Default AES-256-GCM key of the stand-in; SetConfig("aes_key", 64 hex
// digits) replaces it.
const unsigned char kDefaultKey[32] = {
    0x6d, 0x65, 0x73, 0x68, 0x63, 0x6f, 0x72, 0x65, 0x2d, 0x73, 0x74, 0x61, 0x6e, 0x64, 0x2d, 0x69,
    0x6e, 0x2d, 0x6b, 0x65, 0x79, 0x2d, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39};

struct State {
  std::mutex mutex;
  std::map<std::string, std::string> userData;
  std::map<int, Task> tasks;
  std::vector<Resource> resources;
  // Counts up and is not reset by Uninit, so an old task id is not handed out again to a later
  // task.
  int nextTask = 1;
  bool initialised = false;
  unsigned char key[32];
  std::string log;
  int64_t uploadTotal = 0;
  int uploadKBps = 0;
  // On its own this does not make the storage ready: CheckVfsInitFinish also needs a completed
  // Init.
  int vfsReady = 1;
  int uploadTime = 0;
  int listFails = 0;
  State() { memcpy(key, kDefaultKey, sizeof(key)); }
};

// The language makes the first initialisation of a local static thread-safe, so threads racing on
// their first call still get the same State.
State& S() {
  static State* s = new State();  // never destroyed: callers may outlive exit handlers
  return *s;
}

// These counters live outside State so that the guard can count a call before any lock is taken;
// under the mutex, overlapping calls would queue up and stay unseen.
std::atomic<int> g_inside{0};
std::atomic<int> g_maxInside{0};
std::atomic<int> g_delayUs{0};

// Counts overlapping calls of the entry points the daemon serialises.
struct Serialised {
  Serialised() {
    const int now = ++g_inside;
    int seen = g_maxInside.load();
    // Raises the maximum without a lock. If now is 2 and seen is 1, the exchange stores 2; if
    // another thread has stored 3 meanwhile, the exchange fails, reloads seen as 3 and the loop
    // ends.
    while (now > seen && !g_maxInside.compare_exchange_weak(seen, now)) {
    }
    // The sleep comes after the count went up, so a second caller has time to arrive while this
    // one still counts as inside.
    if (const int us = g_delayUs.load()) usleep(static_cast<useconds_t>(us));
  }
  ~Serialised() { --g_inside; }
};

// Takes the state mutex itself. Calling it with that mutex held would lock a std::mutex twice on
// one thread, so it goes before the caller's lock_guard.
void Log(const std::string& line) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.log += line;
  s.log += '\n';
}

// Building a std::string from a null pointer is undefined, so null arguments are logged as a word.
// The attribute is needed because a MESHCORE_BARE build leaves out the callers of these helpers.
[[maybe_unused]] std::string Text(const char* p) { return p != nullptr ? p : "(null)"; }

// The vid and format become part of a file name under cache_dir; a slash in either would point
// into another directory.
[[maybe_unused]] bool PlainName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// The caller holds the mutex. A name never set and a name set to an empty text give the same empty
// result.
[[maybe_unused]] std::string UserValueLocked(State& s, const char* name) {
  auto it = s.userData.find(name);
  return it == s.userData.end() ? std::string() : it->second;
}

// Summed afresh on each call, so adding or erasing a resource needs no separate total kept in
// step. The caller holds the mutex.
[[maybe_unused]] int64_t CacheBytesLocked(State& s) {
  int64_t sum = 0;
  for (const Resource& r : s.resources) sum += r.bytes;
  return sum;
}

// The setting is in megabytes and the result in bytes: "1" gives 1 << 20 = 1048576, and no setting
// gives 51200 MB. Zero, a negative number or text without a number gives 0, which leaves room only
// for empty files.
[[maybe_unused]] int64_t CacheLimitLocked(State& s) {
  const std::string mb = UserValueLocked(s, "max_cache_size_mb");
  const long long v = mb.empty() ? 51200 : atoll(mb.c_str());
  return v > 0 ? static_cast<int64_t>(v) << 20 : 0;
}

[[maybe_unused]] int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The position of a character is its six-bit value. The encoder indexes this table and the decoder
// searches it, so both depend on the same order.
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// ---------------------------------------------------------------------------
// Entry points

MESHCORE_EXPORT int ZMP2P_GetVersionNum() {
  // Stands before the MESHCORE_BARE block, so a bare module still exports this entry point while
  // the rest are absent.
  Serialised guard;
  Log("GetVersionNum");
  return 10001;
}

#ifndef MESHCORE_BARE

MESHCORE_EXPORT const char* ZMP2P_GetVersion() {
  Serialised guard;
  Log("GetVersion");
  // A string literal: the caller does not free it, and it is valid only as long as the module
  // stays loaded.
  return "1.0.1-standin";
}

// Reads info as a NUL-terminated text, not as an _INIT_INFO; the daemon's wrapper turns its record
// into text first. A repeated call succeeds and leaves existing tasks alone.
MESHCORE_EXPORT int ZMP2P_Init(void* info) {
  Serialised guard;
  Log("Init " + Text(static_cast<const char*>(info)));
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.initialised = true;
  return 0;
}

// Drops the tasks but keeps resources, their files, the settings and the key, so the same cache is
// listed after another Init.
MESHCORE_EXPORT void ZMP2P_Uninit() {
  Serialised guard;
  Log("Uninit");
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.initialised = false;
  s.tasks.clear();
}

// The callback is not kept, so no event is ever delivered through it.
MESHCORE_EXPORT void ZMP2P_SetCallbackFunc(zmp2p::MeshcoreEventFn, void*) {
  Serialised guard;
  Log("SetCallbackFunc");
}

MESHCORE_EXPORT void ZMP2P_SetUserData(const char* name, const char* value) {
  Serialised guard;
  Log("SetUserData " + Text(name) + "=" + Text(value));
  if (name == nullptr || value == nullptr) return;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Names are matched exactly and the last value wins. StartTask reads cache_dir and the size
  // limit from here at the time it runs, so a change affects the next start.
  s.userData[name] = value;
}

MESHCORE_EXPORT void ZMP2P_SetConfig(const char* name, const char* value) {
  Serialised guard;
  Log("SetConfig " + Text(name));  // the value may be a key
  if (name == nullptr || value == nullptr || strcmp(name, "aes_key") != 0) return;
  // Two hex digits for each of the 32 key bytes; any other length leaves the current key in place.
  if (strlen(value) != 64) return;
  // The digits are parsed into a local array first. A bad digit halfway through then returns
  // without having touched the key in use.
  unsigned char key[32];
  for (int i = 0; i < 32; ++i) {
    const int hi = HexValue(value[2 * i]), lo = HexValue(value[2 * i + 1]);
    if (hi < 0 || lo < 0) return;
    // The first digit is the high half: "a7" gives 10 << 4 | 7 = 167.
    key[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  memcpy(s.key, key, sizeof(key));
}

MESHCORE_EXPORT int ZMP2P_NewTask(const char* key, int type, const char*, int, int, int) {
  Serialised guard;
  Log("NewTask " + Text(key) + " " + std::to_string(type));
  return -1;  // only HLS tasks from video information are kept
}

MESHCORE_EXPORT int ZMP2P_NewTaskByUrl(int a, int b, int c, int, int, int) {
  Serialised guard;
  Log("NewTaskByUrl " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c));
  return -1;
}

// Only records the task; nothing is written until StartTask. The id is positive, and -1 means a
// null or unusable name, null video information, or no Init before the call.
MESHCORE_EXPORT int ZMP2P_NewTaskByVinfo(int a, int b, int c, const char* vid, const char* format,
                                         const char* vinfo) {
  Serialised guard;
  Log("NewTaskByVinfo " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) +
      " " + Text(vid) + " " + Text(format));
  if (vid == nullptr || format == nullptr || vinfo == nullptr) return -1;
  // Must follow the null check, since PlainName's argument is built as a std::string from the
  // pointer.
  if (!PlainName(vid) || !PlainName(format)) return -1;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.initialised) return -1;
  const int id = s.nextTask++;
  Task& t = s.tasks[id];
  t.vid = vid;
  t.format = format;
  t.vinfo = vinfo;
  return id;
}

MESHCORE_EXPORT int ZMP2P_SetPlayTime(int, int, int) {
  Serialised guard;
  Log("SetPlayTime");
  return 0;
}

MESHCORE_EXPORT void ZMP2P_SetTaskGUID(int task, const char*) {
  Serialised guard;
  Log("SetTaskGUID " + std::to_string(task));
}

MESHCORE_EXPORT void ZMP2P_SetTaskEncryptInfo(int task, const char*) {
  Serialised guard;
  Log("SetTaskEncryptInfo " + std::to_string(task));
}

MESHCORE_EXPORT int ZMP2P_SetTaskUrl(int task, const char*) {
  Serialised guard;
  Log("SetTaskUrl " + std::to_string(task));
  return -1;
}

// Starting a task "downloads" it at once: its video information becomes
// the resource's file under cache_dir, unless that would pass the limit.
MESHCORE_EXPORT int ZMP2P_StartTask(int task) {
  // The result tells only whether the task exists: 0 for an unknown id, 1 otherwise, even when the
  // download failed. The mutex is held through the file work, so other calls that need the state
  // wait for it.
  Serialised guard;
  Log("StartTask " + std::to_string(task));
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.tasks.find(task);
  if (it == s.tasks.end()) return 0;
  Task& t = it->second;
  t.started = true;
  // Starting a finished task again neither rewrites the file nor adds a second resource.
  if (t.finished) return 1;
  const std::string dir = UserValueLocked(s, "cache_dir");
  const int64_t bytes = static_cast<int64_t>(t.vinfo.size());
  // An older copy of the same video still counts here, although it would be replaced. With a limit
  // of 1048576 bytes and 1048000 held, 576 more bytes just fit and 577 are refused.
  if (dir.empty() || CacheBytesLocked(s) + bytes > CacheLimitLocked(s)) {
    t.errorCode = 1010001;  // no room: a fatal task error
    return 1;
  }
  // The module keeps its files under the directory it is given and makes
  // that directory itself.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    // mkdir creates one level only, so a missing parent directory also ends here; a directory that
    // already exists is the normal case and goes on.
    t.errorCode = 1010002;
    return 1;
  }
  // The name depends on vid and format alone, so a new download of the same pair overwrites the
  // earlier file.
  const std::string file = dir + "/" + t.vid + "." + t.format;
  FILE* f = fopen(file.c_str(), "wb");
  if (f == nullptr) {
    t.errorCode = 1010002;
    return 1;
  }
  const bool ok = fwrite(t.vinfo.data(), 1, t.vinfo.size(), f) == t.vinfo.size();
  // fclose comes first in the condition so that the file is closed even after a short write. Its
  // result matters because buffered data may reach the disk only then; a partial file is removed.
  if (fclose(f) != 0 || !ok) {
    unlink(file.c_str());
    t.errorCode = 1010002;
    return 1;
  }
  // Set only once the file is completely written and closed, so a finished task has a resource
  // behind it.
  t.finished = true;
  Resource r;
  r.vid = t.vid;
  r.format = t.format;
  r.file = file;
  r.bytes = bytes;
  r.fileIds = t.fileIds;
  // The old entry for this pair describes the file just overwritten. Left in the list, it would
  // count the bytes twice and show the video twice.
  for (auto e = s.resources.begin(); e != s.resources.end(); ++e) {
    if (!e->raw && e->vid == r.vid && e->format == r.format) {
      s.resources.erase(e);
      // erase invalidates the iterator, so the loop must not continue with it.
      break;
    }
  }
  s.resources.push_back(r);
  return 1;
}

MESHCORE_EXPORT int ZMP2P_GetMediaData(int task, char*, int) {
  Serialised guard;
  Log("GetMediaData " + std::to_string(task));
  return -1;
}

// The download completes inside StartTask, so there is nothing to interrupt: only the flag
// changes, and a finished task stays finished.
MESHCORE_EXPORT void ZMP2P_StopTask(int task) {
  Serialised guard;
  Log("StopTask " + std::to_string(task));
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.tasks.find(task);
  if (it != s.tasks.end()) it->second.started = false;
}

// The stored resource and its file remain. An unknown id is ignored.
MESHCORE_EXPORT void ZMP2P_DelTask(int task) {
  Serialised guard;
  Log("DelTask " + std::to_string(task));
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.tasks.erase(task);
}

MESHCORE_EXPORT int ZMP2P_GetTaskLocalUrl(int task, char* buffer, int capacity, int) {
  Serialised guard;
  Log("GetTaskLocalUrl " + std::to_string(task));
  if (buffer == nullptr || capacity <= 0) return -1;
  // Leaves a terminated empty string behind, so a caller that reads the buffer despite the -1
  // finds no stale text.
  buffer[0] = '\0';
  return -1;
}

MESHCORE_EXPORT int ZMP2P_GetTaskInfo(int task, _TASK_INFO* info) {
  Serialised guard;
  Log("GetTaskInfo " + std::to_string(task));
  // The caller states the size of its record; a smaller one is refused, since the writes below
  // reach up to lastErrorCode.
  if (info == nullptr || info->size < sizeof(_TASK_INFO)) return 0;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.tasks.find(task);
  if (it == s.tasks.end()) return 0;
  const Task& t = it->second;
  snprintf(info->p2pKey, sizeof(info->p2pKey), "%s.%s", t.vid.c_str(), t.format.c_str());
  // A successful StartTask finishes before it releases the mutex, so the figure of 100 shows only
  // after a start that failed.
  info->downloadSpeed0 = t.started && !t.finished ? 100 : 0;
  info->downloadSpeed1 = 0;
  info->validMark = t.finished ? 1 : 0;
  info->lastErrorCode = t.errorCode;
  return 1;
}

// Nothing but the log changes: resources and their files stay.
MESHCORE_EXPORT void ZMP2P_DeleteOfflineCache(const char* key, int) {
  Serialised guard;
  Log("DeleteOfflineCache " + Text(key));
}

MESHCORE_EXPORT void ZMP2P_SetPlayerState(int state) {
  Serialised guard;
  Log("SetPlayerState " + std::to_string(state));
}

MESHCORE_EXPORT void ZMP2P_SetNetworkState(int state) {
  Serialised guard;
  Log("SetNetworkState " + std::to_string(state));
}

MESHCORE_EXPORT void ZMP2P_SetAppState(int state) {
  Serialised guard;
  Log("SetAppState " + std::to_string(state));
}

MESHCORE_EXPORT void ZMP2P_ClearChargeVideoInfo() {
  Serialised guard;
  Log("ClearChargeVideoInfo");
}

MESHCORE_EXPORT void ZMP2P_SetIsCharge(int, int) {
  Serialised guard;
  Log("SetIsCharge");
}

// Removes resources whose time has come, then reports what is left. The limit is inclusive: with
// now at 1000, a validUntil of 1000 is removed, 1001 stays, and 0 stays for good.
MESHCORE_EXPORT int ZMP2P_ClearExpirePrepushResource(int64_t now, int64_t* newCacheSize) {
  Serialised guard;
  Log("ClearExpirePrepushResource " + std::to_string(now));
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto it = s.resources.begin(); it != s.resources.end();) {
    if (!it->raw && it->validUntil > 0 && it->validUntil <= now) {
      unlink(it->file.c_str());
      // erase returns the next element, so the iterator moves on only in the other branch; doing
      // both would skip an entry.
      it = s.resources.erase(it);
    } else {
      ++it;
    }
  }
  if (newCacheSize != nullptr) *newCacheSize = CacheBytesLocked(s);
  return 0;
}

MESHCORE_EXPORT int ZMP2P_SetPrepushTaskHttpMaxSpeed(int speed) {
  Serialised guard;
  Log("SetPrepushTaskHttpMaxSpeed " + std::to_string(speed));
  return 0;
}

// Finds the resource by name, so it has an effect only after StartTask has stored it; before that
// the result is -1.
MESHCORE_EXPORT int ZMP2P_SetPrepushResourceValidTimestamp(const char* vid, const char* format,
                                                           int64_t validUntil) {
  Serialised guard;
  Log("SetPrepushResourceValidTimestamp " + Text(vid) + " " + Text(format) + " " +
      std::to_string(validUntil));
  if (vid == nullptr || format == nullptr) return -1;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (Resource& r : s.resources) {
    if (!r.raw && r.vid == vid && r.format == format) {
      r.validUntil = validUntil;
      return 0;
    }
  }
  return -1;
}

// Hands out a snapshot that later changes to the resources do not touch. The caller gives it back
// with ZMP2P_FreePrepushResourceInfoList, using the same count. On failure neither output is
// written.
MESHCORE_EXPORT int ZMP2P_GetPrepushResourceInfoList(int* count, _PREPUSH_RESOURCE_INFO** list,
                                                     int64_t*) {
  Serialised guard;
  Log("GetPrepushResourceInfoList");
  if (count == nullptr || list == nullptr) return -1;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.listFails > 0) {
    --s.listFails;
    return -2;
  }
  const size_t n = s.resources.size();
  // The trailing parentheses zero every record. An empty cache still yields a real array, which
  // has to be freed like any other.
  _PREPUSH_RESOURCE_INFO* out = new (std::nothrow) _PREPUSH_RESOURCE_INFO[n > 0 ? n : 1]();
  if (out == nullptr) return -3;
  for (size_t i = 0; i < n; ++i) {
    const Resource& r = s.resources[i];
    snprintf(out[i].reserved0, sizeof(out[i].reserved0), "%s.%s", r.vid.c_str(), r.format.c_str());
    if (r.raw) {
      out[i].fileIdCount = r.rawCount;
      // The count of such an entry does not describe its array: a count of -1 comes with one
      // allocated id, and a null array may come with a count of 3. A reader has to check both.
      out[i].fileIds = r.rawNull ? nullptr : new int64_t[1]{0};
      continue;
    }
    out[i].fileIdCount = static_cast<int32_t>(r.fileIds.size());
    // One element more than needed, so that a resource without ids still has a pointer that is not
    // null.
    out[i].fileIds = new int64_t[r.fileIds.size() + 1];
    std::copy(r.fileIds.begin(), r.fileIds.end(), out[i].fileIds);
  }
  *count = static_cast<int>(n);
  *list = out;
  return 0;
}

MESHCORE_EXPORT void ZMP2P_FreePrepushResourceInfoList(int count, _PREPUSH_RESOURCE_INFO* list) {
  Serialised guard;
  Log("FreePrepushResourceInfoList " + std::to_string(count));
  if (list == nullptr) return;
  // The count must be the one returned with the list: a smaller one leaks id arrays, a larger one
  // reads past the records. Null arrays are fine for delete[].
  for (int i = 0; i < count; ++i) delete[] list[i].fileIds;
  delete[] list;
}

MESHCORE_EXPORT int ZMP2P_SetTaskDownloadFileidList(int task, int count, int64_t* ids) {
  Serialised guard;
  Log("SetTaskDownloadFileidList " + std::to_string(task) + " " + std::to_string(count));
  if (count < 0 || (count > 0 && ids == nullptr)) return -1;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.tasks.find(task);
  if (it == s.tasks.end()) return -1;
  // Replaces the earlier ids rather than adding to them; a count of 0 clears them. A resource
  // already stored keeps the ids it was given.
  it->second.fileIds.assign(ids, ids + count);
  return 0;
}

MESHCORE_EXPORT int ZMP2P_SetTaskDownloadIndex(int task, int index) {
  Serialised guard;
  Log("SetTaskDownloadIndex " + std::to_string(task) + " " + std::to_string(index));
  return 0;
}

// An unknown task gives -1 and leaves the output alone. A failed download is not an error here: it
// reads as unfinished with result 0, and the reason is in GetTaskInfo.
MESHCORE_EXPORT int ZMP2P_CheckTaskFinish(int task, int* finished) {
  Serialised guard;
  Log("CheckTaskFinish " + std::to_string(task));
  if (finished == nullptr) return -1;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.tasks.find(task);
  if (it == s.tasks.end()) return -1;
  *finished = it->second.finished ? 1 : 0;
  return 0;
}

MESHCORE_EXPORT int ZMP2P_IsInit() {
  Serialised guard;
  Log("IsInit");
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.initialised ? 1 : 0;
}

// Here 1 means success and 0 bad arguments, the reverse of the neighbours that return 0 on
// success.
MESHCORE_EXPORT int ZMP2P_GetUploadInfo(int64_t* totalBytes, int* maxKBps) {
  Serialised guard;
  Log("GetUploadInfo");
  if (totalBytes == nullptr || maxKBps == nullptr) return 0;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  *totalBytes = s.uploadTotal;
  *maxKBps = s.uploadKBps;
  return 1;
}

// The entry points below are called without the daemon's lock.

MESHCORE_EXPORT int ZMP2P_GetDebugInfo(char* buffer, unsigned long capacity) {
  // The result is snprintf's full length, which can be larger than the capacity when the text was
  // cut.
  if (buffer == nullptr || capacity == 0) return -1;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  const int n =
      snprintf(buffer, capacity, "meshcore stand-in: tasks %zu, resources %zu, bytes %lld",
               s.tasks.size(), s.resources.size(), static_cast<long long>(CacheBytesLocked(s)));
  return n;
}

MESHCORE_EXPORT int ZMP2P_GetTotalCacheSize(int64_t* bytes) {
  if (bytes == nullptr) return -1;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  *bytes = CacheBytesLocked(s);
  return 0;
}

// Reports 1 only while the module is initialised and the test flag is set, so Uninit turns it back
// to 0.
MESHCORE_EXPORT int ZMP2P_CheckVfsInitFinish(int* finished) {
  if (finished == nullptr) return -1;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  *finished = s.initialised && s.vfsReady ? 1 : 0;
  return 0;
}

MESHCORE_EXPORT int ZMP2P_IsP2PUploadTime() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.uploadTime;
}

MESHCORE_EXPORT int ZMP2P_LogInfo(char* text, unsigned long length) {
  if (text == nullptr) return 0;
  // A length of 0 means the text ends at its NUL. Otherwise reading stops at the NUL or the
  // length, whichever comes first: "abc" with length 2 logs "ab" and returns 2.
  const size_t n = length > 0 ? strnlen(text, length) : strlen(text);
  Log("LogInfo " + std::string(text, n));
  return static_cast<int>(n);
}

// Either output may be null and is then skipped.
MESHCORE_EXPORT int ZMP2P_GetCacheUploadSize(int64_t* dataBytes, int64_t* uploadedBytes) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (dataBytes != nullptr) *dataBytes = CacheBytesLocked(s);
  if (uploadedBytes != nullptr) *uploadedBytes = s.uploadTotal;
  return 0;
}

// AES-256-GCM: output = nonce (12) | cipher text | tag (16).
MESHCORE_EXPORT int ZMP2P_AESGCMEncrypt(const unsigned char* in, int inLen, unsigned char* out,
                                        int capacity) {
  if (in == nullptr || out == nullptr || inLen < 0) return 0;
  // Computed in 64 bits, because a length near the int maximum plus 28 would overflow. A text of 5
  // bytes needs 5 + 12 + 16 = 33.
  const int64_t need = static_cast<int64_t>(inLen) + zmp2p::kGcmNonceBytes + zmp2p::kGcmTagBytes;
  if (need > capacity) return 0;
  // The key is copied under the lock and used after it, so the cipher work does not block other
  // calls and a SetConfig in between cannot give half of each key.
  unsigned char key[32];
  {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    memcpy(key, s.key, sizeof(key));
  }
  // The nonce is written straight to the front of the output before the input is read, so the two
  // buffers must not overlap. It has to be new for each message, since GCM fails when a nonce
  // repeats under one key.
  unsigned char* nonce = out;
  if (RAND_bytes(nonce, zmp2p::kGcmNonceBytes) != 1) return 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return 0;
  int len = 0, total = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded.
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, zmp2p::kGcmNonceBytes, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, nonce) == 1 &&
            EVP_EncryptUpdate(ctx, out + zmp2p::kGcmNonceBytes, &len, in, inLen) == 1;
  total = len;
  ok = ok && EVP_EncryptFinal_ex(ctx, out + zmp2p::kGcmNonceBytes + total, &len) == 1;
  total += len;
  // The tag exists only after the final step and is placed behind the cipher text.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, zmp2p::kGcmTagBytes,
                                 out + zmp2p::kGcmNonceBytes + total) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // Returns the whole frame length. An empty text gives 28, so 0 can only mean failure.
  return ok ? total + zmp2p::kGcmNonceBytes + zmp2p::kGcmTagBytes : 0;
}

// -1 bad arguments or too short, -2 output too small, -3 authentication
// failed.
MESHCORE_EXPORT int ZMP2P_AESGCMDecrypt(const unsigned char* in, int inLen, unsigned char* out,
                                        int capacity) {
  const int overhead = zmp2p::kGcmNonceBytes + zmp2p::kGcmTagBytes;
  // A frame of exactly 28 bytes holds no cipher text and counts as too short.
  if (in == nullptr || out == nullptr || inLen <= overhead) return -1;
  const int textLen = inLen - overhead;
  if (textLen > capacity) return -2;
  unsigned char key[32];
  {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    memcpy(key, s.key, sizeof(key));
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return -1;
  unsigned char tag[zmp2p::kGcmTagBytes];
  memcpy(tag, in + inLen - zmp2p::kGcmTagBytes, sizeof(tag));
  int len = 0, total = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, zmp2p::kGcmNonceBytes, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, in) == 1 &&
            EVP_DecryptUpdate(ctx, out, &len, in + zmp2p::kGcmNonceBytes, textLen) == 1;
  total = len;
  // The expected tag has to be in place before the final step, which is where it is compared.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, zmp2p::kGcmTagBytes, tag) == 1;
  // Kept apart from ok so that a tag mismatch gives -3 while a failing library call gives -1.
  const bool authentic = ok && EVP_DecryptFinal_ex(ctx, out + total, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return -1;
  if (!authentic) {
    // The update step has already written plain text that was not yet authenticated; it is wiped
    // so the caller cannot use it.
    memset(out, 0, static_cast<size_t>(textLen));
    return -3;
  }
  return total + len;
}

MESHCORE_EXPORT int ZMP2P_Base64Encode(const unsigned char* in, int inLen, char* out,
                                       int capacity) {
  if (in == nullptr || out == nullptr || inLen < 0 || capacity <= 0) return 0;
  // Four characters for each started group of three bytes, plus the NUL: 5 bytes need 2 * 4 + 1 =
  // 9. The returned length leaves the NUL out.
  const int64_t need = (static_cast<int64_t>(inLen) + 2) / 3 * 4 + 1;
  if (need > capacity) {
    out[0] = '\0';
    return 0;
  }
  int o = 0;
  // Each round packs up to three bytes into 24 bits and cuts them into four six-bit values. The
  // single byte 0x4D becomes 0x4D0000, whose values 19 and 16 are T and Q, and padding completes
  // "TQ==".
  for (int i = 0; i < inLen; i += 3) {
    const unsigned v =
        in[i] << 16 | (i + 1 < inLen ? in[i + 1] << 8 : 0) | (i + 2 < inLen ? in[i + 2] : 0);
    out[o++] = kB64[v >> 18 & 63];
    out[o++] = kB64[v >> 12 & 63];
    out[o++] = i + 1 < inLen ? kB64[v >> 6 & 63] : '=';
    out[o++] = i + 2 < inLen ? kB64[v & 63] : '=';
  }
  out[o] = '\0';
  return o;
}

MESHCORE_EXPORT int ZMP2P_Base64Decode(const char* text, int textLen, unsigned char* out,
                                       int* outLen) {
  // outLen works both ways: on entry it holds the capacity of out, on success the number of bytes
  // written. On failure it is unchanged, though out may already hold some bytes.
  if (text == nullptr || out == nullptr || outLen == nullptr || textLen < 0 || *outLen < 0)
    return -1;
  // Whitespace and missing padding are not tolerated; an empty text decodes to 0 bytes.
  if (textLen % 4 != 0) return -1;
  const int capacity = *outLen;
  int o = 0;
  for (int i = 0; i < textLen; i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // strchr also finds the terminating NUL of the table, which would turn a NUL in the text
      // into value 64; hence the separate test.
      const char* p = c != '\0' ? strchr(kB64, c) : nullptr;
      // Padding is accepted only in the last two places of the last group, and once it has begun
      // nothing else may follow: "TQ==" passes, "TQ=A" does not.
      if (c == '=' && i + 4 == textLen && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (p == nullptr || pad > 0) {
        return -1;
      } else {
        v[k] = static_cast<int>(p - kB64);
      }
    }
    const unsigned bits = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    // Each padding character stands for one missing byte: "TQ==" has two, so only the top byte,
    // 0x4D, is written.
    const int n = 3 - pad;
    if (o + n > capacity) return -1;
    out[o++] = static_cast<unsigned char>(bits >> 16);
    if (n > 1) out[o++] = static_cast<unsigned char>(bits >> 8);
    if (n > 2) out[o++] = static_cast<unsigned char>(bits);
  }
  *outLen = o;
  return 0;
}

#endif  // MESHCORE_BARE

// ---------------------------------------------------------------------------
// Test controls

MESHCORE_EXPORT void MeshcoreTest_SetUploadInfo(int64_t total, int kbps) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.uploadTotal = total;
  s.uploadKBps = kbps;
}

MESHCORE_EXPORT void MeshcoreTest_SetStorageState(int vfsReady, int uploadTime) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.vfsReady = vfsReady;
  s.uploadTime = uploadTime;
}

// The next `times` resource-list calls fail.
MESHCORE_EXPORT void MeshcoreTest_FailResourceList(int times) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Sets the countdown rather than adding to it; 0 ends the failures at once.
  s.listFails = times;
}

// Adds a listed resource with these ids (count < 0 or nullIds: listed as
// such, with no usable ids).
MESHCORE_EXPORT void MeshcoreTest_AddResource(const int64_t* ids, int count, int nullIds) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  Resource r;
  r.vid = "test" + std::to_string(s.resources.size());
  r.format = "hls";
  // A negative count or a null array cannot be held as a vector of ids, so it is kept as raw
  // figures for the list call to reproduce.
  if (count < 0 || nullIds) {
    r.raw = true;
    r.rawCount = count;
    r.rawNull = nullIds != 0;
  } else {
    r.fileIds.assign(ids, ids + count);
  }
  s.resources.push_back(r);
}

// Copies the call log (NUL-terminated, cut at capacity); returns its full
// length.
MESHCORE_EXPORT int MeshcoreTest_CallLog(char* buffer, int capacity) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (buffer != nullptr && capacity > 0)
    snprintf(buffer, static_cast<size_t>(capacity), "%s", s.log.c_str());
  // The full length comes back even with a null buffer, so a caller can ask for the size first and
  // add one for the NUL.
  return static_cast<int>(s.log.size());
}

// Each serialised entry point sleeps this long; returns the most calls seen
// inside those entry points at once.
MESHCORE_EXPORT int MeshcoreTest_Overlap(int delayUs) {
  // Applies to calls that start afterwards. The maximum is kept from load time on and is not reset
  // here.
  g_delayUs = delayUs;
  return g_maxInside.load();
}
