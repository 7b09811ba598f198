#pragma once
// A worker thread's readiness: what it makes as it starts so that a throw
// and its scratch never end the process, its name, and the pool it works for.
#include <cstddef>

#include "pool/pool.h"

namespace kestrune::pool {

// Makes the calling thread ready as worker `index` of `owner`.
void mark_worker(const BankPool::Impl* owner, std::size_t index);
// The calling thread works for no pool (any longer).
void unmark_worker();
// The pool whose worker the calling thread is, while it works for it; else null.
const BankPool::Impl* worker_of();

}  // namespace kestrune::pool
