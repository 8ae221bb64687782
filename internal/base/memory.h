// The process's heap after large transient work. The daemon keeps freed
// memory in the heap (see its start-up) so that answers built on every
// request do not fault their pages in again; after work that is rare and
// large (start-up, a list of thousands of jobs) those pages would stay
// resident for good unless handed back. Any thread may call it.
#pragma once

#include <cstddef>

namespace vellicor::base {

// Hands every whole free page of every malloc arena back to the system.
// Costs a walk of the free lists (about a millisecond for a heap of tens of
// megabytes): for after rare large work, never per request.
void ReleaseFreeMemory();

// Large enough an answer that building it left megabytes of freed memory
// worth ReleaseFreeMemory.
inline constexpr size_t kLargeTransientBytes = size_t{1} << 20;

}  // namespace vellicor::base
