// The shared servers of a fleet run, in one process inside the servers'
// network namespace: the prepush server (naming the same videos to every
// router), its report server, the auth, TPT, time, video-information and
// video-key services, the ads and HLS information services, the report sink
// and the peer server (logins, heartbeats, resource reports; seed queries
// answered with the routers that hold a file) and the configuration service
// (answering the settings given with --config, none by default). The CDN is
// a real web server beside it. Every service listens on the address the hosts file gives its
// name, on the daemon's port for it.
//
// Every peer-server message and every prepush query is written to the event
// file as one CSV line: ms since the epoch, kind, sender address, sender
// port, two figures of the kind. The peer server can be restarted once
// (state lost, silent for a while) to show the routers' reconnect wave.
//
//   fleet_servers --hosts H --videos V --events E [--hb-interval S]
//                 [--restart-at S --down S] [--config KEY=VALUE,...]
// Ends on SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FleetCommon.h"
#include "app/prepush/PrepushProtocol.h"
#include "p2p/p2pservice/PeerServerProtocol.h"
#include "p2p/p2pupload/PeerRequests.h"
#include "p2p/p2pvfs/FakeP2PCache.h"
#include "publiclib/videocomm/CVideoPacket.h"
#include "support/AuthFrames.h"
#include "support/HttpQuery.h"
#include "support/LoopbackHttpServer.h"
#include "support/LoopbackTcpServer.h"
#include "support/PeerServerFrames.h"
#include "support/PrepushFrames.h"
#include "support/TptFrames.h"
#include "support/UdpServer.h"

using testsupport::LoopbackHttpServer;
using testsupport::LoopbackTcpServer;
using testsupport::PsFrame;
using testsupport::PsRequest;
using testsupport::UdpServer;

namespace {

std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

using fleet::Dotted;
using fleet::NowMs;
typedef fleet::VideoLine Video;

// One CSV line per event, flushed as it is written.
class EventLog {
 public:
  explicit EventLog(const std::string& path) : m_file(fopen(path.c_str(), "w")) {
    if (m_file != nullptr) fprintf(m_file, "ms,kind,ip,port,a,b\n");
  }
  ~EventLog() {
    if (m_file != nullptr) fclose(m_file);
  }
  bool Ok() const { return m_file != nullptr; }
  void Add(const char* kind, unsigned ip, unsigned port, const std::string& a,
           const std::string& b) {
    std::lock_guard<std::mutex> lock(m_mutex);
    fprintf(m_file, "%lld,%s,%s,%u,%s,%s\n", static_cast<long long>(NowMs()), kind,
            Dotted(ip).c_str(), port, a.c_str(), b.c_str());
    fflush(m_file);
  }

 private:
  std::mutex m_mutex;
  FILE* m_file;
};

LoopbackHttpServer::Response Http(const std::string& body, int status = 200) {
  return LoopbackHttpServer::Reply(LoopbackHttpServer::Answer(status, body));
}

// The peer server's record of the routers logged in: by sender address,
// with the files each last reported. A restart forgets all of it.
class PeerServerState {
 public:
  struct Router {
    int64_t uin = 0;
    std::set<std::string> files;
  };
  int64_t Login(uint64_t key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Router& r = m_routers[key];
    r.uin = ++m_lastUin;
    return r.uin;
  }
  bool Known(uint64_t key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_routers.count(key) != 0;
  }
  bool Report(uint64_t key, const p2p_server::ReportResourceRequest& req) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_routers.find(key);
    if (it == m_routers.end()) return false;
    if (req.full) it->second.files.clear();
    for (const std::string& id : req.deletedFiles) it->second.files.erase(id);
    for (const p2p_server::ReportFileInfo& f : req.addedFiles) it->second.files.insert(f.fileId);
    return true;
  }
  std::vector<uint64_t> Holders(const std::string& fileId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<uint64_t> out;
    for (const auto& kv : m_routers)
      if (kv.second.files.count(fileId) != 0) out.push_back(kv.first);
    return out;
  }
  void Forget() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_routers.clear();
  }

 private:
  std::mutex m_mutex;
  std::map<uint64_t, Router> m_routers;
  int64_t m_lastUin = 1000;
};

uint64_t Key(unsigned ip, unsigned short port) { return uint64_t(ip) << 16 | port; }

// The address the hosts file gives the daemon's server name; 0 when absent.
unsigned HostOf(const std::map<std::string, unsigned>& hosts, const char* name) {
  auto it = hosts.find(std::string(name) + ".vidhub.invalid");
  return it == hosts.end() ? 0 : it->second;
}

// The four services of the peer server, each on its own address.
class PeerServer {
 public:
  PeerServer(const std::map<std::string, unsigned>& hosts, EventLog& events, int hbInterval)
      : m_hosts(hosts), m_events(events), m_hbInterval(hbInterval) {}

  bool Start() {
    using p2p_server::PS_RESULT_OK;
    using p2p_server::PS_RESULT_RELOGIN;
    m_login.reset(new UdpServer(Host("ps-login"), 55850,
                                [this](const std::string& d, unsigned ip, unsigned short port) {
                                  p2p_server::LoginRequest req;
                                  if (!PsRequest(d, PS_LOGIN_CMD, &req))
                                    return Odd("login", ip, port);
                                  p2p_server::LoginReply r;
                                  r.uin = m_state.Login(Key(ip, port));
                                  r.userKey = "fleet-key-" + std::to_string(r.uin);
                                  r.heartbeat.interval = int16_t(m_hbInterval);
                                  r.heartbeat.maxMissed = 10;
                                  r.realAddress = p2p_server::AddressNumber(ip);
                                  r.realPort = p2p_server::PortNumber(port);
                                  m_events.Add("login", ip, port, std::to_string(r.uin), req.guid);
                                  return PsFrame(PS_LOGIN_CMD, r);
                                }));
    m_heartbeat.reset(new UdpServer(
        Host("ps-heartbeat"), 30013,
        [this](const std::string& d, unsigned ip, unsigned short port) {
          p2p_server::HeartbeatRequest req;
          if (!PsRequest(d, PS_HEARTBEAT_CMD, &req)) return Odd("heartbeat", ip, port);
          p2p_server::HeartbeatReply r;
          r.result = m_state.Known(Key(ip, port)) ? PS_RESULT_OK : PS_RESULT_RELOGIN;
          m_events.Add("heartbeat", ip, port, std::to_string(r.result),
                       std::to_string(req.uploadSpeed) + ";" + std::to_string(req.appMemory) + ";" +
                           std::to_string(req.cachedFiles));
          return PsFrame(PS_HEARTBEAT_CMD, r);
        }));
    m_report.reset(new UdpServer(
        Host("ps-report"), 30011, [this](const std::string& d, unsigned ip, unsigned short port) {
          p2p_server::ReportResourceRequest req;
          if (!PsRequest(d, PS_REPORT_RESOURCE_CMD, &req)) return Odd("report", ip, port);
          p2p_server::ResultReply r;
          r.result = m_state.Report(Key(ip, port), req) ? PS_RESULT_OK : PS_RESULT_RELOGIN;
          std::string ids;
          for (const p2p_server::ReportFileInfo& f : req.addedFiles)
            ids += (ids.empty() ? "" : ";") + f.fileId;
          m_events.Add(req.full ? "report_full" : "report", ip, port, std::to_string(r.result),
                       ids);
          return PsFrame(PS_REPORT_RESOURCE_CMD, r);
        }));
    // Players ask here which routers hold a file (routers never do).
    m_seed.reset(new UdpServer(
        Host("ps-seed"), 18888, [this](const std::string& d, unsigned ip, unsigned short port) {
          p2p_server::SeedQueryRequest req;
          if (!PsRequest(d, PS_QUERY_SEED_CMD, &req)) return Odd("seed", ip, port);
          p2p_server::SeedQueryReply r;
          r.result = PS_RESULT_OK;
          r.f1 = req.fileId;
          p2p_server::SeedSrcReturn src;
          for (uint64_t k : m_state.Holders(req.fileId)) {
            p2p_server::SeedInfo s;
            s.address1 = p2p_server::AddressNumber(unsigned(k >> 16));
            s.port1 = p2p_server::PortNumber(uint16_t(k & 0xFFFF));
            src.seeds.push_back(s);
          }
          m_events.Add("seed", ip, port, req.fileId, std::to_string(src.seeds.size()));
          r.sources.push_back(src);
          return PsFrame(PS_QUERY_SEED_CMD, r);
        }));
    return m_login->Ok() && m_heartbeat->Ok() && m_report->Ok() && m_seed->Ok();
  }

  // Ends all four services and forgets every router.
  void Stop() {
    m_login.reset();
    m_heartbeat.reset();
    m_report.reset();
    m_seed.reset();
    m_state.Forget();
  }

 private:
  unsigned Host(const char* name) const { return HostOf(m_hosts, name); }
  // A datagram that is not the request of its service: logged, not answered.
  std::string Odd(const char* service, unsigned ip, unsigned short port) {
    m_events.Add("undecoded", ip, port, service, "");
    return std::string();
  }

  std::map<std::string, unsigned> m_hosts;
  EventLog& m_events;
  int m_hbInterval;
  PeerServerState m_state;
  std::unique_ptr<UdpServer> m_login, m_heartbeat, m_report, m_seed;
};

bool ReadHosts(const std::string& path, std::map<std::string, unsigned>* hosts) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string ip, name;
    if (!(fields >> ip >> name)) continue;
    const uint32_t address = fleet::ParseIp(ip);
    if (address != 0) (*hosts)[name] = address;
  }
  return !hosts->empty();
}

const Video* ByVid(const std::vector<Video>& videos, const std::string& vid) {
  for (const Video& v : videos)
    if (v.vid == vid) return &v;
  return nullptr;
}

std::string FormField(const std::string& body, const std::string& name) {
  return testsupport::QueryValue(testsupport::ParseQuery("?" + body), name);
}

const char kFormat[] = "10203";

}  // namespace

int main(int argc, char** argv) {
  std::string hostsPath, videosPath, eventsPath, config;
  int hbInterval = 25, restartAt = 0, down = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--hosts")
      hostsPath = v;
    else if (k == "--videos")
      videosPath = v;
    else if (k == "--events")
      eventsPath = v;
    else if (k == "--hb-interval")
      hbInterval = atoi(v.c_str());
    else if (k == "--restart-at")
      restartAt = atoi(v.c_str());
    else if (k == "--down")
      down = atoi(v.c_str());
    else if (k == "--config")
      config = v;
  }
  std::map<std::string, unsigned> hosts;
  const std::vector<Video> videos = fleet::ReadVideos<Video>(videosPath);
  if (!ReadHosts(hostsPath, &hosts) || videos.empty()) {
    fprintf(stderr, "usage: fleet_servers --hosts FILE --videos FILE --events FILE\n");
    return 2;
  }
  EventLog events(eventsPath);
  if (!events.Ok()) {
    fprintf(stderr, "cannot write %s\n", eventsPath.c_str());
    return 2;
  }
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  signal(SIGPIPE, SIG_IGN);
  auto Host = [&](const char* name) { return HostOf(hosts, name); };
  const int64_t validUntil = int64_t(time(nullptr)) + 86400;

  // Prepush server: every query gets every video.
  LoopbackTcpServer prepush(Host("prepush"), 1863, [&](std::string& in, size_t) {
    std::string frame;
    if (!testsupport::TakeFrame(in, &frame)) return std::string();
    CVideoPacket packet;
    PrePush::PrePushReq req;
    if (!testsupport::ParsePrepushQuery(frame, packet, req)) return std::string();
    events.Add("prepush_query", 0, 0, req.guid, std::to_string(req.last_resources.size()));
    PrePush::PrePushResp resp;
    resp.is_pre_user_ = 1;
    resp.is_pre_time_ = 1;
    resp.download_mode = -1;
    for (const Video& v : videos) {
      PrePush::PrePushVidResource r;
      r.vid = v.vid;
      r.valid_time = validUntil;
      r.format = kFormat;
      r.downtype = 1;
      r.fileid = v.fileId;
      resp.resources.push_back(r);
    }
    return testsupport::PrepushAnswer(resp);
  });
  LoopbackTcpServer prepushReport(Host("prepush-report"), 1863, [&](std::string& in, size_t) {
    std::string frame;
    if (!testsupport::TakeFrame(in, &frame)) return std::string();
    return testsupport::PrepushFrame(PREPUSH_FILEID_REPORT_CMD,
                                     prepush_protocol::EncodeBody(HlsFileIdReportRsp()));
  });
  LoopbackTcpServer auth(Host("auth"), 8080, [&](std::string& in, size_t) {
    if (!testsupport::TakeAuthRequest(in)) return std::string();
    return testsupport::AuthTokenReply("fleet-token");
  });
  // TPT server: the blob of the video whose file name is the key.
  LoopbackTcpServer tpt(Host("tpt"), 443, [&](std::string& in, size_t) {
    std::string key;
    if (!testsupport::TakeTptRequest(in, &key)) return std::string();
    for (const Video& v : videos)
      if (v.fileName == key) return testsupport::TptResponse(0, p2ptest::TptBlob(v.tpt));
    return testsupport::TptResponse(9, std::string());
  });
  // Time, video-information and video-key service.
  LoopbackHttpServer video(
      [&](const std::string& req) {
        if (req.rfind("GET /checktime?", 0) == 0)
          return Http("<root><s>o</s><t>" + std::to_string(time(nullptr)) +
                      "</t><rand>fleet-rand</rand></root>");
        const std::string body = LoopbackHttpServer::BodyOf(req);
        const Video* v = ByVid(videos, FormField(body, "vid"));
        if (v == nullptr) return Http("", 404);
        if (req.rfind("POST /getvrinfo ", 0) == 0)
          return Http("<root><s>o</s><vl><cnt>1</cnt><vi><vid>" + v->vid + "</vid><format>" +
                      kFormat + "</format><fn>" + v->fileName + "</fn><fs>" +
                      std::to_string(v->size) +
                      "</fs><ul><ui><url>http://cdn.vidhub.invalid/v/</url><vt>7</vt></ui></ul>"
                      "<cl><fc>0</fc><keyid>K1</keyid></cl></vi></vl></root>");
        if (req.rfind("POST /getvbkey ", 0) == 0)
          return Http("<root><s>o</s><vl><vi><vid>" + v->vid + "</vid><filename>" + v->fileName +
                      "</filename><cl><ci><idx>0</idx><key>VKEY-" + v->vid +
                      "</key></ci></cl></vi></vl></root>");
        return Http("", 404);
      },
      Host("vv"), 80);
  LoopbackHttpServer ads([](const std::string&) { return Http("{\"adsessionkey\":\"ADS-1\"}"); },
                         Host("ads"), 80);
  LoopbackHttpServer hlsInfo([](const std::string&) { return Http("", 404); }, Host("vinfo"), 80);
  // Report sink: every report is taken.
  LoopbackHttpServer kiva(
      [&](const std::string& req) {
        const std::string target = testsupport::RequestTarget(req);
        events.Add("kiva", 0, 0, testsupport::QueryValue(testsupport::ParseQuery(target), "KivaId"),
                   "");
        return Http("ok");
      },
      Host("kiva"), 80);

  // Configuration service: the given settings as the daemon reads them.
  std::string settings;
  for (size_t at = 0; at < config.size();) {
    size_t end = config.find(',', at);
    if (end == std::string::npos) end = config.size();
    const std::string item = config.substr(at, end - at);
    const size_t eq = item.find('=');
    if (eq != std::string::npos)
      settings += (settings.empty() ? "\"" : ",\"") + item.substr(0, eq) + "\":\"" +
                  item.substr(eq + 1) + "\"";
    at = end + 1;
  }
  LoopbackHttpServer configService(
      [&](const std::string&) { return Http("WROutputJson={" + settings + "}"); }, Host("config"),
      80);

  PeerServer ps(hosts, events, hbInterval);
  const bool psUp = ps.Start();
  if (!(prepush.Ok() && prepushReport.Ok() && auth.Ok() && tpt.Ok() && video.Ok() && ads.Ok() &&
        hlsInfo.Ok() && kiva.Ok() && configService.Ok() && psUp)) {
    fprintf(stderr, "a server could not listen\n");
    return 1;
  }
  printf("fleet servers up\n");
  fflush(stdout);

  const auto start = std::chrono::steady_clock::now();
  bool restarted = false;
  while (!g_stop.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!restarted && restartAt > 0 && elapsed >= std::chrono::seconds(restartAt)) {
      restarted = true;
      ps.Stop();
      events.Add("ps_down", 0, 0, "", "");
      for (int i = 0; i < down * 10 && !g_stop.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!ps.Start()) fprintf(stderr, "peer server could not listen again\n");
      events.Add("ps_up", 0, 0, "", "");
    }
  }
  ps.Stop();
  return 0;
}
