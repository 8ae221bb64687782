// Lock annotations for Clang's thread-safety analysis (-Wthread-safety).
//
// `GUARDED_BY(mu)` on a member says which mutex must be held to touch it;
// `REQUIRES(mu)` on a function says its caller holds the mutex (the
// `*Locked` helpers). Under Clang they expand to the analysis' attributes;
// under GCC, which has no such analysis, to nothing, so they cost nothing
// and read as checked documentation of the locking rules.
//
// The analysis checks a member only against a mutex type that is itself
// annotated as a capability (libc++'s std::mutex with
// _LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS, for one).
#pragma once

#if defined(__clang__)
#define VL_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define VL_THREAD_ANNOTATION_(x)
#endif

// The member may be read or written only while `x` is held.
#ifndef GUARDED_BY
#define GUARDED_BY(x) VL_THREAD_ANNOTATION_(guarded_by(x))
#endif

// The object the pointer points to is guarded by `x` (the pointer is not).
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) VL_THREAD_ANNOTATION_(pt_guarded_by(x))
#endif

// The caller must hold the named mutexes exclusively.
#ifndef REQUIRES
#define REQUIRES(...) VL_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#endif
#ifndef EXCLUSIVE_LOCKS_REQUIRED
#define EXCLUSIVE_LOCKS_REQUIRED(...) VL_THREAD_ANNOTATION_(exclusive_locks_required(__VA_ARGS__))
#endif

// The caller must hold the named mutexes, shared or exclusively.
#ifndef REQUIRES_SHARED
#define REQUIRES_SHARED(...) VL_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
#endif

// The caller must not hold the named mutexes (the function takes them).
#ifndef EXCLUDES
#define EXCLUDES(...) VL_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#endif

// Mutexes acquired in this order, never the other way round.
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) VL_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#endif
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) VL_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#endif

// A function whose locking the analysis cannot follow (a lock taken or
// dropped through a callback); say why beside it.
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS VL_THREAD_ANNOTATION_(no_thread_safety_analysis)
#endif
