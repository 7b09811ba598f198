#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pool/pool.h"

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
  BankPool& pool = *bank_pool().value();
  EXPECT_EQ(bank_thread_name(7), "kestrune-7");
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

TEST(BankPool, RunsFromOutsideAreHandedOverAndNestedRunsStayInPlace) {
  BankPool& pool = *bank_pool().value();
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

  auto r = run_on_bank_pool<int>([&]() -> kestrune::Result<int> { return kestrune::Error::compute("no"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "no");
}

TEST(BankPool, ExceptionsComeBackToTheCaller) {
  BankPool& pool = *bank_pool().value();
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

TEST(BankPool, ManyCallersAtOnce) {
  BankPool& pool = *bank_pool().value();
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

TEST(PoolPrimitives, OrderedMapAndJoin) {
  BankPool& pool = *bank_pool().value();
  for (Pool* p : std::vector<Pool*>{&pool, &serial_pool()}) {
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

  BankPool& pool = *bank_pool().value();
  FailureSlot<int> many;
  pool.for_each_index(100, [&](std::size_t i) {
    if (!many.stopped() && i % 10 == 3) many.record(static_cast<int>(i));
  });
  auto got = many.take();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got % 10, 3);
}

TEST(PoolPrimitives, EarliestFailureIgnoresTiming) {
  BankPool& pool = *bank_pool().value();
  for (int round = 0; round < 20; ++round) {
    EarliestFailure<std::string> first;
    pool.for_each_index(64, [&](std::size_t i) {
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
  EXPECT_FALSE(none.any());
  EXPECT_FALSE(none.take().has_value());
  // Stopping at the first failure: later tasks never start on one thread.
  EarliestFailure<int> stop;
  std::vector<int> ran(5, 0);
  serial_pool().for_each_index(5, [&](std::size_t i) {
    if (stop.any()) return;
    ran[i] = 1;
    if (i >= 2) stop.offer(i, static_cast<int>(i));
  });
  EXPECT_EQ(ran, (std::vector<int>{1, 1, 1, 0, 0}));
  EXPECT_EQ(stop.take()->second, 2);
}
