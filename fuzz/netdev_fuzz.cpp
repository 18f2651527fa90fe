// /proc/net/dev text: the first input byte picks the interface name matched,
// the rest is the file.
#include <stdint.h>
#include <stdio.h>

#include "NetworkMonitorImpl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kNames[] = {"", "eth0", "wan", "lo", "br-lan"};
  if (size == 0) return 0;
  const char* name = kNames[data[0] % (sizeof(kNames) / sizeof(kNames[0]))];
  ++data;
  --size;
  if (size == 0) return 0;
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (f == nullptr) return 0;
  uint64_t rx = 0, tx = 0;
  NetworkMonitorImpl::ParseFile(f, name, rx, tx);
  fclose(f);
  return 0;
}
