// Counts the heap allocations (malloc, calloc, realloc, and so operator new)
// that the calling thread makes while a scope is alive. Not available under
// the address or thread sanitizer, which own the allocator: tests then skip
// the count.
#pragma once

#include <stdint.h>

namespace vidhub_test {

bool AllocCounterAvailable();

class AllocCounterScope {
 public:
  AllocCounterScope();
  ~AllocCounterScope();
  AllocCounterScope(const AllocCounterScope&) = delete;
  AllocCounterScope& operator=(const AllocCounterScope&) = delete;
  // Allocations of this thread since the scope began.
  uint64_t Count() const;

 private:
  uint64_t start_;
};

// The allocations f() makes on this thread.
template <class F>
uint64_t AllocationsOf(F f) {
  AllocCounterScope scope;
  f();
  return scope.Count();
}

}  // namespace vidhub_test
