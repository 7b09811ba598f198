#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "forked_child.h"
#include "core/kernels/thread_scratch.h"
#include "pool/cores.h"
#include "pool/pool.h"
#include "pool/readiness.h"
#include "pool/rounds.h"
#include "pool/thread_count.h"
#include "pool/workers.h"
#include "sanitized.h"

using namespace kestrune::pool;

namespace {

std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

std::string refusal(const std::string& quoted) {
  return "KESTRUNE_MAX_THREADS=" + quoted +
         " is not a number of threads; set a non-negative integer (0 is one thread per core) or "
         "unset it";
}

// Waits until `n` bodies have arrived, so that they provably run at once.
bool meet(std::atomic<int>& arrived, int n) {
  arrived.fetch_add(1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (arrived.load() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The process's pool (oneTBB's workers) and a pool of the pool's own
// threads, which forked processes run on: every behaviour below holds for both.
std::vector<BankPool*> both_pools() {
  static BankPool own(3, BankPool::Workers::Threads);
  return {bank_pool().value(), &own};
}

const char* workers_name(const BankPool& pool) {
  return pool.workers() == BankPool::Workers::Arena ? "arena" : "own threads";
}

}  // namespace

// Must stay the first test: it sees the pool unbuilt. The pool is built once
// per process, so every later test runs on this one of three threads.
TEST(BankPool, BuiltOnceFromTheVariable) {
  setenv(kMaxThreadsVar, " 3.0 ", 1);
  auto refused = bank_pool();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), refusal("\" 3.0 \""));

  setenv(kMaxThreadsVar, " 3 ", 1);
  auto built = bank_pool();
  ASSERT_TRUE(built.ok());
  BankPool* pool = built.value();
  EXPECT_EQ(pool->thread_count(), 3u);

  // Once built the variable is not read again.
  setenv(kMaxThreadsVar, "three", 1);
  auto again = bank_pool();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), pool);
  unsetenv(kMaxThreadsVar);
}

TEST(BankPool, ThreadCountText) {
  struct Case {
    std::string raw;
    std::optional<std::uint64_t> count;  // none: refused
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {" 3 ", 3, ""},
      {"+3", 3, ""},
      {"0", 0, ""},
      {"+0", 0, ""},
      {"\t000\n", 0, ""},
      {"18446744073709551615", 18446744073709551615ull, ""},
      {"\xe3\x80\x80" "7", 7, ""},  // ideographic space is white space
      {"3.0", std::nullopt, "\"3.0\""},
      {"-1", std::nullopt, "\"-1\""},
      {"-0", std::nullopt, "\"-0\""},
      {"three", std::nullopt, "\"three\""},
      {"+", std::nullopt, "\"+\""},
      {"-", std::nullopt, "\"-\""},
      {"++3", std::nullopt, "\"++3\""},
      {"18446744073709551616", std::nullopt, "\"18446744073709551616\""},
      {"", std::nullopt, "\"\""},
      {"  ", std::nullopt, "\"  \""},
      {" 3 4", std::nullopt, "\" 3 4\""},
      {"3\x01", std::nullopt, "\"3\\u{1}\""},
      // Bytes that are not UTF-8 are read as U+FFFD, one per broken sequence.
      {"\xff" "3", std::nullopt, "\"\xef\xbf\xbd" "3\""},
      {"\xe2\x82" "3", std::nullopt, "\"\xef\xbf\xbd" "3\""},
  };
  for (const Case& c : cases) {
    auto got = parse_thread_count(c.raw);
    if (c.count) {
      ASSERT_TRUE(got.ok()) << c.raw;
      EXPECT_EQ(got.value(), *c.count) << c.raw;
    } else {
      ASSERT_FALSE(got.ok()) << c.raw;
      EXPECT_EQ(got.error().message, refusal(c.quoted)) << c.raw;
    }
  }
}

TEST(BankPool, Utf8Lossy) {
  EXPECT_EQ(utf8_lossy("a\xc3\xa9z"), "a\xc3\xa9z");
  EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // a surrogate
  EXPECT_EQ(utf8_lossy("\xf0\x9f\x98"), "\xef\xbf\xbd");  // one truncated sequence
  EXPECT_EQ(utf8_lossy("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");  // overlong
}

TEST(BankPool, CgroupLimits) {
  EXPECT_EQ(cpu_max_limit("max 100000\n"), std::nullopt);
  EXPECT_EQ(cpu_max_limit("200000 100000\n"), 2u);
  EXPECT_EQ(cpu_max_limit("150000 100000"), 1u);
  EXPECT_EQ(cpu_max_limit("50000 100000"), 1u);
  EXPECT_EQ(cpu_max_limit("garbage"), std::nullopt);
  EXPECT_EQ(cfs_quota_limit(-1, 100000), std::nullopt);
  EXPECT_EQ(cfs_quota_limit(400000, 100000), 4u);
  const auto cores = available_cores();
  ASSERT_TRUE(cores.has_value());
  EXPECT_GE(*cores, 1u);
}

TEST(BankPool, WorkersAreNamedAndRunAtOnce) {
  EXPECT_EQ(bank_thread_name(7), "kestrune-7");
  for (BankPool* p : both_pools()) {
    SCOPED_TRACE(workers_name(*p));
    BankPool& pool = *p;
    ASSERT_EQ(pool.thread_count(), 3u);
    std::atomic<int> arrived{0};
    std::vector<std::string> names(3);
    std::vector<int> met(3, 0), on(3, 0);
    pool.for_each_index(3, [&](std::size_t i) {
      met[i] = meet(arrived, 3);
      names[i] = thread_name();
      on[i] = pool.on_pool();
    });
    EXPECT_EQ(met, std::vector<int>(3, 1));
    EXPECT_EQ(on, std::vector<int>(3, 1));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"kestrune-0", "kestrune-1", "kestrune-2"}));
    EXPECT_FALSE(pool.on_pool());
  }
}

TEST(BankPool, RunsFromOutsideAreHandedOverAndNestedRunsStayInPlace) {
  for (BankPool* p : both_pools()) {
    SCOPED_TRACE(workers_name(*p));
    BankPool& pool = *p;
    const auto caller = std::this_thread::get_id();
    std::thread::id outer, inner;
    bool outer_on = false;
    pool.run([&] {
      outer = std::this_thread::get_id();
      outer_on = pool.on_pool();
      pool.run([&] { inner = std::this_thread::get_id(); });
    });
    EXPECT_NE(outer, caller);
    EXPECT_TRUE(outer_on);
    EXPECT_EQ(inner, outer);
  }

  auto r = run_on_bank_pool<int>([&]() -> kestrune::Result<int> { return kestrune::Error::compute("no"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "no");
}

// Work a queued run keeps runs on its worker after the caller has woken:
// it waits here for the caller to say it has returned, which it could
// never do were the work run first. A second work of the run, and work
// asked for off the pool or of the serial pool, run at once.
TEST(BankPool, WorkKeptForAfterTheRunRunsOnceTheCallerHasWoken) {
  for (BankPool* p : both_pools()) {
    SCOPED_TRACE(workers_name(*p));
    BankPool& pool = *p;
    // Shared with the kept work, which may still be leaving after the test
    // has read what it set.
    struct Seen {
      std::atomic<bool> returned{false}, ran{false};
      std::atomic<std::thread::id> on{};
    };
    const auto seen = std::make_shared<Seen>();
    std::thread::id runner;
    bool second_ran_in_body = false;
    pool.run([&] {
      runner = std::this_thread::get_id();
      std::function<void()> kept = [seen] {
        seen->returned.wait(false);
        seen->on = std::this_thread::get_id();
        seen->ran = true;
        seen->ran.notify_all();
      };
      pool.after_return(kept);
      bool ran = false;
      std::function<void()> second = [&] { ran = true; };
      pool.after_return(second);
      second_ran_in_body = ran;
    });
    EXPECT_FALSE(seen->ran.load());
    seen->returned = true;
    seen->returned.notify_all();
    seen->ran.wait(false);
    EXPECT_EQ(seen->on.load(), runner);
    EXPECT_TRUE(second_ran_in_body);

    bool off_pool = false;
    std::function<void()> work = [&] { off_pool = true; };
    pool.after_return(work);
    EXPECT_TRUE(off_pool);
  }
  bool serial = false;
  std::function<void()> work = [&] { serial = true; };
  serial_pool().after_return(work);
  EXPECT_TRUE(serial);
}

TEST(BankPool, NestedStepsFinishWithEveryWorkerWaiting) {
  // Every worker opens a step of its own inside a step and waits on it: each
  // must be finished by the threads at hand, with none left to help.
  for (BankPool* p : both_pools()) {
    SCOPED_TRACE(workers_name(*p));
    BankPool& pool = *p;
    std::atomic<int> arrived{0};
    std::vector<long> sums(3, 0);
    pool.for_each_index(3, [&](std::size_t i) {
      meet(arrived, 3);
      auto parts = parallel_map<long>(pool, 100, [](std::size_t k) { return static_cast<long>(k); });
      for (long v : parts) sums[i] += v;
    });
    EXPECT_EQ(sums, std::vector<long>(3, 99 * 100 / 2));
  }
}

TEST(BankPool, ExceptionsComeBackToTheCaller) {
  for (BankPool* p : both_pools()) {
    SCOPED_TRACE(workers_name(*p));
    BankPool& pool = *p;
    EXPECT_THROW(pool.run([] { throw std::logic_error("breach"); }), std::logic_error);
    EXPECT_THROW(pool.for_each_index(50,
                                     [](std::size_t i) {
                                       if (i == 17) throw std::logic_error("breach");
                                     }),
                 std::logic_error);
    // The pool still works afterwards.
    std::atomic<int> n{0};
    pool.for_each_index(10, [&](std::size_t) { n.fetch_add(1); });
    EXPECT_EQ(n.load(), 10);
  }
}

TEST(BankPool, ManyCallersAtOnce) {
  for (BankPool* p : both_pools()) {
    SCOPED_TRACE(workers_name(*p));
    BankPool& pool = *p;
    std::vector<std::thread> callers;
    std::vector<long> sums(6, 0);
    for (int c = 0; c < 6; ++c) {
      callers.emplace_back([&, c] {
        auto parts = parallel_map<long>(pool, 200, [](std::size_t i) { return static_cast<long>(i); });
        long s = 0;
        for (long v : parts) s += v;
        sums[c] = s;
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(sums, std::vector<long>(6, 199 * 200 / 2));
  }
}

// What a child checks of the pool it builds: its own workers, named, all
// running at once, nested steps, a failure handed back.
std::string check_fresh_pool(std::size_t generation) {
  if (fork_generation() != generation) return "generation " + std::to_string(fork_generation());
  if (built_bank_pool() != nullptr) return "the parent's pool is still the process's";
  setenv(kMaxThreadsVar, "3", 1);
  BankPool* pool = bank_pool().value();
  if (pool->workers() != BankPool::Workers::Threads) return "not on threads of its own";
  std::atomic<int> arrived{0};
  std::vector<std::string> names(3);
  std::vector<int> met(3, 0);
  pool->for_each_index(3, [&](std::size_t i) {
    met[i] = meet(arrived, 3);
    names[i] = thread_name();
    auto parts = parallel_map<long>(*pool, 50, [](std::size_t k) { return static_cast<long>(k); });
    long s = 0;
    for (long v : parts) s += v;
    if (s != 49 * 50 / 2) met[i] = 0;
  });
  if (met != std::vector<int>(3, 1)) return "workers did not all run";
  if (std::set<std::string>(names.begin(), names.end()) !=
      std::set<std::string>{"kestrune-0", "kestrune-1", "kestrune-2"})
    return "workers misnamed";
  try {
    pool->run([] { throw std::logic_error("breach"); });
    return "a failure was lost";
  } catch (const std::logic_error&) {
  }
  return "";
}

TEST(BankPool, ForkedChildrenRunOnPoolsOfTheirOwn) {
  BankPool* parent_pool = bank_pool().value();
  // A fork while another thread's run is in the middle of its bodies.
  std::atomic<bool> busy{false}, release{false};
  std::thread runner([&] {
    parent_pool->for_each_index(3, [&](std::size_t) {
      busy.store(true);
      while (!release.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    });
  });
  while (!busy.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
  EXPECT_EQ(in_forked_child([] {
              std::string report = check_fresh_pool(1);
              if (!report.empty()) return report;
              // A grandchild, forked after the child's own pool ran.
              return in_forked_child([] { return check_fresh_pool(2); });
            }),
            "");
  release.store(true);
  runner.join();

  // The parent keeps its pool and its workers.
  EXPECT_EQ(fork_generation(), 0u);
  EXPECT_EQ(bank_pool().value(), parent_pool);
  // On one core the arena would need a thread of oneTBB's own: own threads then.
  EXPECT_EQ(parent_pool->workers(),
            arena_needs_no_thread_of_its_own() ? BankPool::Workers::Arena : BankPool::Workers::Threads);
  auto parts = parallel_map<long>(*parent_pool, 100, [](std::size_t i) { return static_cast<long>(i); });
  long s = 0;
  for (long v : parts) s += v;
  EXPECT_EQ(s, 99 * 100 / 2);
}

// The address space the process has mapped now.
std::size_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

bool cap_address_space(std::size_t bytes) {
  rlimit r{};
  if (getrlimit(RLIMIT_AS, &r) != 0) return false;
  r.rlim_cur = bytes;
  return setrlimit(RLIMIT_AS, &r) == 0;
}

// What is wrong with the last probe's counts, or "": it asked for `asked`
// threads, and never started more at once (before those it had started were
// running) than an eighth of those it ended with, and one.
std::string probe_fault(std::size_t asked) {
  const auto counts = last_probe();
  if (!counts) return "no probe";
  const std::string seen = " (asked " + std::to_string(counts->asked) + ", started " +
                           std::to_string(counts->started) + ", at once " +
                           std::to_string(counts->most_at_once) + ")";
  if (counts->asked != asked) return "asked for another count" + seen;
  if (counts->started > asked) return "started more than asked" + seen;
  if (counts->most_at_once > counts->started / 8 + 1) return "too many started at once" + seen;
  return "";
}

TEST(BankPool, TheProbeStartsItsThreadsInSmallSteps) {
  // Room for all: the pool is as asked, and the probe asked for an eighth
  // more and one, yet never started more than an eighth of those at once.
  EXPECT_EQ(in_forked_child([]() -> std::string {
              if (last_probe()) return "a probe of the parent's is the child's";
              setenv(kMaxThreadsVar, "1000", 1);
              const std::size_t n = bank_pool().value()->thread_count();
              if (n != 1000) return "a pool of " + std::to_string(n);
              if (std::string fault = probe_fault(1126); !fault.empty()) return fault;
              if (last_probe()->started != 1126) return "not every thread asked for started";
              return "";
            }),
            "");
}

// Threads that hold every stack the system's thread library keeps from ended
// threads, so that a new one needs new memory; released when it goes.
class StackCacheHolders {
 public:
  StackCacheHolders() {
    for (int i = 0; i < 64; ++i) holders_.emplace_back([this] { go_.wait(false); });
  }
  ~StackCacheHolders() {
    go_.store(true);
    go_.notify_all();
    for (std::thread& t : holders_) t.join();
  }

 private:
  std::atomic<bool> go_{false};
  std::vector<std::thread> holders_;
};

// What is wrong with a pool of `n` that ran all its bodies at once, or "".
std::string runs_all_at_once(BankPool& pool) {
  const std::size_t n = pool.thread_count();
  std::atomic<int> arrived{0};
  std::atomic<bool> all_at_once{true};
  pool.for_each_index(n, [&](std::size_t) {
    if (!meet(arrived, static_cast<int>(n))) all_at_once.store(false);
  });
  return all_at_once.load() ? "" : "fewer workers than the pool says";
}

TEST(BankPool, UnderAnAddressSpaceLimitThePoolTakesAtMostHalfOfTheRoomLeft) {
  if (under_address_sanitizer()) GTEST_SKIP() << "the sanitizer's reservations leave no address space limit to meet";
  EXPECT_EQ(in_forked_child([]() -> std::string {
              setenv(kMaxThreadsVar, "2000", 1);
              StackCacheHolders holders;
              // No room for a single worker's stack: out of memory, nothing
              // started, nothing built.
              if (!cap_address_space(mapped_bytes() + (std::size_t{4} << 20))) return "no cap";
              try {
                (void)bank_pool();
                return "a pool was built without room for a thread";
              } catch (const std::bad_alloc& e) {
                if (std::string(e.what()) != kNoRoomForThreads) return std::string("refused with: ") + e.what();
              }
              if (built_bank_pool() != nullptr) return "a refused pool was kept";
              if (std::string fault = probe_fault(2251); !fault.empty()) return fault;
              if (last_probe()->started != 0) return "a thread started without room for its stack";
              // Room for a few: the next call builds a pool of the threads
              // that fit half of the room left, measured as they started,
              // and the probe never held more than that.
              const std::size_t room = std::size_t{1280} << 20;
              if (!cap_address_space(mapped_bytes() + room)) return "no cap";
              BankPool* const pool = bank_pool().value();
              const std::size_t n = pool->thread_count();
              if (std::string fault = probe_fault(2251); !fault.empty()) return fault;
              const ProbeCounts probe = *last_probe();
              const std::string seen = " (pool " + std::to_string(n) + ", share " +
                                       std::to_string(probe.share.value_or(0)) + ", held " +
                                       std::to_string(probe.most_held) + ", a thread " +
                                       std::to_string(probe.thread_bytes) + ")";
              if (!probe.share || *probe.share > room / 2 || *probe.share < room / 2 - (std::size_t{1} << 20))
                return "a share that is not half of the room left" + seen;
              if (probe.refused) return "the system refused a thread within the share" + seen;
              if (n < 1 || n != probe.fit || n != probe.started) return "a pool that is not what fit" + seen;
              if (probe.most_held > *probe.share) return "the probe held more than its share" + seen;
              // It stopped for want of room, each thread measured at no less
              // than its stack.
              if (probe.most_held + probe.thread_bytes <= *probe.share) return "stopped with room left" + seen;
              pthread_attr_t attr;
              std::size_t stack = 0;
              pthread_attr_init(&attr);
              pthread_attr_getstacksize(&attr, &stack);
              pthread_attr_destroy(&attr);
              if (probe.thread_bytes < stack) return "a thread measured below its stack" + seen;
              return runs_all_at_once(*pool);
            }),
            "");
}

// Another thread of the process mapping and unmapping memory all the time,
// as other banks' runs do while the pool is built; stops as it goes.
class MappingNoise {
 public:
  MappingNoise() : thread_([this] { churn(); }) {}
  ~MappingNoise() {
    stop_.store(true);
    thread_.join();
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{32} << 20;
  static constexpr std::size_t kMost = 8;  // held at once

  void churn() {
    std::size_t n = 0;
    while (!stop_.load()) {
      void* p = mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p != MAP_FAILED) held_[n++] = p;
      if (n == kMost || p == MAP_FAILED) {
        while (n > 0) munmap(held_[--n], kBlock);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    while (n > 0) munmap(held_[--n], kBlock);
  }

  void* held_[kMost] = {};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(BankPool, WhatOtherThreadsMapWhileThePoolIsBuiltIsNotCountedAsItsThreads) {
  if (under_address_sanitizer()) GTEST_SKIP() << "the sanitizer's reservations leave no address space limit to meet";
  // The same build under the same cap, once in a quiet process and once
  // while another thread maps and unmaps 32 MiB blocks: a thread is
  // measured alike, and the noisy build too stops only for want of room in
  // its share (which the noise may shrink or grow: it is half of what is
  // left when the build begins). The process's growth per step used to be
  // taken as its threads' cost: the noise made a thread seem two or three
  // times dearer, and the probe stopped with room to spare.
  const auto build = [](bool noisy) {
    return in_forked_child([noisy]() -> std::string {
      setenv(kMaxThreadsVar, "2000", 1);
      std::optional<MappingNoise> noise;
      if (noisy) noise.emplace();
      if (!cap_address_space(mapped_bytes() + (std::size_t{1280} << 20))) return "no cap";
      const std::size_t n = bank_pool().value()->thread_count();
      noise.reset();
      const ProbeCounts probe = *last_probe();
      const std::size_t share = probe.share.value_or(0);
      const std::string seen = " (pool " + std::to_string(n) + ", share " + std::to_string(share) + ", held " +
                               std::to_string(probe.most_held) + ")";
      if (probe.refused) return "refused" + seen;
      if (n != probe.fit || probe.most_held > share) return "beyond the share" + seen;
      if (probe.most_held + probe.thread_bytes <= share) return "stopped with room left" + seen;
      return "a thread of " + std::to_string(probe.thread_bytes) + " bytes";
    });
  };
  const std::string quiet = build(false);
  ASSERT_EQ(quiet.rfind("a thread of ", 0), 0u) << quiet;
  for (int k = 0; k < 3; ++k) EXPECT_EQ(build(true), quiet);
}

TEST(BankPool, UnderALimitOfThreadsThePoolKeepsWhatStartedLessTheRoomItLeaves) {
  // A limit that leaves room for a large pool, and one that leaves room for
  // a short one: the pool used to take 4 of the 5 threads the second lets
  // start, and the one left could not hold the background threads that the
  // host's allocator starts for the new threads that use it (it retries one
  // it cannot start without end, writing a line each time).
  struct Case {
    rlim_t cap;
    std::size_t least, most;  // what the probe may start: the child is one task
  };
  for (const Case c : {Case{120, 100, 119}, Case{6, 3, 5}}) {
    const std::string report = in_forked_child([c]() -> std::string {
      // A user of its own with a cap on its tasks: the system refuses the
      // probe's threads past it (a privileged user is never refused, and
      // nothing else runs as this one).
      if (setgid(65533) != 0 || setuid(65533) != 0) return "skip: cannot become an unprivileged user";
      rlimit tasks{c.cap, c.cap};
      if (setrlimit(RLIMIT_NPROC, &tasks) != 0) return "no cap";
      setenv(kMaxThreadsVar, "2000", 1);
      BankPool* const pool = bank_pool().value();
      const std::size_t n = pool->thread_count();
      if (std::string fault = probe_fault(2251); !fault.empty()) return fault;
      const ProbeCounts probe = *last_probe();
      if (!probe.refused || probe.share) return "not refused by the limit of threads";
      // The largest n that leaves an eighth and one of what started, and at
      // least one more per thread up to four.
      const auto with_room = [](std::size_t k) { return k + std::max(k / 8 + 1, std::min<std::size_t>(k, 4)); };
      if (with_room(n) > probe.started || with_room(n + 1) <= probe.started)
        return "a pool of " + std::to_string(n) + " of " + std::to_string(probe.started);
      if (probe.started < c.least || probe.started > c.most) return "started " + std::to_string(probe.started);
      return runs_all_at_once(*pool);
    });
    if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report.substr(6);
    EXPECT_EQ(report, "") << c.cap;
  }
}

TEST(BankPool, AtALimitOfThreadsThatLeavesRoomForNoneTheRefusalSaysSoAndWhatToDo) {
  // The system refusing the first thread, or the second, after which the one
  // started leaves no room: the text used to call both "out of memory" and
  // the second "the system started none".
  for (const rlim_t room : {rlim_t{0}, rlim_t{1}}) {
    const std::string report = in_forked_child([room]() -> std::string {
      if (setgid(65533) != 0 || setuid(65533) != 0) return "skip: cannot become an unprivileged user";
      // The child is this user's one task; the soft cap is lifted again below.
      rlimit tasks{};
      if (getrlimit(RLIMIT_NPROC, &tasks) != 0 || tasks.rlim_max < 16) return "skip: no room under the hard cap";
      const rlim_t hard = tasks.rlim_max;
      tasks.rlim_cur = 1 + room;
      if (setrlimit(RLIMIT_NPROC, &tasks) != 0) return "no cap";
      setenv(kMaxThreadsVar, "8", 1);
      try {
        (void)bank_pool();
        return "a pool was built at the limit";
      } catch (const std::bad_alloc& e) {
        if (std::string(e.what()) != kThreadsRefused) return std::string("refused with: ") + e.what();
      }
      const ProbeCounts probe = *last_probe();
      if (!probe.refused || probe.started != room) return "started " + std::to_string(probe.started);
      if (built_bank_pool() != nullptr) return "a refused pool was kept";
      tasks.rlim_cur = hard;
      if (setrlimit(RLIMIT_NPROC, &tasks) != 0) return "no lift";
      return bank_pool().value()->thread_count() == 8 ? "" : "the next call built no pool of 8";
    });
    if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report.substr(6);
    EXPECT_EQ(report, "") << room;
  }
}

// A worker's buffer too large to make once memory has run out.
struct LargeScratch {
  char bytes[1 << 20];
};

TEST(BankPool, WorkersThatFindMemoryGoneThrowInsteadOfEndingTheProcess) {
  if (under_address_sanitizer()) GTEST_SKIP() << "the sanitizer's allocator does not run out as the C library's does";
  // Each worker takes every block the allocator has left, under a cap on
  // the address space lowered after the pool started, and only then reaches
  // its first scratch buffer. The C library records how to free a thread's
  // buffers when that thread first makes one, and ends the process when it
  // cannot allocate that record; a worker that made ready as it started
  // has it already and just throws.
  for (const std::size_t threads : {1, 8}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(in_forked_child([threads]() -> std::string {
                BankPool pool(threads, BankPool::Workers::Threads);
                std::vector<std::vector<void*>> held(threads, std::vector<void*>(std::size_t{1} << 16));
                std::atomic<int> exhausted{0}, reached{0}, threw{0};
                // Workers that have run before, as after a bank's first run.
                std::atomic<int> ran{0};
                pool.for_each_index(threads, [&](std::size_t) {
                  void* volatile block = std::malloc(64);
                  std::free(block);
                  (void)meet(ran, static_cast<int>(threads));
                });
                if (!cap_address_space(mapped_bytes())) return "no cap";
                pool.for_each_index(threads, [&](std::size_t i) {
                  std::vector<void*>& mine = held[i];
                  std::size_t n = 0;
                  for (std::size_t size = std::size_t{1} << 20; size >= 16 && n < mine.size();) {
                    if (void* p = std::malloc(size))
                      mine[n++] = p;
                    else
                      size /= 2;
                  }
                  // All at once, so that none frees what another lacks.
                  if (meet(exhausted, static_cast<int>(threads))) {
                    try {
                      (void)kestrune::core::thread_scratch<LargeScratch>();
                    } catch (const std::bad_alloc&) {
                      threw.fetch_add(1);
                    }
                  }
                  (void)meet(reached, static_cast<int>(threads));
                  for (std::size_t k = 0; k < n; ++k) std::free(mine[k]);
                });
                if (threw.load() != static_cast<int>(threads)) return "a buffer was made without room";
                return "";
              }),
              "");
  }
}

// The process's threads by name, read from /proc.
std::multiset<std::string> process_threads() {
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

// The threads in `now` that were not in `before`.
std::multiset<std::string> added_threads(const std::multiset<std::string>& before,
                                         std::multiset<std::string> now) {
  for (const std::string& name : before)
    if (const auto at = now.find(name); at != now.end()) now.erase(at);
  return now;
}

// The process's threads once `settled` holds of them, or as they stand after
// a second. A joined thread can stay listed for a moment after the join
// returns (the kernel wakes the joiner as the thread lets go of its memory,
// before removing it), longer on a loaded machine.
template <class Settled>
std::multiset<std::string> threads_once(Settled settled) {
  std::multiset<std::string> now = process_threads();
  for (int i = 0; i < 200 && !settled(now); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = process_threads();
  }
  return now;
}

// A pool of either kind runs on the threads it starts itself and no others
// (oneTBB's workers start one another, and one that cannot start the next
// ends the process), and ends them when it goes.
TEST(BankPool, PoolsRunOnThreadsOfTheirOwnAndStopThemWhenTheyGo) {
  for (const BankPool::Workers kind : {BankPool::Workers::Arena, BankPool::Workers::Threads}) {
    for (std::size_t threads : {1, 4}) {
      const std::multiset<std::string> before = process_threads();
      {
        BankPool pool(threads, kind);
        SCOPED_TRACE(std::string(workers_name(pool)) + ", " + std::to_string(threads));
        EXPECT_EQ(pool.thread_count(), threads);
        std::atomic<int> n{0}, arrived{0};
        pool.for_each_index(64, [&](std::size_t i) {
          if (i < threads) (void)meet(arrived, static_cast<int>(threads));
          pool.for_each_index(4, [&](std::size_t) { n.fetch_add(1); });
        });
        EXPECT_EQ(n.load(), 256);
        std::multiset<std::string> want;
        for (std::size_t i = 0; i < threads; ++i) want.insert(bank_thread_name(i));
        EXPECT_EQ(added_threads(before, process_threads()), want);
      }
      EXPECT_EQ(threads_once([&](const std::multiset<std::string>& now) { return now == before; }), before);
    }
  }
}

// A step of a layer above the pool, as the host allocator's readiness is:
// made once per thread, it fails on the `fail_at`-th thread it is asked on,
// leaving that thread one that must not end when `keep` is set.
namespace step {
std::atomic<int> asked{0};
std::atomic<int> threads_asked{0};
std::atomic<int> fail_at{0};  // 0: none fails; below 0: every one fails
std::atomic<bool> keep{false};
thread_local bool t_ready = false;
thread_local bool t_asked = false;

bool make_ready(bool& keep_thread) noexcept {
  if (t_ready) return true;
  if (!std::exchange(t_asked, true)) threads_asked.fetch_add(1);
  const int at = fail_at.load();
  if (asked.fetch_add(1) + 1 == at || at < 0) {
    keep_thread = keep.load();
    return false;
  }
  t_ready = true;
  return true;
}

// Sets the step up afresh; it is taken off at the end of the scope.
struct Scope {
  explicit Scope(int fail, bool keep_failed = false) {
    asked.store(0);
    threads_asked.store(0);
    fail_at.store(fail);
    keep.store(keep_failed);
    set_worker_step(&make_ready);
  }
  ~Scope() { set_worker_step(nullptr); }
};
}  // namespace step

// Whether every body of a step ran on a thread the layer above made ready.
bool bodies_ran_ready(BankPool& pool, std::size_t threads) {
  std::atomic<int> arrived{0}, ready{0};
  pool.for_each_index(threads, [&](std::size_t) {
    (void)meet(arrived, static_cast<int>(threads));
    if (step::t_ready) ready.fetch_add(1);
  });
  return ready.load() == static_cast<int>(threads);
}

// Whether the workers kept by failed builds leave, within a few retries of
// theirs, leaving the threads `before` stood.
bool kept_workers_leave(const std::multiset<std::string>& before) {
  for (int i = 0; i < 40; ++i) {
    if (kept_workers() == 0 && process_threads() == before) return true;
    std::this_thread::sleep_for(std::chrono::nanoseconds(kKeptRetryNanoseconds / 4));
  }
  return false;
}

// Workers make ready what a layer above touches per thread as they start,
// while the build has room: one that did so at its first body would meet a
// failure the C library ends the process for. One that cannot fails the
// build, leaving no worker running but one the layer above says must not
// end (the host allocator crashes the process as a thread ends whose first
// call it could not serve), which stays parked; the next build goes on.
TEST(BankPool, WorkersMakeReadyWhatTheLayersAboveTouchAsTheyStart) {
  for (const BankPool::Workers kind : {BankPool::Workers::Arena, BankPool::Workers::Threads}) {
    for (const std::size_t threads : {1, 4}) {
      SCOPED_TRACE(std::string(kind == BankPool::Workers::Arena ? "arena" : "own threads") + ", " +
                   std::to_string(threads));
      {
        step::Scope scope(0);
        BankPool pool(threads, kind);
        EXPECT_EQ(step::asked.load(), static_cast<int>(threads));
        EXPECT_TRUE(bodies_ran_ready(pool, threads));
        EXPECT_EQ(step::asked.load(), static_cast<int>(threads));
      }
      for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "ended");
        const std::multiset<std::string> before = process_threads();
        step::Scope scope(static_cast<int>(threads), keep);
        EXPECT_THROW({ BankPool failed(threads, kind); }, std::bad_alloc);
        const std::size_t want = keep ? 1 : 0;
        EXPECT_EQ(added_threads(before, threads_once([&](const std::multiset<std::string>& now) {
                                  return added_threads(before, now).size() == want;
                                })).size(),
                  want);
        {
          BankPool pool(threads, kind);
          EXPECT_TRUE(bodies_ran_ready(pool, threads));
        }
        // The kept worker takes the step again, now ready, and leaves.
        EXPECT_TRUE(kept_workers_leave(before));
      }
    }
  }
  // Builds that fail so again and again ask the step once and keep that one
  // worker, which leaves once the step succeeds: starting workers take the
  // step in turn, and none after another of its build failed nor while one
  // is kept. (The host allocator, asked for the first time on many threads
  // at once after memory had run out, crashed the process; every worker of
  // every build used to ask it, keeping up to the bound and one build's.)
  for (const BankPool::Workers kind : {BankPool::Workers::Arena, BankPool::Workers::Threads}) {
    const std::multiset<std::string> before = process_threads();
    {
      step::Scope scope(-1, true);
      for (int i = 0; i < 6; ++i) EXPECT_THROW({ BankPool failed(4, kind); }, std::bad_alloc);
      EXPECT_EQ(step::threads_asked.load(), 1);
      EXPECT_EQ(kept_workers(), kMaxKeptWorkers);
      // A forked child has none of them, and builds as a fresh process does.
      EXPECT_EQ(in_forked_child([]() -> std::string {
                  return kept_workers() == 0 ? "" : "the child counts its parent's kept workers";
                }),
                "");
      step::fail_at.store(0);
      EXPECT_TRUE(kept_workers_leave(before));
      BankPool pool(4, kind);
      EXPECT_TRUE(bodies_ran_ready(pool, 4));
    }
  }
  // The process's pool: the failure names the bank's threads, and the next
  // call builds the pool.
  EXPECT_EQ(in_forked_child([]() -> std::string {
              setenv(kMaxThreadsVar, "3", 1);
              step::Scope scope(2);
              try {
                (void)bank_pool();
                return "the build went on with a worker not ready";
              } catch (const std::bad_alloc& e) {
                if (std::string(e.what()) != "out of memory while allocating the bank's threads")
                  return std::string("told: ") + e.what();
              }
              if (built_bank_pool() != nullptr) return "a pool stands";
              BankPool* const pool = bank_pool().value();
              if (pool->thread_count() != 3) return "the next build kept fewer workers";
              return bodies_ran_ready(*pool, 3) ? "" : "a body ran on a worker not ready";
            }),
            "");
}

// A step whose first ask fails, keeping its thread; that thread's next try
// waits at a gate the test opens, and succeeds, as memory that is back for a
// kept worker that gets to run late, on a loaded machine.
namespace late_try {
std::atomic<int> asked{0};
std::atomic<bool> trying{false};
std::atomic<bool> open{false};
thread_local bool t_kept = false;

bool make_ready(bool& keep_thread) noexcept {
  if (asked.fetch_add(1) == 0) {
    t_kept = true;
    keep_thread = true;
    return false;
  }
  if (t_kept) {
    trying.store(true);
    while (!open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
}  // namespace late_try

// A build that finds a worker kept waits for that worker's next try, however
// late it comes, and goes on once it succeeds. It used to wait four of the
// worker's retry periods by the clock and fail for want of memory though
// memory was back (the next call after a shortage failed so under load).
TEST(BankPool, ABuildWaitsForTheKeptWorkersNextTryHoweverLate) {
  for (const BankPool::Workers kind : {BankPool::Workers::Arena, BankPool::Workers::Threads}) {
    SCOPED_TRACE(kind == BankPool::Workers::Arena ? "arena" : "own threads");
    const std::multiset<std::string> before = process_threads();
    late_try::asked.store(0);
    late_try::trying.store(false);
    late_try::open.store(false);
    set_worker_step(&late_try::make_ready);
    EXPECT_THROW({ BankPool failed(2, kind); }, std::bad_alloc);
    EXPECT_EQ(kept_workers(), 1u);
    std::atomic<bool> built{false};
    std::thread next([&] {
      try {
        BankPool pool(2, kind);
        std::atomic<int> ran{0};
        pool.for_each_index(4, [&](std::size_t) { ran.fetch_add(1); });
        built.store(ran.load() == 4);
      } catch (const std::bad_alloc&) {
      }
    });
    while (!late_try::trying.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Held past twice the wait that used to end the build: what is judged is
    // the try, not how long it took to come.
    std::this_thread::sleep_for(std::chrono::nanoseconds(8 * kKeptRetryNanoseconds));
    late_try::open.store(true);
    next.join();
    EXPECT_TRUE(built.load());
    EXPECT_TRUE(kept_workers_leave(before));
    set_worker_step(nullptr);
  }
}

TEST(PoolPrimitives, OrderedMapAndJoin) {
  std::vector<Pool*> all{&serial_pool()};
  for (BankPool* p : both_pools()) all.push_back(p);
  for (Pool* p : all) {
    auto squares = parallel_map<std::string>(*p, 40, [](std::size_t i) {
      if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      return std::to_string(i * i);
    });
    ASSERT_EQ(squares.size(), 40u);
    for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(squares[i], std::to_string(i * i));
    int a = 0, b = 0;
    join(*p, [&] { a = 1; }, [&] { b = 2; });
    EXPECT_EQ(a + b, 3);
  }
}

TEST(PoolPrimitives, FailureSlotKeepsTheFirstAndStopsTheRest) {
  // One thread: the first failing job in order wins, later jobs see the flag.
  FailureSlot<std::string> slot;
  std::vector<int> ran(6, 0);
  serial_pool().for_each_index(6, [&](std::size_t i) {
    if (slot.stopped()) return;
    ran[i] = 1;
    if (i == 2 || i == 4) slot.record("job " + std::to_string(i));
  });
  EXPECT_EQ(slot.take(), "job 2");
  EXPECT_EQ(ran, (std::vector<int>{1, 1, 1, 0, 0, 0}));

  for (BankPool* p : both_pools()) {
    SCOPED_TRACE(workers_name(*p));
    FailureSlot<int> many;
    p->for_each_index(100, [&](std::size_t i) {
      if (!many.stopped() && i % 10 == 3) many.record(static_cast<int>(i));
    });
    auto got = many.take();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got % 10, 3);
  }
}

TEST(PoolPrimitives, EarliestFailureIgnoresTiming) {
  for (BankPool* p : both_pools()) for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(workers_name(*p));
    EarliestFailure<std::string> first;
    p->for_each_index(64, [&](std::size_t i) {
      if (first.skip(i)) return;
      // The earlier failure is the slower one.
      if (i == 5) {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        first.offer(i, "five");
      }
      if (i == 9 || i == 40) first.offer(i, "later");
    });
    auto got = first.take();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, 5u);
    EXPECT_EQ(got->second, "five");
  }
  EarliestFailure<int> none;
  serial_pool().for_each_index(4, [&](std::size_t i) { EXPECT_FALSE(none.skip(i)); });
  EXPECT_FALSE(none.take().has_value());
  // Past the first failure, later tasks never start on one thread.
  EarliestFailure<int> stop;
  std::vector<int> ran(5, 0);
  serial_pool().for_each_index(5, [&](std::size_t i) {
    if (stop.skip(i)) return;
    ran[i] = 1;
    if (i >= 2) stop.offer(i, static_cast<int>(i));
  });
  EXPECT_EQ(ran, (std::vector<int>{1, 1, 1, 0, 0}));
  EXPECT_EQ(stop.take()->second, 2);
}

namespace {

// A pool that says it has threads but runs its bodies one after another on
// the caller, as a pool may when its workers are busy elsewhere.
class OneAfterAnother final : public Pool {
 public:
  std::size_t thread_count() const override { return 4; }
  void for_each_index(std::size_t n, const std::function<void(std::size_t)>& body) override {
    for (std::size_t i = 0; i < n; ++i) body(i);
  }
};

}  // namespace

// Each round's tasks run once each, the step after all of them and alone,
// whichever pool runs the bodies and in whatever order: rounds of one task,
// of more tasks than threads, and a last round the step ends.
TEST(PoolPrimitives, RoundsRunEachTaskOnceAndEachStepAfterItsRound) {
  OneAfterAnother one_after_another;
  std::vector<Pool*> pools{&one_after_another};
  for (BankPool* p : both_pools()) pools.push_back(p);
  const std::vector<std::size_t> counts = {1, 7, 1, 200, 3, 64};
  for (Pool* pool : pools) {
    std::vector<std::vector<std::atomic<int>>> ran;
    ran.reserve(counts.size());
    for (const std::size_t n : counts) ran.emplace_back(n);
    std::size_t round = 0;
    std::atomic<int> in_step{0};
    bool all_seen = true;
    for_each_in_rounds(
        *pool, counts[0],
        [&](std::size_t i) {
          EXPECT_EQ(in_step.load(), 0);
          ran[round][i].fetch_add(1);
        },
        [&]() -> std::size_t {
          EXPECT_EQ(in_step.fetch_add(1), 0);
          for (const auto& r : ran[round]) all_seen = all_seen && r.load() == 1;
          ++round;
          in_step.fetch_sub(1);
          return round < counts.size() ? counts[round] : 0;
        });
    EXPECT_TRUE(all_seen);
    EXPECT_EQ(round, counts.size());
    for (std::size_t r = 0; r < counts.size(); ++r)
      for (const auto& n : ran[r]) EXPECT_EQ(n.load(), 1) << "round " << r;
  }
}

// A task or a step that throws ends the call with its exception once the
// running tasks are done; no step runs after it.
TEST(PoolPrimitives, RoundsEndAtTheFirstThrow) {
  OneAfterAnother one_after_another;
  std::vector<Pool*> pools{&one_after_another};
  for (BankPool* p : both_pools()) pools.push_back(p);
  for (Pool* pool : pools) {
    std::atomic<int> steps{0};
    EXPECT_THROW(for_each_in_rounds(
                     *pool, 5,
                     [&](std::size_t i) {
                       if (steps.load() == 2 && i == 3) throw std::runtime_error("task");
                     },
                     [&]() -> std::size_t {
                       steps.fetch_add(1);
                       return 5;
                     }),
                 std::runtime_error);
    EXPECT_EQ(steps.load(), 2);
    steps = 0;
    EXPECT_THROW(for_each_in_rounds(
                     *pool, 3, [](std::size_t) {},
                     [&]() -> std::size_t {
                       if (steps.fetch_add(1) == 1) throw std::length_error("step");
                       return 3;
                     }),
                 std::length_error);
    EXPECT_EQ(steps.load(), 2);
  }
}
