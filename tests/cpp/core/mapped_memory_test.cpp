// Mapped buffers: a large one goes back to the system the moment it is
// freed, from whichever thread frees it; a mapping that cannot be had is a
// bad_alloc; small buffers keep to operator new. Frees merged at once only
// while one FreesMerged is alive.
#include <gtest/gtest.h>

#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <span>
#include <utility>
#include <new>
#include <thread>
#include <vector>

#include "core/kernels/mapped_memory.h"
#include "sanitized.h"

namespace kestrune::core {
namespace {

// Resident pages of this process, in bytes.
std::size_t resident_bytes() {
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(MappedMemory, LargeBufferFreedOnAnotherThreadLeavesNothingResident) {
  constexpr std::size_t kValues = std::size_t{64} << 17;  // 64 MiB of doubles
  const std::size_t before = resident_bytes();
  std::vector<MappedVec<double>> made(4);
  std::vector<std::thread> fill;
  for (auto& v : made) fill.emplace_back([&v] { v.assign(kValues / 4, 1.5); });
  for (auto& t : fill) t.join();
  EXPECT_GE(resident_bytes(), before + kValues * sizeof(double) * 9 / 10);
  std::thread([&] { made.clear(); }).join();
  EXPECT_LT(resident_bytes(), before + (std::size_t{8} << 20));
}

TEST(MappedMemory, ValuesAndGrowthAcrossTheThreshold) {
  MappedVec<double> v;
  for (int i = 0; i < 100000; ++i) v.push_back(i * 0.5);  // grows from small to mapped
  double sum = 0;
  for (double x : v) sum += x;
  EXPECT_DOUBLE_EQ(sum, 0.5 * 99999.0 * 100000.0 / 2.0);
  MappedVec<std::uint8_t> small(100, 7);
  EXPECT_EQ(small[99], 7);
}

// Released ranges read as zeros, whole pages only: a page a range only
// touches keeps its bytes, however the ranges are batched or adjoin.
TEST(MappedMemory, ReleasedRangesKeepThePagesTheyOnlyTouch) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  constexpr std::size_t kPages = 1200;
  auto* base = static_cast<unsigned char*>(map_pages(kPages * page));
  struct Case {
    const char* what;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;  // byte offsets [from, to)
    std::vector<std::size_t> released;                        // pages read as zeros after
  };
  std::vector<std::pair<std::size_t, std::size_t>> every_other;
  std::vector<std::size_t> every_other_pages;
  for (std::size_t p = 0; p < 1100; p += 2) {  // more ranges than one call takes
    every_other.emplace_back(p * page, (p + 1) * page);
    every_other_pages.push_back(p);
  }
  const Case cases[] = {
      {"inside a page", {{page + 10, page + 100}}, {}},
      {"over three pages, ends ragged", {{page + 10, 4 * page - 1}}, {2}},
      {"adjoining ranges", {{4 * page, 6 * page}, {6 * page, 7 * page}}, {4, 5, 6}},
      {"ragged ends that meet inside a page", {{8 * page, 9 * page + 7}, {9 * page + 7, 11 * page}}, {8, 10}},
      {"no bytes", {{3 * page, 3 * page}}, {}},
      {"every other page, many calls' worth", every_other, every_other_pages},
  };
  for (const Case& c : cases) {
    std::fill(base, base + kPages * page, std::uint8_t{1});
    std::vector<PageRange> ranges;
    for (const auto& [from, to] : c.ranges) ranges.push_back({base + from, to - from});
    release_pages(std::span<const PageRange>(ranges));
    for (std::size_t p = 0; p < kPages; ++p) {
      const bool released = std::find(c.released.begin(), c.released.end(), p) != c.released.end();
      const unsigned char want = released ? 0 : 1;
      ASSERT_EQ(base[p * page], want) << c.what << ", page " << p;
      ASSERT_EQ(base[p * page + page - 1], want) << c.what << ", page " << p;
    }
  }
  unmap_pages(base, kPages * page);
}

bool refuse_all() { return true; }

TEST(MappedMemory, RefusedMappingIsBadAllocAndSmallBuffersDoNotAsk) {
  set_mapping_refusal(&refuse_all);
  EXPECT_THROW(MappedVec<double>(kMappedFromBytes / sizeof(double)), std::bad_alloc);
  EXPECT_NO_THROW(MappedVec<double>(16));
  set_mapping_refusal(nullptr);
  EXPECT_NO_THROW(MappedVec<double>(kMappedFromBytes / sizeof(double)));
  EXPECT_THROW(map_pages(~std::size_t{0} - 10), std::bad_alloc);
}

#if defined(__GLIBC__)
// Bytes the C library keeps on its lists of small free blocks, after
// small blocks are freed (past those the thread's own cache keeps) over
// those before.
long kept_on_fast_lists_by_small_frees() {
  std::vector<void*> blocks(512);
  for (void*& b : blocks) b = std::malloc(40);
  const auto before = static_cast<long>(mallinfo2().fsmblks);
  for (void* b : blocks) std::free(b);
  return static_cast<long>(mallinfo2().fsmblks) - before;
}

TEST(MappedMemory, FreesMergedOnlyWhileOneIsAlive) {
  if (under_address_sanitizer()) GTEST_SKIP() << "the sanitizer's allocator keeps no lists of the C library's";
  EXPECT_GT(kept_on_fast_lists_by_small_frees(), 0);
  {
    const FreesMerged outer;
    EXPECT_LE(kept_on_fast_lists_by_small_frees(), 0);
    { const FreesMerged inner; }
    // The inner one ending leaves the outer one's setting on.
    EXPECT_LE(kept_on_fast_lists_by_small_frees(), 0);
    std::thread([] { const FreesMerged other; }).join();
    EXPECT_LE(kept_on_fast_lists_by_small_frees(), 0);
  }
  // The last one ending puts the C library's own limit back.
  EXPECT_GT(kept_on_fast_lists_by_small_frees(), 0);
}
#endif

}  // namespace

}  // namespace kestrune::core
