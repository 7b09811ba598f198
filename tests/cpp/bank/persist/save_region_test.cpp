// The save's region: what is written into it, through a writer's rooms as it
// grows, is what it holds and what it puts at its target, whether the
// target's pages take the region's (a big output at the region's page offset)
// or the bytes are copied (any other offset, a small output); and the
// target's bytes outlive the region.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bank/persist/save_region.h"
#include "codec/msgpack_writer.h"

namespace kestrune::bank::persist {
namespace {

// A target of `n` bytes at page offset `offset` in a mapping of its own.
struct Target {
  Target(std::size_t n, std::size_t offset) : size(n + offset + 1) {
    void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(m, MAP_FAILED);
    base = static_cast<char*>(m);
    at = base + offset;
  }
  ~Target() { ::munmap(base, size); }
  std::size_t size;
  char* base;
  char* at;
};

std::uint64_t value_at(std::size_t i) { return i * 0x9E3779B97F4A7C15ULL; }

TEST(SaveRegion, PutsWhatWasWrittenAtItsTargetMovedOrCopied) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Integers of nine bytes each: sizes on both sides of the size a move takes.
  for (const std::size_t values : {std::size_t{0}, std::size_t{1}, std::size_t{5000}, std::size_t{8} << 20}) {
    std::string want;
    {
      codec::MsgpackWriter w(want);
      for (std::size_t i = 0; i < values; ++i) w.u64_value(value_at(i) | (std::uint64_t{1} << 63));
    }
    for (const std::size_t offset : {std::size_t{48}, std::size_t{0}, std::size_t{49}, page - 1}) {
      SCOPED_TRACE(::testing::Message() << values << " values at page offset " << offset);
      Target target(want.size(), offset);
      {
        SaveRegion region;
        {
          codec::MsgpackWriter w(region);
          for (std::size_t i = 0; i < values; ++i) w.u64_value(value_at(i) | (std::uint64_t{1} << 63));
          w.finish();
          ASSERT_FALSE(w.failed());
        }
        ASSERT_EQ(region.size(), want.size());
        EXPECT_TRUE(region.bytes() == want);
        target.at[want.size()] = '!';
        region.move_into(target.at);
      }
      // The region is gone; what it moved stays the target's.
      EXPECT_TRUE(std::string_view(target.at, want.size()) == want);
      EXPECT_EQ(target.at[want.size()], '!');
    }
  }
}

}  // namespace
}  // namespace kestrune::bank::persist
