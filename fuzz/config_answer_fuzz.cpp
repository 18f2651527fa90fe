// GlobalConfig::resolveConfig on an arbitrary configuration answer.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "GlobalConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Most inputs get the prefix so that the tokenizer and the key rules run.
  std::vector<char> text;
  if (size > 0 && (data[0] & 1)) {
    static const char prefix[] = "WROutputJson=";
    text.assign(prefix, prefix + strlen(prefix));
    text.insert(text.end(), data + 1, data + size);
  } else {
    text.assign(data, data + size);
  }
  GlobalConfig::resolveConfig(text.data(), text.size());
  return 0;
}
