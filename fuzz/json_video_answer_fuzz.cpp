// The JSON video-information and video-key answers on arbitrary bytes: both
// readers, with listeners that check what they are given. The retry is
// spent first so that no request is started.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "app/prepush/mp4/CVInfoCGI.h"
#include "app/prepush/mp4/CVKeyCGI.h"

namespace {
struct Sink : ICVInfoCGICallback, ICVKeyCGICallback {
  int calls = 0;
  void OnGetCVInfoCallback(int err, const char*, const void* result) override {
    ++calls;
    if ((err == 0) != (result != nullptr)) __builtin_trap();
  }
  void OnGetCVKeyCallback(int err, const char*, unsigned, const void* result) override {
    ++calls;
    if ((err == 0) != (result != nullptr)) __builtin_trap();
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x8000) return 0;
  std::vector<char> answer(data, data + size);
  Sink sink;
  CVInfoCGI a;
  CVKeyCGI b;
  a.m_listener = &sink;
  b.m_listener = &sink;
  a.m_retryAllowed = false;
  b.m_retryAllowed = false;
  a.ParseVinfoResult(answer.data(), int(size));
  b.ParseVKeyResult(answer.data(), int(size));
  if (size > 0 && sink.calls != 2) __builtin_trap();
  return 0;
}
