// Lock annotations for Clang's thread-safety analysis (-Wthread-safety), checked in every
// compile of the default build (-Werror=thread-safety, cmake/Warnings.cmake). They are
// empty for other compilers.
//
// The rule: a member that needs a lock held says which (KP_GUARDED_BY), a function that
// must be called with it held says so (KP_REQUIRES; by convention its name also ends in
// ...Locked where a public twin takes the lock itself), and code that runs under a lock
// the analysis cannot see being taken (a timer callback, a callback from a caller that
// holds it) starts with `mu.AssertHeld()`. Locks are plat::Mutex (platform/mutex.h):
// std::mutex itself carries no annotations.
#pragma once

#if defined(__clang__)
#define KP_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KP_THREAD_ANNOTATION(x)
#endif

#define KP_CAPABILITY(name) KP_THREAD_ANNOTATION(capability(name))
#define KP_SCOPED_CAPABILITY KP_THREAD_ANNOTATION(scoped_lockable)
#define KP_GUARDED_BY(mu) KP_THREAD_ANNOTATION(guarded_by(mu))
#define KP_PT_GUARDED_BY(mu) KP_THREAD_ANNOTATION(pt_guarded_by(mu))
#define KP_REQUIRES(...) KP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KP_EXCLUDES(...) KP_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KP_ACQUIRED_BEFORE(...) KP_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define KP_ACQUIRE(...) KP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KP_RELEASE(...) KP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KP_TRY_ACQUIRE(...) KP_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define KP_ASSERT_CAPABILITY(x) KP_THREAD_ANNOTATION(assert_capability(x))
#define KP_RETURN_CAPABILITY(x) KP_THREAD_ANNOTATION(lock_returned(x))
#define KP_NO_THREAD_SAFETY_ANALYSIS KP_THREAD_ANNOTATION(no_thread_safety_analysis)
