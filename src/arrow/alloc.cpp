#include "arrow/alloc.h"

#include <link.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "arrow/alloc_ready.h"
#include "core/kernels/mapped_memory.h"
#include "core/kernels/process_state.h"

namespace kestrune::arrow {

namespace {

// The loaded object (executable or shared library) a mapped address lies in,
// and whether its segment there is executable.
struct Place {
  std::uintptr_t address = 0;
  const void* object = nullptr;  // the object's program headers: one per object
  bool executable = false;
};

int find_place(dl_phdr_info* info, std::size_t, void* data) {
  auto* place = static_cast<Place*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const std::uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
    if (place->address >= lo && place->address - lo < ph.p_memsz) {
      place->object = info->dlpi_phdr;
      place->executable = (ph.p_flags & PF_X) != 0;
      return 1;
    }
  }
  return 0;
}

Place place_of(const void* p) {
  Place place;
  place.address = reinterpret_cast<std::uintptr_t>(p);
  dl_iterate_phdr(&find_place, &place);
  return place;
}

// The thread-local data of the loaded object an address lies in: its block's
// size and alignment (0 for an object with none).
struct ThreadData {
  std::uintptr_t address = 0;
  std::size_t bytes = 0;
  std::size_t align = 0;
};

int find_thread_data(dl_phdr_info* info, std::size_t, void* data) {
  auto* found = static_cast<ThreadData*>(data);
  bool holds = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    const std::uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && found->address >= lo && found->address - lo < ph.p_memsz) holds = true;
  }
  if (!holds) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_TLS) {
      found->bytes = ph.p_memsz;
      found->align = ph.p_align;
    }
  }
  return 1;
}

template <class Fn>
const void* code_address(Fn* fn) {
  return reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(fn));
}

// "<major>.<minor>" at the start of a version text ("2.2.0", "1.35.0-beta.1").
bool read_version(std::string_view text, HostVersion& out) {
  const char* p = text.data();
  const char* end = p + text.size();
  auto [after_major, e1] = std::from_chars(p, end, out.major);
  if (e1 != std::errc() || after_major == end || *after_major != '.') return false;
  auto [after_minor, e2] = std::from_chars(after_major + 1, end, out.minor);
  return e2 == std::errc() && after_minor != after_major + 1;
}

// Held across fork(), so a child never finds it held by a thread it does not
// have.
std::mutex g_choice_mutex;
std::atomic<bool> g_chosen{false};
bool g_is_host = false;      // written once, under the mutex, before g_chosen
HostAllocFns g_fns{};        // likewise
std::size_t g_host_first_room = 0;  // likewise: see first_call_room

// Set once the calling thread has made the host's first call (or the system
// allocator is the chosen one). Static TLS, as the module's other words: its
// reach allocates nothing.
constinit thread_local bool t_engine_ready __attribute__((tls_model("initial-exec"))) = false;
// Set once the host's first call on the calling thread failed: the thread
// may end only after a call that succeeds, limit or not.
constinit thread_local bool t_host_failed __attribute__((tls_model("initial-exec"))) = false;

// Beyond the host library's thread-local block, its first call on a thread
// registers a destructor or two: a small record each.
constexpr std::size_t kFirstCallRecords = 4096;

// The room the host allocator's first call on a thread takes from the C
// library: the thread-local block of the library that holds the allocator
// (made whole on the thread's first reach, with room to align it) and the
// records of its destructors.
std::size_t first_call_room(const HostAllocFns& fns) {
  ThreadData data;
  data.address = reinterpret_cast<std::uintptr_t>(code_address(fns.alloc));
  dl_iterate_phdr(&find_thread_data, &data);
  return data.bytes + data.align + kFirstCallRecords;
}

// The chosen host table, or nullptr for the system allocator; the first call
// settles the choice when nobody made it before.
const HostAllocFns* chosen_fns() {
  if (!g_chosen.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(g_choice_mutex);
    if (!g_chosen.load(std::memory_order_relaxed)) g_chosen.store(true, std::memory_order_release);
  }
  return g_is_host ? &g_fns : nullptr;
}

// True while an address-space limit is set. Read at each allocation: the
// limit may be lowered at any time, and the call is cheap.
bool address_space_limited() {
  rlimit limit{};
  return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

// The blocks the system allocator gave while the host allocator was the
// chosen one, so each goes back to the allocator that gave it. Empty, and
// never looked at, as long as no limit was met.
std::mutex g_system_blocks_mutex;
std::unordered_set<void*>* g_system_blocks = nullptr;  // made at first use, never destroyed
std::atomic<std::size_t> g_system_block_count{0};

void* system_block(std::size_t bytes, std::size_t align) {
  void* p = ::operator new(bytes, std::align_val_t(align), std::nothrow);
  if (p == nullptr) throw std::bad_alloc();
  try {
    std::lock_guard<std::mutex> lock(g_system_blocks_mutex);
    if (g_system_blocks == nullptr) g_system_blocks = new std::unordered_set<void*>;
    g_system_blocks->insert(p);
    g_system_block_count.fetch_add(1, std::memory_order_relaxed);
  } catch (...) {
    ::operator delete(p, std::align_val_t(align));
    throw;
  }
  return p;
}

// Takes `p` off the list when the system allocator gave it.
bool was_system_block(void* p) {
  if (g_system_block_count.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard<std::mutex> lock(g_system_blocks_mutex);
  if (g_system_blocks == nullptr || g_system_blocks->erase(p) == 0) return false;
  g_system_block_count.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

// Whether a buffer is mapped: a large one, whichever allocator is chosen (a
// mapping goes back the moment it is freed, and an address-space limit that
// leaves it no room makes a plain bad_alloc). A page is aligned past
// kBufferAlign.
bool mapped(std::size_t bytes, std::size_t align) {
  return bytes >= kMappedEngineFromBytes && align <= 4096;
}

class EngineMemory final : public std::pmr::memory_resource {
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    if (mapped(bytes, align)) return core::map_pages(bytes);
    if (const HostAllocFns* f = chosen_fns()) {
      // Under an address-space limit the host allocator is not asked: it ends
      // the process instead of returning null when the limit leaves it no
      // room. The system allocator says when it has no room.
      if (address_space_limited()) return system_block(bytes, align);
      // The host allocator's contract has no zero-sized allocations.
      void* p = f->alloc(std::max<std::size_t>(bytes, 1), align);
      if (p == nullptr) throw std::bad_alloc();
      return p;
    }
    return ::operator new(bytes, std::align_val_t(align));
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    if (mapped(bytes, align)) {
      core::unmap_pages(p, bytes);
      return;
    }
    if (const HostAllocFns* f = chosen_fns()) {
      if (!was_system_block(p)) {
        f->dealloc(p, std::max<std::size_t>(bytes, 1), align);
        return;
      }
    }
    // Unsized, as in core::MappedAllocator: no sized deallocation needed.
    ::operator delete(p, std::align_val_t(align));
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

[[maybe_unused]] const bool g_fork_handlers = [] {
  core::register_fork_handlers(core::ForkSlot::engine_allocator,
                               {[] {
                                  g_choice_mutex.lock();
                                  g_system_blocks_mutex.lock();
                                },
                                [] {
                                  g_system_blocks_mutex.unlock();
                                  g_choice_mutex.unlock();
                                },
                                [] {
                                  g_system_blocks_mutex.unlock();
                                  g_choice_mutex.unlock();
                                }});
  return true;
}();

}  // namespace

HostTableCheck check_host_table(const void* table, std::string_view host_version) {
  HostVersion version;
  if (!read_version(host_version, version)) return HostTableCheck::no_version;
  if (version < kHostTableFrom || !(version < kHostTableTo)) {
    return HostTableCheck::untested_version;
  }
  // The table's words are read as four pointers only once the version says
  // that is its layout.
  const auto& fns = *static_cast<const HostAllocFns*>(table);
  if (fns.alloc == nullptr || fns.dealloc == nullptr || fns.alloc_zeroed == nullptr ||
      fns.realloc == nullptr) {
    return HostTableCheck::empty_entry;
  }
  const Place home = place_of(table);
  if (home.object == nullptr) return HostTableCheck::not_host_code;
  for (const void* entry : {code_address(fns.alloc), code_address(fns.dealloc),
                            code_address(fns.alloc_zeroed), code_address(fns.realloc)}) {
    const Place place = place_of(entry);
    if (place.object != home.object || !place.executable) return HostTableCheck::not_host_code;
  }
  void* p = fns.alloc(kBufferAlign, kBufferAlign);
  if (p == nullptr) return HostTableCheck::bad_allocation;
  const bool aligned = reinterpret_cast<std::uintptr_t>(p) % kBufferAlign == 0;
  fns.dealloc(p, kBufferAlign, kBufferAlign);
  return aligned ? HostTableCheck::ok : HostTableCheck::bad_allocation;
}

bool use_host_allocator(const HostAllocFns& fns) {
  if (fns.alloc == nullptr || fns.dealloc == nullptr || fns.alloc_zeroed == nullptr ||
      fns.realloc == nullptr) {
    return false;
  }
  const std::size_t room = first_call_room(fns);
  std::lock_guard<std::mutex> lock(g_choice_mutex);
  if (g_chosen.load(std::memory_order_relaxed)) return false;
  g_fns = fns;
  g_host_first_room = room;
  g_is_host = true;
  g_chosen.store(true, std::memory_order_release);
  return true;
}

bool ready_thread_for_engine_memory(bool& keep_thread) noexcept {
  keep_thread = false;
  if (t_engine_ready) return true;
  // Nothing chosen yet: whatever is chosen later is made ready then.
  if (!g_chosen.load(std::memory_order_acquire)) return true;
  if (!g_is_host) {
    t_engine_ready = true;
    return true;
  }
  if (address_space_limited() && !t_host_failed) return true;
  // Room first, so that what the first call makes for the thread comes out
  // of memory just given back; then the call, whose null is told.
  void* volatile room = ::malloc(g_host_first_room);
  if (room == nullptr) return false;
  ::free(room);
  void* const p = g_fns.alloc(kBufferAlign, kBufferAlign);
  if (p == nullptr) {
    t_host_failed = true;
    keep_thread = true;
    return false;
  }
  g_fns.dealloc(p, kBufferAlign, kBufferAlign);
  t_engine_ready = true;
  return true;
}

bool engine_memory_is_host() { return g_chosen.load(std::memory_order_acquire) && g_is_host; }

std::pmr::memory_resource* engine_memory() {
  // Never destroyed: a run still going on over the pool while the process
  // exits frees its buffers through it.
  static EngineMemory* const resource = new EngineMemory;
  return resource;
}

}  // namespace kestrune::arrow
