// Lock contracts the compiler checks: clang's thread-safety attributes under
// short names. A lock type is a CAPABILITY, a scoped guard a
// SCOPED_CAPABILITY; a member read or written only under a lock is
// GUARDED_BY it (PT_GUARDED_BY: what a pointer member points to); a function
// that must be entered holding a lock REQUIRES it, one that must not EXCLUDES
// it; ACQUIRE/RELEASE/TRY_ACQUIRE mark lock and unlock functions. clang with
// -Wthread-safety rejects a guarded member touched without its lock.
//
// NO_THREAD_SAFETY_ANALYSIS turns the check off for one function; every use
// says why beside it. With a compiler that lacks the attributes (gcc) every
// macro is empty.
#pragma once

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(capability)
#define VIDHUB_THREAD_ATTR(x) __attribute__((x))
#endif
#endif
#ifndef VIDHUB_THREAD_ATTR
#define VIDHUB_THREAD_ATTR(x)
#endif

#define CAPABILITY(name) VIDHUB_THREAD_ATTR(capability(name))
#define SCOPED_CAPABILITY VIDHUB_THREAD_ATTR(scoped_lockable)
#define GUARDED_BY(x) VIDHUB_THREAD_ATTR(guarded_by(x))
#define PT_GUARDED_BY(x) VIDHUB_THREAD_ATTR(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VIDHUB_THREAD_ATTR(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VIDHUB_THREAD_ATTR(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VIDHUB_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VIDHUB_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VIDHUB_THREAD_ATTR(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VIDHUB_THREAD_ATTR(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VIDHUB_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VIDHUB_THREAD_ATTR(assert_capability(x))
#define RETURN_CAPABILITY(x) VIDHUB_THREAD_ATTR(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VIDHUB_THREAD_ATTR(no_thread_safety_analysis)
