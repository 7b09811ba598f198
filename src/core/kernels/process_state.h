#pragma once
// The module's process-wide state, and the one place its fork handlers
// register.
//
// Every store and cache the module keeps for the whole process (not per bank,
// not per call), with its bound, what a fork does to it and what exit does to
// it. "Kept" at exit means never destroyed: the run of a daemon thread may
// still be going on over the pool while the process exits, and its threads
// must find every store whole until the process is gone.
//
// | store (file)                          | bound                               | fork                                          | exit   |
// |---------------------------------------|-------------------------------------|-----------------------------------------------|--------|
// | boundary critical values              | kBoundaryCacheEntries roots (the    | lock held across it; the child keeps the      | kept   |
// |   (core/kernels/boundary.cpp)         |   oldest goes; solved again to the  |   values                                      |        |
// |                                       |   same bits)                        |                                               |        |
// | engine allocator: its choice and      | one choice, one resource; one       | choice and block locks held across it; the    | kept   |
// |   resource, the blocks the system     |   pointer per live engine buffer    |   child keeps the choice and the list         |        |
// |   gave under an address-space limit   |   taken under a limit               |                                               |        |
// |   (arrow/alloc.cpp)                   |                                     |                                               |        |
// | bank pool slot, oneTBB arena, workers | one pool; a forked child keeps its  | build lock held across it; the child forgets  | kept   |
// |   and the last probe's counts, and    |   ancestors' pools unused, one per  |   its parent's pool (whose workers it lacks)  |        |
// |   the room of a build refused for     |   generation; one set of counts;    |   and its probe's counts, and builds its own  |        |
// |   want of address space               |   one limit and room                |   at its first run; it keeps the refused      |        |
// |   (pool/pool.cpp)                     |                                     |   room (it maps what its parent mapped)       |        |
// | oneTBB's once-per-process set-up (its | done once, at module start (a       | the child keeps it done                       | kept   |
// |   libraries loaded; pool/pool.cpp)    |   failure leaves pools on threads   |                                               |        |
// |                                       |   of their own)                     |                                               |        |
// | the workers' start step (the Arrow    | one pointer, set at module start    | the child keeps it                            | plain  |
// |   layer's, pool/readiness.cpp)        |                                     |                                               |        |
// | workers kept until ready (their first | kMaxKeptWorkers (one); it leaves    | the child has none of them, and its count     | kept   |
// |   call into the host allocator        |   once a call of its own succeeds   |   starts at zero                              |        |
// |   failed: pool/readiness.cpp), and    | the turn: held by one starting      | a fork waits for the build (the build lock    |        |
// |   the starting workers' turn          |   worker of one build at a time     |   is held across it): never held in the child |        |
// | work a queued run keeps for after its | one per run, on the worker that ran | the child has none of its parent's workers:   | kept   |
// |   caller wakes: the blocks past the   |   it, freed as the worker runs it   |   what they kept is never freed there         |        |
// |   spares' bound, the heap trim        |                                     |                                               |        |
// |   (pool/pool.cpp, bank/run/           |                                     |                                               |        |
// |   run_outputs.cpp)                    |                                     |                                               |        |
// | the serial pool (pool/iface.h)        | one, stateless                      | nothing to do                                 | kept   |
// | spare output blocks and slot lists    | bank kSpareBlockBytes               | lock held across it; the child keeps the      | kept   |
// |   (bank/run/output_blocks.cpp)        |                                     |   spares                                      |        |
// | kept group splits                     | kKeptSplitBytes                     | no handler: its lock is only ever tried; a    | kept   |
// |   (bank/group/group_split.cpp)        |                                     |   child forked while it was held finds it     |        |
// |                                       |                                     |   held for good and makes its splits afresh   |        |
// | threads out of the interpreter lock   | a counter                           | zero in the child (it has none of its         | kept   |
// |   (python/boundary.cpp)               |                                     |   parent's other threads)                     |        |
// | the module's Python types, method     | one each, made at import            | the child keeps them                          | interp.|
// |   table and allocator note            |                                     |                                               |        |
// |   (python/*.cpp)                      |                                     |                                               |        |
// | Polars' lazily made cells that our    | Polars' own (interned names, its    | the child keeps them made                     | Polars'|
// |   calls reach (made at import by      |   module's handle, its category     |                                               |        |
// |   python/host_cells.cpp; none kept    |   registry, a zeroed buffer)        |                                               |        |
// |   of ours)                            |                                     |                                               |        |
// | empty defaults runs read (no prior:   | empty                               | nothing to do                                 | kept   |
// |   core/regression/ewridge_solve.cpp;  |                                     |                                               |        |
// |   no saved predictions:               |                                     |                                               |        |
// |   bank/stream/stream_state.cpp)       |                                     |                                               |        |
// | counters: fork generation, models     | a number each                       | the generation counts one more in the child   | plain  |
// |   built (pool/, bank/stream/), long   |                                     |   (the others go on in the child)             |        |
// |   runs since the heaps' trim          |                                     |                                               |        |
// |   (bank/run/run_outputs.cpp)          |                                     |                                               |        |
// | keyed text hashing (group keys and    | a number each                       | the child keeps them (its tables go on with   | plain  |
// |   names): the hash's key, the secret  |                                     |   the hashes and seeds they hold)             |        |
// |   seeds are drawn from, seeds drawn,  |                                     |                                               |        |
// |   the splits' seed                    |                                     |                                               |        |
// |   (core/kernels/keyed_hash.cpp)       |                                     |                                               |        |
// | the mapping refusal tests set         | one pointer, null outside tests     | the child keeps it                            | plain  |
// |   (core/kernels/mapped_memory.cpp)    |                                     |                                               |        |
// | per-thread scratch (work vectors of   | each the largest step its thread    | the child has the forking thread's only       | thread |
// |   kernels, streams, readers, stream   |   ran, or a few stretches' worth    |                                               |        |
// |   lists: core/kernels/thread_scratch.h|   (stream event lists); one word of |                                               |        |
// |   and a few thread_local)             |   static TLS per thread, one thread |                                               |        |
// |                                       |   key for the process (freeing each |                                               |        |
// |                                       |   thread's table as it ends)        |                                               |        |
//
// Exit: "kept" is never destroyed. "Polars'" is Polars' to keep or free. "interp." is the interpreter's: destroyed
// at exit, read only under the interpreter lock, which no thread takes back
// once the interpreter finalizes. "plain" has nothing to destroy. "thread"
// is freed as its thread ends; a pool worker's, and the main thread's, live as
// long as the process.
//
// Made: every store here is made, and every fork handler registered, before
// the module's import returns: at load, or by make_process_stores() and its
// counterparts in the layers above, which the import calls. None is made on a
// first use: a fork may land while another thread is in the middle of
// anything, and a store half made then (a function-local static's guard
// held, a registration waiting on the registry's lock that the fork holds)
// is never finished in the child, whose threads would wait on it for good.
// A test reads every guard of the module's function-local statics right
// after import.
//
// Fork handlers run in the order of ForkSlot, whatever order their stores
// registered them in (the pool's, the allocator's and the interpreter
// lock's at load, the caches' at import): before a
// fork from the last slot to the first, after it from the first to the last
// (as the system runs handlers registered in slot order). The slots go up
// the layers, so a store whose lock were taken while a higher layer's is
// held would be taken after it before a fork, never against that order.
#include <cstddef>
#include <cstdint>

namespace kestrune::core {

enum class ForkSlot : std::uint8_t {
  boundary_cache,
  engine_allocator,
  bank_pool,
  spare_blocks,
  interpreter_lock,
};
inline constexpr std::size_t kForkSlots = 5;
static_assert(static_cast<std::size_t>(ForkSlot::interpreter_lock) + 1 == kForkSlots);

// What a store does around fork(): before it in the forking thread, after it
// in the parent and in the child. Any of the three may be null.
struct ForkHandlers {
  void (*prepare)() = nullptr;
  void (*parent)() = nullptr;
  void (*child)() = nullptr;
};

// Puts the store's handlers in its slot (a slot's later registration
// replaces the earlier). The first registration also registers the one
// handler with the system that runs them all; a registration never lands
// in the middle of a fork.
void register_fork_handlers(ForkSlot slot, ForkHandlers handlers);

// Makes this layer's stores made once per process (the boundary cache and its
// fork handlers, the keyed hash's secrets and the splits' seed, Eigen's cache
// sizes). Throws std::bad_alloc, leaving the rest to a later call.
void make_process_stores();

}  // namespace kestrune::core
