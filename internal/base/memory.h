// The process's memory after large or one-off work. The daemon keeps freed
// memory in the heap (see its start-up) so that answers built on every
// request do not fault their pages in again; after work that is rare and
// large (start-up, a list of thousands of jobs) those pages would stay
// resident for good unless handed back. Likewise code a library runs once
// to set itself up stays mapped after it has run. Any thread may call these.
#pragma once

#include <cstddef>
#include <initializer_list>

namespace vellicor::base {

// Hands every whole free page of every malloc arena back to the system.
// Costs a walk of the free lists (about a millisecond for a heap of tens of
// megabytes): for after rare large work, never per request.
void ReleaseFreeMemory();

// Large enough an answer that building it left megabytes of freed memory
// worth ReleaseFreeMemory.
inline constexpr size_t kLargeTransientBytes = size_t{1} << 20;

// Stops counting as resident the code of the shared libraries that hold
// `functions`; whatever runs later faults its pages back in from the page
// cache. Only a code segment all of whose resident pages are still the
// file's is dropped (none written to, as a debugger's breakpoint would):
// dropping it changes no byte the process can see. Costs about 0.2 ms for
// a few megabytes of code, and the faults that bring back what still runs:
// for after a library's one-off set-up, never per request.
void ReleaseLibraryCode(std::initializer_list<const void*> functions);

}  // namespace vellicor::base
