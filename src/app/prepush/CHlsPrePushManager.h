// The HLS side of the prepush manager, owned by CPrepushManager. This form
// holds the cache limit that the prepush start and the profile reply set; the
// HLS task list joins it with the prepush application. The limit is an atomic
// that any thread reads and writes without a lock.
#pragma once

#include <stdint.h>

#include <atomic>

namespace prepush {

class CHlsPrePushManager {
 public:
  // Bytes; the HLS cache is cleared when its size passes this limit.
  static constexpr int64_t kDefaultMaxCacheSize = 0x100000000LL;  // 4 GiB

  std::atomic<int64_t> m_MaxCacheSize{kDefaultMaxCacheSize};
};

}  // namespace prepush
