// Answer frames of a fake upload-test server, shared by the TCP and UDP
// upload-test tests.
#pragma once

#include <stdint.h>

#include <string>

#include "p2p/p2pupload/UploadTestProtocol.h"
#include "support/MoxFrame.h"

namespace uploadtestframes {

inline std::string LoginAnswer(int32_t result, int64_t session = 0, int64_t durationMs = 0,
                               int64_t budget = 0) {
  UploadTestLoginAnswer answer;
  answer.result = result;
  answer.sessionId = session;
  answer.durationMs = durationMs;
  answer.byteBudget = budget;
  return testsupport::MoxFrame(UPLOAD_TEST_LOGIN_CMD, [&](auto& os) { answer.writeTo(os); });
}

inline std::string ResultAnswer(char ok, double speed) {
  UploadTestResultAnswer answer;
  answer.ok = ok;
  answer.speedKBps = speed;
  return testsupport::MoxFrame(UPLOAD_TEST_DATA_CMD, [&](auto& os) { answer.writeTo(os); });
}

}  // namespace uploadtestframes
