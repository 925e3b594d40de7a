#pragma once
// Clang's thread-safety attributes, so that which lock guards which field,
// and which function needs it held, is written in code and checked by the
// compiler (`-Wthread-safety`, the AURALITH_THREAD_SAFETY build) instead of
// told in comments. Other compilers do not know them: the macros are empty
// there.

#if defined(__clang__)
#define AURALITH_TSA_(x) __attribute__((x))
#else
#define AURALITH_TSA_(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(name) AURALITH_TSA_(capability(name))
// An RAII type that holds a lock for its lifetime.
#define SCOPED_CAPABILITY AURALITH_TSA_(scoped_lockable)
// A field read or written only while `lock` is held.
#define GUARDED_BY(lock) AURALITH_TSA_(guarded_by(lock))
// The data a pointer field points to is guarded by `lock`.
#define PT_GUARDED_BY(lock) AURALITH_TSA_(pt_guarded_by(lock))
// The caller must hold `...` (or must not).
#define REQUIRES(...) AURALITH_TSA_(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) AURALITH_TSA_(locks_excluded(__VA_ARGS__))
// The function takes `...` and returns holding it, or releases it.
#define ACQUIRE(...) AURALITH_TSA_(acquire_capability(__VA_ARGS__))
#define RELEASE(...) AURALITH_TSA_(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) AURALITH_TSA_(try_acquire_capability(__VA_ARGS__))
// Tells the analysis the lock is held, where it cannot see so itself.
#define ASSERT_CAPABILITY(x) AURALITH_TSA_(assert_capability(x))
// The function returns a reference to the lock `x`.
#define RETURN_CAPABILITY(x) AURALITH_TSA_(lock_returned(x))
// For the few places the analysis cannot follow; each use says why.
#define NO_THREAD_SAFETY_ANALYSIS AURALITH_TSA_(no_thread_safety_analysis)
