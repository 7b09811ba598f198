#include "core/kernels/mapped_memory.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace kestrune::core {

namespace {

std::atomic<bool (*)()> g_refusal{nullptr};

// Mappings from this size ask for the system's huge pages.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Read as the module loads, never on a first use (see process_state.h).
const std::size_t g_page = [] {
  const long p = sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
}();

std::size_t page_bytes() { return g_page; }

std::size_t whole_pages(std::size_t bytes) {
  const std::size_t page = page_bytes();
  if (bytes > std::numeric_limits<std::size_t>::max() - (page - 1)) throw std::bad_alloc();
  return (bytes + page - 1) / page * page;
}

}  // namespace

void* map_pages(std::size_t bytes) {
  if (bool (*refuse)() = g_refusal.load(std::memory_order_relaxed); refuse != nullptr && refuse())
    throw std::bad_alloc();
  const std::size_t size = whole_pages(bytes);
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // A fresh mapping is faulted in page by page as it is first written, which
  // for a long chunk's readings costs as much as reading them; huge pages
  // take one fault for 512 pages. Only a hint: without them nothing changes.
  if (size >= kHugePageBytes) madvise(p, size, MADV_HUGEPAGE);
  return p;
}

void unmap_pages(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  munmap(p, (bytes + page_bytes() - 1) / page_bytes() * page_bytes());
}

void release_pages(void* p, std::size_t bytes) noexcept {
  const std::size_t page = page_bytes();
  const auto from = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t lo = (from + page - 1) / page * page;
  const std::uintptr_t hi = (from + bytes) / page * page;
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

namespace {

// The calling process, for process_madvise: resolved at each call, so a
// forked child names itself (an fd from pidfd_open would name the parent).
constexpr int kThisProcess = -10001;

// Ranges given to the kernel in one call (it takes up to 1,024).
constexpr std::size_t kRangesPerCall = 256;

// Whole pages of each range, merged where one ends as the next begins;
// returns the count (at most ranges.size()).
std::size_t page_ranges(std::span<const PageRange> ranges, iovec* out) {
  const std::size_t page = page_bytes();
  std::size_t n = 0;
  for (const PageRange& r : ranges) {
    const auto from = reinterpret_cast<std::uintptr_t>(r.data);
    const std::uintptr_t lo = (from + page - 1) / page * page;
    const std::uintptr_t hi = (from + r.bytes) / page * page;
    if (hi <= lo) continue;
    if (n > 0 && reinterpret_cast<std::uintptr_t>(out[n - 1].iov_base) + out[n - 1].iov_len == lo) {
      out[n - 1].iov_len += hi - lo;
      continue;
    }
    out[n].iov_base = reinterpret_cast<void*>(lo);
    out[n].iov_len = hi - lo;
    ++n;
  }
  return n;
}

}  // namespace

void release_pages(std::span<const PageRange> ranges) noexcept {
  iovec batch[kRangesPerCall];
  for (std::size_t at = 0; at < ranges.size(); at += kRangesPerCall) {
    const std::size_t n = page_ranges(ranges.subspan(at, std::min(kRangesPerCall, ranges.size() - at)), batch);
    if (n == 0) continue;
    std::size_t want = 0;
    for (std::size_t i = 0; i < n; ++i) want += batch[i].iov_len;
#if defined(__NR_process_madvise)
    // Kernels before 6.14 (no name for the calling process) or that refuse
    // this advice through the call fail it; so may a sandbox's filter.
    const long done = syscall(__NR_process_madvise, kThisProcess, batch, n, MADV_DONTNEED, 0u);
    if (done >= 0 && static_cast<std::size_t>(done) == want) continue;
#endif
    // Releasing a page twice is harmless: the ranges a short call took are
    // released again with the rest.
    for (std::size_t i = 0; i < n; ++i) madvise(batch[i].iov_base, batch[i].iov_len, MADV_DONTNEED);
  }
}

void release_free_heap() noexcept {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

#if defined(__GLIBC__)
namespace {

// The largest small block the C library keeps on its lists of small free
// blocks, as the process started with it: its default (64 * sizeof(size_t) /
// 4), or the last glibc.malloc.mxfast GLIBC_TUNABLES gave. Read as the
// module loads.
const int g_fast_limit = [] {
  int limit = static_cast<int>(64 * sizeof(std::size_t) / 4);
  const char* env = std::getenv("GLIBC_TUNABLES");
  if (env == nullptr) return limit;
  constexpr std::string_view kKey = "glibc.malloc.mxfast=";
  const std::string_view all(env);
  for (std::size_t at = all.find(kKey); at != std::string_view::npos; at = all.find(kKey, at + 1)) {
    if (at != 0 && all[at - 1] != ':') continue;
    const char* first = all.data() + at + kKey.size();
    const char* last = all.data() + all.size();
    int value = 0;
    const auto [end, ec] = std::from_chars(first, last, value);
    // The C library ignores a value past its bound or not wholly a number.
    if (ec == std::errc{} && (end == last || *end == ':') && value >= 0 &&
        static_cast<std::size_t>(value) <= 80 * sizeof(std::size_t) / 4)
      limit = value;
  }
  return limit;
}();

// FreesMerged alive. No lock of ours around the setting, which a fork
// while another thread held it would leave held in the child: one ending
// as another starts may at worst leave the later one's frees on the lists,
// which costs time only.
std::atomic<int> g_merged_count{0};

}  // namespace

FreesMerged::FreesMerged() noexcept {
  if (g_merged_count.fetch_add(1, std::memory_order_acq_rel) == 0) mallopt(M_MXFAST, 0);
}

FreesMerged::~FreesMerged() {
  if (g_merged_count.fetch_sub(1, std::memory_order_acq_rel) == 1) mallopt(M_MXFAST, g_fast_limit);
}
#else
FreesMerged::FreesMerged() noexcept = default;
FreesMerged::~FreesMerged() = default;
#endif

void set_mapping_refusal(bool (*refuse)()) noexcept { g_refusal.store(refuse, std::memory_order_relaxed); }

}  // namespace kestrune::core
