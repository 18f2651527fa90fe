#include "publiclib/network/Dns.h"

#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <map>

#include "publiclib/Mutex.h"

namespace publiclib {

namespace {

struct Cache {
  Mutex lock;
  std::map<std::string, std::vector<unsigned>> hosts;
};

Cache& TheCache() {
  static Cache cache;
  return cache;
}

std::atomic<Dns::Resolver> g_resolver{&Dns::SystemResolver};

}  // namespace

int Dns::SystemResolver(const char* host, std::vector<unsigned>& out) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  struct addrinfo* list = nullptr;
  const int rc = getaddrinfo(host, nullptr, &hints, &list);
  if (rc != 0) return rc;
  for (struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addr == nullptr ||
        ai->ai_addrlen < static_cast<socklen_t>(sizeof(struct sockaddr_in)))
      continue;
    const struct sockaddr_in* sin = reinterpret_cast<const struct sockaddr_in*>(ai->ai_addr);
    out.push_back(ntohl(sin->sin_addr.s_addr));
  }
  freeaddrinfo(list);
  return 0;
}

void Dns::SetResolver(Resolver resolver) {
  g_resolver.store(resolver != nullptr ? resolver : &Dns::SystemResolver);
  Cache& cache = TheCache();
  AutoLock lock(cache.lock);
  cache.hosts.clear();
}

int Dns::Resolve(const char* host, std::vector<unsigned>& out) {
  out.clear();
  if (host == nullptr || host[0] == '\0') return 0;
  if (g_resolver.load()(host, out) != 0) out.clear();
  if (out.size() > kMaxAddresses) out.resize(kMaxAddresses);
  return static_cast<int>(out.size());
}

int Dns::GetHostByName(const char* host, std::vector<unsigned>& out, int timeoutMs) {
  (void)timeoutMs;
  out.clear();
  if (host == nullptr || host[0] == '\0') return 0;
  Cache& cache = TheCache();
  {
    AutoLock lock(cache.lock);
    auto it = cache.hosts.find(host);
    if (it != cache.hosts.end()) {
      out = it->second;
      return static_cast<int>(out.size());
    }
  }
  std::vector<unsigned> found;
  if (g_resolver.load()(host, found) != 0) return 0;
  if (found.size() > kMaxAddresses) found.resize(kMaxAddresses);
  // An answer without IPv4 addresses is not kept: the next call asks again.
  if (found.empty()) return 0;
  {
    AutoLock lock(cache.lock);
    cache.hosts[host] = found;
  }
  out.swap(found);
  return static_cast<int>(out.size());
}

}  // namespace publiclib
