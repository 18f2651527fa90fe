// Host-name resolution with a process-wide cache of up to 16 IPv4 addresses
// per host, kept for the life of the process. Any thread may call it.
//
// A cache miss hands the system lookup to a helper thread of its own and
// waits for it at most the caller's time-out: a resolver that hangs delays
// its caller by that time-out, never longer. Callers asking for the same
// host while its lookup runs share it; at most kMaxPendingLookups lookups
// run at once (a further miss fails at once). A lookup that outlives its
// callers still fills the cache when it succeeds. The cache lock is held
// only while the cache is read or written, never during the lookup.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

namespace publiclib {

class Dns {
 public:
  static constexpr size_t kMaxAddresses = 16;
  static constexpr size_t kMaxPendingLookups = 8;

  // The resolver behind a cache miss: fills out with the host's IPv4
  // addresses (host order) in the order the system returned them and answers
  // 0, or a getaddrinfo error code. A seam for tests; the default asks
  // getaddrinfo (stream sockets, TCP, any family). It runs on a helper thread.
  typedef int (*Resolver)(const char* host, std::vector<unsigned>& out);

  // Empties out, then fills it with the host's addresses (host order, at most
  // 16) and answers their number. 0 for a null or empty host, a failed
  // lookup, an answer without IPv4 addresses (none of them cached, so the
  // next call asks again) and a lookup still running after timeoutMs
  // (timeoutMs <= 0: waits for the resolver without a bound).
  static int GetHostByName(const char* host, std::vector<unsigned>& out, int timeoutMs);
  // The cache alone: never starts a lookup and never blocks beyond the
  // cache lock. The number of addresses, 0 when the host is not cached.
  static int GetCachedHostByName(const char* host, std::vector<unsigned>& out);

  // One lookup through the installed resolver, bypassing the cache: empties
  // out, fills it (host order, at most 16) and answers the number found; 0
  // for a null or empty host or a failed lookup. For callers that keep their
  // own address lists and must see a changed answer on every attempt.
  static int Resolve(const char* host, std::vector<unsigned>& out);

  // A server's IPv4 address (host order) into ip: a dotted text as it
  // stands, otherwise the first address GetHostByName gives within
  // timeoutMs. False for an empty host, no address, or 255.255.255.255.
  static bool ServerAddress(const std::string& host, int timeoutMs, unsigned& ip);

  // Installs a resolver (null restores the system one) and empties the
  // cache; lookups of the previous resolver still running store nothing.
  static void SetResolver(Resolver resolver);
  static int SystemResolver(const char* host, std::vector<unsigned>& out);
};

}  // namespace publiclib
