/*
 * Serves pieces of cached files to peers and keeps the figures for the upload reports. A request
 * enters through handleP2PRequest: bitmap questions are answered on the calling thread, while data
 * requests pass through requestQueue to ThreadProc, which charges them to the piece budget, reads
 * the pieces and sends them. The bytes sent flow into the speed and period counters under
 * queueMutex. OnTimer closes each second from those counters, raises the current limit when it is
 * nearly used, and sends the periodic reports. Start arms the timer last, so its ticks find the
 * upload thread already started.
 */
#include "p2p/p2pupload/P2PUploadManager.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "GlobalInfo.h"
#include "KivaReportHelper.h"
#include "ORBReportHelper.h"
#include "log/LogService.h"
#include "p2p/p2pservice/base/NetLayerAdapter.h"
#include "p2p/p2pservice/base/P2PConfig.h"
#include "p2p/p2pservice/base/P2PGlobalInfo.h"
#include "p2p/p2pupload/HLSInfo.h"
#include "p2p/p2pupload/UploadTester.h"
#include "p2p/p2pvfs/P2PBitmapHelper.h"
#include "p2p/p2pvfs/P2PCacheManager.h"
#include "p2p/p2pvfs/P2PUploadHelper.h"
#include "p2p/p2pvfs/P2PVirtualFile.h"
#include "p2p/p2pvfs/P2PVirtualFileManager.h"
#include "p2p/p2pvfs/iP2PCache.h"
#include "publiclib/Singleton.h"

namespace {

const char kSourcePath[] = "src/p2p/p2pupload/P2PUploadManager";

// The external module's upload total seen at the previous upload report.
int64_t tempHLSP2PUploadSum = 0;

int64_t MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A non-null result carries a reference that the caller must give back with decRefCounter on every
// path. Null means there is no manager or the file is not open; nothing is opened here.
P2PVirtualFile* FindByTptId(uint32_t tptFileId) {
  P2PVirtualFileManager* vfm = publiclib::Singleton<P2PVirtualFileManager>::GetInstance();
  if (vfm == nullptr) return nullptr;
  P2PVirtualFileConfig config;
  config.tptFileId = tptFileId;
  P2PVirtualFile* file = nullptr;
  if (vfm->getP2PVirtualFile(config, file, false) != 0) return nullptr;
  return file;
}

// Pieces of block blockId of a file laid out by size; 0 outside the file.
// A file with another layout (blockNum differs) is left to the block
// table's own checks.
uint32_t PiecesInBlock(int64_t fileSize, uint32_t blockId, int blockNum = -1) {
  int num = 0, size = 0, last = 0;
  if (P2PUtilHelper::CalcP2PBlockInfo(fileSize, 1, num, size, last) != 0) return 0;
  if (blockNum >= 0 && blockNum != num)
    return blockId < uint32_t(blockNum) ? P2PUploadManager::kMaxPiecesPerBlock : 0;
  if (blockId >= uint32_t(num)) return 0;
  // The last block may be shorter than the others, and a partial piece counts as a whole one: with
  // 1 KB pieces a last block of 2500 bytes gives (2500 + 1023) / 1024 = 3.
  const int bytes = blockId + 1 == uint32_t(num) ? last : size;
  return uint32_t((bytes + kP2PPieceSize - 1) / kP2PPieceSize);
}

}  // namespace

void UploadPieceBudget::Advance(int64_t nowMs, int limit) {
  const int64_t elapsed = nowMs - windowStartMs;
  if (elapsed <= 999) return;
  // The new window starts with the overrun; every further whole second that
  // passed meanwhile pays off one limit's worth of it.
  limit = std::max(limit, 0);
  // With limit 200 and 450 pieces taken, the overrun is 250. After 1000 ms the new window opens
  // with 250 charged and 50 still over, so nothing may be taken; a second later it opens with 50,
  // leaving room for 150. Had 3000 ms passed at first, 250 - 200 * 2 is below zero and the window
  // starts empty.
  piecesThisSecond = std::max<int64_t>(0, overrunPieces - int64_t(limit) * (elapsed / 1000 - 1));
  overrunPieces = std::max<int64_t>(0, piecesThisSecond - limit);
  windowStartMs = nowMs;
}

void UploadPieceBudget::Take(int pieces, int limit) {
  piecesThisSecond += pieces;
  // The overrun is recomputed from the window's total, not added up, so several requests past the
  // limit are not counted twice. At limit 200, 199 pieces plus a request for 4 make 203 and an
  // overrun of 3.
  overrunPieces = std::max<int64_t>(0, piecesThisSecond - limit);
}

unsigned UploadPieceBudget::MsToNextWindow(int64_t nowMs) const {
  return unsigned(std::max<int64_t>(1, 1000 - (nowMs - windowStartMs)));
}

std::atomic<P2PUploadManager::LocalResourceReporter> P2PUploadManager::s_reporter{nullptr};
std::atomic<P2PUploadManager::ReportAckedQuery> P2PUploadManager::s_reportAcked{nullptr};

void P2PUploadManager::setLocalResourceReporter(LocalResourceReporter reporter,
                                                ReportAckedQuery acked) {
  s_reporter.store(reporter);
  s_reportAcked.store(acked);
}

P2PUploadManager::P2PUploadManager()
    : curUploadSpeedLimit(200),
      maxUploadSpeedLimit(P2PConfig::P2PUploadSpeedNormalLimit.load()),
      minUploadSpeed(P2PConfig::P2PUploadSpeedMinLimit.load()),
      bitmapReqLimit(100),
      reportPeriod(3600) {}

void P2PUploadManager::applyModeLimit(int kbps) {
  if (P2PUploadManager* manager = publiclib::Singleton<P2PUploadManager>::GetInstance())
    manager->setUploadSpeedLimit(kbps);
}

namespace {
// The global state's upload-mode rule hands its limit to the manager (made
// if needed) from the first rule run on; installed before main starts.
const bool g_uploadLimitSinkInstalled =
    (GlobalInfo::setUploadLimitSink(&P2PUploadManager::applyModeLimit), true);
}  // namespace

P2PUploadManager::~P2PUploadManager() {
  timer.Stop();
  uploadThread.Join(publiclib::Thread::kInfinite);
}

int P2PUploadManager::Start() {
  if (UploadTester* tester = publiclib::Singleton<UploadTester>::GetInstance()) {
    tester->StartTcpUploadTest();
    tester->StartPingTest();
  }
  if (StartUploadThread() != 0) return 1;
  srand(unsigned(time(nullptr)));
  // Seeding by the clock lets starts at different seconds draw different periods. The result lies
  // between 3600 and 7199 s: a draw of 9000 gives 9000 % 3600 + 3600 = 5400.
  reportPeriod.store(rand() % 3600 + 3600);
  GlobalInfo::adjustUploadControlByUploadMode(GlobalInfo::UploadMode.load());
  timer.Start(this, &P2PUploadManager::OnTimer, 1000);
  return 0;
}

int P2PUploadManager::StartUploadThread() {
  uploadThread.SetOwner(this, &P2PUploadManager::ThreadProc);
  return uploadThread.Start() ? 0 : 1;
}

int P2PUploadManager::Stop() {
  // Reads the instance pointer directly, because GetInstance would create a tester just to stop
  // it.
  if (UploadTester* tester = publiclib::Singleton<UploadTester>::m_pInstance.load()) {
    tester->StopTcpUploadTest();
    tester->PingTest().Join(publiclib::Thread::kInfinite);
  }
  uploadThread.Join(publiclib::Thread::kInfinite);  // sets the stop flag and wakes it
  timer.Stop();
  return 0;
}

int P2PUploadManager::setUploadSpeedLimit(int kbps) {
  if (kbps <= 0) return 0;
  // Shares the lock with rampLocked, so a ramp step computed from the old maximum cannot overwrite
  // the lowered limit. From 800, a call with 300 lowers both limits to 300; a following call with
  // 1000 raises only the maximum, and the ramp then goes 500, 700, 900, 1000 as the speed keeps
  // up.
  publiclib::AutoLock lock(queueMutex);
  maxUploadSpeedLimit = kbps;
  if (kbps < curUploadSpeedLimit) {
    curUploadSpeedLimit = kbps;
    GlobalInfo::P2PUploadSpeedLimit = kbps;
  }
  return 0;
}

void P2PUploadManager::setMinUploadSpeed(int kbps) { minUploadSpeed = kbps < 0 ? 0 : kbps; }

int P2PUploadManager::setMinUploadSpeedForOnePeer(int kbps) {
  if (kbps <= 0) return 2;
  const int max = maxUploadSpeedLimit.load();
  // Integer division: a maximum of 1000 and 30 KB/s per peer give 33. The quotient is taken from
  // the maximum as it stands now, and a later setUploadSpeedLimit leaves it unchanged.
  if (max > 0) bitmapReqLimit = max / kbps;
  return 0;
}

int P2PUploadManager::adjustMaxUploadSpeed(int kbps) {
  publiclib::AutoLock lock(queueMutex);
  rampLocked(kbps);
  return 0;
}

void P2PUploadManager::rampLocked(int speed) {
  const int cur = curUploadSpeedLimit.load();
  // The limit grows only when the speed comes within 50 KB/s of it. At a limit of 400 a speed of
  // 350 raises it to 600, or to the maximum if that is lower, while 349 changes nothing.
  if (speed >= cur - 50) {
    const int next = std::min(cur + 200, maxUploadSpeedLimit.load());
    if (next > 0 && next != cur) {
      curUploadSpeedLimit = next;
      GlobalInfo::P2PUploadSpeedLimit = next;
    }
  }
}

int P2PUploadManager::handleP2PRequest(const char* ip, unsigned short port, const char* data,
                                       int len) {
  if (GlobalInfo::UploadForbid.load()) return -1;
  int head = 0;
  if (ClientProtocolAdapter::resloveProtocolHeadCmd(data, len, head) != 0) return 1;
  if (head == P2P_HEAD_BITMAP_REQ) {
    P2PBitmapInfo info;
    const int r = P2PBitmapHelper::acceptBitmapRequest(data, len, info);
    if (r != 0) return r;
    ++zmp2p::P2PGlobalInfo::PSHBInfo.bitmapReqCounter;
    // A request naming no file or no blocks opens nothing.
    if (info.tptFileId == 0 || info.blockCount == 0) return 2;
    handleP2PBitmapRequest(info, ip, port);
    return 0;
  }
  if (head == P2P_HEAD_DATA_REQ) {
    P2PDataInfo info;
    const int r = P2PUploadHelper::acceptDataRequest(data, len, info);
    if (r != 0) return r;
    // No block holds more pieces than the table's largest count; this also
    // keeps the budget's piece count small and positive.
    if (info.tptFileId == 0 || info.pieceCount == 0 || info.pieceCount > kMaxPiecesPerBlock ||
        info.pieceId >= kMaxPiecesPerBlock || info.pieceCount > kMaxPiecesPerBlock - info.pieceId)
      return 2;
    // Pieces requested, counted on arrival (also when the queue is full).
    zmp2p::P2PGlobalInfo::PSHBInfo.dataReqCounter += info.pieceCount;
    // The bounds above keep pieceId + pieceCount at 4096 or less, so the sum formed again in
    // handleP2PDataRequest cannot wrap.
    addP2PUploadInfo(info, ip, port);
    return 0;
  }
  return 0;
}

int P2PUploadManager::handleP2PBitmapRequest(P2PBitmapInfo& info, const char* ip,
                                             unsigned short port) {
  zmp2p::PSHeartBeatInfo& hb = zmp2p::P2PGlobalInfo::PSHBInfo;
  const uint32_t c = hb.uploadSessionCounter.load();
  // Refusal needs both conditions. With a limit of 100 and a minimum of 50 KB/s, a counter of 101
  // is refused at 60 KB/s but admitted at 40.
  if (c > uint32_t(bitmapReqLimit.load()) &&
      GlobalInfo::P2PUploadSpeed.load() >= minUploadSpeed.load()) {
    ++hb.rejectedBitmapReqCounter;
    return 1;
  }
  hb.uploadSessionCounter = c + 1;

  const bool memoryMode = GlobalInfo::MemoryMode.load();
  P2PVirtualFile* file = FindByTptId(info.tptFileId);
  if (file == nullptr) {
    if (memoryMode) return 1;
    if (createUploadSession(info.tptFileId, info.startBlock) != 0) return 1;
    // createUploadSession has given back its own reference, so a second lookup gets one for this
    // method; the file may be gone again by then, hence the null check.
    file = FindByTptId(info.tptFileId);
    if (file == nullptr) return 1;
  }
  // The layout is read while the reference is held.
  const int blockNum = std::max(0, file->getBlockNum());
  if (info.startBlock >= uint32_t(blockNum) || info.blockCount > 8 * sizeof(info.bitmap)) {
    file->decRefCounter();  // outside the file, or a bitmap past what a response holds
    return 1;
  }
  char bitmap[4096];
  int length = 0;
  const int r = file->getBlockBitmapForP2PUpload(int(info.startBlock), int(info.blockCount), bitmap,
                                                 sizeof(bitmap), length, memoryMode);
  file->decRefCounter();
  if (r != 0 || length <= 0 || length > int(sizeof(info.bitmap))) return 0;
  memcpy(info.bitmap, bitmap, size_t(length));
  info.bitmapLen = length;
  // Bits past the file's last block stay clear whatever the copy says.
  const uint64_t inFile = uint64_t(blockNum) - info.startBlock;
  for (uint64_t i = inFile; i < uint64_t(length) * 8; ++i)
    info.bitmap[i / 8] &= uint8_t(~(0x80u >> (i % 8)));
  P2PBitmapHelper::sendBitmapResponse(publiclib::Singleton<NetLayerAdapter>::GetInstance(), ip,
                                      port, info);

  if (GlobalInfo::TimeNow.load() - GlobalInfo::LastWebDebugInfoVisitTime.load() <= 9) {
    P2PBitmapInfoReqDebugInfo entry;
    entry.time = time(nullptr);
    entry.tptFileId = info.tptFileId;
    entry.startBlock = info.startBlock;
    entry.blockCount = info.blockCount;
    // The last byte can hold bits beyond the request: 10 blocks in 2 bytes leave 6 bits that must
    // not count as missing blocks.
    const uint32_t bits = std::min<uint32_t>(info.blockCount, uint32_t(length) * 8);
    int zeros = 0;
    for (uint32_t i = 0; i < bits; ++i)
      if ((info.bitmap[i / 8] & (0x80 >> (i % 8))) == 0) ++zeros;
    entry.zeroCount = zeros;
    entry.port = port;
    if (ip != nullptr) snprintf(entry.ip, sizeof(entry.ip), "%s", ip);
    publiclib::AutoLock lock(debugMutex);
    bitmapReqDebugList.push_front(entry);
    while (bitmapReqDebugList.size() > 100) bitmapReqDebugList.pop_back();
  }
  return 0;
}

int P2PUploadManager::createUploadSession(uint32_t tptFileId, uint32_t startBlock) {
  P2PCacheProfile profile;
  if (P2PCacheManager::getP2PCacheProfile(uint64_t(tptFileId), profile) != 0) return 1;
  // A range starting outside the file opens no disk copy.
  if (PiecesInBlock(profile.fileSize, startBlock) == 0) return 1;
  return createUploadSession(profile);
}

int P2PUploadManager::createUploadSession(P2PCacheProfile& profile) {
  iP2PCache* cache = P2PCacheManager::createP2PCache(profile.fileSize, profile.key.c_str(), 0);
  if (cache == nullptr) return 1;
  P2PVirtualFileManager* vfm = publiclib::Singleton<P2PVirtualFileManager>::GetInstance();
  P2PVirtualFileConfig config;
  config.key = profile.key;
  config.fileSize = profile.fileSize;
  config.duration = 30;
  config.blockMode = 1;
  config.p2pCache = cache;
  P2PVirtualFile* file = nullptr;
  // Without a manager the call is skipped and r is 1, so the cache is still in config and is
  // deleted below. The delete relies on config being cleared when the manager takes the cache
  // over, as deleting null does nothing.
  const int r = vfm == nullptr ? 1 : vfm->getP2PVirtualFile(config, file, true);
  delete config.p2pCache;  // still here: not taken over
  if (r != 0 || file == nullptr) return 1;
  file->decRefCounter();
  return 0;
}

int P2PUploadManager::addP2PUploadInfo(P2PDataInfo& info, const char* ip, unsigned short port) {
  P2PUploadDataInfo entry;
  if (ip != nullptr) snprintf(entry.ip, sizeof(entry.ip), "%s", ip);
  entry.port = port;
  entry.info = info;
  UploadRequestQueue::PushResult pushed;
  {
    publiclib::AutoLock lock(queueMutex);
    pushed = requestQueue.Push(entry);
  }
  // Any result but kQueued costs one request. With kDropped it is this one; otherwise another
  // waiting request gave way, this one is queued and the thread is woken.
  if (pushed != UploadRequestQueue::kQueued) ++droppedRequests;
  if (pushed == UploadRequestQueue::kDropped) return 1;
  uploadThread.Signal();
  return 0;
}

void P2PUploadManager::ThreadProc() {
  while (!uploadThread.IsStop()) {
    const int64_t now = MonotonicMs();
    const int limit = curUploadSpeedLimit.load();
    bool serve = false;
    bool queued = false;
    unsigned waitMs = publiclib::Thread::kInfinite;
    {
      publiclib::AutoLock lock(queueMutex);
      budget.Advance(now, limit);
      queued = !requestQueue.empty();
      serve = queued && budget.MayTake(limit);
      // At 400 ms into a spent window the wait is 600 ms; an empty queue keeps the unbounded wait.
      if (queued && !serve) waitMs = budget.MsToNextWindow(now);
    }
    if (serve) {
      handleP2PUploadInfo();
      continue;  // the next request at once while the budget lasts
    }
    // Empty queue: sleep until a request or the stop; spent budget: until
    // the window ends.
    uploadThread.Wait(waitMs);
  }
}

int P2PUploadManager::handleP2PUploadInfo() {
  P2PUploadDataInfo entry;
  {
    publiclib::AutoLock lock(queueMutex);
    if (!requestQueue.Pop(&entry)) return 1;
    // The whole request is charged before it is served, so one that proves to name no open file or
    // a bad range uses budget too.
    budget.Take(int(entry.info.pieceCount), curUploadSpeedLimit.load());  // bounded at queueing
  }
  if (entry.port == 0) return 1;
  return handleP2PDataRequest(entry.info, entry.ip, entry.port) == 0 ? 0 : 1;
}

int P2PUploadManager::handleP2PDataRequest(P2PDataInfo& info, const char* ip, unsigned short port) {
  P2PVirtualFile* file = FindByTptId(info.tptFileId);
  if (file == nullptr) return 1;
  const int blockNum = std::max(0, file->getBlockNum());
  const uint32_t pieces = PiecesInBlock(file->getFileSize(), info.blockId, blockNum);
  if (info.blockId >= uint32_t(blockNum) || pieces == 0 ||
      info.pieceId + info.pieceCount > pieces) {
    file->decRefCounter();
    return 1;
  }
  const bool memoryMode = GlobalInfo::MemoryMode.load();
  NetLayerAdapter* net = publiclib::Singleton<NetLayerAdapter>::GetInstance();
  // Kept apart because the loop overwrites info.pieceId. Starting at 4 with 3 pieces it sends 4,
  // 5, 6; adding j to the changing field would give 4, 5, 7.
  const uint32_t first = info.pieceId;
  int sent = 0;
  char piece[kP2PPieceSize];
  for (uint32_t j = 0; j < info.pieceCount; ++j) {
    int length = 0;
    if (file->readBlockPieceDataForP2PUpload(int(info.blockId), int(first + j), piece,
                                             sizeof(piece), length, memoryMode) != 0)
      break;
    // Clamped because the length becomes a memcpy size, where a negative value would turn into a
    // huge one.
    length = std::max(0, std::min(length, int(sizeof(piece))));
    memcpy(info.data, piece, size_t(length));
    info.dataLen = length;
    info.pieceId = first + j;
    P2PUploadHelper::sendDataResponse(net, ip, port, info);
    sent += length;
  }
  updateReportInfo(info.tptFileId, sent);
  file->decRefCounter();
  return 0;
}

void P2PUploadManager::updateReportInfo(uint32_t tptFileId, int bytes) {
  if (bytes < 0) bytes = 0;
  {
    publiclib::AutoLock lock(queueMutex);
    // Indexing creates the entry, so the map's size is the number of distinct files in the period,
    // including one whose reads gave 0 bytes.
    periodUploadFiles[tptFileId] += bytes;
    speedCount.curBytes += uint32_t(bytes);
    periodUploadBytes += bytes;
  }
  zmp2p::P2PGlobalInfo::PSHBInfo.uploadKBSum += uint32_t(bytes / 1024);
  GlobalInfo::updateDownloadInfo(0, 0, bytes);  // outside queueMutex: its own lock
}

int P2PUploadManager::updateSpeedInfo() {
  publiclib::AutoLock lock(queueMutex);
  P2PUtilHelper::CountSpeed(speedCount);
  const int speed = int(speedCount.avgSpeed >> 10);
  // Two maxima run side by side: reportUploadInfo clears the period's, while peakSpeed keeps the
  // highest since the object was made, for the hourly balance adjustment.
  maxSpeedOfPeriod = std::max(maxSpeedOfPeriod, speed);
  peakSpeed = std::max(peakSpeed, speed);
  rampLocked(speed);
  GlobalInfo::P2PUploadSpeed = speed;
  return 0;
}

int P2PUploadManager::startReportLocalResource() {
  // The offset is reset before the flag is raised, so a tick that sees the flag does not start
  // from the old position.
  reportOffset = 0;
  fullReportPending = true;
  return 0;
}

void P2PUploadManager::reportLocalResource() {
  int offset = reportOffset.load();
  bool full = true;
  if (offset > 0) {
    ReportAckedQuery acked = s_reportAcked.load();
    if (acked == nullptr || !acked()) {
      offset = 0;  // nothing answered since the last full report: start over
      reportOffset = 0;
    } else {
      full = false;
    }
  }
  std::vector<uint64_t> ids;
  int positions = 0;
  if (GlobalInfo::MemoryMode.load()) {
    if (P2PVirtualFileManager* vfm = publiclib::Singleton<P2PVirtualFileManager>::GetInstance())
      vfm->getTPTFileIDList(kReportPageSize, ids);
    full = true;
    positions = int(ids.size());
  } else {
    P2PCacheManager::GetTPTFileIDList(false, offset, kReportPageSize, ids);
    // Paging moves by the positions read, so profiles without a TPT id do
    // not make the next page repeat ids or stall the walk.
    const int64_t count = int64_t(P2PCacheManager::GetProfileCount());
    // With 120 profiles the offsets 0, 50 and 100 give 50, 50 and 20 positions, and 120 gives 0.
    // The lower clamp covers a list that shrank below the offset.
    positions = int(std::max<int64_t>(0, std::min<int64_t>(kReportPageSize, count - offset)));
  }
  LocalResourceReporter report = s_reporter.load();
  fullReportPending = false;
  if (ids.empty()) {
    // An empty full report at the start tells the peer server that nothing
    // is offered; past the end nothing is sent.
    if (offset == 0 && report != nullptr) report(std::vector<std::string>(), full, false);
    // A page of profiles without TPT ids is stepped over.
    if (positions > 0) reportOffset = offset + positions;
    return;
  }
  std::vector<std::string> texts;
  texts.reserve(ids.size());
  char buf[24];
  for (uint64_t id : ids) {
    snprintf(buf, sizeof(buf), "%lld", (long long)id);
    texts.push_back(buf);
  }
  if (report != nullptr && report(texts, full, false) == 0) reportOffset = offset + positions;
}

void P2PUploadManager::OnTimer(int, int tick) {
  if (tick % 10 == 0 || fullReportPending.load()) reportLocalResource();
  updateSpeedInfo();
  zmp2p::PSHeartBeatInfo& hb = zmp2p::P2PGlobalInfo::PSHBInfo;
  // Zero divides evenly by every period, so without this return the periodic duties below would
  // fire on the first tick.
  if (tick == 0) {
    hb.uploadSessionCounter = 0;
    return;
  }
  // Both intervals are read once, on the first tick past 0, and keep that value; the tests for a
  // positive value guard the modulo against zero.
  static const int cacheInterval = GlobalInfo::CacheUpdateInterval;
  static const int reportInterval = GlobalInfo::Report_Interval;
  if (cacheInterval > 0 && tick % cacheInterval == 0) GlobalInfo::getCacheUploadStats();
  if (reportInterval > 0 && tick % reportInterval == 0) {
    if (!GlobalInfo::CacheUpdatedFlag.load()) GlobalInfo::getCacheUploadStats();
    reportUploadInfo();
  }
  if (tick % 2 == 0) hb.uploadSessionCounter = 0;
  if (tick % 5 == 0) {
    if (UploadTester* tester = publiclib::Singleton<UploadTester>::GetInstance())
      tester->DoPingTest();
  }
  if (GlobalInfo::UploadMode.load() == eUploadMode_Balance && tick % 3600 == 0) {
    int peak;
    {
      // Copied out so that queueMutex is free during the call into GlobalInfo, whose limit sink
      // leads back to setUploadSpeedLimit and the same lock.
      publiclib::AutoLock lock(queueMutex);
      peak = peakSpeed;
    }
    GlobalInfo::setUploadAdjustResult(peak);
  }
  const int period = reportPeriod.load();
  if (period > 0 && tick % period == 0) startReportLocalResource();
}

int P2PUploadManager::reportUploadInfo() {
  int64_t delta;
  int moduleMax;
  int64_t bytes;
  int maxSpeed;
  int files;
  {
    publiclib::AutoLock lock(queueMutex);
    {
      publiclib::AutoLock hls(HLS_UploadInfoMutex);
      // With a previous total of 5000, a new total of 8000 gives a delta of 3000, and 1200 gives
      // 1200. Reading and clearing the maximum under one lock loses no value written in between.
      const int64_t total = HLS_P2PLastUploadSum;
      moduleMax = HLS_P2PMaxUloadSpeedKBPeriod;
      HLS_P2PMaxUloadSpeedKBPeriod = 0;
      // A total below the last one means the module restarted: all of it is new.
      delta = total >= tempHLSP2PUploadSum ? total - tempHLSP2PUploadSum : total;
      tempHLSP2PUploadSum = total;
    }
    // Read and cleared in one hold of the lock, so bytes the upload thread adds meanwhile fall
    // into the next period.
    bytes = periodUploadBytes;
    maxSpeed = maxSpeedOfPeriod;
    files = int(periodUploadFiles.size());
    periodUploadFiles.clear();
    periodUploadBytes = 0;
    maxSpeedOfPeriod = 0;
  }
  // The reports go out without queueMutex: the report layer is not held up
  // by the upload thread and takes no lock of ours.
  if (delta > 0 || bytes > 0) GlobalInfo::LastUploadTime = publiclib::TimerThread::NowMs();
  // Added before dividing: 700 and 700 bytes give 1 KB, where separate divisions would give 0.
  const int64_t kb = (delta + bytes) / 1024;
  KivaReportHelper::ReportUploadInfo(kb, maxSpeed + moduleMax);
  LogService_Proxy_Log(LOG_INFO, kSourcePath, __LINE__, "P2P上传量:%lldKB,最大上传速度:%dKB/s\n",
                       (long long)kb, maxSpeed + moduleMax);
  ORBReportHelper::PeriodReport(bytes, int(bytes / 1024 / GlobalInfo::Report_Interval), files,
                                GlobalInfo::DiskCacheFileCount.load());
  LogService_Proxy_Log(LOG_INFO, kSourcePath, __LINE__, "P2P每分钟有上传副本:%d ", files);
  return 0;
}

int P2PUploadManager::getCurUploadSpeedLimit() { return curUploadSpeedLimit.load(); }
int P2PUploadManager::getMaxUploadSpeedLimit() { return maxUploadSpeedLimit.load(); }
int P2PUploadManager::getMinUploadSpeed() { return minUploadSpeed.load(); }
int P2PUploadManager::getBitmapReqLimit() { return bitmapReqLimit.load(); }

size_t P2PUploadManager::getQueuedRequestCount() {
  publiclib::AutoLock lock(queueMutex);
  return requestQueue.size();
}

int64_t P2PUploadManager::getPeriodUploadBytes() {
  publiclib::AutoLock lock(queueMutex);
  return periodUploadBytes;
}

int P2PUploadManager::getPeakSpeed() {
  publiclib::AutoLock lock(queueMutex);
  return peakSpeed;
}

std::string& P2PUploadManager::getStatInfo(std::string& out) {
  out = "==> P2PUpload Stat";
  publiclib::AutoLock lock(debugMutex);
  char line[160];
  snprintf(line, sizeof(line), "  P2PBitmapInfoReq size:%zu ", bitmapReqDebugList.size());
  out += line;
  out += "\r\n";
  for (const P2PBitmapInfoReqDebugInfo& e : bitmapReqDebugList) {
    const time_t t = time_t(e.time);
    struct tm tmv;
    // Zeroed so that a time localtime_r cannot convert prints from defined fields.
    memset(&tmv, 0, sizeof(tmv));
    localtime_r(&t, &tmv);
    snprintf(line, sizeof(line),
             "%02d-%02d %02d:%02d:%02d fid:%10d %15s:%5d %3d(%3d) [zero_cnt %d]\r\n",
             tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, int(e.tptFileId),
             e.ip, int(e.port), int(e.startBlock), int(e.blockCount), e.zeroCount);
    out += line;
  }
  return out;
}
