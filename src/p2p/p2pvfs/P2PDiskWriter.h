// The P2P disk cache's writer: a thread that writes queued whole blocks to
// their data files, so the HTTP socket thread never waits for the disk, and
// a saver thread that saves each data file's progress (a sync of its data,
// then its ".cfg") at most once a second while some of its blocks are
// unsaved, without stopping the writes meanwhile.
//
// The queue is bounded in bytes. While it holds more than kHoldBytes,
// Backlogged() answers 1: the downloads' sockets are not read (the socket
// layer's receive hold), so memory stays within the bound whatever the
// disk's speed; once the writer has drained it to kResumeBytes it answers 0
// again and wakes the socket layer. A Post that would pass kQueueBytes waits
// for room (the holds keep that rare). Queued blocks keep a reference to
// their bytes; a block in memory is not dropped while its write is queued.
//
// Threads: Post, PostResize, Drain and the counters from any thread; they
// take only the writer's own lock. The threads take a file's lock and its
// DataFile's, never a caller's, so a caller may wait in Post or Drain while
// holding its own locks, but not a P2PDiskFile's (PostResize never waits).
// Both threads start on the first post and sleep while there is nothing to
// do; Stop drains the queue and ends them. When a thread cannot be started,
// a post is carried out on the caller's thread.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "p2p/p2pvfs/BlockBytes.h"
#include "publiclib/Mutex.h"
#include "storage/DataFile.h"

// One data file of the disk cache, shared by its P2PCacheImpl, the steps
// queued for it and the saver.
struct P2PDiskFile {
  // Held by the writer for each step and by the owner for the close; never
  // on a network thread.
  publiclib::Mutex mutex;
  DataFile dataFile;
  bool closed GUARDED_BY(mutex) = false;
  // The size the owner last gave and its block size, against which writes
  // are checked before they are queued, and the generation of that size:
  // raised on a size change, so writes queued for an older size are dropped.
  // Written under sizeLock (which no step of the writer takes), read
  // lock-free: generation last on a change, first on a check.
  publiclib::Mutex sizeLock;
  std::atomic<int64_t> size{0};
  std::atomic<uint32_t> blockSize{0};
  std::atomic<uint64_t> generation{0};
  // Finished when opened (the data file takes no writes) until a new size.
  std::atomic<bool> readOnly{false};
  std::atomic<uint64_t> writes{0};  // writes done, for the saver's watch list
};

class P2PDiskWriter {
 public:
  static constexpr int64_t kQueueBytes = int64_t(8) << 20;
  static constexpr int64_t kHoldBytes = kQueueBytes / 2;
  static constexpr int64_t kResumeBytes = kQueueBytes / 4;

  // The disk cache's writer (made on first use, never destroyed).
  static P2PDiskWriter& Instance();
  // The receive hold of the downloads' sockets: 1 while the queue is backed
  // up, else 0. Lock-free.
  static int Backlogged();

  // Queues the write of len bytes of bytes at offset into file, made when
  // the file had the given generation. A failed write adds 1 to
  // GlobalInfo::CacheErrorCounter; the write that completes the file's last
  // block also turns it into its final file.
  void Post(const std::shared_ptr<P2PDiskFile>& file, uint64_t generation, int64_t offset,
            BlockBytes bytes, int len);
  // Queues a size change of file (DataFile::SetFileSize, which recreates the
  // download files for another size), made in order with the writes.
  void PostResize(const std::shared_ptr<P2PDiskFile>& file, uint64_t generation, int64_t fileSize,
                  uint32_t blockNum, uint32_t blockSize, uint32_t lastBlockSize);
  // Returns once every write posted before the call is done.
  void Drain() EXCLUDES(mMutex);
  // Drains, saves what is unsaved and ends both threads (a later Post starts
  // them again).
  void Stop() EXCLUDES(mMutex);

  int64_t QueuedBytes() EXCLUDES(mMutex);
  // The most bytes queued at once since the last reset.
  int64_t PeakQueuedBytes() EXCLUDES(mMutex);
  void ResetPeak() EXCLUDES(mMutex);

 private:
  struct Entry {
    std::shared_ptr<P2PDiskFile> file;
    uint64_t generation;
    int64_t offset;  // a write, or the new size of a size change
    BlockBytes bytes;
    int len;  // 0 for a size change
    uint32_t blockNum, blockSize, lastBlockSize;
  };

  P2PDiskWriter() = default;
  // False when the threads cannot run.
  bool StartLocked() REQUIRES(mMutex);
  void Enqueue(Entry e) EXCLUDES(mMutex);
  void WriterLoop() EXCLUDES(mMutex);
  void SaverLoop() EXCLUDES(mMutex);
  static void Perform(Entry& e);

  publiclib::CondMutex mMutex;
  std::condition_variable mWork;   // the writer: an entry or stop
  std::condition_variable mRoom;   // posters and drainers: an entry done
  std::condition_variable mSaves;  // the saver: a newly unsaved file or stop
  std::deque<Entry> mQueue GUARDED_BY(mMutex);
  int64_t mQueued GUARDED_BY(mMutex) = 0;
  int64_t mPeak GUARDED_BY(mMutex) = 0;
  uint64_t mPosted GUARDED_BY(mMutex) = 0;
  uint64_t mDone GUARDED_BY(mMutex) = 0;
  // Files the saver watches.
  std::vector<std::shared_ptr<P2PDiskFile>> mUnsaved GUARDED_BY(mMutex);
  // Started and joined under mMutex's rules: by StartLocked, and by Stop
  // with the lock released for the join (only one caller stops).
  std::thread mWriter;
  std::thread mSaver;
  bool mRunning GUARDED_BY(mMutex) = false;
  bool mStop GUARDED_BY(mMutex) = false;       // the writer: write what is queued, then end
  bool mSaverStop GUARDED_BY(mMutex) = false;  // the saver: save what is unsaved, then end
};
