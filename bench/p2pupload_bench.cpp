// Serving pieces to a peer through the upload manager (parse, queue, the
// upload thread reading each piece from a virtual file and sending one
// datagram per piece on the shared UDP socket) against a plain sendto loop
// of the same datagrams, and the speed budget's accuracy at two limits.
// Runs in a private network namespace when the process may make one;
// otherwise the shared socket takes a free port found at run time.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "BenchNetNamespace.h"
#include "GlobalInfo.h"
#include "p2p/p2pupload/P2PUploadManager.h"
#include "p2p/p2pvfs/ClientProtocolAdapter.h"
#include "p2p/p2pvfs/P2PVirtualFile.h"
#include "p2p/p2pvfs/P2PVirtualFileManager.h"
#include "publiclib/Singleton.h"
#include "publiclib/network/UdpService.h"

using publiclib::Singleton;

namespace {

const uint32_t kTpt = 777;
const int64_t kFileSize = 4 << 20;  // 64 blocks of 64 KiB

using benchsupport::PrivateNamespace;

unsigned short BoundPort(int fd) {
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// The shared socket (reused when another benchmark brought it up) and a
// sink socket the datagrams go to (left unread: both paths pay the same).
struct Setup {
  int sink = -1;
  unsigned short sinkPort = 0;
  bool ok = false;
  Setup() {
    publiclib::UdpService* udp = Singleton<publiclib::UdpService>::GetInstance();
    if (udp->GetSocket() <= 0) {
      if (!PrivateNamespace()) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        const unsigned short port = BoundPort(fd);
        close(fd);
        udp->SetPortRange(port, port);
      }
      udp->Init();
    }
    sink = socket(AF_INET, SOCK_DGRAM, 0);
    sinkPort = BoundPort(sink);
    GlobalInfo::setMemoryMode(true);
    GlobalInfo::UploadForbid = false;
    // A virtual file held in memory with a TPT id.
    P2PVirtualFileManager* vfm = Singleton<P2PVirtualFileManager>::GetInstance();
    vfm->setMaxMemorySize(int64_t(64) << 20);
    P2PVirtualFileConfig c;
    c.key = "bench";
    c.fileSize = kFileSize;
    P2PVirtualFile* file = nullptr;
    if (vfm->getP2PVirtualFile(c, file, true) != 0 || file == nullptr) return;
    std::vector<char> data(static_cast<size_t>(kFileSize));
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 13);
    int dup = 0;
    file->writeData(1, 0, data.data(), int(kFileSize), dup);
    std::string blob(35, '\0');
    for (int i = 0; i < 4; ++i) blob[5 + i] = char((kTpt >> (8 * i)) & 0xFF);
    blob[9] = 1, blob[13] = 64, blob[15] = char(0xE8), blob[16] = 0x03;
    file->setFileTPTInfo(reinterpret_cast<const unsigned char*>(blob.data()), 35, false);
    file->decRefCounter();
    ok = udp->GetSocket() > 0 && file->getTPTFileId() == kTpt;
  }
};

Setup& Env() {
  static Setup setup;
  return setup;
}

std::string DataReq(uint32_t block, uint32_t piece, uint32_t count) {
  P2PDataInfo info;
  info.tptFileId = kTpt;
  info.blockId = block;
  info.pieceId = piece;
  info.pieceCount = count;
  char buf[kP2PDataBufSize];
  int len = sizeof(buf);
  ClientProtocolAdapter::constructDataRequest(info, buf, len);
  return std::string(buf, size_t(len));
}

// Raises the current limit to kbps (the ramp climbs 200 per step).
void SetLimit(P2PUploadManager& m, int kbps) {
  m.setUploadSpeedLimit(kbps);
  for (int i = 0; i < 100000 && m.getCurUploadSpeedLimit() < kbps; ++i)
    m.adjustMaxUploadSpeed(kbps);
}

// Spins until done() holds or ms pass; whether it held.
template <class F>
bool WaitUntil(F done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// The requests one peer may have waiting in the manager's queue.
const size_t kPeerBound = P2PUploadManager::kMaxQueuedRequestsPerPeer;

bool WaitBytes(P2PUploadManager& m, int64_t bytes, int ms) {
  return WaitUntil([&] { return m.getPeriodUploadBytes() >= bytes; }, ms);
}

// Per iteration: 256 requests of 16 pieces through the manager with no
// effective limit, then the same 4096 datagrams by a bare sendto loop.
void BM_ServePiecesVsSendto(benchmark::State& state) {
  Setup& env = Env();
  if (!env.ok) {
    state.SkipWithError("no socket or virtual file");
    return;
  }
  P2PUploadManager manager;
  SetLimit(manager, 1 << 30);
  manager.StartUploadThread();
  const int kRequests = 256, kPieces = 16;
  std::vector<std::string> reqs;
  for (int i = 0; i < kRequests; ++i)
    reqs.push_back(DataReq(uint32_t(i % 64), uint32_t(i % 4) * 16, kPieces));
  // The reference datagrams: the responses the manager sends.
  std::vector<std::string> rsps;
  for (int i = 0; i < kRequests * kPieces; ++i) {
    P2PDataInfo info;
    info.tptFileId = kTpt;
    info.blockId = uint32_t(i / kPieces % 64);
    info.pieceId = uint32_t(i % kPieces);
    info.dataLen = 1024;
    char buf[kP2PDataBufSize];
    int len = sizeof(buf);
    ClientProtocolAdapter::constructDataResponse(info, buf, len);
    rsps.push_back(std::string(buf, size_t(len)));
  }
  const int plain = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in to;
  memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(env.sinkPort);

  double ours = 0, ref = 0;
  int64_t target = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // One peer: fed no faster than its own bound lets requests wait.
    bool drained = true;
    for (const std::string& r : reqs) {
      drained = WaitUntil([&] { return manager.getQueuedRequestCount() < kPeerBound; }, 20000);
      if (!drained) break;
      manager.handleP2PRequest("127.0.0.1", env.sinkPort, r.data(), int(r.size()));
    }
    target += int64_t(kRequests) * kPieces * 1024;
    if (!drained || !WaitBytes(manager, target, 20000)) {
      state.SkipWithError("pieces not served in time");
      break;
    }
    const auto t1 = std::chrono::steady_clock::now();
    for (const std::string& r : rsps)
      sendto(plain, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    const auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    ref += std::chrono::duration<double>(t2 - t1).count();
  }
  close(plain);
  const double pieces = double(state.iterations()) * kRequests * kPieces;
  if (ours > 0 && ref > 0) {
    state.counters["pieces_per_s"] = pieces / ours;
    state.counters["bytes_per_s"] = pieces * 1024 / ours;
    state.counters["sendto_pieces_per_s"] = pieces / ref;
    state.counters["ratio"] = (pieces / ours) / (pieces / ref);
  }
  state.counters["bytes_per_queued_request"] = double(sizeof(P2PUploadDataInfo));
}
BENCHMARK(BM_ServePiecesVsSendto)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

// The queue kept full for 10 s at a limit (KB/s): pieces sent per second
// against the limit (accuracy 1.0 = exact).
void BM_BudgetHeld(benchmark::State& state) {
  Setup& env = Env();
  if (!env.ok) {
    state.SkipWithError("no socket or virtual file");
    return;
  }
  const int limit = int(state.range(0));
  P2PUploadManager manager;
  SetLimit(manager, limit);
  manager.StartUploadThread();
  const std::string req = DataReq(3, 0, 4);
  double accuracy = 0;
  for (auto _ : state) {
    const int64_t before = manager.getPeriodUploadBytes();
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) {
      // Topped up to one peer's bound, with at most that many requests a
      // round: the fill ends even when the queue keeps fewer.
      for (size_t i = 0; i < kPeerBound && manager.getQueuedRequestCount() < kPeerBound; ++i)
        manager.handleP2PRequest("127.0.0.1", env.sinkPort, req.data(), int(req.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double kbps = double(manager.getPeriodUploadBytes() - before) / 1024 / secs;
    accuracy = kbps / limit;
    state.counters["sent_kB_per_s"] = kbps;
  }
  state.counters["limit_kB_per_s"] = limit;
  state.counters["accuracy"] = accuracy;
}
BENCHMARK(BM_BudgetHeld)
    ->Arg(100)
    ->Arg(800)
    ->Arg(3200)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
