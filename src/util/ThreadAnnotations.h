// Clang thread-safety analysis macros. They expand to nothing on other
// compilers; the Clang build of CI turns on -Wthread-safety.
#pragma once

#if defined(__clang__)
#define WF_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define WF_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) WF_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY WF_THREAD_ANNOTATION(scoped_lockable)
// Reading the member needs the lock at least shared; writing needs it exclusively.
#define GUARDED_BY(x) WF_THREAD_ANNOTATION(guarded_by(x))
// Protects what the pointer points to, not the pointer itself.
#define PT_GUARDED_BY(x) WF_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) WF_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) WF_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller holds the lock on entry and still holds it on return.
#define REQUIRES(...) WF_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) WF_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) WF_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) WF_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) WF_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) WF_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) WF_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken, as in TRY_ACQUIRE(true).
#define TRY_ACQUIRE(...) WF_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// For methods that take the lock themselves: std::mutex is not recursive, so a caller already
// holding it would deadlock.
#define EXCLUDES(...) WF_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// Makes the analysis assume the lock is held from the call on, without acquiring it.
#define ASSERT_CAPABILITY(x) WF_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) WF_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS WF_THREAD_ANNOTATION(no_thread_safety_analysis)
