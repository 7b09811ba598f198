// The engine allocator: the host's functions once chosen, the system's once
// an engine buffer was made first; and never a switch in between. A host
// table is checked before anything is called through it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "forked_child.h"
#include "arrow/alloc.h"
#include "arrow/export.h"
#include "sanitized.h"

namespace kestrune::arrow {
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

  // A large buffer is mapped, the host never asked, and goes back whole.
  const int allocs = g_calls.alloc, deallocs = g_calls.dealloc;
  {
    EngineVec<double> big(std::size_t{1} << 20, 1.0);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(big.data()) % kBufferAlign, 0u);
    EXPECT_EQ(big.back(), 1.0);
  }
  EXPECT_EQ(g_calls.alloc, allocs);
  EXPECT_EQ(g_calls.dealloc, deallocs);
}

// ---- under an address-space limit --------------------------------------------

std::size_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

bool set_address_space_limit(rlim_t bytes) {
  rlimit r{};
  if (getrlimit(RLIMIT_AS, &r) != 0) return false;
  r.rlim_cur = bytes;
  return setrlimit(RLIMIT_AS, &r) == 0;
}

// A host allocator that, like the real one, ends the process when it is
// asked for a block under an address-space limit.
void* ending_alloc(std::size_t size, std::size_t align) {
  rlimit r{};
  if (getrlimit(RLIMIT_AS, &r) == 0 && r.rlim_cur != RLIM_INFINITY) std::abort();
  return fake_alloc(size, align);
}
const HostAllocFns kEnding = {&ending_alloc, &fake_dealloc, &fake_alloc_zeroed, &fake_realloc};

// What goes wrong when engine blocks are taken and given back around an
// address-space limit set and lifted; "" when nothing.
std::string blocks_around_a_limit() {
  if (!use_host_allocator(kEnding) && !engine_memory_is_host()) return "no host allocator";
  std::pmr::memory_resource* m = engine_memory();
  void* before = m->allocate(1000, kBufferAlign);  // the host's
  const Calls at_cap = g_calls;
  if (!set_address_space_limit(mapped_bytes() + (std::size_t{64} << 20))) return "no limit";
  void* under = m->allocate(1000, kBufferAlign);
  if (reinterpret_cast<std::uintptr_t>(under) % kBufferAlign != 0) return "a misaligned block";
  // More than the limit leaves: the allocator's own failure.
  try {
    (void)m->allocate(std::size_t{1} << 30, kBufferAlign);
    return "a block larger than the room left";
  } catch (const std::bad_alloc&) {
  }
  {
    EngineVec<double> v(1000, 1.0);  // a container's blocks alike
  }
  // Taken and given back on another thread.
  std::thread([m] { m->deallocate(m->allocate(10, kBufferAlign), 10, kBufferAlign); }).join();
  if (g_calls.alloc != at_cap.alloc) return "the host was asked under the limit";
  if (g_calls.dealloc != at_cap.dealloc) return "a system block went to the host";
  m->deallocate(before, 1000, kBufferAlign);
  if (g_calls.dealloc != at_cap.dealloc + 1) return "the host's block did not go back to it";
  if (!set_address_space_limit(RLIM_INFINITY)) return "the limit stays";
  // The limit lifted: a block taken under it still goes back to the
  // system, and the host serves again.
  m->deallocate(under, 1000, kBufferAlign);
  if (g_calls.dealloc != at_cap.dealloc + 1) return "a system block went to the host";
  { EngineVec<double> v(10, 1.0); }
  if (g_calls.alloc != at_cap.alloc + 1 || g_calls.dealloc != at_cap.dealloc + 2)
    return "the host does not serve once the limit is lifted";
  return "";
}

TEST(EngineMemory, UnderAnAddressSpaceLimitBlocksComeFromTheSystemAndGoBackThere) {
  if (under_address_sanitizer()) GTEST_SKIP() << "the sanitizer's reservations leave no address space limit to meet";
  rlimit r{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &r), 0);
  if (r.rlim_cur != RLIM_INFINITY) GTEST_SKIP() << "run under an address-space limit already";
  EXPECT_EQ(in_forked_child(blocks_around_a_limit), "");
}

// ---- the host table check ----------------------------------------------------

int g_probe_allocs = 0;
int g_probe_deallocs = 0;
alignas(64) unsigned char g_misaligned_block[2 * kBufferAlign];

void* probe_alloc(std::size_t size, std::size_t align) {
  ++g_probe_allocs;
  return ::operator new(size, std::align_val_t(align));
}
void probe_dealloc(void* p, std::size_t, std::size_t align) {
  ++g_probe_deallocs;
  ::operator delete(p, std::align_val_t(align));
}
void* null_alloc(std::size_t, std::size_t) {
  ++g_probe_allocs;
  return nullptr;
}
void* misaligned_alloc(std::size_t, std::size_t) {
  ++g_probe_allocs;
  return g_misaligned_block + 8;
}
void misaligned_dealloc(void*, std::size_t, std::size_t) { ++g_probe_deallocs; }

const HostAllocFns kProbe = {&probe_alloc, &probe_dealloc, &fake_alloc_zeroed, &fake_realloc};
const HostAllocFns kEmptyEntry = {&probe_alloc, &probe_dealloc, nullptr, &fake_realloc};
const HostAllocFns kNullAlloc = {&null_alloc, &probe_dealloc, &fake_alloc_zeroed, &fake_realloc};
const HostAllocFns kMisaligned = {&misaligned_alloc, &misaligned_dealloc, &fake_alloc_zeroed,
                                  &fake_realloc};
// An entry of another library (the C library's free): it is code, but not
// of the object that holds the table.
const HostAllocFns kForeignEntry = {
    &probe_alloc,
    reinterpret_cast<void (*)(void*, std::size_t, std::size_t)>(
        reinterpret_cast<void (*)(void)>(&std::free)),
    &fake_alloc_zeroed, &fake_realloc};
// A table of another layout: a version word and sizes before any function.
const std::uintptr_t kOtherLayout[6] = {3, 64, 1, 2,
                                        reinterpret_cast<std::uintptr_t>(&probe_alloc),
                                        reinterpret_cast<std::uintptr_t>(&probe_dealloc)};
// Entries that point at data of the right object.
const std::uintptr_t kDataEntries[4] = {
    reinterpret_cast<std::uintptr_t>(&g_misaligned_block[0]),
    reinterpret_cast<std::uintptr_t>(&g_probe_allocs),
    reinterpret_cast<std::uintptr_t>(&g_probe_deallocs),
    reinterpret_cast<std::uintptr_t>(&g_misaligned_block[64])};

TEST(HostTableCheck, VersionsWithAKnownLayout) {
  struct Case {
    std::string_view version;
    HostTableCheck want;
  };
  const Case cases[] = {
      {"1.44.0", HostTableCheck::ok},
      {"1.44.2", HostTableCheck::ok},
      {"1.120.0", HostTableCheck::ok},
      {"2.0.0b1", HostTableCheck::ok},
      {"2.2.0", HostTableCheck::ok},
      {"2.99", HostTableCheck::ok},
      {"1.43.2", HostTableCheck::untested_version},
      {"1.35.0-beta.1", HostTableCheck::untested_version},
      {"0.20.31", HostTableCheck::untested_version},
      {"3.0.0", HostTableCheck::untested_version},
      {"10.1.0", HostTableCheck::untested_version},
      {"", HostTableCheck::no_version},
      {"2", HostTableCheck::no_version},
      {"2.", HostTableCheck::no_version},
      {".2.0", HostTableCheck::no_version},
      {"v2.2.0", HostTableCheck::no_version},
      {"2.x", HostTableCheck::no_version},
      {"99999999999.0", HostTableCheck::no_version},
  };
  for (const Case& c : cases) {
    const int allocs = g_probe_allocs;
    EXPECT_EQ(check_host_table(&kProbe, c.version), c.want) << c.version;
    // One probe allocation, given back, when the table is taken; none otherwise.
    EXPECT_EQ(g_probe_allocs - allocs, c.want == HostTableCheck::ok ? 1 : 0) << c.version;
    EXPECT_EQ(g_probe_deallocs, g_probe_allocs) << c.version;
  }
}

TEST(HostTableCheck, TablesOfAnotherShapeAreRefusedWithoutACall) {
  const HostAllocFns on_the_heap = kProbe;  // right functions, but a table of no library
  struct Case {
    const char* name;
    const void* table;
    HostTableCheck want;
  };
  const Case cases[] = {
      {"empty entry", &kEmptyEntry, HostTableCheck::empty_entry},
      {"foreign entry", &kForeignEntry, HostTableCheck::not_host_code},
      {"other layout", kOtherLayout, HostTableCheck::not_host_code},
      {"data entries", kDataEntries, HostTableCheck::not_host_code},
      {"table outside any library", &on_the_heap, HostTableCheck::not_host_code},
      {"null allocation", &kNullAlloc, HostTableCheck::bad_allocation},
      {"misaligned allocation", &kMisaligned, HostTableCheck::bad_allocation},
  };
  for (const Case& c : cases) {
    const int allocs = g_probe_allocs;
    EXPECT_EQ(check_host_table(c.table, "2.2.0"), c.want) << c.name;
    // Only a table of the known shape gets its probe call.
    EXPECT_EQ(g_probe_allocs - allocs, c.want == HostTableCheck::bad_allocation ? 1 : 0) << c.name;
  }
}

}  // namespace
}  // namespace kestrune::arrow
