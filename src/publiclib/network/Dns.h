// Host-name resolution with a process-wide cache of up to 16 IPv4 addresses
// per host, kept for the life of the process. Any thread may call it; the
// cache lock is held only while the cache is read or written, never during
// the system lookup, which blocks the caller on a miss.
#pragma once

#include <string>
#include <vector>

namespace publiclib {

class Dns {
 public:
  static constexpr size_t kMaxAddresses = 16;

  // The resolver behind a cache miss: fills out with the host's IPv4
  // addresses (host order) in the order the system returned them and answers
  // 0, or a getaddrinfo error code. A seam for tests; the default asks
  // getaddrinfo (stream sockets, TCP, any family).
  typedef int (*Resolver)(const char* host, std::vector<unsigned>& out);

  // Empties out, then fills it with the host's addresses (host order, at most
  // 16) and answers their number: 0 for a null or empty host, a failed lookup
  // or an answer without IPv4 addresses, none of which is cached, so the next
  // call asks again. timeoutMs is accepted and not used.
  static int GetHostByName(const char* host, std::vector<unsigned>& out, int timeoutMs);

  // One lookup through the installed resolver, bypassing the cache: empties
  // out, fills it (host order, at most 16) and answers the number found; 0
  // for a null or empty host or a failed lookup. For callers that keep their
  // own address lists and must see a changed answer on every attempt.
  static int Resolve(const char* host, std::vector<unsigned>& out);

  // Installs a resolver (null restores the system one) and empties the cache.
  static void SetResolver(Resolver resolver);
  static int SystemResolver(const char* host, std::vector<unsigned>& out);
};

}  // namespace publiclib
