#include "core/kernels/thread_scratch.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// Counts the destructors of thread_local objects the C library is asked to
// run at a thread's end: it allocates a record for each as it is asked, and
// ends the process when that allocation fails.
namespace {
std::atomic<int> g_thread_exit_records{0};
}

extern "C" int __cxa_thread_atexit_impl(void (*destructor)(void*), void* object, void* module) {
  g_thread_exit_records.fetch_add(1);
  using Register = int (*)(void (*)(void*), void*, void*);
  static const Register libc = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "__cxa_thread_atexit_impl"));
  return libc(destructor, object, module);
}

namespace kestrune::core {
namespace {

std::atomic<int> g_live{0};

// Counts the buffers alive, so a buffer a thread's end does not free shows.
struct Counted {
  Counted() { ++g_live; }
  ~Counted() { --g_live; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  std::vector<double> v;
};
struct First : Counted {};
struct Second : Counted {};

TEST(ThreadScratch, EachTypeIsOneBufferPerThread) {
  First& a = thread_scratch<First>();
  a.v.assign(3, 1.5);
  Second& b = thread_scratch<Second>();
  b.v.assign(2, -1.0);
  // Same type: the same buffer, kept as written; another type: its own.
  EXPECT_EQ(&thread_scratch<First>(), &a);
  EXPECT_NE(static_cast<Counted*>(&a), static_cast<Counted*>(&b));
  EXPECT_EQ(thread_scratch<First>().v, std::vector<double>(3, 1.5));
  EXPECT_EQ(thread_scratch<Second>().v, std::vector<double>(2, -1.0));

  const int before = g_live.load();
  const First* theirs = nullptr;
  std::vector<double> seen;
  std::thread t([&] {
    First& f = thread_scratch<First>();
    theirs = &f;
    seen = f.v;  // a new thread starts with an empty buffer of its own
    f.v.assign(5, 2.0);
    thread_scratch<Second>();
    EXPECT_EQ(g_live.load(), before + 2);
  });
  t.join();
  EXPECT_NE(theirs, &a);
  EXPECT_TRUE(seen.empty());
  // The thread's end freed both of its buffers and left ours alone.
  EXPECT_EQ(g_live.load(), before);
  EXPECT_EQ(thread_scratch<First>().v, std::vector<double>(3, 1.5));
}

TEST(ThreadScratch, ManyThreadsEndWithNothingLeft) {
  const int before = g_live.load();
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([i] {
      for (int k = 0; k < 100; ++k) thread_scratch<First>().v.push_back(i);
      EXPECT_EQ(thread_scratch<First>().v.size(), 100u);
    });
  for (std::thread& t : ts) t.join();
  EXPECT_EQ(g_live.load(), before);
}

// A thread made ready, and its buffers, need no record of the C library's
// for the thread's end: a failure to allocate one would end the process.
TEST(ThreadScratch, ReadinessNeedsNoThreadExitRecordOfTheCLibrarys) {
  int ready = 0, without_record = 0, with_record = 0;
  std::thread([&] {
    const int before = g_thread_exit_records.load();
    ready = thread_ready();
    thread_scratch<First>().v.assign(4, 1.0);
    without_record = g_thread_exit_records.load() - before;
    // A thread_local of a type with a destructor asks for one: the count
    // sees the C library's records.
    thread_local std::string named;
    named = "made";
    with_record = g_thread_exit_records.load() - before;
  }).join();
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(without_record, 0);
  EXPECT_EQ(with_record, 1);
}

}  // namespace
}  // namespace kestrune::core
