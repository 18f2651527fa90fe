#include "publiclib/network/Dns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "publiclib/Mutex.h"

namespace publiclib {

namespace {

// One system lookup on its helper thread, shared by the callers waiting
// for it.
struct Lookup {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::vector<unsigned> found;
};

struct Cache {
  Mutex lock;
  std::map<std::string, std::vector<unsigned>> hosts;
  std::map<std::string, std::shared_ptr<Lookup>> pending;
  uint64_t generation = 0;  // moves with each SetResolver
};

// Never destroyed: a helper thread may still finish its lookup while the
// process exits.
Cache& TheCache() {
  static Cache* cache = new Cache;
  return *cache;
}

std::atomic<Dns::Resolver> g_resolver{&Dns::SystemResolver};

void RunLookup(const std::string host, const std::shared_ptr<Lookup> lookup, Dns::Resolver resolver,
               uint64_t generation) {
  std::vector<unsigned> found;
  if (resolver(host.c_str(), found) != 0) found.clear();
  if (found.size() > Dns::kMaxAddresses) found.resize(Dns::kMaxAddresses);
  Cache& cache = TheCache();
  {
    AutoLock lock(cache.lock);
    if (cache.generation == generation) {
      // An answer without IPv4 addresses is not kept: the next call asks again.
      if (!found.empty()) cache.hosts[host] = found;
      auto it = cache.pending.find(host);
      if (it != cache.pending.end() && it->second == lookup) cache.pending.erase(it);
    }
  }
  {
    std::lock_guard<std::mutex> guard(lookup->m);
    lookup->found.swap(found);
    lookup->done = true;
  }
  lookup->cv.notify_all();
}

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
  Cache& cache = TheCache();
  AutoLock lock(cache.lock);
  g_resolver.store(resolver != nullptr ? resolver : &Dns::SystemResolver);
  ++cache.generation;
  cache.hosts.clear();
  cache.pending.clear();
}

int Dns::Resolve(const char* host, std::vector<unsigned>& out) {
  out.clear();
  if (host == nullptr || host[0] == '\0') return 0;
  try {
    if (g_resolver.load()(host, out) != 0) out.clear();
  } catch (...) {  // out of memory
    out.clear();
  }
  if (out.size() > kMaxAddresses) out.resize(kMaxAddresses);
  return static_cast<int>(out.size());
}

int Dns::GetCachedHostByName(const char* host, std::vector<unsigned>& out) {
  out.clear();
  if (host == nullptr || host[0] == '\0') return 0;
  Cache& cache = TheCache();
  AutoLock lock(cache.lock);
  auto it = cache.hosts.find(host);
  if (it == cache.hosts.end()) return 0;
  out = it->second;
  return static_cast<int>(out.size());
}

bool Dns::ServerAddress(const std::string& host, int timeoutMs, unsigned& ip) {
  if (host.empty()) return false;
  in_addr numeric{};
  if (inet_pton(AF_INET, host.c_str(), &numeric) == 1) {
    ip = ntohl(numeric.s_addr);
    return ip != 0xFFFFFFFFu;
  }
  std::vector<unsigned> found;
  if (GetHostByName(host.c_str(), found, timeoutMs) <= 0 || found[0] == 0xFFFFFFFFu) return false;
  ip = found[0];
  return true;
}

int Dns::GetHostByName(const char* host, std::vector<unsigned>& out, int timeoutMs) {
  out.clear();
  if (host == nullptr || host[0] == '\0') return 0;
  Cache& cache = TheCache();
  std::shared_ptr<Lookup> lookup;
  try {
    AutoLock lock(cache.lock);
    auto hit = cache.hosts.find(host);
    if (hit != cache.hosts.end()) {
      out = hit->second;
      return static_cast<int>(out.size());
    }
    auto running = cache.pending.find(host);
    if (running != cache.pending.end()) {
      lookup = running->second;
    } else {
      if (cache.pending.size() >= kMaxPendingLookups) return 0;
      lookup = std::make_shared<Lookup>();
      auto entry = cache.pending.emplace(host, lookup).first;
      try {
        // The helper needs the cache lock to finish, so it cannot end
        // before its entry is in place.
        std::thread(RunLookup, std::string(host), lookup, g_resolver.load(), cache.generation)
            .detach();
      } catch (...) {
        cache.pending.erase(entry);
        return 0;
      }
    }
  } catch (...) {  // out of memory
    return 0;
  }

  std::unique_lock<std::mutex> guard(lookup->m);
  if (timeoutMs > 0) {
    if (!lookup->cv.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                             [&] { return lookup->done; }))
      return 0;
  } else {
    lookup->cv.wait(guard, [&] { return lookup->done; });
  }
  out = lookup->found;
  return static_cast<int>(out.size());
}

}  // namespace publiclib
