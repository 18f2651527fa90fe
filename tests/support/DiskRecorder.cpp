/*
 * Static hooks stand in for the storage layer's disk calls, append an Op to a locked list and pass
 * the call on to the system. CheckEveryCut later works on a copy of that list: it rebuilds the
 * synced data file and the progress file op by op, and compares the two after each op that changes
 * either.
 */
#include "support/DiskRecorder.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>

#include "storage/cinfo_file.h"

namespace testsupport {

namespace {

// The hooks are plain functions with no context argument, so they find their recorder here. Only
// one recorder can be active at a time.
std::atomic<DiskRecorder*> g_recorder{nullptr};

std::string FdPath(int fd) {
  char link[64], target[4096];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof(target) - 1);
  return n > 0 ? std::string(target, size_t(n)) : std::string();
}

uint64_t Inode(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? uint64_t(st.st_ino) : 0;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

DiskRecorder::DiskRecorder() : m_table{&PWrite, &FDataSync, &Rename, &Unlink} {
  // Set before the table is installed, so the first hook call already finds its recorder; the
  // destructor undoes the two in reverse order.
  g_recorder.store(this);
  storage::SetDiskOps(&m_table);
}

DiskRecorder::~DiskRecorder() {
  storage::SetDiskOps(nullptr);
  g_recorder.store(nullptr);
}

void DiskRecorder::Add(Op op) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_ops.push_back(std::move(op));
}

std::vector<DiskRecorder::Op> DiskRecorder::Ops() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_ops;
}

// A write is recorded when it has returned and a sync when it starts, so a
// write recorded before a sync was in the file before that sync began.
ssize_t DiskRecorder::PWrite(int fd, const void* buf, size_t n, off_t off) {
  DiskRecorder* r = g_recorder.load();
  const std::string path = FdPath(fd);
  if (r != nullptr && r->beforeWrite) r->beforeWrite(path);
  const ssize_t w = ::pwrite(fd, buf, n, off);
  // Recording makes system calls of its own, which may change errno; the caller must see the value
  // pwrite left.
  const int err = errno;
  if (r != nullptr && w > 0)
    r->Add(Op{Op::kWrite, Inode(fd), path, "", int64_t(off),
              std::string(static_cast<const char*>(buf), size_t(w))});
  errno = err;
  return w;
}

int DiskRecorder::FDataSync(int fd) {
  DiskRecorder* r = g_recorder.load();
  if (r != nullptr) {
    // Recorded before beforeSync runs, so a write that lands while the hook stalls comes later in
    // the record and does not count as covered by this sync.
    r->Add(Op{Op::kSync, Inode(fd), FdPath(fd), "", 0, ""});
    if (r->beforeSync) r->beforeSync();
  }
  return ::fdatasync(fd);
}

int DiskRecorder::Rename(const char* from, const char* to) {
  if (DiskRecorder* r = g_recorder.load()) r->Add(Op{Op::kRename, 0, from, to, 0, ""});
  return ::rename(from, to);
}

int DiskRecorder::Unlink(const char* path) {
  if (DiskRecorder* r = g_recorder.load()) r->Add(Op{Op::kUnlink, 0, path, "", 0, ""});
  return ::unlink(path);
}

std::string DiskRecorder::CheckEveryCut(uint64_t fileSize, uint32_t blockSize,
                                        const Content& expected, int* progressCuts) {
  const std::vector<Op> ops = Ops();
  if (progressCuts != nullptr) *progressCuts = 0;
  uint64_t dataInode = 0;
  // The first write to a ".tmp" file picks the data file. It is followed by inode from here on,
  // which a rename does not change.
  for (const Op& op : ops)
    if (op.kind == Op::kWrite && EndsWith(op.path, ".tmp")) {
      dataInode = op.inode;
      break;
    }
  if (dataInode == 0) return "no data file write was recorded";
  // Rounds up: 100 bytes in blocks of 40 make 3 blocks, the last one 20 bytes long.
  const uint32_t blocks = uint32_t((fileSize + blockSize - 1) / blockSize);
  std::vector<std::string> want(blocks);
  for (uint32_t b = 0; b < blocks; ++b) {
    const uint64_t at = uint64_t(b) * blockSize;
    want[b] = expected(at, fileSize - at < blockSize ? fileSize - at : blockSize);
  }
  // The "disk": synced bytes of the data file, and which bytes they cover.
  std::string synced(fileSize, '\0');
  std::vector<bool> covered(fileSize, false);
  std::vector<size_t> unsynced;  // data writes no sync covers yet
  // Progress file images by inode, so a file recreated under the same name does not inherit the
  // old one's bytes.
  std::map<uint64_t, std::string> cfgs;
  uint64_t cfgInode = 0;
  char tmpl[] = "/tmp/vidhub_cut_cfg_XXXXXX";
  const int scratch = mkstemp(tmpl);
  if (scratch < 0) return "no scratch file";
  // Per block: every byte synced and as expected; recomputed for the blocks
  // a sync touches.
  std::vector<char> onDisk(blocks, 0);
  // Coverage is checked apart from content, because a never-written byte reads as zero in synced
  // and could match an expected zero.
  auto recheck = [&](uint32_t b) {
    const uint64_t at = uint64_t(b) * blockSize;
    bool all = true;
    for (uint64_t k = 0; k < want[b].size() && all; ++k) all = covered[at + k];
    onDisk[b] = all && synced.compare(at, want[b].size(), want[b]) == 0;
  };
  auto blockOnDisk = [&](uint32_t b) { return onDisk[b] != 0; };
  std::string failure;
  for (size_t i = 0; i < ops.size() && failure.empty(); ++i) {
    const Op& op = ops[i];
    bool changed = false;
    if (op.kind == Op::kWrite && op.inode == dataInode) {
      // Only the index is kept; the bytes reach the disk image when a sync of this inode is
      // replayed.
      unsynced.push_back(i);
    } else if (op.kind == Op::kWrite && EndsWith(op.path, ".cfg")) {
      std::string& image = cfgs[op.inode];
      // A write past the end grows the image, with zeros in the gap as in a sparse file.
      if (image.size() < uint64_t(op.offset) + op.bytes.size())
        image.resize(size_t(op.offset) + op.bytes.size(), '\0');
      image.replace(size_t(op.offset), op.bytes.size(), op.bytes);
      cfgInode = op.inode;
      changed = true;
    } else if (op.kind == Op::kSync && op.inode == dataInode) {
      // Applied in recorded order, so where writes overlap the later one wins. Bytes past fileSize
      // are cut off.
      for (size_t w : unsynced) {
        const Op& write = ops[w];
        const uint64_t at = uint64_t(write.offset);
        if (at >= fileSize) continue;
        const uint64_t n = write.bytes.size() < fileSize - at ? write.bytes.size() : fileSize - at;
        synced.replace(size_t(at), size_t(n), write.bytes, 0, size_t(n));
        for (uint64_t k = 0; k < n; ++k) covered[at + k] = true;
        if (n == 0) continue;
        // Rechecks just the blocks the write touches: with blocks of 40, 20 bytes at 30 end at
        // byte 49 and touch blocks 0 and 1.
        for (uint64_t b = at / blockSize; b <= (at + n - 1) / blockSize; ++b) recheck(uint32_t(b));
      }
      unsynced.clear();
      changed = true;
    } else if (op.kind == Op::kRename && EndsWith(op.path, ".tmp") && op.to + ".tmp" == op.path) {
      // Matches a rename that strips ".tmp", such as "v.tmp" to "v". From then on nothing marks
      // the file as incomplete, so every block must be on disk, marked or not.
      for (uint32_t b = 0; b < blocks && failure.empty(); ++b)
        if (!blockOnDisk(b))
          failure = "op " + std::to_string(i) + ": renamed to its final name while block " +
                    std::to_string(b) + " is not on disk";
    }
    // Other ops leave both images as they were, and before the first ".cfg" write there are no
    // marks to check.
    if (!changed || cfgInode == 0 || !failure.empty()) continue;
    // The progress file as it may stand on disk after this op.
    const std::string& image = cfgs[cfgInode];
    // The image goes through a real file so that the cinfo_file code itself reads the marks.
    // Truncating first removes the tail of a longer earlier image.
    if (ftruncate(scratch, 0) != 0 ||
        pwrite(scratch, image.data(), image.size(), 0) != ssize_t(image.size()))
      return "scratch write failed";
    cinfo_file* h = nullptr;
    if (cinfo_file_open(&h, tmpl, 1) != 0) return "scratch open failed";
    int marked = 0;
    for (uint32_t b = 0; b < blocks && failure.empty(); ++b) {
      if (cinfo_file_test(h, b) != 1) continue;
      ++marked;
      if (!blockOnDisk(b))
        failure = "cut after op " + std::to_string(i) + " of " + std::to_string(ops.size()) +
                  ": block " + std::to_string(b) + " is marked but its bytes are not on disk";
    }
    cinfo_file_close(h);
    if (marked > 0 && progressCuts != nullptr) ++*progressCuts;
  }
  close(scratch);
  unlink(tmpl);
  return failure;
}

}  // namespace testsupport
