// What the fleet's servers and players share: the wall clock of their
// event files, address texts and the run's list of videos.
#pragma once

#include <arpa/inet.h>
#include <stdint.h>
#include <time.h>

#include <fstream>
#include <string>
#include <vector>

namespace fleet {

// Milliseconds since the epoch: the time stamps of every file of a run.
inline int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Dotted text of a host-order IPv4 address.
inline std::string Dotted(uint32_t ip) {
  in_addr a;
  a.s_addr = htonl(ip);
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, text, sizeof(text));
  return text;
}

// Host-order address of a dotted text; 0 for anything else.
inline uint32_t ParseIp(const std::string& text) {
  in_addr a;
  return inet_pton(AF_INET, text.c_str(), &a) == 1 ? ntohl(a.s_addr) : 0;
}

// One line of the run's video list: "vid file-name size tpt-id file-id".
struct VideoLine {
  std::string vid;
  std::string fileName;  // the CDN's file name, also the TPT key
  int64_t size = 0;
  uint32_t tpt = 0;
  int64_t fileId = 0;
};

// The run's videos, in order; empty when the file cannot be read.
template <class V>
std::vector<V> ReadVideos(const std::string& path) {
  std::vector<V> videos;
  std::ifstream in(path);
  V v;
  while (in >> v.vid >> v.fileName >> v.size >> v.tpt >> v.fileId) videos.push_back(v);
  return videos;
}

}  // namespace fleet
