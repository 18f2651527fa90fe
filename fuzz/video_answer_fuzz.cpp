// The video-information and video-key XML answers on arbitrary bytes: both
// readers, through every try, with listeners that check what they are given.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "app/prepush/mp4/VBInfoCGI.h"
#include "app/prepush/mp4/VBKeyCGI.h"

namespace {
struct Info : IVBInfoCGICallback {
  void OnGetVBInfoCallback(int err, const char*, const void* result) override {
    if ((err == 0) != (result != nullptr)) __builtin_trap();
  }
};
struct Key : IVBKeyCGICallback {
  void OnGetVBKeyCallback(int err, const char*, unsigned int, const void* result) override {
    if ((err == 0) != (result != nullptr)) __builtin_trap();
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> answer(data, data + size);
  Info info;
  Key key;
  VBInfoCGI a;
  VBKeyCGI b;
  a.m_listener = &info;
  b.m_listener = &key;
  bool retry = true;
  for (int i = 0; i < 5 && retry; ++i) a.ParseVinfoResult(0, answer.data(), int(size), retry);
  a.GetErrorTye();
  a.GetRandFlagStr();
  retry = true;
  for (int i = 0; i < 5 && retry; ++i) b.ParseVBKeyResult(0, answer.data(), int(size), retry);
  b.GetErrorTye();
  b.GetRandFlagStr();
  return 0;
}
