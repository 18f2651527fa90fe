// Shared set-up of the HLS task and manager tests: a scripted module, an
// injected clock, no host lookups (requests fail at once, so a task waits
// for the answer the test hands it) and a local auth host.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GlobalConfig.h"
#include "GlobalInfo.h"
#include "app/prepush/clientkey/ClientKey.h"
#include "app/prepush/hls/CHlsPrePushTask.h"
#include "publiclib/network/Dns.h"
#include "support/ScriptedMeshcore.h"

namespace hlstest {

inline int64_t g_now = 1000;
inline int64_t Now() { return g_now; }
inline int NoLookup(const char*, std::vector<unsigned>&) { return 0; }

inline PrePush::PrePushVidResource Resource(const std::string& vid, const std::string& format,
                                            int64_t fileid, int downtype = 3) {
  PrePush::PrePushVidResource r;
  r.vid = vid;
  r.format = format;
  r.fileid = fileid;
  r.downtype = downtype;
  r.index = 2;
  r.valid_time = 4000000000LL;
  return r;
}

// The client's answer as it reaches the task: under the client's lock.
inline void Answer(prepush::CHlsPrePushTask& task, int parseResult, int type,
                   const std::string& vinfo = "<root><s>o</s></root>") {
  publiclib::AutoLock lock(task.VinfoCGI().GetMutex());
  prepush::CHlsPrePushTask::VinfoCGICallback(&task, 0, vinfo.c_str(),
                                             static_cast<int>(vinfo.size()), parseResult, type);
}

// No host lookups, a local auth host that refuses at once and a known MAC.
inline void OfflineVideoClient() {
  publiclib::Dns::SetResolver(&NoLookup);
  CKEYENC::CClient::s_authHost = "127.0.0.1";
  CKEYENC::CClient::s_backupAuthHost = "127.0.0.1";
  CKEYENC::CClient::s_authPort = 1;
  GlobalInfo::MacAddress = "AABBCCDDEEFF";
  GlobalConfig::IsVinfoEncrypt = 0;
}

class HlsTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OfflineVideoClient();
    g_now = 1000;
    prepush::CHlsPrePushTask::s_clock = &Now;
  }
  void TearDown() override { publiclib::Dns::SetResolver(nullptr); }

  // Steps a new task to state 4 (module task 5 started).
  void ToDownloading(prepush::CHlsPrePushTask& task) {
    ASSERT_EQ(task.work(), prepush::TaskStatus_Vinfo);
    Answer(task, 0, 5);
    ASSERT_EQ(task.work(), prepush::TaskStatus_Downloading);
  }

  testsupport::ScriptedMeshcore module;
};

}  // namespace hlstest
