/*
 * Runs the STUN service's own thread under controlled network conditions and checks what a pass
 * leaves behind: the report to the callback, the cache file and the record from GetNatInfo. A
 * typical case enters a private network namespace, chooses a resolver, starts the service through
 * StartService, polls RecordingStunCallback until a report arrives, then calls Stop and Wait
 * before the callback object goes out of scope. The resolver, the retry interval and the singleton
 * are process-wide, so they must be set before the service starts and cannot be shared between
 * cases.
 */
#include "p2p/p2pservice/punchservice/StunService.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "FakeStunServer.h"
#include "p2p/p2pservice/punchservice/StunNatType.h"
#include "publiclib/network/Dns.h"
#include "support/NetNamespace.h"
#include "support/OwnProcess.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

// These cases need a process of their own: the STUN service is a singleton whose Init works once
// per process.
VIDHUB_OWN_PROCESS("StunService.*");

using namespace punchservice;

namespace {

// Records every report of the STUN thread.
class RecordingStunCallback : public CStunCallback {
 public:
  // Runs on the STUN thread while the test thread polls. The three vectors grow under one lock, so
  // index i means the same report in each of them and Count never reveals a half-stored one.
  void OnStunComplete(const int& result, const stStunTestResult& info) override {
    MAutoLock lock(m_lock);
    codes.push_back(result);
    infos.push_back(info);
    // Taken inside the callback, so the gap between two passes does not include the polling delay
    // of WaitFor.
    times.push_back(std::chrono::steady_clock::now());
  }
  size_t Count() {
    MAutoLock lock(m_lock);
    return codes.size();
  }
  // Returns copies, so the caller can read them after the lock is released. An index that has not
  // been reported yet makes at() throw, so wait on Count first.
  std::pair<int, stStunTestResult> At(size_t i) {
    MAutoLock lock(m_lock);
    return {codes.at(i), infos.at(i)};
  }
  std::chrono::steady_clock::time_point TimeOf(size_t i) {
    MAutoLock lock(m_lock);
    return times.at(i);
  }

 private:
  MMutex m_lock;
  std::vector<int> codes;
  std::vector<stStunTestResult> infos;
  std::vector<std::chrono::steady_clock::time_point> times;
};

// Knows a single name and appends one address for it. For other names it returns -2 and leaves the
// list as it was.
int ResolveStunHost(const char* host, std::vector<unsigned>& out) {
  if (strcmp(host, "stun.test.vidhub.invalid") != 0) return -2;
  out.push_back(stuntest::kPrimaryIp);
  return 0;
}
int ResolveNothing(const char*, std::vector<unsigned>&) { return -2; }

// A private namespace with a listable address besides 127.0.0.1.
bool PrepareNetwork() {
  // The namespace must come first: the address goes to the loopback device of whatever namespace
  // the process is in at that moment, and that must not be the host's. Callers skip their case
  // when either step fails.
  if (!testsupport::EnterPrivateNetNamespace()) return false;
  return system("ip addr add 127.0.0.2/8 dev lo label lo:1") == 0;
}

// The cache file is a raw image of the struct. The 0xEE set beforehand survives when the file is
// missing, so a later comparison of ucNatType fails instead of passing on a default value.
stStunTestResult ReadCache(const std::string& path) {
  stStunTestResult r;
  r.ucNatType = 0xEE;
  FILE* f = fopen(path.c_str(), "rb");
  if (f != nullptr) {
    EXPECT_EQ(fread(&r, 1, sizeof(r), f), sizeof(r));
    fclose(f);
  }
  return r;
}

// Local IP 0 and local port 60001 are the same for each record checked here; only the public side
// and the two type fields depend on the case.
void ExpectRecord(const stStunTestResult& r, uint32_t publicIp, uint32_t publicPort, int nat,
                  int detail) {
  EXPECT_EQ(r.uiLocalIP, 0u);
  EXPECT_EQ(r.uiLocalPort, 60001u);
  EXPECT_EQ(r.uiPublicIP, publicIp);
  EXPECT_EQ(r.uiPublicPort, publicPort);
  EXPECT_EQ(r.ucNatType, nat);
  EXPECT_EQ(r.ucDetailNatType, detail);
}

stNetAddrInfo StunServer(const std::string& host = "stun.test.vidhub.invalid") {
  stNetAddrInfo s;
  s.strHost = host;
  s.usPort = stuntest::kPrimaryPort;
  return s;
}

// Init on the singleton; the instance, or null when Init refused.
CStunService* StartService(const std::string& cache, CStunCallback& cb,
                           const std::string& host = "stun.test.vidhub.invalid") {
  CStunService* svc = CStunService::GetInstance();
  stNetAddrInfo server = StunServer(host);
  // The service reports through this pointer from its thread, so cb must live until Wait has
  // returned.
  return svc->Init(cache, server, &cb) ? svc : nullptr;
}

}  // namespace

// The refused first call uses up the only initialisation: the second call passes a valid host and
// still gets false. Neither call may lead to a report.
TEST(StunService, HostTextOfMoreThan63CharactersFailsAndInitHappensOnce) {
  CStunService* svc = CStunService::GetInstance();
  ASSERT_NE(svc, nullptr);
  RecordingStunCallback cb;
  stNetAddrInfo server = StunServer(std::string(64, 'h'));
  EXPECT_FALSE(svc->Init("/nonexistent/stun.ini", server, &cb));
  server = StunServer();
  EXPECT_FALSE(svc->Init("/nonexistent/stun.ini", server, &cb));  // already initialised
  EXPECT_EQ(cb.Count(), 0u);
}

// The accepted side of the length limit: 63 characters pass here, while the case above has 64
// refused.
TEST(StunService, HostTextOf63CharactersIsAccepted) {
  if (!PrepareNetwork()) GTEST_SKIP() << "no private network namespace";
  publiclib::Dns::SetResolver(&ResolveNothing);
  testsupport::TempDir dir;
  CStunService* svc = CStunService::GetInstance();
  RecordingStunCallback cb;
  stNetAddrInfo server = StunServer(std::string(63, 'h'));
  ASSERT_TRUE(svc->Init(dir.path() + "/stun.ini", server, &cb));
  ASSERT_TRUE(testsupport::WaitFor([&] { return cb.Count() == 1; }));
  // The host did not resolve: no cache file, the listing's 0 with the
  // defaults.
  EXPECT_EQ(cb.At(0).first, 0);
  EXPECT_EQ(cb.At(0).second.ucNatType, TNAT_UNKNOWN);
  EXPECT_EQ(fopen((dir.path() + "/stun.ini").c_str(), "rb"), nullptr);
  // Stop comes before Wait, and the count is read last, when the thread has ended and can add
  // nothing. A count still at 1 shows that stopping does not cause a second report.
  svc->Stop();
  svc->Wait(0);
  EXPECT_EQ(cb.Count(), 1u);
}

TEST(StunService, NoUsableLocalAddressReportsTheListingFailure) {
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  testsupport::TempDir dir;
  RecordingStunCallback cb;
  CStunService* svc = StartService(dir.path() + "/stun.ini", cb);
  ASSERT_NE(svc, nullptr);
  ASSERT_TRUE(testsupport::WaitFor([&] { return cb.Count() == 1; }));
  // Only 127.0.0.1 is listed, which does not count.
  EXPECT_EQ(cb.At(0).first, static_cast<int>(0xFFFFFFFFu));
  const stStunTestResult r = cb.At(0).second;
  const stStunTestResult defaults;
  // Comparing the whole object shows that a failed listing leaves the record exactly as
  // constructed, whichever field might have been touched.
  EXPECT_EQ(memcmp(&r, &defaults, sizeof(r)), 0);
  EXPECT_EQ(r.ucNatType, 5);
  EXPECT_EQ(r.ucDetailNatType, 5);
  svc->Stop();
  svc->Wait(0);
}

// "A blocked network (no answer to test I) writes a record with ucNatType 5,
// ucDetailNatType 7, public IP 0 and public port 60001, and the callback
// receives 0 with that record; the next pass comes 600 s later."
TEST(StunService, BlockedNetworkIsCachedAndReportedAsUnknown) {
  if (!PrepareNetwork()) GTEST_SKIP() << "no private network namespace";
  publiclib::Dns::SetResolver(&ResolveStunHost);
  testsupport::TempDir dir;
  const std::string cache = dir.path() + "/stun.ini";
  RecordingStunCallback cb;
  CStunService* svc = StartService(cache, cb);
  ASSERT_NE(svc, nullptr);
  // No FakeStunServer runs in this case, so the requests stay unanswered. The silent test takes
  // about 3 s, hence the limit of 10 s.
  ASSERT_TRUE(testsupport::WaitFor([&] { return cb.Count() == 1; }, 10000));
  EXPECT_EQ(cb.At(0).first, 0);
  ExpectRecord(cb.At(0).second, 0, 60001, TNAT_UNKNOWN, 7);
  ExpectRecord(ReadCache(cache), 0, 60001, TNAT_UNKNOWN, 7);
  // The next pass waits 600 s; a stop ends the wait at once.
  usleep(300 * 1000);
  EXPECT_EQ(cb.Count(), 1u);
  svc->Stop();
  svc->Wait(0);
  // Stopping during the wait between passes must not produce another report.
  EXPECT_EQ(cb.Count(), 1u);
}

TEST(StunService, SymmetricResultEndsTheThreadAfterTheReport) {
  if (!PrepareNetwork()) GTEST_SKIP() << "no private network namespace";
  publiclib::Dns::SetResolver(&ResolveStunHost);
  stuntest::Script s;
  // Both tests are answered, but with different mapped ports, 40000 and 40002, for the same public
  // address 192.0.2.7. That difference makes the result symmetric, and the record keeps the port
  // of the first answer, 40000.
  s.answerI = s.answerI2 = true;
  s.mappedI = {40000, 0xC0000207u};
  s.mappedI2 = {40002, 0xC0000207u};
  // Created before the service starts, so that the first request already finds someone listening.
  stuntest::FakeStunServer server(s);
  ASSERT_TRUE(server.Ok());
  testsupport::TempDir dir;
  const std::string cache = dir.path() + "/stun.ini";
  RecordingStunCallback cb;
  CStunService* svc = StartService(cache, cb);
  ASSERT_NE(svc, nullptr);
  ASSERT_TRUE(testsupport::WaitFor([&] { return cb.Count() == 1; }, 10000));
  svc->Wait(0);  // returns: the thread ended by itself
  EXPECT_EQ(cb.At(0).first, 0);
  const stStunTestResult r = cb.At(0).second;
  ExpectRecord(r, 0xC0000207u, 40000, TNAT_SYMMETRIC, 5);
  EXPECT_EQ(r.bPreservePort, 0);
  EXPECT_EQ(r.bHairpin, 0);
  // The callback, GetNatInfo and the cache file must hold the same bytes; r is the reference for
  // both comparisons.
  const stStunTestResult info = svc->GetNatInfo();
  EXPECT_EQ(memcmp(&r, &info, sizeof(r)), 0);
  const stStunTestResult cached = ReadCache(cache);
  EXPECT_EQ(memcmp(&r, &cached, sizeof(r)), 0);
}

// "After a restart with a cache file from a successful run and an
// unresolvable STUN host, the callback receives 0 and the cached record."
TEST(StunService, CachedRecordIsReportedWhenTheHostDoesNotResolve) {
  if (!PrepareNetwork()) GTEST_SKIP() << "no private network namespace";
  // With resolving switched off, the reported record can only come from the file written below.
  publiclib::Dns::SetResolver(&ResolveNothing);
  testsupport::TempDir dir;
  const std::string cache = dir.path() + "/stun.ini";
  // What an earlier run left: a full-cone result.
  stStunTestResult earlier;
  // The file is prepared before StartService because Init reads the cache. Fields not assigned
  // here keep their constructed values.
  earlier.uiLocalPort = 60001;
  earlier.uiPublicIP = 0xC0000207u;
  earlier.uiPublicPort = 40000;
  earlier.ucNatType = TNAT_FULL_CONE;
  earlier.ucDetailNatType = 2;
  earlier.bHairpin = 1;
  FILE* f = fopen(cache.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(&earlier, sizeof(earlier), 1, f), 1u);
  fclose(f);

  // Without this the second report would come after 600 s, far beyond the 5 s limit of the wait
  // below.
  CStunService::RetryIntervalMs = 100;
  RecordingStunCallback cb;
  CStunService* svc = StartService(cache, cb);
  ASSERT_NE(svc, nullptr);
  // Passes repeat after the retry interval until one succeeds.
  ASSERT_TRUE(testsupport::WaitFor([&] { return cb.Count() >= 2; }, 5000));
  svc->Stop();
  svc->Wait(0);
  // Checking two reports shows that a failed pass does not alter the loaded record for the pass
  // after it.
  for (size_t i = 0; i < 2; ++i) {
    const auto got = cb.At(i);
    EXPECT_EQ(got.first, 0);
    EXPECT_EQ(memcmp(&got.second, &earlier, sizeof(earlier)), 0);
  }
  // The cache stays as it was.
  const stStunTestResult now = ReadCache(cache);
  EXPECT_EQ(memcmp(&now, &earlier, sizeof(earlier)), 0);
}

TEST(StunService, ShortCacheFileReplacesOnlyTheBytesItHolds) {
  testsupport::TempDir dir;
  const std::string cache = dir.path() + "/stun.ini";
  FILE* f = fopen(cache.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // Two little-endian 32-bit values, 1 and 2, which cover the first two fields of the record,
  // uiLocalIP and uiLocalPort.
  const unsigned char eight[8] = {1, 0, 0, 0, 2, 0, 0, 0};
  ASSERT_EQ(fwrite(eight, 1, 8, f), 8u);
  fclose(f);
  CStunService* svc = CStunService::GetInstance();
  RecordingStunCallback cb;
  stNetAddrInfo addr = StunServer(std::string(64, 'x'));  // fails after storing the path
  // Init loads the cache before it refuses the host, so the merged record can be read without a
  // namespace, a resolver or a running thread.
  EXPECT_FALSE(svc->Init(cache, addr, &cb));
  const stStunTestResult r = svc->GetNatInfo();
  EXPECT_EQ(r.uiLocalIP, 1u);
  EXPECT_EQ(r.uiLocalPort, 2u);
  // From byte 8 on the file has nothing to offer, so these fields keep the constructed defaults:
  // 0, TNAT_UNKNOWN and 5.
  EXPECT_EQ(r.uiPublicIP, 0u);
  EXPECT_EQ(r.ucNatType, TNAT_UNKNOWN);
  EXPECT_EQ(r.ucDetailNatType, 5);
}

TEST(StunService, StoppedTestIsRecordedAsUnknown) {
  if (!PrepareNetwork()) GTEST_SKIP() << "no private network namespace";
  publiclib::Dns::SetResolver(&ResolveStunHost);
  testsupport::TempDir dir;
  const std::string cache = dir.path() + "/stun.ini";
  RecordingStunCallback cb;
  CStunService* svc = StartService(cache, cb);
  ASSERT_NE(svc, nullptr);
  usleep(400 * 1000);  // inside the silent test (about 3 s)
  // Here Stop comes before the first report. The interrupted pass must still deliver its record,
  // which is why the case waits for the count between Stop and Wait.
  svc->Stop();
  ASSERT_TRUE(testsupport::WaitFor([&] { return cb.Count() == 1; }, 5000));
  svc->Wait(0);
  EXPECT_EQ(cb.At(0).first, 0);
  EXPECT_EQ(cb.At(0).second.ucNatType, TNAT_UNKNOWN);
  // 255 tells a stopped test from a blocked network, which gives 7, and from an untouched record,
  // which holds 5.
  EXPECT_EQ(cb.At(0).second.ucDetailNatType, 255);
  // The stopped result reaches the file too; a missing file would read as 0xEE.
  EXPECT_EQ(ReadCache(cache).ucNatType, TNAT_UNKNOWN);
}

// Every answer of the NAT-type test and what it becomes.
TEST(StunService, NatTypeTable) {
  // Different answers can share a nat value: both symmetric kinds become TNAT_SYMMETRIC and differ
  // only in detail, 5 and 6. A stopped test and an unknown code even share detail 255, so only the
  // code field separates them.
  const struct {
    int stype;
    int nat, detail, code;
  } rows[] = {
      {STUN_NAT_OPEN, TNAT_OPEN, 1, CStunService::STUN_RESULT_OK},
      {STUN_NAT_FULL_CONE, TNAT_FULL_CONE, 2, CStunService::STUN_RESULT_OK},
      {STUN_NAT_RESTRICTED, TNAT_RESTRICTED, 3, CStunService::STUN_RESULT_OK},
      {STUN_NAT_PORT_RESTRICTED, TNAT_PORT_RESTRICTED, 4, CStunService::STUN_RESULT_OK},
      {STUN_NAT_SYMMETRIC, TNAT_SYMMETRIC, 5, CStunService::STUN_RESULT_OK},
      {STUN_NAT_SYMMETRIC_FIREWALL, TNAT_SYMMETRIC, 6, CStunService::STUN_RESULT_OK},
      {STUN_NAT_BLOCKED, TNAT_UNKNOWN, 7, CStunService::STUN_RESULT_BLOCKED},
      {STUN_NAT_FAILURE, TNAT_UNKNOWN, 8, CStunService::STUN_RESULT_SOCKET_FAILURE},
      {STUN_NAT_STOPPED, TNAT_UNKNOWN, 255, CStunService::STUN_RESULT_STOPPED},
      // Codes the test never gives.
      {0, TNAT_UNKNOWN, 255, CStunService::STUN_RESULT_UNKNOWN},
      {2, TNAT_UNKNOWN, 255, CStunService::STUN_RESULT_UNKNOWN},
      {5, TNAT_UNKNOWN, 255, CStunService::STUN_RESULT_UNKNOWN},
      {14, TNAT_UNKNOWN, 255, CStunService::STUN_RESULT_UNKNOWN},
      {-1, TNAT_UNKNOWN, 255, CStunService::STUN_RESULT_UNKNOWN},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.stype);
    // A static mapping, so the table needs neither Init nor a network.
    const CStunService::NatTypeMapping m = CStunService::MapNatType(r.stype);
    EXPECT_EQ(m.natType, r.nat);
    EXPECT_EQ(m.detailNatType, r.detail);
    EXPECT_EQ(m.code, r.code);
  }
}

// A pass that did not succeed is followed by the next one after the retry
// interval, 600 s unless a test shortens it.
TEST(StunService, FailedPassesRepeatAfterTheRetryInterval) {
  // The default has to be read before the case overwrites it below.
  EXPECT_EQ(CStunService::RetryIntervalMs.load(), 600000u);
  if (!PrepareNetwork()) GTEST_SKIP() << "no private network namespace";
  publiclib::Dns::SetResolver(&ResolveNothing);
  testsupport::TempDir dir;
  CStunService::RetryIntervalMs = 700;
  RecordingStunCallback cb;
  CStunService* svc = StartService(dir.path() + "/stun.ini", cb);
  ASSERT_NE(svc, nullptr);
  // Three reports give two gaps of about 700 ms, some 1.4 s in total, well inside the limit.
  ASSERT_TRUE(testsupport::WaitFor([&] { return cb.Count() >= 3; }, 6000));
  svc->Stop();
  svc->Wait(0);
  for (size_t i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto gap = cb.TimeOf(i) - cb.TimeOf(i - 1);
    // The lower bound leaves 50 ms of tolerance under the 700 ms interval. The upper one allows
    // for a slow machine but still rules out the 600 s default.
    EXPECT_GE(gap, std::chrono::milliseconds(650));
    EXPECT_LT(gap, std::chrono::milliseconds(2500));
  }
}
