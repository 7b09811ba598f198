#include "bank/persist/save_region.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

namespace kestrune::bank::persist {

namespace {

constexpr std::size_t kFirstMapping = std::size_t{1} << 20;
// The stretch handed out at a time: its pages, cleared as they are mapped,
// are still in the cache when the writer fills them.
constexpr std::size_t kStretch = std::size_t{1} << 20;
// Outputs smaller than this are copied: a move saves little there, and a
// block that size may come from the C library's heap, whose pages are best
// left as they are.
constexpr std::size_t kMoveFrom = std::size_t{64} << 20;
// A copy goes in about this many steps, the region's pages of each step given
// back once it is copied: the bytes are held about once, never as the region
// and a whole copy besides, and given back in few large steps.
constexpr std::size_t kCopySteps = 16;

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// Maps the pages of fresh room in one call rather than one fault per page as
// they are first written; a kernel without the call leaves it to the faults.
// Pages the system cannot give are std::bad_alloc here, not a fault later.
void populate(char* dst, std::size_t n) {
  const auto page = static_cast<std::uintptr_t>(page_size());
  const auto from = (reinterpret_cast<std::uintptr_t>(dst) + page - 1) & ~(page - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(dst) + n) & ~(page - 1);
  if (to > from && ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) != 0 && errno == ENOMEM)
    throw std::bad_alloc();
}

}  // namespace

SaveRegion::~SaveRegion() {
  if (base_ == nullptr) return;
  // Only what is still the region's: the stretch moved out belongs to its
  // target now, and the hole it left, like the pages given back as they were
  // copied, may hold another mapping already.
  if (moved_ == 0) {
    if (mapped_ > released_) ::munmap(base_ + released_, mapped_ - released_);
    return;
  }
  if (moved_from_ > 0) ::munmap(base_, moved_from_);
  const std::size_t after = moved_from_ + moved_;
  if (mapped_ > after) ::munmap(base_ + after, mapped_ - after);
}

std::span<char> SaveRegion::take(std::string_view written, bool more) {
  used_ += written.size();
  const std::size_t left = mapped_ - std::min(mapped_, kOffset + used_);
  if (!more) return {data() + used_, left};
  if (left == 0) {
    const std::size_t want = std::max(kFirstMapping, 2 * mapped_);
    // The pages move with their mapping: nothing written is copied.
    void* m = base_ == nullptr ? ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                               : ::mremap(base_, mapped_, want, MREMAP_MAYMOVE);
    if (m == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<char*>(m);
    mapped_ = want;
  }
  const std::size_t stretch = std::min(mapped_ - kOffset - used_, kStretch);
  populate(data() + used_, stretch);
  return {data() + used_, stretch};
}

void SaveRegion::move_into(char* dst) {
  const std::size_t page = page_size();
  const std::size_t n = used_;
  const std::size_t head = page - kOffset;  // the bytes on the region's first page
  if (n >= kMoveFrom && reinterpret_cast<std::uintptr_t>(dst) % page == kOffset) {
    // The whole pages past the first one are moved by their page tables onto
    // the target's own (which the move unmaps), the first and last bytes
    // copied.
    const std::size_t whole = (n - head) / page * page;
    void* m = ::mremap(base_ + page, whole, whole, MREMAP_MAYMOVE | MREMAP_FIXED, dst + head);
    if (m != MAP_FAILED) {
      moved_from_ = page;
      moved_ = whole;
      std::memcpy(dst, data(), head);
      std::memcpy(dst + head + whole, data() + head + whole, n - head - whole);
      return;
    }
  }
  const std::size_t step = std::max(kStretch, (n / kCopySteps + page - 1) / page * page);
  for (std::size_t done = 0; done < n;) {
    const std::size_t k = std::min(step, n - done);
    populate(dst + done, k);
    std::memcpy(dst + done, data() + done, k);
    done += k;
    // The whole pages copied go back, but for the last step's, which the
    // region's end unmaps with the rest.
    const std::size_t copied = (kOffset + done) / page * page;
    if (done < n && copied > released_) {
      ::munmap(base_ + released_, copied - released_);
      released_ = copied;
    }
  }
}

}  // namespace kestrune::bank::persist
