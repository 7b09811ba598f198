#pragma once
// A thread's readiness for the engine allocator, apart from alloc.h so that
// the few callers that make threads ready do not rebuild every user of the
// engine's buffers.
namespace kestrune::arrow {

// Makes the calling thread ready for the chosen allocator. The host library
// makes its thread-local data (and registers the destructors of some of it)
// on a thread's first call into its allocator, with allocations the C library
// ends the process for when they fail; so this makes that first call (one
// small block got and given back) right after room for what it makes was
// found and given back. True when the thread is ready or has nothing to
// make; false when memory ran out, with `keep_thread` set when it ran out in
// the host's call: the host then leaves the thread in a state in which its
// end, or its next large block, crashes the process (until a later call of
// the thread's succeeds), so the thread is kept, and asks again later until
// a call succeeds. Under an address-space limit the host is not asked (engine
// buffers then come from the system allocator) and true is returned, the
// thread to be made ready at a later call once there is no limit; but a
// thread whose first call failed is asked, limit or not. Calls no Python.
bool ready_thread_for_engine_memory(bool& keep_thread) noexcept;

}  // namespace kestrune::arrow
