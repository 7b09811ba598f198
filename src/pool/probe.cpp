#include "pool/probe.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kestrune::pool {

std::size_t with_room(std::size_t n) { return n + std::max(n / 8 + 1, std::min<std::size_t>(n, 4)); }

std::size_t fits_with_room(std::size_t startable) {
  std::size_t n = startable - std::min(startable, startable / 9 + 1);
  while (with_room(n + 1) <= startable) ++n;
  while (n > 0 && with_room(n) > startable) --n;
  return n;
}

namespace {

// The stack a worker gets: the system's default (the workers of either kind
// are threads of the pool's own); 0 when it cannot be told.
std::size_t worker_stack_bytes() {
  std::size_t bytes = 0;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) == 0) {
    if (pthread_attr_getstacksize(&attr, &bytes) != 0) bytes = 0;
    pthread_attr_destroy(&attr);
  }
  return bytes;
}

// Probe threads started at one step and not yet checked in: one eighth of
// those already running, and one. A step so bounded can overshoot what the
// system lets start only by a little, and those of its threads that started
// set aside their memory before the next step takes more.
std::size_t probe_step(std::size_t running) { return running / 8 + 1; }

// The address space the process has mapped now (what an address-space limit
// is held against), or none when it cannot be read.
std::optional<std::size_t> mapped_bytes() noexcept {
  try {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    if (!(statm >> pages)) return std::nullopt;
    return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Under an address-space limit, the room left, of which the pool's threads
// may take half. Their stacks, and the arenas the allocator reserves for
// them (tens of megabytes each, kept for good), come out of the same room as
// the run's buffers, the DataFrame library's threads and everything else the
// process maps later; a pool that took all the room its probe found left
// those nothing. None without a limit.
std::optional<AddressRoom> address_room() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const std::size_t cap = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t mapped = mapped_bytes().value_or(cap);
  return AddressRoom{cap, cap - std::min(cap, mapped)};
}

namespace {

// The heap the C library reserves for the arena of a thread that allocates
// (the first of each arena, as far as the arena limit allows), whole and
// aligned to its size: 64 MiB on 64-bit systems.
constexpr std::size_t kThreadHeapBytes = 8 * 1024 * 1024 * sizeof(long);

// The C library's heaps as the probe found them when it began: the windows
// of kThreadHeapBytes that held a heap so laid out, and where the main
// heap (the one the program break grows) began.
struct Heaps {
  std::vector<std::uintptr_t> windows;  // in address order
  std::uintptr_t main_from = 0;
};

// What /proc/self/maps shows of the heaps now; none of the windows when it
// cannot be read (nor when there is no memory left to read it).
Heaps heaps_now() noexcept {
  Heaps out;
  out.main_from = reinterpret_cast<std::uintptr_t>(sbrk(0));
  try {
    std::ifstream maps("/proc/self/maps");
    // A window holds a heap when a mapping starts on its first byte and
    // the mappings that follow it without a gap end on its last with room
    // reserved to grow into (no access).
    std::uintptr_t window = 0, reach = 0;
    bool open = false;
    for (std::string line; std::getline(maps, line);) {
      const char* const end = line.data() + line.size();
      std::uintptr_t lo = 0, hi = 0;
      auto at = std::from_chars(line.data(), end, lo, 16);
      if (at.ec != std::errc() || at.ptr == end || *at.ptr != '-') break;
      at = std::from_chars(at.ptr + 1, end, hi, 16);
      if (at.ec != std::errc() || at.ptr == end || *at.ptr != ' ') break;
      const std::string_view rest(at.ptr + 1, static_cast<std::size_t>(end - at.ptr - 1));
      if (rest.ends_with(" [heap]")) out.main_from = std::min(out.main_from, lo);
      if (open && lo == reach && hi <= window + kThreadHeapBytes) {
        reach = hi;
        if (reach == window + kThreadHeapBytes) {
          if (rest.starts_with("---")) out.windows.push_back(window);
          open = false;
        }
        continue;
      }
      open = lo % kThreadHeapBytes == 0 && hi < lo + kThreadHeapBytes;
      window = lo;
      reach = hi;
    }
  } catch (const std::exception&) {
    out.windows.clear();
  }
  return out;
}

// The address space a probe thread's first allocation, at `block`, added:
// the heap of a new arena (its window, charged to the first thread found
// in it), or nothing for a block in a heap that was there when the probe
// began, in one charged already, or in the main heap, which grows in place
// by little. A block elsewhere counts as a new heap: more than it may have
// cost, never less.
std::size_t heap_bytes(std::uintptr_t block, const Heaps& before, std::vector<std::uintptr_t>& charged) {
  if (block == 0) return 0;
  if (block >= before.main_from && block < reinterpret_cast<std::uintptr_t>(sbrk(0))) return 0;
  const std::uintptr_t window = block - block % kThreadHeapBytes;
  if (std::binary_search(before.windows.begin(), before.windows.end(), window)) return 0;
  if (std::find(charged.begin(), charged.end(), window) != charged.end()) return 0;
  charged.push_back(window);
  return kThreadHeapBytes;
}

}  // namespace

// How many threads, up to `most`, the system lets the process have at once
// now, within `share` bytes of address space when it is given. They start
// in steps of probe_step() with a worker's stack, each step's threads
// checking in before the next step starts, until one is refused or the next
// step would not fit the share; then all end. Each allocates as a worker
// does first, so that the memory the allocator sets aside for a thread is
// counted too, before the next step's stacks take what is left; the pool's
// workers reuse what these set aside.
//
// What a thread costs is told by the thread itself as the probe goes: its
// stack as it was made, and the heap of a new arena when its first
// allocation made one (heap_bytes). What the process's other threads map
// meanwhile is theirs, not the probe's: taken as the probe's, it made a
// pool built while other banks ran a fraction of one built alone. A
// thread costs no less than its stack; a step is cut to what the share
// still holds at the most a thread has cost, and `fit` is the threads
// started while the probe's own stayed within it.
ProbeCounts startable_threads(std::size_t most, std::optional<std::size_t> share) {
  struct Probe {
    std::atomic<std::size_t> checked{0};
    std::atomic<bool> done{false};
  } probe;
  // What a probe thread tells of itself.
  struct Seen {
    Probe* probe = nullptr;
    std::uintptr_t block = 0;      // its first allocation
    std::size_t stack_bytes = 0;   // its stack and guard, as they were made
  };
  const auto wait = [](void* arg) -> void* {
    auto* me = static_cast<Seen*>(arg);
    void* const block = std::malloc(64);
    me->block = reinterpret_cast<std::uintptr_t>(block);
    std::free(block);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* low = nullptr;
      std::size_t size = 0, guard = 0;
      if (pthread_attr_getstack(&attr, &low, &size) == 0 && pthread_attr_getguardsize(&attr, &guard) == 0)
        me->stack_bytes = size + guard;
      pthread_attr_destroy(&attr);
    }
    Probe* const p = me->probe;
    p->checked.fetch_add(1, std::memory_order_acq_rel);
    p->checked.notify_one();
    p->done.wait(false, std::memory_order_acquire);
    return nullptr;
  };
  ProbeCounts counts;
  counts.asked = most;
  counts.share = share;
  std::vector<pthread_t> started;
  // Reserved before any thread starts: a failure to grow them later would
  // leave started threads waiting for good.
  started.reserve(most);
  std::vector<Seen> seen(most, Seen{&probe});
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return counts;
  const std::size_t stack = worker_stack_bytes();
  pthread_attr_setstacksize(&attr, stack);
  std::size_t guard = 0;
  pthread_attr_getguardsize(&attr, &guard);
  const std::size_t least = std::max<std::size_t>(stack + guard, 1);
  const Heaps heaps = share ? heaps_now() : Heaps{};
  std::vector<std::uintptr_t> charged;
  charged.reserve(most);
  std::size_t held = 0;  // what the probe's threads hold
  std::size_t per_thread = least;
  bool refused = false;
  while (started.size() < most) {
    std::size_t step = std::min(probe_step(started.size()), most - started.size());
    if (share) {
      const std::size_t room = *share - std::min(*share, held);
      step = std::min(step, room / per_thread);
      if (step == 0) break;
    }
    const std::size_t before = started.size();
    for (std::size_t k = 0; k < step; ++k) {
      pthread_t t;
      if (pthread_create(&t, &attr, wait, &seen[started.size()]) != 0) {
        refused = true;
        break;
      }
      started.push_back(t);
    }
    counts.most_at_once = std::max(counts.most_at_once, started.size() - before);
    // At a refusal the process is out of room, for its other threads too:
    // give it back at once.
    if (refused) break;
    for (std::size_t n; (n = probe.checked.load(std::memory_order_acquire)) < started.size();)
      probe.checked.wait(n, std::memory_order_acquire);
    if (share) {
      for (std::size_t k = before; k < started.size(); ++k) {
        const std::size_t cost = std::max(seen[k].stack_bytes, least) + heap_bytes(seen[k].block, heaps, charged);
        per_thread = std::max(per_thread, cost);
        held += cost;
      }
      counts.most_held = std::max(counts.most_held, held);
      if (held > *share) break;
      counts.fit = started.size();
    }
  }
  counts.refused = refused;
  if (!share) counts.fit = started.size();
  counts.thread_bytes = share ? per_thread : 0;
  pthread_attr_destroy(&attr);
  probe.done.store(true, std::memory_order_release);
  probe.done.notify_all();
  for (pthread_t t : started) pthread_join(t, nullptr);
  counts.started = started.size();
  return counts;
}

}  // namespace kestrune::pool
