#include "pool/readiness.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "core/kernels/thread_scratch.h"

namespace kestrune::pool {

namespace {

// The pool whose worker the calling thread is, while it works for it.
thread_local const BankPool::Impl* t_pool = nullptr;

std::atomic<ThreadStep> g_step{nullptr};

// Whether the calling thread is ready; sets `keep` as the step does.
bool make_ready(bool& keep) noexcept {
  keep = false;
  if (!core::thread_ready()) return false;
  const ThreadStep step = g_step.load(std::memory_order_acquire);
  return step == nullptr || step(keep);
}

}  // namespace

std::string bank_thread_name(std::size_t i) { return fmt::format("kestrune-{}", i); }

void set_worker_step(ThreadStep step) noexcept { g_step.store(step, std::memory_order_release); }

bool worker_ready() noexcept {
  bool keep = false;
  return make_ready(keep);
}

// Workers make ready what a throw, their scratch and the layers above need
// as they start, while the build has just found room for them: a worker
// that first did so once memory had run out would end the process. The name
// comes after: a named worker touches nothing per thread for the first time.
WorkerStart mark_worker(const BankPool::Impl* owner, std::size_t index) {
  bool keep = false;
  const bool ready = make_ready(keep);
  pthread_setname_np(pthread_self(), bank_thread_name(index).c_str());
  t_pool = owner;
  return ready ? WorkerStart::ready : keep ? WorkerStart::kept : WorkerStart::no_room;
}

void unmark_worker() { t_pool = nullptr; }

const BankPool::Impl* worker_of() { return t_pool; }

void park_for_good() noexcept {
  unmark_worker();
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) pause();
}

}  // namespace kestrune::pool
