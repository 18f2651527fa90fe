#include "publiclib/network/Dns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "publiclib/Mutex.h"

namespace publiclib {

std::atomic<int> Dns::HangMs{1000};
std::atomic<int> Dns::FailureHoldMs{60000};

namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One system lookup, shared by every caller that asks for its host while it
// is queued or running.
struct Job {
  std::string host;
  bool cached = true;  // a lookup of the cache (false: Resolve)
  Dns::Resolver resolver = nullptr;
  uint64_t generation = 0;
  bool done = false;
  std::vector<unsigned> found;
};

// A LookupAsync caller waiting for its job.
struct AsyncWait {
  std::shared_ptr<Job> job;
  int64_t deadline;  // steady ms; INT64_MAX: none
  Dns::Done done;
};

struct LookupThread {
  explicit LookupThread(uint64_t e) : epoch(e) {}
  const uint64_t epoch;  // the Stop epoch it was started in
  bool busy = false;
  int64_t since = 0;  // steady ms when it took its lookup
};

// Everything here, and the fields of its jobs and threads, is under lock.
struct State {
  CondMutex lock;
  std::condition_variable work;      // lookup threads wait for a job
  std::condition_variable keeper;    // the keeper waits for its next duty
  std::condition_variable answered;  // waiting callers, for any job
  std::map<std::string, std::vector<unsigned>> hosts GUARDED_BY(lock);
  // Hosts whose last lookup failed, with the steady ms until which the
  // failure is the answer; at most kMaxFailedHosts.
  std::map<std::string, int64_t> failed GUARDED_BY(lock);
  // Queued and running jobs by (cached, host); bounded by kMaxPendingLookups.
  std::map<std::pair<bool, std::string>, std::shared_ptr<Job>> pending GUARDED_BY(lock);
  std::deque<std::shared_ptr<Job>> queue GUARDED_BY(lock);
  std::vector<AsyncWait> async GUARDED_BY(lock);
  std::vector<LookupThread*> threads GUARDED_BY(lock);  // of the current epoch
  size_t idle GUARDED_BY(lock) = 0;
  bool keeperStarted GUARDED_BY(lock) = false;
  uint64_t epoch GUARDED_BY(lock) = 0;       // moves with each Stop: older threads end
  uint64_t generation GUARDED_BY(lock) = 0;  // moves with each SetResolver
  unsigned started GUARDED_BY(lock) = 0;
};

constexpr size_t kMaxFailedHosts = 64;

// Never destroyed: a lookup thread may still finish its lookup while the
// process exits.
State& S() {
  static State* state = new State;
  return *state;
}

std::atomic<Dns::Resolver> g_resolver{&Dns::SystemResolver};

void RunLookups(LookupThread* self);
void KeepTimeouts(uint64_t epoch);

// Under the lock. False when no thread could be started.
bool StartLookupThread(State& s) REQUIRES(s.lock) {
  LookupThread* t = new (std::nothrow) LookupThread(s.epoch);
  if (t == nullptr) return false;
  try {
    s.threads.push_back(t);
  } catch (...) {
    delete t;
    return false;
  }
  try {
    std::thread(RunLookups, t).detach();
  } catch (...) {
    s.threads.pop_back();
    delete t;
    return false;
  }
  ++s.idle;  // it takes the queue's head as soon as it runs
  ++s.started;
  return true;
}

// Under the lock: the keeper runs from its first duty on and is told that
// its duties changed.
void WakeKeeper(State& s) REQUIRES(s.lock) {
  if (!s.keeperStarted) {
    try {
      std::thread(KeepTimeouts, s.epoch).detach();
    } catch (...) {
      return;  // tried again at the next duty
    }
    s.keeperStarted = true;
    ++s.started;
  }
  s.keeper.notify_one();
}

// Under the lock: a lookup waits while no thread is idle, so the keeper
// watches for a hang.
bool BacklogWithoutIdleThread(const State& s) REQUIRES(s.lock) {
  return !s.queue.empty() && s.idle == 0;
}

// Under the lock: the job for host, queued when new; null when the queue is
// full or no thread can run it.
std::shared_ptr<Job> JobFor(State& s, const char* host, bool cached) REQUIRES(s.lock) {
  auto key = std::make_pair(cached, std::string(host));
  auto running = s.pending.find(key);
  if (running != s.pending.end()) return running->second;
  if (s.pending.size() >= Dns::kMaxPendingLookups) return nullptr;
  std::shared_ptr<Job> job = std::make_shared<Job>();
  job->host = host;
  job->cached = cached;
  job->resolver = g_resolver.load();
  job->generation = s.generation;
  if (s.threads.empty() && !StartLookupThread(s)) return nullptr;
  s.pending.emplace(std::move(key), job);
  s.queue.push_back(job);
  if (s.idle > 0)
    s.work.notify_one();
  else
    WakeKeeper(s);
  return job;
}

// Under the lock: remembers that host failed, making room by dropping the
// failure that ends first.
void NoteFailure(State& s, const std::string& host) REQUIRES(s.lock) {
  const int64_t now = SteadyMs();
  for (auto it = s.failed.begin(); it != s.failed.end();)
    it = it->second <= now ? s.failed.erase(it) : std::next(it);
  if (s.failed.size() >= kMaxFailedHosts && s.failed.find(host) == s.failed.end()) {
    auto first = s.failed.begin();
    for (auto it = s.failed.begin(); it != s.failed.end(); ++it)
      if (it->second < first->second) first = it;
    s.failed.erase(first);
  }
  s.failed[host] = now + std::max(0, Dns::FailureHoldMs.load());
}

// Under the lock: true while host's last lookup failure is its answer.
bool KnownToFail(State& s, const char* host) REQUIRES(s.lock) {
  auto it = s.failed.find(host);
  if (it == s.failed.end()) return false;
  if (it->second > SteadyMs()) return true;
  s.failed.erase(it);
  return false;
}

// Under the lock: ends the job with what its lookup found, and hands out the
// completions of its asynchronous callers. A job that never ran (ran false)
// leaves the cache and the failures alone.
void Finish(State& s, const std::shared_ptr<Job>& job, std::vector<unsigned>& found,
            std::vector<AsyncWait>& completions, bool ran = true) REQUIRES(s.lock) {
  if (job->generation == s.generation) {
    // An answer without IPv4 addresses is no entry of the cache; it is the
    // answer for FailureHoldMs, then the next call asks again.
    if (job->cached && ran && !found.empty()) {
      s.hosts[job->host] = found;
      s.failed.erase(job->host);
    } else if (job->cached && ran) {
      NoteFailure(s, job->host);
    }
    auto it = s.pending.find(std::make_pair(job->cached, job->host));
    if (it != s.pending.end() && it->second == job) s.pending.erase(it);
  }
  job->found.swap(found);
  job->done = true;
  for (auto it = s.async.begin(); it != s.async.end();) {
    if (it->job == job) {
      completions.push_back(std::move(*it));
      it = s.async.erase(it);
    } else {
      ++it;
    }
  }
  s.answered.notify_all();
}

// Runs completions without the lock; then takes it again.
void Complete(State& s, std::vector<AsyncWait>& completions, const std::vector<unsigned>& found)
    REQUIRES(s.lock) {
  if (completions.empty()) return;
  s.lock.Unlock();
  for (AsyncWait& w : completions) {
    try {
      w.done(found);
    } catch (...) {  // a completion's own failure stays with it
    }
  }
  completions.clear();
  s.lock.Lock();
}

void RunLookups(LookupThread* self) {
  State& s = S();
  CondLock lock(s.lock);
  std::vector<AsyncWait> completions;
  for (;;) {
    // Idle (counted in s.idle from its start) until a job is queued. A spare
    // that finds nothing to do ends while another thread is idle; after a
    // Stop, a thread of an earlier epoch ends.
    while (self->epoch == s.epoch && s.queue.empty()) {
      if (s.idle > 1) break;
      s.work.wait(lock.Native());
    }
    if (self->epoch != s.epoch || s.queue.empty()) {
      if (self->epoch == s.epoch) {
        --s.idle;
        s.threads.erase(std::find(s.threads.begin(), s.threads.end(), self));
      }
      delete self;
      return;
    }
    --s.idle;
    std::shared_ptr<Job> job = s.queue.front();
    s.queue.pop_front();
    self->busy = true;
    self->since = SteadyMs();
    if (BacklogWithoutIdleThread(s)) WakeKeeper(s);
    lock.Unlock();

    std::vector<unsigned> found;
    try {
      if (job->resolver(job->host.c_str(), found) != 0) found.clear();
      if (found.size() > Dns::kMaxAddresses) found.resize(Dns::kMaxAddresses);
    } catch (...) {  // out of memory
      found.clear();
    }

    lock.Lock();
    self->busy = false;
    if (self->epoch == s.epoch) ++s.idle;
    Finish(s, job, found, completions);
    Complete(s, completions, job->found);
  }
}

// The keeper: ends LookupAsync waits at their time-outs and starts a spare
// lookup thread when every thread has been busy for HangMs while a lookup
// waits. It sleeps without a bound while there is neither.
void KeepTimeouts(uint64_t epoch) {
  State& s = S();
  CondLock lock(s.lock);
  std::vector<AsyncWait> expired;
  const std::vector<unsigned> none;
  while (epoch == s.epoch) {
    const int64_t now = SteadyMs();
    int64_t next = std::numeric_limits<int64_t>::max();
    for (auto it = s.async.begin(); it != s.async.end();) {
      if (it->deadline <= now) {
        expired.push_back(std::move(*it));
        it = s.async.erase(it);
      } else {
        next = std::min(next, it->deadline);
        ++it;
      }
    }
    if (BacklogWithoutIdleThread(s) && s.threads.size() < Dns::kMaxLookupThreads) {
      int64_t youngest = 0;
      for (const LookupThread* t : s.threads)
        if (t->busy) youngest = std::max(youngest, t->since);
      const int64_t hangAt = youngest + std::max(0, Dns::HangMs.load());
      if (hangAt <= now && StartLookupThread(s)) continue;
      next = std::min(next, std::max(hangAt, now + 1));
    }
    if (!expired.empty()) {
      Complete(s, expired, none);
      continue;
    }
    if (next == std::numeric_limits<int64_t>::max())
      s.keeper.wait(lock.Native());
    else
      s.keeper.wait_for(lock.Native(), std::chrono::milliseconds(next - now));
  }
}

// Waits for job under the lock, at most timeoutMs (<= 0: without a bound).
bool AwaitJob(CondLock& lock, const std::shared_ptr<Job>& job, int timeoutMs) {
  State& s = S();
  if (timeoutMs <= 0) {
    s.answered.wait(lock.Native(), [&] { return job->done; });
    return true;
  }
  return s.answered.wait_for(lock.Native(), std::chrono::milliseconds(timeoutMs),
                             [&] { return job->done; });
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
  State& s = S();
  CondLock guard(s.lock);
  g_resolver.store(resolver != nullptr ? resolver : &Dns::SystemResolver);
  ++s.generation;
  s.hosts.clear();
  s.failed.clear();
  s.pending.clear();
}

void Dns::Stop() {
  State& s = S();
  CondLock lock(s.lock);
  ++s.epoch;
  s.threads.clear();  // each ends by itself, a busy one after its lookup
  s.idle = 0;
  s.keeperStarted = false;
  std::vector<AsyncWait> completions;
  std::vector<unsigned> none;
  while (!s.queue.empty()) {
    std::shared_ptr<Job> job = s.queue.front();
    s.queue.pop_front();
    Finish(s, job, none, completions, false);
    none.clear();
  }
  // Callers of lookups still running are answered now: nothing keeps their
  // time-outs any more.
  for (AsyncWait& w : s.async) completions.push_back(std::move(w));
  s.async.clear();
  s.work.notify_all();
  s.keeper.notify_all();
  Complete(s, completions, none);
}

unsigned Dns::ThreadsStarted() {
  State& s = S();
  CondLock guard(s.lock);
  return s.started;
}

int Dns::Resolve(const char* host, std::vector<unsigned>& out) {
  out.clear();
  if (host == nullptr || host[0] == '\0') return 0;
  State& s = S();
  try {
    CondLock lock(s.lock);
    std::shared_ptr<Job> job = JobFor(s, host, false);
    if (job == nullptr) return 0;
    AwaitJob(lock, job, 0);
    out = job->found;
  } catch (...) {  // out of memory
    out.clear();
  }
  return static_cast<int>(out.size());
}

int Dns::GetCachedHostByName(const char* host, std::vector<unsigned>& out) {
  out.clear();
  if (host == nullptr || host[0] == '\0') return 0;
  State& s = S();
  CondLock guard(s.lock);
  auto it = s.hosts.find(host);
  if (it == s.hosts.end()) return 0;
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
  State& s = S();
  try {
    CondLock lock(s.lock);
    auto hit = s.hosts.find(host);
    if (hit != s.hosts.end()) {
      out = hit->second;
      return static_cast<int>(out.size());
    }
    if (KnownToFail(s, host)) return 0;
    std::shared_ptr<Job> job = JobFor(s, host, true);
    if (job == nullptr || !AwaitJob(lock, job, timeoutMs)) return 0;
    out = job->found;
  } catch (...) {  // out of memory
    out.clear();
  }
  return static_cast<int>(out.size());
}

int Dns::LookupAsync(const char* host, int timeoutMs, Done done, std::vector<unsigned>& out) {
  out.clear();
  if (host == nullptr || host[0] == '\0' || !done) return -1;
  State& s = S();
  try {
    CondLock guard(s.lock);
    auto hit = s.hosts.find(host);
    if (hit != s.hosts.end()) {
      out = hit->second;
      return 1;
    }
    if (KnownToFail(s, host)) return -1;
    std::shared_ptr<Job> job = JobFor(s, host, true);
    if (job == nullptr) return -1;
    const int64_t deadline =
        timeoutMs > 0 ? SteadyMs() + timeoutMs : std::numeric_limits<int64_t>::max();
    s.async.push_back(AsyncWait{job, deadline, std::move(done)});
    if (deadline != std::numeric_limits<int64_t>::max()) WakeKeeper(s);
  } catch (...) {  // out of memory
    return -1;
  }
  return 0;
}

}  // namespace publiclib
