// Mapped buffers: a large one goes back to the system the moment it is
// freed, from whichever thread frees it; a mapping that cannot be had is a
// bad_alloc; small buffers keep to operator new.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <new>
#include <thread>
#include <vector>

#include "core/kernels/mapped_memory.h"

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

bool refuse_all() { return true; }

TEST(MappedMemory, RefusedMappingIsBadAllocAndSmallBuffersDoNotAsk) {
  set_mapping_refusal(&refuse_all);
  EXPECT_THROW(MappedVec<double>(kMappedFromBytes / sizeof(double)), std::bad_alloc);
  EXPECT_NO_THROW(MappedVec<double>(16));
  set_mapping_refusal(nullptr);
  EXPECT_NO_THROW(MappedVec<double>(kMappedFromBytes / sizeof(double)));
  EXPECT_THROW(map_pages(~std::size_t{0} - 10), std::bad_alloc);
}

}  // namespace
}  // namespace kestrune::core
