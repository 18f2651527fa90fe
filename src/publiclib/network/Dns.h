// Host-name resolution with a process-wide cache of up to 16 IPv4 addresses
// per host, kept for the life of the process. Any thread may call it.
//
// Every system lookup runs on the resolver's lookup thread, a long-lived
// thread fed by a bounded queue (at most kMaxPendingLookups hosts queued or
// running; a further miss fails at once). A caller waits for its lookup at
// most its own time-out, so a resolver that hangs delays it by that time-out,
// never longer. When every lookup thread has been busy for HangMs while
// another lookup waits, a spare thread takes the queue (at most
// kMaxLookupThreads in all); a spare ends once it finds nothing to do while
// another thread is idle. Callers asking for the same host while its lookup
// is queued or running share it. A lookup that outlives its callers still
// fills the cache when it succeeds. A lookup that fails (or finds no IPv4
// address) is the answer for that host for FailureHoldMs: callers that retry
// every second do not send the name service a query every second while it
// cannot answer. The resolver's lock is never held during a lookup or a
// completion callback.
#pragma once

#include <stddef.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace publiclib {

class Dns {
 public:
  static constexpr size_t kMaxAddresses = 16;
  static constexpr size_t kMaxPendingLookups = 8;
  static constexpr size_t kMaxLookupThreads = 4;
  // How long all lookup threads may be busy while a lookup waits in the
  // queue before a spare thread starts (default 1000 ms).
  static std::atomic<int> HangMs;
  // How long a failed lookup stays the answer for its host (default 60000
  // ms); the next call after it asks the resolver again.
  static std::atomic<int> FailureHoldMs;

  // The resolver behind a cache miss: fills out with the host's IPv4
  // addresses (host order) in the order the system returned them and answers
  // 0, or a getaddrinfo error code. A seam for tests; the default asks
  // getaddrinfo (stream sockets, TCP, any family). It runs on a lookup thread.
  typedef int (*Resolver)(const char* host, std::vector<unsigned>& out);
  // Completion of LookupAsync: the addresses found (host order, at most 16),
  // empty when the lookup failed or its time-out passed first.
  typedef std::function<void(const std::vector<unsigned>& found)> Done;

  // Empties out, then fills it with the host's addresses (host order, at most
  // 16) and answers their number. 0 for a null or empty host, a failed
  // lookup or an answer without IPv4 addresses (and then at once, without a
  // lookup, for FailureHoldMs), a full queue and a lookup still running after
  // timeoutMs (timeoutMs <= 0: waits for the resolver without a bound).
  static int GetHostByName(const char* host, std::vector<unsigned>& out, int timeoutMs);
  // The cache alone: never starts a lookup and never blocks beyond the
  // resolver's lock. The number of addresses, 0 when the host is not cached.
  static int GetCachedHostByName(const char* host, std::vector<unsigned>& out);
  // GetHostByName for threads that must not wait (the TCP layer's). Empties
  // out; then answers
  //   1 when the host is cached: out holds its addresses, done is not called;
  //   0 when the lookup is queued (or shared): done is called exactly once,
  //     without the resolver's lock, when the lookup ends or timeoutMs
  //     (> 0) has passed, whichever comes first (on a resolver thread), or
  //     with an empty result at Stop (on Stop's caller);
  //  -1 for a null or empty host, a host whose lookup failed within
  //     FailureHoldMs, a full queue or no thread to run the lookup: done is
  //     not called.
  static int LookupAsync(const char* host, int timeoutMs, Done done, std::vector<unsigned>& out);

  // One lookup through the installed resolver, bypassing the cache: empties
  // out, fills it (host order, at most 16) and answers the number found; 0
  // for a null or empty host, a failed lookup or a full queue. Runs on the
  // lookup thread like every other lookup and waits for it without a bound.
  // For callers that keep their own address lists and must see a changed
  // answer on every attempt.
  static int Resolve(const char* host, std::vector<unsigned>& out);

  // A server's IPv4 address (host order) into ip: a dotted text as it
  // stands, otherwise the first address GetHostByName gives within
  // timeoutMs. False for an empty host, no address, or 255.255.255.255.
  static bool ServerAddress(const std::string& host, int timeoutMs, unsigned& ip);

  // Installs a resolver (null restores the system one) and empties the
  // cache; lookups of the previous resolver still queued or running answer
  // their callers but store nothing.
  static void SetResolver(Resolver resolver);
  static int SystemResolver(const char* host, std::vector<unsigned>& out);

  // Shut-down: fails every queued lookup and every LookupAsync wait at once
  // and lets the resolver's threads end (an idle one at once, a busy one
  // after its lookup) without waiting for them. A later lookup starts them
  // again.
  static void Stop();

  // Threads the resolver has started in this process (lookup threads and
  // the one that keeps the time-outs of LookupAsync).
  static unsigned ThreadsStarted();
};

}  // namespace publiclib
