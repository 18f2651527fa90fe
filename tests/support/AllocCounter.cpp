/*
 * Counts allocations by replacing malloc, calloc and realloc with wrappers that bump a per-thread
 * counter while a scope is armed. A scope remembers the counter at its start and reports the
 * difference, so the counter is never reset.
 */
#include "support/AllocCounter.h"

#include <stddef.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VIDHUB_TEST_OWN_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || \
    __has_feature(thread_sanitizer)
#define VIDHUB_TEST_OWN_ALLOCATOR 0
#endif
#endif
#ifndef VIDHUB_TEST_OWN_ALLOCATOR
#define VIDHUB_TEST_OWN_ALLOCATOR 1
#endif

namespace {
// A depth, not a flag: when an inner scope ends, the outer one keeps counting. Being thread-local,
// it needs no lock, and a scope must end on the thread that began it.
thread_local int t_armed = 0;
thread_local uint64_t t_count = 0;
}  // namespace

#if VIDHUB_TEST_OWN_ALLOCATOR
// Pass-through wrappers over glibc's allocator entry points.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);

void* malloc(size_t size) {
  if (t_armed) ++t_count;
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  if (t_armed) ++t_count;
  return __libc_calloc(count, size);
}
void* realloc(void* ptr, size_t size) {
  if (t_armed) ++t_count;
  return __libc_realloc(ptr, size);
}
}
#endif

namespace vidhub_test {

bool AllocCounterAvailable() { return VIDHUB_TEST_OWN_ALLOCATOR != 0; }

AllocCounterScope::AllocCounterScope() : start_(t_count) { ++t_armed; }

AllocCounterScope::~AllocCounterScope() { --t_armed; }

uint64_t AllocCounterScope::Count() const { return t_count - start_; }

}  // namespace vidhub_test
