// The time service's XML answer on arbitrary bytes: the readers and the
// store, which keeps only a positive time.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "app/prepush/clientkey/CSyncTime.h"
#include "app/prepush/clientkey/CheckTimeCGI.h"
#include "app/prepush/clientkey/ClientKeyHelper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> answer(data, data + size);
  const CSyncTime reader(answer.data(), answer.size());
  reader.IsSuccess();
  reader.GetErrorCode();
  reader.GetTime();
  reader.GetRandFlagStr();
  SetServerTime(5);
  CheckTimeCGI::ParseCheckTimeResult(0, answer.data(), int(answer.size()));
  if (g_llServerTime.load() <= 0) __builtin_trap();
  return 0;
}
