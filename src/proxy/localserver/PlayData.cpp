/*
 * Keeps play data in a singly linked list guarded by one recursive mutex. Create fills an entry
 * outside the lock and puts it at the head; lookups and removal walk from there, so the newest
 * entry wins when ids repeat. Callers get copies and refer to entries by id, which leaves the list
 * as the sole owner.
 */
#include "proxy/localserver/PlayData.h"

#include <new>

#include "publiclib/Mutex.h"

namespace {

struct PlayDataEntry {
  PlayDataInfo info;
  PlayDataEntry* next = nullptr;
};

// The mutex lives for the whole process: a late caller after the final stop
// still locks a valid mutex and finds an empty list.
publiclib::Mutex& RegistryMutex() {
  static publiclib::Mutex* mutex = new publiclib::Mutex();
  return *mutex;
}

// Just a flag that dm_play_data_ready returns; the other calls work on the list whether it is set
// or not.
bool g_mutex_init GUARDED_BY(RegistryMutex()) = false;
PlayDataEntry* gPlayDataList GUARDED_BY(RegistryMutex()) = nullptr;
int gPlayDataIDCounter GUARDED_BY(RegistryMutex()) = 0;

PlayDataEntry* Find(int id) REQUIRES(RegistryMutex()) {
  for (PlayDataEntry* e = gPlayDataList; e != nullptr; e = e->next)
    if (e->info.id == id) return e;
  return nullptr;
}

// The member pointer chooses which offset to change, so both public setters share one locked
// lookup.
bool SetOffset(int id, int64_t PlayDataInfo::*field, int64_t offset) {
  publiclib::AutoLock lock(RegistryMutex());
  PlayDataEntry* e = Find(id);
  if (e == nullptr) return false;
  e->info.*field = offset;
  return true;
}

int Create(const char* cdnUrls, int kind, const char* fileId, int64_t fileSize, int fileDuration,
           const int* id) {
  if (cdnUrls == nullptr || fileId == nullptr) return -1;
  PlayDataEntry* e = new (std::nothrow) PlayDataEntry();
  if (e == nullptr) return -1;
  // The string copies can run out of memory; catching that here turns it into the documented -1
  // and frees the entry, which is not yet linked.
  try {
    e->info.cdn_urls = cdnUrls;
    e->info.file_id = fileId;
  } catch (const std::bad_alloc&) {
    delete e;
    return -1;
  }
  e->info.kind = kind;
  e->info.file_size = fileSize;
  e->info.file_duration = fileDuration;
  // The total starts as the given size until dm_set_play_data_total_offset replaces it; the
  // current offset starts at 0.
  e->info.total_offset = fileSize;
  publiclib::AutoLock lock(RegistryMutex());
  // dm_gen_play_data_id locks the registry again while it is held here, which works only because
  // the mutex is recursive. A caller's own id is not checked for duplicates: the new entry hides
  // an older one until it is removed.
  e->info.id = id != nullptr ? *id : dm_gen_play_data_id();
  e->next = gPlayDataList;
  gPlayDataList = e;
  return e->info.id;
}

}  // namespace

int dm_init_play_data() {
  publiclib::AutoLock lock(RegistryMutex());
  g_mutex_init = true;
  return 0;
}

int dm_deinit_play_data() {
  publiclib::AutoLock lock(RegistryMutex());
  while (gPlayDataList != nullptr) {
    PlayDataEntry* e = gPlayDataList;
    gPlayDataList = e->next;
    delete e;
  }
  // The id counter is not reset, so numbering goes on after a restart: if 100002 was the last id,
  // the next is 100003.
  g_mutex_init = false;
  return 0;
}

bool dm_play_data_ready() {
  publiclib::AutoLock lock(RegistryMutex());
  return g_mutex_init;
}

int dm_create_play_data(const char* cdnUrls, int kind, const char* fileId, int64_t fileSize,
                        int fileDuration) {
  return Create(cdnUrls, kind, fileId, fileSize, fileDuration, nullptr);
}

int dm_create_play_data_ex(const char* cdnUrls, int kind, const char* fileId, int64_t fileSize,
                           int fileDuration, int id) {
  return Create(cdnUrls, kind, fileId, fileSize, fileDuration, &id);
}

int dm_gen_play_data_id() {
  publiclib::AutoLock lock(RegistryMutex());
  return 100001 + gPlayDataIDCounter++;
}

bool dm_get_play_data_info(int id, PlayDataInfo* out) {
  publiclib::AutoLock lock(RegistryMutex());
  const PlayDataEntry* e = Find(id);
  if (e == nullptr) return false;
  // A null out turns the call into a plain test for existence.
  if (out != nullptr) *out = e->info;
  return true;
}

bool dm_set_play_data_current_offset(int id, int64_t offset) {
  return SetOffset(id, &PlayDataInfo::current_offset, offset);
}

bool dm_set_play_data_total_offset(int id, int64_t offset) {
  return SetOffset(id, &PlayDataInfo::total_offset, offset);
}

int dm_remove_play_data(int id) {
  publiclib::AutoLock lock(RegistryMutex());
  // Walks the links rather than the entries, so removing the head needs no special case.
  for (PlayDataEntry** link = &gPlayDataList; *link != nullptr; link = &(*link)->next) {
    if ((*link)->info.id == id) {
      PlayDataEntry* e = *link;
      *link = e->next;
      delete e;
      break;
    }
  }
  return 0;
}
