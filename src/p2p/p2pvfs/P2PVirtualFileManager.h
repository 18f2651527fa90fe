// Owner of every virtual file of the process (singleton through
// publiclib::Singleton<P2PVirtualFileManager>): creates them, finds them by
// key or TPT file id, keeps them in least-recently-used order and bounds the
// bytes of blocks in memory and the number of files held. A 1000 ms timer
// trims memory, every 30 s the file count, and empties the manager while
// upload is forbidden.
//
// Any thread may call; every public operation holds the manager's recursive
// mutex for its whole run (lock order: manager, virtual file, block table).
// A lookup returns a referenced file that its user gives back with
// P2PVirtualFile::decRefCounter; only unreferenced files are destroyed.
// Results: 0 success, 1 not found or not possible, 2 bad argument, 3 out of
// memory.
#pragma once

#include <stdint.h>

#include <list>
#include <map>
#include <string>
#include <vector>

#include "publiclib/Mutex.h"
#include "publiclib/TimerThread.h"

class P2PVirtualFile;
struct P2PVirtualFileConfig;

class P2PVirtualFileManager {
 public:
  P2PVirtualFileManager();
  // Destroys the files still held (test instances; the singleton lives on).
  ~P2PVirtualFileManager();
  P2PVirtualFileManager(const P2PVirtualFileManager&) = delete;
  P2PVirtualFileManager& operator=(const P2PVirtualFileManager&) = delete;

  // Arms the manager's 1000 ms timer (start-up, main thread). 0.
  int Init();
  // Disarms the timer and releases the unreferenced files (shut-down). 0.
  int DeInit();
  // Timer callback, on the timer thread; tick counts the earlier firings.
  // When the blocks in memory fell since the last firing (trims, released
  // files), the freed pages go back to the system.
  void OnTimer(int timerId, int tick);

  // Memory budget of the blocks in bytes; a negative value is ignored.
  void setMaxMemorySize(int64_t bytes);
  // Files held without trimming; 0 or below is ignored.
  void setMaxVirtualFileNumInMemory(int n);
  int64_t getMaxMemorySize();
  int getMaxVirtualFileNumInMemory();

  // Lookup, by config.key or (key empty, tptFileId set) by TPT id; with
  // create, a missing key is made from config. 0 with out referenced (a TPT
  // lookup that finds nothing: 0 with out null); 1 not found without create,
  // or the new file's init failed; 2 out was not null (nothing done); 3 no
  // memory. A disk copy still in config.p2pCache on return was not taken
  // (the key already had a file, or init failed) and stays the caller's.
  int getP2PVirtualFile(P2PVirtualFileConfig& config, P2PVirtualFile*& out, bool create);
  // 1 when no file has the key or it is referenced; else destroys it, 0.
  int releaseP2PVirtualFile(const std::string& key);
  // Releases every unreferenced file. 0.
  int ReleaseAllP2PVirtualFile();
  bool isExistP2PVirtualFile(const std::string& key);
  // Passes TPT data to the file of config.key (also stored on its disk
  // copy): 0, or 1 when there is none. A file whose download finished
  // before its first TPT id came reports itself then (reportSelfToPS),
  // after the manager's lock is released.
  int setFileTPTInfo(P2PVirtualFileConfig& config, const unsigned char* blob, int len)
      EXCLUDES(mutex);
  // Appends, in list order, the non-zero TPT ids of files with at least
  // 2 MiB of blocks in memory, up to maxCount ids. 0.
  int getTPTFileIDList(int maxCount, std::vector<uint64_t>& ids);
  // Appends the statistics page: a summary line and one line per file, most
  // recently used first.
  void getStatInfo2(std::string& text);
  void getStatInfo(std::string& text);
  void updateStatInfo();
  size_t getFileCount();

  // The trims the timer runs (public for their callers' tests).
  void tryReleaseMemory();
  void tryReleaseP2PVirtualFile(bool fromTimer);

 private:
  struct Entry {
    P2PVirtualFile* file;
    std::list<P2PVirtualFile*>::iterator pos;
  };
  // Removes and destroys an unreferenced file: 0, or 1.
  int releaseLocked(const std::string& key) REQUIRES(mutex);

  publiclib::Mutex mutex;
  std::list<P2PVirtualFile*> lruList GUARDED_BY(mutex);  // front = least recently used
  std::map<std::string, Entry> fileMap GUARDED_BY(mutex);
  int64_t maxMemorySize GUARDED_BY(mutex);  // 10 MiB
  int maxFileNum GUARDED_BY(mutex);         // 100
  int64_t lastMemory = 0;  // block bytes after the last timer firing (timer thread)
  publiclib::TimerT<P2PVirtualFileManager> timer;
};
