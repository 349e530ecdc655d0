// Clang's thread-safety attributes: the ci build (clang, -Wthread-safety, warnings as errors)
// checks that a guarded member is touched only under its lock and that locks nest in the order
// stated. Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define ZRL_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define ZRL_THREAD_ATTRIBUTE(x)
#endif

// On a lock type.
#define ZRL_CAPABILITY(name) ZRL_THREAD_ATTRIBUTE(capability(name))
// On a scope-lock type.
#define ZRL_SCOPED_CAPABILITY ZRL_THREAD_ATTRIBUTE(scoped_lockable)

// On data members: read and written only under the lock.
#define ZRL_GUARDED_BY(lock) ZRL_THREAD_ATTRIBUTE(guarded_by(lock))
#define ZRL_PT_GUARDED_BY(lock) ZRL_THREAD_ATTRIBUTE(pt_guarded_by(lock))

// On lock members: the lock order of docs/ARCHITECTURE.md.
#define ZRL_ACQUIRED_BEFORE(...) ZRL_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ZRL_ACQUIRED_AFTER(...) ZRL_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))

// On functions.
#define ZRL_REQUIRES(...) ZRL_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ZRL_EXCLUDES(...) ZRL_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ZRL_ACQUIRE(...) ZRL_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ZRL_RELEASE(...) ZRL_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define ZRL_TRY_ACQUIRE(...) ZRL_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define ZRL_RETURN_CAPABILITY(x) ZRL_THREAD_ATTRIBUTE(lock_returned(x))
#define ZRL_ASSERT_CAPABILITY(x) ZRL_THREAD_ATTRIBUTE(assert_capability(x))
// For code the analysis cannot follow (a lock taken in one function and left in another);
// say why next to it.
#define ZRL_NO_THREAD_SAFETY_ANALYSIS ZRL_THREAD_ATTRIBUTE(no_thread_safety_analysis)
