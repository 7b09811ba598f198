// The engine allocator: the host's functions once chosen, the system's once
// an engine buffer was made first; and never a switch in between.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "arrow/alloc.h"
#include "arrow/export.h"

namespace kestrune::bank {
namespace {

struct Calls {
  int alloc = 0;
  int dealloc = 0;
  std::size_t last_size = 0;
  std::size_t last_align = 0;
};
Calls g_calls;

void* fake_alloc(std::size_t size, std::size_t align) {
  ++g_calls.alloc;
  return ::operator new(size, std::align_val_t(align));
}
void fake_dealloc(void* p, std::size_t size, std::size_t align) {
  ++g_calls.dealloc;
  g_calls.last_size = size;
  g_calls.last_align = align;
  ::operator delete(p, std::align_val_t(align));
}
void* fake_alloc_zeroed(std::size_t size, std::size_t align) { return fake_alloc(size, align); }
void* fake_realloc(void*, std::size_t, std::size_t, std::size_t) { std::abort(); }

const HostAllocFns kFake = {&fake_alloc, &fake_dealloc, &fake_alloc_zeroed, &fake_realloc};

// Runs in its own process: a buffer made before any choice settles on the
// system allocator for good.
TEST(EngineMemoryDeathTest, FirstAllocationSettlesOnTheSystemAllocator) {
  EXPECT_EXIT(
      {
        { EngineVec<double> v(10, 1.0); }
        const bool taken = use_host_allocator(kFake);
        std::exit(!taken && !engine_memory_is_host() && g_calls.alloc == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(EngineMemory, HostFunctionsServeEveryEngineBuffer) {
  const HostAllocFns incomplete = {&fake_alloc, nullptr, &fake_alloc_zeroed, &fake_realloc};
  EXPECT_FALSE(use_host_allocator(incomplete));
  EXPECT_FALSE(engine_memory_is_host());
  ASSERT_TRUE(use_host_allocator(kFake));
  EXPECT_TRUE(engine_memory_is_host());
  EXPECT_FALSE(use_host_allocator(kFake));  // the first choice stays

  {
    EngineVec<double> v(100, 0.0);
    EXPECT_EQ(g_calls.alloc, 1);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % kBufferAlign, 0u);
  }
  EXPECT_EQ(g_calls.dealloc, 1);
  EXPECT_EQ(g_calls.last_size, 800u);
  EXPECT_EQ(g_calls.last_align, kBufferAlign);

  // An exported array's buffers go back to the host when its consumer
  // releases it.
  OwnedArray a;
  a.type = OwnedArray::Type::F64;
  a.length = 3;
  a.f64 = {1.0, 2.0, 3.0};
  const int before = g_calls.dealloc;
  auto [schema, array] = export_arrow("x", std::move(a));
  EXPECT_EQ(g_calls.dealloc, before);
  array.release(&array);
  schema.release(&schema);
  EXPECT_EQ(g_calls.dealloc, before + 1);
}

}  // namespace
}  // namespace kestrune::bank
