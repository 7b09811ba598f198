#include "pool/readiness.h"

#include <pthread.h>

#include <fmt/format.h>

#include "core/kernels/thread_scratch.h"

namespace kestrune::pool {

namespace {

// The pool whose worker the calling thread is, while it works for it.
thread_local const BankPool::Impl* t_pool = nullptr;

}  // namespace

std::string bank_thread_name(std::size_t i) { return fmt::format("kestrune-{}", i); }

// Workers make ready what a throw and their scratch need as they start,
// while the build has just found room for them: a worker that first did so
// once memory had run out would end the process.
void mark_worker(const BankPool::Impl* owner, std::size_t index) {
  (void)core::thread_ready();
  pthread_setname_np(pthread_self(), bank_thread_name(index).c_str());
  t_pool = owner;
}

void unmark_worker() { t_pool = nullptr; }

const BankPool::Impl* worker_of() { return t_pool; }

}  // namespace kestrune::pool
