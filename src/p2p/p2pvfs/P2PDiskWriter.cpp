#include "p2p/p2pvfs/P2PDiskWriter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>

#include "GlobalInfo.h"
#include "log/LogService.h"
#include "network/http/socket_layer.h"

namespace {

std::atomic<int> g_backlogged{0};

// The saver's longest sleep while files are unsaved; each file's own due
// time (DataFile::ProgressDueInMs) shortens it.
constexpr int64_t kSaverMaxSleepMs = 1000;

}  // namespace

P2PDiskWriter& P2PDiskWriter::Instance() {
  static P2PDiskWriter* writer = new P2PDiskWriter();
  return *writer;
}

int P2PDiskWriter::Backlogged() { return g_backlogged.load(std::memory_order_relaxed); }

bool P2PDiskWriter::StartLocked() {
  if (mRunning) return true;
  mStop = false;
  try {
    mWriter = std::thread(&P2PDiskWriter::WriterLoop, this);
  } catch (const std::system_error&) {
    return false;
  }
  try {
    mSaver = std::thread(&P2PDiskWriter::SaverLoop, this);
  } catch (const std::system_error&) {
    mStop = true;
    mWork.notify_all();
    mWriter.join();
    mStop = false;
    return false;
  }
  mRunning = true;
  return true;
}

void P2PDiskWriter::Perform(Entry& e) {
  P2PDiskFile& f = *e.file;
  publiclib::AutoLock lock(f.mutex);
  // A step for an older size, or for a closed file, is dropped.
  if (f.closed || e.generation != f.generation.load()) return;
  if (e.len == 0) {
    f.dataFile.SetFileSize(e.offset, e.blockNum, e.blockSize, e.lastBlockSize);
    return;
  }
  uint64_t written = 0;
  if (f.dataFile.Write(uint64_t(e.offset), e.bytes.data(), uint64_t(e.len), written) != 0) {
    GlobalInfo::CacheErrorCounter += 1;
    return;
  }
  if (f.dataFile.IsFinishDownload()) f.dataFile.SetFinish();
}

void P2PDiskWriter::Post(const std::shared_ptr<P2PDiskFile>& file, uint64_t generation,
                         int64_t offset, BlockBytes bytes, int len) {
  if (len <= 0) return;
  Enqueue(Entry{file, generation, offset, std::move(bytes), len, 0, 0, 0});
}

void P2PDiskWriter::PostResize(const std::shared_ptr<P2PDiskFile>& file, uint64_t generation,
                               int64_t fileSize, uint32_t blockNum, uint32_t blockSize,
                               uint32_t lastBlockSize) {
  Enqueue(Entry{file, generation, fileSize, BlockBytes(), 0, blockNum, blockSize, lastBlockSize});
}

void P2PDiskWriter::Enqueue(Entry e) {
  publiclib::CondLock lock(mMutex);
  if (mStop || !StartLocked()) {
    lock.Unlock();
    Perform(e);
    if (e.len > 0 && e.file->dataFile.ProgressDueInMs() == 0) e.file->dataFile.SaveProgress();
    return;
  }
  const int len = e.len;
  // A size change never waits: its poster holds the file's lock.
  if (len > 0)
    while (!mQueue.empty() && mQueued + len > kQueueBytes) mRoom.wait(lock.Native());
  mQueue.push_back(std::move(e));
  mQueued += len;
  ++mPosted;
  if (mQueued > mPeak) mPeak = mQueued;
  if (mQueued > kHoldBytes) g_backlogged.store(1, std::memory_order_relaxed);
  mWork.notify_one();
}

void P2PDiskWriter::WriterLoop() {
  publiclib::CondLock lock(mMutex);
  for (;;) {
    while (!mStop && mQueue.empty()) mWork.wait(lock.Native());
    if (mQueue.empty()) return;  // stopping, and everything is written
    Entry e = std::move(mQueue.front());
    mQueue.pop_front();
    lock.Unlock();
    Perform(e);
    e.file->writes.fetch_add(1);
    std::shared_ptr<P2PDiskFile> file = std::move(e.file);
    const int len = e.len;
    e.bytes.reset();  // the block in memory may go now
    lock.Lock();
    mQueued -= len;
    ++mDone;
    if (std::find(mUnsaved.begin(), mUnsaved.end(), file) == mUnsaved.end()) {
      mUnsaved.push_back(std::move(file));
      mSaves.notify_one();
    }
    mRoom.notify_all();
    if (mQueued <= kResumeBytes && g_backlogged.load(std::memory_order_relaxed) != 0) {
      g_backlogged.store(0, std::memory_order_relaxed);
      lock.Unlock();
      signal_socket_layer();  // held sockets are read again at once
      lock.Lock();
    }
  }
}

void P2PDiskWriter::SaverLoop() {
  publiclib::CondLock lock(mMutex);
  while (!mSaverStop) {
    if (mUnsaved.empty()) {
      mSaves.wait(lock.Native());
      continue;
    }
    std::vector<std::shared_ptr<P2PDiskFile>> files = mUnsaved;
    lock.Unlock();
    int64_t sleepMs = kSaverMaxSleepMs;
    std::vector<std::pair<P2PDiskFile*, uint64_t>> saved;  // nothing unsaved, as of writes
    for (const std::shared_ptr<P2PDiskFile>& f : files) {
      const uint64_t writes = f->writes.load();
      int64_t due = f->dataFile.ProgressDueInMs();
      if (due == 0) {
        // Without the file's lock: writes go on during the data sync.
        if (f->dataFile.SaveProgress() != 0) LOG_AT(LOG_WARN, "disk cache progress save failed");
        due = f->dataFile.ProgressDueInMs();
        if (due == 0) due = kSaverMaxSleepMs;  // a failed save: try again later
      }
      if (due < 0)
        saved.emplace_back(f.get(), writes);
      else if (due < sleepMs)
        sleepMs = due;
    }
    files.clear();
    lock.Lock();
    // A file leaves the watch list once nothing of it is unsaved and no
    // write came since that was seen; the writer adds it again after its
    // next write. (No DataFile call under this lock: a posting socket thread
    // must never wait for a file's sync.)
    mUnsaved.erase(std::remove_if(mUnsaved.begin(), mUnsaved.end(),
                                  [&](const std::shared_ptr<P2PDiskFile>& f) {
                                    for (const auto& s : saved)
                                      if (s.first == f.get()) return f->writes.load() == s.second;
                                    return false;
                                  }),
                   mUnsaved.end());
    if (!mUnsaved.empty()) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(sleepMs);
      while (!mSaverStop)
        if (mSaves.wait_until(lock.Native(), until) == std::cv_status::timeout) break;
    }
  }
  // Stopping: what is still unsaved is saved now.
  std::vector<std::shared_ptr<P2PDiskFile>> files;
  files.swap(mUnsaved);
  lock.Unlock();
  for (const std::shared_ptr<P2PDiskFile>& f : files) f->dataFile.SaveProgress();
}

void P2PDiskWriter::Drain() {
  publiclib::CondLock lock(mMutex);
  const uint64_t target = mPosted;
  while (mDone < target) mRoom.wait(lock.Native());
}

void P2PDiskWriter::Stop() {
  publiclib::CondLock lock(mMutex);
  if (!mRunning || mStop) return;  // not running, or another caller stops it
  mStop = true;
  mWork.notify_all();
  lock.Unlock();
  mWriter.join();  // everything queued is written
  lock.Lock();
  mSaverStop = true;
  mSaves.notify_all();
  lock.Unlock();
  mSaver.join();  // and saved
  lock.Lock();
  mSaverStop = false;
  mRunning = false;
  mStop = false;  // the next post starts the threads again
  g_backlogged.store(0, std::memory_order_relaxed);
}

int64_t P2PDiskWriter::QueuedBytes() {
  publiclib::CondLock lock(mMutex);
  return mQueued;
}

int64_t P2PDiskWriter::PeakQueuedBytes() {
  publiclib::CondLock lock(mMutex);
  return mPeak;
}

void P2PDiskWriter::ResetPeak() {
  publiclib::CondLock lock(mMutex);
  mPeak = mQueued;
}
