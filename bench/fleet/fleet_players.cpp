// The players of a fleet run, in one process inside the players' network
// namespace: each player has an address of its own, asks the peer server
// which routers hold its video, and pulls the video's pieces from several of
// them at once over UDP as a peer does (a bitmap request opens the file on a
// router, then data requests of a few pieces each, a small window of them in
// flight per router, missing pieces asked again after a time-out). Every
// piece is checked against the CDN's file. A player that has the whole video
// goes on with the next one.
//
//   fleet_players --ps IP --videos FILE --cdn-dir DIR --players M --first-ip IP
//                 --seconds S --out DIR [--threads T] [--window W] [--chunk C]
//                 [--holders H]
// Writes DIR/players.csv (one line a player), DIR/served.csv (payload bytes
// received per router per tenth of a second, and whether a player waited on
// the router then) and DIR/wrong.csv (the first wrong pieces).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FleetCommon.h"
#include "p2p/p2pservice/PeerServerProtocol.h"
#include "p2p/p2pupload/PeerRequests.h"
#include "p2p/p2pvfs/P2PUtilHelper.h"

namespace {

uint32_t LE32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 |
         uint32_t(uint8_t(s[at + 2])) << 16 | uint32_t(uint8_t(s[at + 3])) << 24;
}

using fleet::Dotted;
using fleet::NowMs;

struct Video : fleet::VideoLine {
  const unsigned char* bytes = nullptr;  // the CDN's file, mapped
  int blockNum = 0, blockSize = 0, lastBlockSize = 0;
  int PiecesOf(int block) const {
    const int size = block == blockNum - 1 ? lastBlockSize : blockSize;
    return (size + kP2PPieceSize - 1) / kP2PPieceSize;
  }
};

struct Settings {
  uint32_t psIp = 0;
  int window = 2;   // data requests in flight per router
  int chunk = 16;   // pieces per data request
  int holders = 4;  // routers a player pulls from at once
  int64_t requestTimeoutMs = 4000;
  int64_t seedEveryMs = 10000;
};

struct WrongPiece {
  int player;
  uint32_t router;
  uint32_t block, piece, length;
  std::string why;
};

// What every player adds to: the wrong pieces.
struct Totals {
  std::mutex mutex;
  std::vector<WrongPiece> wrong;
  int64_t wrongCount = 0;
};

class Player {
 public:
  Player(int id, uint32_t ip, const std::vector<Video>& videos, const Settings& s, Totals& totals)
      : m_id(id), m_ip(ip), m_videos(videos), m_s(s), m_totals(totals), m_rng(id * 7919u + 1) {
    m_video = id % int(videos.size());
    Reset();
  }
  ~Player() {
    if (m_fd >= 0) close(m_fd);
  }

  bool Open() {
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (m_fd < 0) return false;
    const int buf = 1 << 20;
    setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(m_ip);
    return bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  int Fd() const { return m_fd; }

  // Reads every datagram waiting on the socket.
  void Receive(int64_t now) {
    char buf[4096];
    for (;;) {
      sockaddr_in from;
      socklen_t len = sizeof(from);
      const ssize_t n =
          recvfrom(m_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      const std::string d(buf, size_t(n));
      const uint32_t ip = ntohl(from.sin_addr.s_addr);
      const uint16_t port = ntohs(from.sin_port);
      if (ip == m_s.psIp) {
        OnSeedAnswer(d, now);
      } else if (d.size() > 6 && uint8_t(d[6]) == P2P_CMD_DATA_RSP) {
        OnPiece(d, ip, port, now);
      } else if (d.size() > 6 && uint8_t(d[6]) == P2P_CMD_BITMAP_RSP) {
        OnBitmap(d, ip, port, now);
      }
    }
  }

  // Seed queries, bitmap requests, time-outs and new data requests.
  void Step(int64_t now) {
    const bool few = Usable() < m_s.holders;
    if (now - m_lastSeed >= (few ? 2000 : m_s.seedEveryMs)) SendSeedQuery(now);
    ExpireRequests(now);
    NoteWaiting(now);
    for (size_t r = 0; r < m_routers.size(); ++r) {
      Router& router = m_routers[r];
      if (router.dropped) continue;
      if (!router.ready) {
        if (now - router.lastBitmap >= 1000) SendBitmap(router, now);
        continue;
      }
      Chunk c;
      while (router.inFlight < m_s.window && NextChunk(&c)) SendData(r, c, now);
    }
  }

  // Payload bytes received per router per tenth of a second, added into
  // served; the tenths in which this player waited on the router, into waited.
  void AddServed(std::map<uint32_t, std::map<int64_t, int64_t>>& served,
                 std::map<uint32_t, std::set<int64_t>>& waited) const {
    for (const auto& r : m_served)
      for (const auto& sec : r.second) served[r.first][sec.first] += sec.second;
    for (const auto& r : m_waited) waited[r.first].insert(r.second.begin(), r.second.end());
  }

  void Write(FILE* out) const {
    fprintf(out, "%d,%s,%d,%d,%lld,%lld,%lld,%lld,%lld,%lld\n", m_id, Dotted(m_ip).c_str(), m_video,
            m_videosDone, static_cast<long long>(m_ok), static_cast<long long>(m_wrong),
            static_cast<long long>(m_duplicate), static_cast<long long>(m_gotPieces),
            static_cast<long long>(m_totalPieces), static_cast<long long>(m_firstPieceMs));
  }

 private:
  struct Router {
    uint32_t ip = 0;
    uint16_t port = 0;
    bool ready = false;    // answered a bitmap for the whole file
    bool dropped = false;  // not asked: bitmaps went unanswered, or it made room
    int unanswered = 0;    // bitmap requests since the last answer
    int64_t lastBitmap = -100000;
    int inFlight = 0;
  };
  struct Chunk {
    uint32_t block = 0, piece = 0, count = 0;
  };
  struct Request {
    size_t router;
    Chunk chunk;
    int64_t sent;
    int64_t lastPiece;  // when a piece of it last came; 0 before the first
  };
  // A router sends all pieces of a request at once: those still missing a
  // while after the last one came were lost on the way.
  static const int64_t kLostAfterMs = 300;

  const Video& V() const { return m_videos[size_t(m_video)]; }

  int Usable() const {
    int n = 0;
    for (const Router& r : m_routers) n += r.dropped ? 0 : 1;
    return n;
  }

  void Reset() {
    const Video& v = V();
    m_have.assign(size_t(v.blockNum), std::vector<bool>());
    m_totalPieces = 0;
    for (int b = 0; b < v.blockNum; ++b) {
      m_have[size_t(b)].assign(size_t(v.PiecesOf(b)), false);
      m_totalPieces += v.PiecesOf(b);
    }
    m_gotPieces = 0;
    m_cursorBlock = 0;
    m_cursorPiece = 0;
    m_retry.clear();
    m_requests.clear();
    m_routers.clear();
    m_lastSeed = -100000;
  }

  void SendSeedQuery(int64_t now) {
    m_lastSeed = now;
    p2p_server::RequestHead head;
    head.cmd = PS_QUERY_SEED_CMD;
    head.seq = now;
    p2p_server::SeedQueryRequest req;
    req.version.version = "fleet-player";
    req.fileId = std::to_string(V().tpt);
    std::string frame;
    if (!p2p_server::EncodeRequest(head, req, frame)) return;
    SendTo(m_s.psIp, 18888, frame);
  }

  void OnSeedAnswer(const std::string& d, int64_t now) {
    uint16_t cmd = 0;
    std::string payload;
    p2p_server::SeedQueryReply reply;
    if (!p2p_server::DecodeFrame(d.data(), int(d.size()), cmd, payload) ||
        cmd != PS_QUERY_SEED_CMD || !p2p_server::DecodeReply(payload, reply) ||
        reply.f1 != std::to_string(V().tpt))
      return;
    std::vector<std::pair<uint32_t, uint16_t>> seeds;
    for (const p2p_server::SeedSrcReturn& src : reply.sources)
      for (const p2p_server::SeedInfo& s : src.seeds)
        seeds.emplace_back(p2p_server::AddressNumber(s.address1), p2p_server::PortNumber(s.port1));
    std::shuffle(seeds.begin(), seeds.end(), m_rng);
    // With every routers in use, one of them makes room for a holder not in
    // use: the first routers to hold a video would otherwise keep every
    // player that came early.
    if (Usable() >= m_s.holders && int(seeds.size()) > m_s.holders) {
      std::vector<size_t> inUse;
      for (size_t i = 0; i < m_routers.size(); ++i)
        if (!m_routers[i].dropped) inUse.push_back(i);
      m_routers[inUse[m_rng() % inUse.size()]].dropped = true;
    }
    for (const auto& s : seeds) {
      if (Usable() >= m_s.holders) break;
      Router* slot = nullptr;
      for (Router& r : m_routers)
        if (r.ip == s.first && r.port == s.second) slot = &r;
      if (slot != nullptr && !slot->dropped) continue;
      if (slot == nullptr) {
        m_routers.emplace_back();
        slot = &m_routers.back();
      }
      const int inFlight = slot->inFlight;  // requests of before still count
      *slot = Router();
      slot->ip = s.first;
      slot->port = s.second;
      slot->inFlight = inFlight;
    }
    (void)now;
  }

  void SendBitmap(Router& r, int64_t now) {
    if (++r.unanswered > 10 && r.inFlight == 0) {
      r.dropped = true;
      return;
    }
    r.lastBitmap = now;
    SendTo(r.ip, r.port, p2ptest::BitmapReq(V().tpt, 0, uint32_t(V().blockNum)));
  }

  void OnBitmap(const std::string& d, uint32_t ip, uint16_t port, int64_t) {
    if (d.size() < 33) return;
    const uint32_t count = LE32(d, 25), start = LE32(d, 29);
    if (start != 0 || count != uint32_t(V().blockNum) || d.size() < 33 + (count + 7) / 8) return;
    for (uint32_t b = 0; b < count; ++b)
      if ((uint8_t(d[33 + b / 8]) & (0x80 >> (b % 8))) == 0) return;  // not the whole file yet
    for (Router& r : m_routers)
      if (r.ip == ip && r.port == port) {
        r.ready = true;
        r.unanswered = 0;
      }
  }

  // A run of pieces to ask again, else the next one nobody asked for yet.
  bool NextChunk(Chunk* c) {
    while (!m_retry.empty()) {
      const Chunk whole = m_retry.front();
      m_retry.pop_front();
      *c = whole;
      if (!TrimToMissing(c)) continue;
      // Pieces missing past the first run are asked again later.
      const uint32_t end = c->piece + c->count, wholeEnd = whole.piece + whole.count;
      if (end < wholeEnd) m_retry.push_front(Chunk{whole.block, end, wholeEnd - end});
      return true;
    }
    const Video& v = V();
    while (m_cursorBlock < uint32_t(v.blockNum)) {
      const uint32_t pieces = uint32_t(v.PiecesOf(int(m_cursorBlock)));
      if (m_cursorPiece >= pieces) {
        ++m_cursorBlock;
        m_cursorPiece = 0;
        continue;
      }
      c->block = m_cursorBlock;
      c->piece = m_cursorPiece;
      c->count = std::min<uint32_t>(uint32_t(m_s.chunk), pieces - m_cursorPiece);
      m_cursorPiece += c->count;
      if (TrimToMissing(c)) return true;
    }
    return false;
  }

  // Narrows c to its first run of missing pieces; false when none is.
  bool TrimToMissing(Chunk* c) const {
    const std::vector<bool>& have = m_have[c->block];
    uint32_t first = c->piece, end = c->piece + c->count;
    while (first < end && have[first]) ++first;
    if (first == end) return false;
    uint32_t last = first;
    while (last < end && !have[last]) ++last;
    c->piece = first;
    c->count = last - first;
    return true;
  }

  // A tenth of a second in which a request to a router stayed without any
  // answer for longer than a round trip: the router had more asked of it
  // than it sent.
  void NoteWaiting(int64_t now) {
    for (const Request& q : m_requests) {
      if (now - q.sent < kWaitMs || q.lastPiece != 0 || q.router >= m_routers.size()) continue;
      Chunk c = q.chunk;
      if (TrimToMissing(&c)) m_waited[m_routers[q.router].ip].insert(now / 100);
    }
  }
  static const int64_t kWaitMs = 100;

  void SendData(size_t r, const Chunk& c, int64_t now) {
    Router& router = m_routers[r];
    SendTo(router.ip, router.port, p2ptest::DataReq(V().tpt, c.block, c.piece, c.count));
    ++router.inFlight;
    m_requests.push_back(Request{r, c, now, 0});
  }

  // A request is done once all its pieces came; one past its time-out has
  // its missing pieces asked again, and its router asked for a bitmap first
  // (it may have closed the file).
  void ExpireRequests(int64_t now) {
    for (size_t i = 0; i < m_requests.size();) {
      Request& q = m_requests[i];
      Chunk c = q.chunk;
      const bool done = !TrimToMissing(&c);
      const bool lost = q.lastPiece != 0 && now - q.lastPiece >= kLostAfterMs;
      const bool late = lost || now - q.sent >= m_s.requestTimeoutMs;
      if (!done && !late) {
        ++i;
        continue;
      }
      if (q.router < m_routers.size()) {
        Router& r = m_routers[q.router];
        --r.inFlight;
        if (!done && !lost) r.ready = false;  // no answer at all: ask for a bitmap
      }
      if (!done) m_retry.push_back(q.chunk);
      m_requests[i] = m_requests.back();
      m_requests.pop_back();
    }
  }

  void OnPiece(const std::string& d, uint32_t ip, uint16_t, int64_t now) {
    if (d.size() < 28) return;
    const uint32_t block = p2ptest::BE32(d, 14);
    const uint32_t pieceLow = uint32_t(uint8_t(d[18])) << 8 | uint8_t(d[19]);
    const uint32_t length = p2ptest::BE32(d, 20);
    const uint32_t tpt = p2ptest::BE32(d, 24);
    m_served[ip][now / 100] += int64_t(d.size()) - 28;
    const Video& v = V();
    if (tpt != v.tpt) return;  // a late piece of the video before
    if (block >= uint32_t(v.blockNum) || pieceLow >= uint32_t(v.PiecesOf(int(block))))
      return Wrong(ip, block, pieceLow, length, "piece outside the file");
    const int64_t at = int64_t(block) * v.blockSize + int64_t(pieceLow) * kP2PPieceSize;
    const int64_t blockEnd = int64_t(block) * v.blockSize +
                             (int(block) == v.blockNum - 1 ? v.lastBlockSize : v.blockSize);
    const int64_t want = std::min<int64_t>(kP2PPieceSize, blockEnd - at);
    if (int64_t(length) != want || d.size() != 28 + size_t(want))
      return Wrong(ip, block, pieceLow, length, "length");
    if (memcmp(d.data() + 28, v.bytes + at, size_t(want)) != 0)
      return Wrong(ip, block, pieceLow, length, "bytes");
    std::vector<bool>::reference have = m_have[block][pieceLow];
    if (have) {
      ++m_duplicate;
      return;
    }
    for (Request& q : m_requests)
      if (q.chunk.block == block && pieceLow >= q.chunk.piece &&
          pieceLow < q.chunk.piece + q.chunk.count)
        q.lastPiece = now;
    have = true;
    ++m_ok;
    ++m_gotPieces;
    if (m_firstPieceMs == 0) m_firstPieceMs = now;
    if (m_gotPieces == m_totalPieces) {
      ++m_videosDone;
      m_video = (m_video + 1) % int(m_videos.size());
      Reset();
    }
  }

  void Wrong(uint32_t ip, uint32_t block, uint32_t piece, uint32_t length, const char* why) {
    ++m_wrong;
    std::lock_guard<std::mutex> lock(m_totals.mutex);
    ++m_totals.wrongCount;
    if (m_totals.wrong.size() < 100)
      m_totals.wrong.push_back(WrongPiece{m_id, ip, block, piece, length, why});
  }

  void SendTo(uint32_t ip, uint16_t port, const std::string& data) {
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }

  int m_id;
  uint32_t m_ip;
  int m_fd = -1;
  const std::vector<Video>& m_videos;
  const Settings& m_s;
  Totals& m_totals;
  std::mt19937 m_rng;
  int m_video = 0;
  int m_videosDone = 0;
  std::vector<std::vector<bool>> m_have;
  int64_t m_totalPieces = 0, m_gotPieces = 0;
  uint32_t m_cursorBlock = 0, m_cursorPiece = 0;
  std::deque<Chunk> m_retry;
  std::vector<Request> m_requests;
  std::vector<Router> m_routers;
  std::map<uint32_t, std::map<int64_t, int64_t>> m_served;
  std::map<uint32_t, std::set<int64_t>> m_waited;
  int64_t m_lastSeed = -100000;
  int64_t m_ok = 0, m_wrong = 0, m_duplicate = 0, m_firstPieceMs = 0;
};

bool MapVideo(const std::string& dir, Video* v) {
  const std::string path = dir + "/v/" + v->fileName;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size != v->size) {
    close(fd);
    return false;
  }
  void* p = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return false;
  v->bytes = static_cast<const unsigned char*>(p);
  return P2PUtilHelper::CalcP2PBlockInfo(v->size, 1, v->blockNum, v->blockSize, v->lastBlockSize) ==
         0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  std::string videosPath, cdnDir, outDir;
  int players = 10, seconds = 60, threads = 0;
  uint32_t firstIp = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--ps")
      s.psIp = fleet::ParseIp(v);
    else if (k == "--videos")
      videosPath = v;
    else if (k == "--cdn-dir")
      cdnDir = v;
    else if (k == "--players")
      players = atoi(v.c_str());
    else if (k == "--first-ip")
      firstIp = fleet::ParseIp(v);
    else if (k == "--seconds")
      seconds = atoi(v.c_str());
    else if (k == "--out")
      outDir = v;
    else if (k == "--threads")
      threads = atoi(v.c_str());
    else if (k == "--window")
      s.window = atoi(v.c_str());
    else if (k == "--chunk")
      s.chunk = atoi(v.c_str());
    else if (k == "--holders")
      s.holders = atoi(v.c_str());
  }
  std::vector<Video> videos = fleet::ReadVideos<Video>(videosPath);
  if (videos.empty() || s.psIp == 0 || firstIp == 0 || outDir.empty() || players < 1 ||
      s.chunk < 1 || s.chunk > 64 || s.window < 1 || s.holders < 1) {
    fprintf(stderr,
            "usage: fleet_players --ps IP --videos FILE --cdn-dir DIR --players M "
            "--first-ip IP --seconds S --out DIR\n");
    return 2;
  }
  for (Video& v : videos)
    if (!MapVideo(cdnDir, &v)) {
      fprintf(stderr, "cannot map the CDN file %s\n", v.fileName.c_str());
      return 2;
    }
  if (threads < 1) threads = std::max(1, std::min(8, (players + 24) / 25));

  Totals totals;
  std::vector<std::unique_ptr<Player>> all;
  for (int i = 0; i < players; ++i) {
    all.emplace_back(new Player(i, firstIp + uint32_t(i), videos, s, totals));
    if (!all.back()->Open()) {
      fprintf(stderr, "player %d: cannot bind %s\n", i, Dotted(firstIp + uint32_t(i)).c_str());
      return 1;
    }
  }
  const int64_t end = NowMs() + int64_t(seconds) * 1000;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      std::vector<Player*> mine;
      for (int i = t; i < players; i += threads) mine.push_back(all[size_t(i)].get());
      std::vector<pollfd> fds;
      for (Player* p : mine) fds.push_back(pollfd{p->Fd(), POLLIN, 0});
      int64_t lastStep = 0;
      for (int64_t now = NowMs(); now < end; now = NowMs()) {
        if (poll(fds.data(), fds.size(), 10) > 0)
          for (size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents & POLLIN) mine[i]->Receive(now);
        if (now - lastStep >= 10) {
          lastStep = now;
          for (Player* p : mine) p->Step(now);
        }
      }
    });
  for (std::thread& w : workers) w.join();

  FILE* out = fopen((outDir + "/players.csv").c_str(), "w");
  if (out == nullptr) return 1;
  fprintf(out,
          "player,ip,video,videos_done,pieces_ok,pieces_wrong,duplicates,got,total,first_ms\n");
  for (const auto& p : all) p->Write(out);
  fclose(out);
  out = fopen((outDir + "/served.csv").c_str(), "w");
  if (out == nullptr) return 1;
  fprintf(out, "router,decisecond,bytes,waited\n");
  std::map<uint32_t, std::map<int64_t, int64_t>> served;  // router -> 100 ms -> bytes
  std::map<uint32_t, std::set<int64_t>> waited;           // router -> 100 ms asked for more
  for (const auto& p : all) p->AddServed(served, waited);
  for (const auto& r : waited)
    for (int64_t d : r.second) served[r.first][d] += 0;
  for (const auto& r : served)
    for (const auto& sec : r.second)
      fprintf(out, "%s,%lld,%lld,%d\n", Dotted(r.first).c_str(), static_cast<long long>(sec.first),
              static_cast<long long>(sec.second), waited[r.first].count(sec.first) ? 1 : 0);
  fclose(out);
  out = fopen((outDir + "/wrong.csv").c_str(), "w");
  if (out == nullptr) return 1;
  fprintf(out, "player,router,block,piece,length,why\n");
  for (const WrongPiece& w : totals.wrong)
    fprintf(out, "%d,%s,%u,%u,%u,%s\n", w.player, Dotted(w.router).c_str(), w.block, w.piece,
            w.length, w.why.c_str());
  fclose(out);
  printf("players done: %lld wrong pieces\n", static_cast<long long>(totals.wrongCount));
  return 0;
}
