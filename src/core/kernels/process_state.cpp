#include "core/kernels/process_state.h"

#include <pthread.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string>

#include <Eigen/Core>

#include "core/kernels/basics.h"
#include "core/kernels/boundary.h"
#include "core/kernels/keyed_hash.h"

namespace kestrune::core {

namespace {

// Constant-initialised and trivially destroyed, so a store may register from
// another file's load-time initialiser and a fork at exit still finds them.
constinit std::mutex g_mu;
constinit std::array<ForkHandlers, kForkSlots> g_slots{};
constinit bool g_registered = false;

// Held from before the fork until after it, so no registration lands
// between the handlers run before and those run after: both halves see the
// same slots. A fork on another thread meanwhile waits here.
void before_fork() {
  g_mu.lock();
  for (std::size_t i = kForkSlots; i-- > 0;)
    if (g_slots[i].prepare != nullptr) g_slots[i].prepare();
}

void after_fork_in_parent() {
  for (const ForkHandlers& h : g_slots)
    if (h.parent != nullptr) h.parent();
  g_mu.unlock();
}

void after_fork_in_child() {
  for (const ForkHandlers& h : g_slots)
    if (h.child != nullptr) h.child();
  g_mu.unlock();
}

}  // namespace

void register_fork_handlers(ForkSlot slot, ForkHandlers handlers) {
  const auto at = static_cast<std::size_t>(slot);
  if (at >= kForkSlots) invariant_breach("a fork slot past the registry's slots");
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_registered) {
    const int err = pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
    if (err != 0) invariant_breach("pthread_atfork refused the fork handlers: " + std::string(std::strerror(err)));
    g_registered = true;
  }
  g_slots[at] = handlers;
}

void make_process_stores() {
  detail::make_boundary_cache();
  (void)process_hash_key();
  (void)process_seed();
  // Eigen's blocked products read the cache sizes it asks the processor for
  // once per process.
  (void)Eigen::l1CacheSize();
}

}  // namespace kestrune::core
