// A learning run whose allocation fails, at each allocation in turn, ends in
// one of three ways: it runs (the failure was met and got round) to the bits
// of a run that never failed; it fails with the bank exactly as it was, and
// the same chunk then runs to those bits; or it fails with the bank stopped.
// Never a changed bank that still runs. A sampler's feed alike either runs or
// fails with the sampler as it was. This program's operator new fails the one
// allocation a test arms it for.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "bank/input/extract.h"
#include "bank/persist/bank_load.h"
#include "bank/persist/bank_save.h"
#include "bank/persist/refresh_file.h"
#include "bank/sampler/refresh_time.h"
#include "bank/run/run.h"
#include "codec/alloc_failure.h"
#include "core/kernels/mapped_memory.h"
#include "pool/pool.h"
#include "bank_fixture.h"
#include "reading_chunk.h"

namespace failing {

// Allocations to let through before the one that fails; below 0: none fails.
inline std::atomic<std::int64_t> countdown{-1};
inline std::atomic<bool> failed{false};
// Allocations made while counting.
inline std::atomic<std::uint64_t> made{0};

inline bool fail_now() {
  made.fetch_add(1, std::memory_order_relaxed);
  std::int64_t left = countdown.load(std::memory_order_relaxed);
  while (left >= 0) {
    if (countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      if (left != 0) return false;
      failed.store(true, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

// Out of line, so that g++ never sees a pointer from these operators reach
// free() and warn of a mismatched pair.
[[gnu::noinline]] inline void* take(std::size_t n) { return std::malloc(n ? n : 1); }
[[gnu::noinline]] inline void* take_aligned(std::size_t n, std::size_t align) {
  return std::aligned_alloc(align, (n + align - 1) / align * align + (n == 0 ? align : 0));
}
[[gnu::noinline]] inline void give_back(void* p) { std::free(p); }

// Large buffers are mapped, not taken through operator new: the same
// countdown fails those too.
[[maybe_unused]] inline const bool mappings_fail_too = [] {
  kestrune::core::set_mapping_refusal(&fail_now);
  return true;
}();

}  // namespace failing

void* operator new(std::size_t n) {
  if (failing::fail_now()) throw std::bad_alloc();
  if (void* p = failing::take(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t align) {
  if (failing::fail_now()) throw std::bad_alloc();
  if (void* p = failing::take_aligned(n, static_cast<std::size_t>(align))) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return failing::fail_now() ? nullptr : failing::take(n);
}
void* operator new(std::size_t n, std::align_val_t align, const std::nothrow_t&) noexcept {
  return failing::fail_now() ? nullptr : failing::take_aligned(n, static_cast<std::size_t>(align));
}
void operator delete(void* p) noexcept { failing::give_back(p); }
void operator delete(void* p, std::size_t) noexcept { failing::give_back(p); }
void operator delete(void* p, std::align_val_t) noexcept { failing::give_back(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { failing::give_back(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { failing::give_back(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { failing::give_back(p); }

namespace kestrune::bank {
namespace {

using Arrays = std::vector<arrow::OwnedArray>;

using testing::Chunk;

// Rows r0 .. r0 + n - 1 of one input: groups of uneven sizes (large ones
// learned alone, small ones packed), three classes, sessions that change
// within the chunk and a key that only rises. The keys are too long to be
// kept in a string's own room, so each copy of one allocates.
Chunk rows(std::size_t r0, std::size_t n) {
  std::vector<double> a, b, y, t;
  std::vector<std::optional<std::string>> g, c, s, m;
  for (std::size_t r = r0; r < r0 + n; ++r) {
    const double x1 = std::sin(0.37 * static_cast<double>(r)), x2 = std::cos(0.11 * static_cast<double>(r));
    a.push_back(x1);
    b.push_back(x2);
    y.push_back(1.5 * x1 - 0.5 * x2 + 0.1 * std::sin(7.0 * static_cast<double>(r)));
    t.push_back(static_cast<double>(r));
    g.push_back(r % 2 == 0 ? "a group key long enough: big" : "a group key long enough: g" + std::to_string(r % 23));
    c.push_back(x1 < -0.3 ? "lo" : x1 > 0.3 ? "hi" : "mid");
    s.push_back("s" + std::to_string(r / 170));
    m.push_back(fmt::format("an ordered key long enough: k{:05}", r / 90));
  }
  Chunk out;
  out.number("a", a);
  out.number("b", b);
  out.number("y", y);
  out.number("t", t);
  out.text("g", g);
  out.text("c", c);
  out.text("s", s);
  out.text("m", m);
  return out;
}

const char* const kSpecs =
    "[{'name':'r','model':{'type':'ew_ridge'},'features':['a','b'],'targets':['y'],'halflife':[10,40],"
    "'group':'g','emit_selected':true,'emit_averaged':true,'emit_drift':true,'coef_every':25},"
    "{'name':'cls','model':{'type':'ew_class','classes':['lo','mid','hi'],'precision_prior':1},"
    "'features':['b'],'targets':['c'],'halflife':30},"
    "{'name':'cc','model':{'type':'corrchange','span_rows':20},'features':['a','b'],'group':'g'},"
    "{'name':'sess','model':{'type':'ew_ridge'},'features':['a'],'targets':['y'],'halflife':20,"
    "'group':'g','group_close':'session','session':'s'},"
    "{'name':'mono','model':{'type':'rcov','block_rows':40},'features':['a','b'],'group':'m',"
    "'group_close':'monotone'},"
    "{'name':'x','model':{'type':'ew_ridge'},'features':['a'],'targets':['y'],'halflife':15,'group':'g'},"
    "{'name':'ab','model':{'type':'seqtest','a':'x','b':'r','b_suffix':'@h10'},'features':[],"
    "'targets':['y'],'group':'g'}]";

void expect_same_array(const arrow::OwnedArray& a, const arrow::OwnedArray& b, const std::string& where) {
  ASSERT_EQ(a.type, b.type) << where;
  ASSERT_EQ(a.length, b.length) << where;
  ASSERT_EQ(a.null_count, b.null_count) << where;
  auto same = [&](const auto& x, const auto& y, const char* what) {
    ASSERT_EQ(x.size(), y.size()) << where << " " << what;
    if (!x.empty()) {
      ASSERT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(x[0])), 0) << where << " " << what;
    }
  };
  same(a.validity, b.validity, "validity");
  same(a.f64, b.f64, "f64");
  same(a.bits, b.bits, "bits");
  same(a.i32, b.i32, "i32");
  same(a.i64, b.i64, "i64");
  same(a.keys, b.keys, "keys");
  same(a.offsets, b.offsets, "offsets");
  same(a.chars, b.chars, "chars");
  ASSERT_EQ(a.names, b.names) << where;
  ASSERT_EQ(a.categories, b.categories) << where;
  ASSERT_EQ(a.children.size(), b.children.size()) << where;
  for (std::size_t i = 0; i < a.children.size(); ++i)
    expect_same_array(a.children[i], b.children[i], where + "/" + (i < a.names.size() ? a.names[i] : "item"));
}

void expect_same_outputs(const Arrays& got, const Arrays& want, const std::string& where) {
  ASSERT_EQ(got.size(), want.size()) << where;
  for (std::size_t i = 0; i < got.size(); ++i) expect_same_array(got[i], want[i], where + " spec " + std::to_string(i));
}

std::string saved(const run::Bank& b) {
  auto bytes = persist::save_bytes(b);
  if (!bytes.ok()) {
    ADD_FAILURE() << bytes.error().display();
    return {};
  }
  return std::move(bytes).value();
}

run::Bank loaded(const std::string& bytes) {
  auto b = persist::load_bytes(bytes);
  if (!b.ok()) {
    ADD_FAILURE() << b.error().display();
    std::abort();
  }
  return std::move(b).value();
}

// How one armed run ended.
struct Outcome {
  bool failed = false;  // the armed allocation was met
  std::optional<Arrays> out;
  std::optional<std::string> refusal;  // a run failure, or the escaping exception's text
  bool threw = false;
};

Outcome armed_run(run::Bank& b, const input::ChunkColumns& chunk, std::int64_t k) {
  Outcome o;
  failing::failed.store(false);
  failing::countdown.store(k);
  try {
    auto r = run::run_fit(b, chunk, pool::serial_pool());
    failing::countdown.store(-1);
    if (r.ok()) o.out = std::move(r).value();
    else o.refusal = r.error().display();
  } catch (const std::bad_alloc& e) {
    failing::countdown.store(-1);
    o.threw = true;
    o.refusal = e.what();
  }
  o.failed = failing::failed.load();
  return o;
}

TEST(RunOutOfMemory, EveryAllocationFailsLeavingTheBankAsItWasOrStopped) {
  const run::Bank first = testing::make_bank(kSpecs);
  run::Bank learned = loaded(saved(first));
  const Chunk c1 = rows(0, 500), c2 = rows(500, 300);
  ASSERT_TRUE(run::run_fit(learned, c1.build(0), pool::serial_pool()).ok());
  const std::string before = saved(learned);

  // What the chunk gives a bank that never fails, and how many allocations
  // its run makes.
  const input::ChunkColumns chunk = c2.build(500);
  // Once first, so that what a process allocates once (the pool's, the
  // spare blocks') is made before allocations are counted.
  {
    run::Bank warm = loaded(before);
    ASSERT_TRUE(run::run_fit(warm, chunk, pool::serial_pool()).ok());
  }
  run::Bank clean = loaded(before);
  failing::made.store(0);
  auto want_run = run::run_fit(clean, chunk, pool::serial_pool());
  const std::uint64_t allocations = failing::made.load();
  ASSERT_TRUE(want_run.ok()) << want_run.error().display();
  const Arrays want = std::move(want_run).value();
  const std::string after = saved(clean);
  ASSERT_GT(allocations, 100u);

  // Every allocation before the streams learn and after they did is failed
  // in turn; those of the learning itself, which only stop the bank, one
  // in kLearningStride. Each try starts from the process's stores as a run
  // of the chunk leaves them, so a try's allocations are those counted.
  constexpr std::int64_t kLearningStride = 29;
  std::size_t unchanged = 0, stopped = 0, ran = 0;
  std::int64_t last_learning = -1, step = 1;
  bool reset = false;
  for (std::int64_t k = 0; k <= static_cast<std::int64_t>(allocations) + 10; k += step) {
    const std::string where = "allocation " + std::to_string(k);
    if (reset) {
      run::Bank warm = loaded(before);
      ASSERT_TRUE(run::run_fit(warm, chunk, pool::serial_pool()).ok()) << where;
    }
    run::Bank b = loaded(before);
    Outcome o = armed_run(b, chunk, k);
    reset = !o.out;
    const bool learning = b.stopped && b.stopped->ends_with("as they learned the chunk");
    if (learning) {
      last_learning = k;
      step = kLearningStride;
    } else if (step > 1) {
      // Past the learning: back to the allocation after its last one seen.
      k = last_learning;
      step = 1;
      continue;
    }
    if (o.out) {
      ++ran;
      expect_same_outputs(*o.out, want, where);
      EXPECT_TRUE(saved(b) == after) << where;
      continue;
    }
    ASSERT_TRUE(o.failed) << where << ": " << *o.refusal;
    if (b.stopped) {
      ++stopped;
      // The stop names the failure as the caller reads it.
      EXPECT_EQ(*b.stopped, *o.refusal) << where;
      EXPECT_TRUE(o.refusal->starts_with("out of memory while allocating ")) << where << ": " << *o.refusal;
      EXPECT_FALSE(persist::save_bytes(b).ok()) << where;
      auto again = run::run_fit(b, chunk, pool::serial_pool());
      ASSERT_FALSE(again.ok()) << where;
      EXPECT_TRUE(again.error().display().starts_with("this bank cannot go on: ")) << where;
      continue;
    }
    ++unchanged;
    ASSERT_TRUE(saved(b) == before) << where << ": " << *o.refusal;
    auto retry = run::run_fit(b, chunk, pool::serial_pool());
    ASSERT_TRUE(retry.ok()) << where << ": " << retry.error().display();
    expect_same_outputs(retry.value(), want, where + ", retried");
    EXPECT_TRUE(saved(b) == after) << where;
    reset = false;
  }
  EXPECT_GT(unchanged, 0u);
  EXPECT_GT(stopped, 0u);
  EXPECT_GT(ran, 0u);
}

// ---- the sampler -------------------------------------------------------------------

input::TextReading texts(const std::vector<std::string>& values) {
  input::TextReading r;
  r.offsets.push_back(0);
  for (const std::string& v : values) {
    r.chars.insert(r.chars.end(), v.begin(), v.end());
    r.offsets.push_back(static_cast<std::int64_t>(r.chars.size()));
  }
  return r;
}

// Ticks of series a to e, some groups new to the sampler, a null value now
// and then (no tick).
struct Ticks {
  input::TextReading series, group;
  sampler::FloatColumn clock, value;

  Ticks(std::size_t r0, std::size_t n) {
    std::vector<std::string> s, g;
    for (std::size_t r = r0; r < r0 + n; ++r) {
      s.push_back(std::string(1, static_cast<char>('a' + (r * 7 + r / 3) % 5)));
      g.push_back("g" + std::to_string((r * 13) % (r0 == 0 ? 6 : 11)));
      clock.values.push_back(static_cast<double>(r));
      value.values.push_back(std::sin(static_cast<double>(r)));
    }
    value.valid.assign(n, 1);
    for (std::size_t i = 5; i < n; i += 17) value.valid[i] = 0;
    series = texts(s);
    group = texts(g);
  }
  sampler::FeedInput input() const {
    sampler::FeedInput in;
    in.series_column = "s";
    in.clock_column = "t";
    in.series = &series;
    in.clock_numbers = &clock;
    in.value = &value;
    in.group = &group;
    in.rows = series.size();
    return in;
  }
};

const std::vector<std::string> kNames = {"a", "b", "c", "d", "e"};

std::string saved(const sampler::RefreshTime& rt) {
  auto bytes = persist::save_bytes(rt);
  if (!bytes.ok()) {
    ADD_FAILURE() << bytes.error().display();
    return {};
  }
  return std::move(bytes).value();
}

sampler::RefreshTime loaded(const std::string& bytes, bool pairs) {
  auto rt = persist::load_bytes(bytes, kNames, pairs, true);
  if (!rt.ok()) {
    ADD_FAILURE() << rt.error().display();
    std::abort();
  }
  return std::move(rt).value();
}

void expect_same_points(const sampler::GridPoints& a, const sampler::GridPoints& b, const std::string& where) {
  EXPECT_EQ(a.width, b.width) << where;
  EXPECT_EQ(a.grid, b.grid) << where;
  EXPECT_EQ(a.row, b.row) << where;
  ASSERT_EQ(a.values.size(), b.values.size()) << where;
  EXPECT_EQ(std::memcmp(a.values.data(), b.values.data(), a.values.size() * sizeof(double)), 0) << where;
  EXPECT_EQ(a.counts, b.counts) << where;
}

TEST(FeedOutOfMemory, EveryAllocationFailsLeavingTheSamplerAsItWas) {
  for (const bool pairs : {false, true}) {
    SCOPED_TRACE(pairs ? "pairs" : "grouped");
    sampler::RefreshTime first = sampler::RefreshTime::create(kNames, pairs).value();
    const Ticks t1(0, 300), t2(300, 400);
    ASSERT_TRUE(first.feed(t1.input(), std::nullopt).ok());
    const std::string before = saved(first);
    sampler::RefreshTime clean = loaded(before, pairs);
    failing::made.store(0);
    auto want_feed = clean.feed(t2.input(), std::nullopt);
    const std::uint64_t allocations = failing::made.load();
    ASSERT_TRUE(want_feed.ok());
    const sampler::GridPoints want = std::move(want_feed).value();
    const std::string after = saved(clean);
    ASSERT_GT(want.size(), 50u);

    std::size_t failed = 0;
    for (std::int64_t k = 0; k <= static_cast<std::int64_t>(allocations) + 5; ++k) {
      const std::string where = "allocation " + std::to_string(k);
      sampler::RefreshTime rt = loaded(before, pairs);
      failing::failed.store(false);
      failing::countdown.store(k);
      std::optional<sampler::GridPoints> got;
      try {
        auto r = rt.feed(t2.input(), std::nullopt);
        failing::countdown.store(-1);
        ASSERT_TRUE(r.ok()) << where;
        got = std::move(r).value();
      } catch (const std::bad_alloc&) {
        failing::countdown.store(-1);
      }
      if (got) {
        expect_same_points(*got, want, where);
        EXPECT_TRUE(saved(rt) == after) << where;
        continue;
      }
      ++failed;
      ASSERT_TRUE(saved(rt) == before) << where;
      auto retry = rt.feed(t2.input(), std::nullopt);
      ASSERT_TRUE(retry.ok()) << where;
      expect_same_points(retry.value(), want, where + ", retried");
      EXPECT_TRUE(saved(rt) == after) << where;
    }
    EXPECT_GT(failed, 10u);

    // A feed whose points were read but could not be handed on is taken
    // back whole, and fed again gives the same points.
    sampler::RefreshTime rt = loaded(before, pairs);
    sampler::RefreshTime::FeedUndo undo;
    ASSERT_TRUE(rt.feed(t2.input(), std::nullopt, [] { return Status{}; }, undo).ok());
    rt.take_back(undo);
    EXPECT_TRUE(saved(rt) == before);
    auto again = rt.feed(t2.input(), std::nullopt);
    ASSERT_TRUE(again.ok());
    expect_same_points(again.value(), want, "taken back, fed again");
    EXPECT_TRUE(saved(rt) == after);
  }
}

}  // namespace
}  // namespace kestrune::bank
