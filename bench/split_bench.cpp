// The group split of one long chunk on a bank pool, as a run makes it: ns
// per row by wall time ("ns_per_row") and by the process's CPU time over
// every thread ("cpu_ns_per_row"), for integer and text keys drawn uniformly
// from 1, 1,000 and 100,000 groups, and for one key holding half the rows,
// on pools of 1, 2, 4 and 8 threads; and on 0, the split made for several
// threads done by the calling thread alone: its work, without waits.
//
// Run (build-release/ from bench/build_release.sh), pinned to idle cores:
//   taskset -c 0-7 build-release/split_bench --benchmark_filter='Int/100000'
//
// Each iteration splits the same 1,000,000 rows into one kept split, as a
// steady stream of chunks does; on one thread it is the one pass, on more
// the split over the pool.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bank/group/chunk_split.h"
#include "bank/group/group_key_hash.h"
#include "bank/group/key_text.h"
#include "bank/group/split_blocks.h"
#include "bank/tuning.h"
#include "pool/pool.h"

namespace kg = kestrune::bank::group;

namespace {

constexpr std::size_t kRows = 1'000'000;

kestrune::pool::BankPool& pool_of(std::size_t threads) {
  static std::map<std::size_t, std::unique_ptr<kestrune::pool::BankPool>> pools;
  auto& p = pools[threads];
  if (!p) p = std::make_unique<kestrune::pool::BankPool>(threads);
  return *p;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Group of each row: uniform over `groups`, or with `hot`, every other row
// in group 0.
std::vector<std::int64_t> draws(std::size_t groups, bool hot) {
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<std::int64_t> pick(0, static_cast<std::int64_t>(groups) - 1);
  std::vector<std::int64_t> out(kRows);
  for (std::size_t p = 0; p < kRows; ++p) out[p] = hot && rng() % 2 == 0 ? 0 : pick(rng);
  return out;
}

// Threads 0: the split over the pool made on the calling thread alone, its
// whole work without waits.
template <class Split>
void time_split(benchmark::State& state, std::size_t threads, Split&& split) {
  const std::size_t block_rows = threads != 1 ? kestrune::bank::kSplitBlockRows : SIZE_MAX;
  kg::GroupSplit out;
  const auto once = [&] {
    if (threads == 0) split(out, kestrune::pool::serial_pool(), block_rows);
    else pool_of(threads).run([&] { split(out, pool_of(threads), block_rows); });
  };
  once();  // the kept split's storage
  const double cpu0 = cpu_seconds();
  const auto wall0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    once();
    benchmark::DoNotOptimize(out.rows.data());
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double rows = static_cast<double>(kRows) * static_cast<double>(state.iterations());
  state.counters["ns_per_row"] = wall * 1e9 / rows;
  state.counters["cpu_ns_per_row"] = (cpu_seconds() - cpu0) * 1e9 / rows;
  state.counters["groups_seen"] = static_cast<double>(out.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(rows));
}

// Args: groups, threads, one hot key (0 or 1).
void BM_SplitInt(benchmark::State& state) {
  const std::vector<std::int64_t> keys = draws(static_cast<std::size_t>(state.range(0)), state.range(2) != 0);
  std::vector<__int128> values(keys.begin(), keys.end());
  time_split(state, static_cast<std::size_t>(state.range(1)), [&](kg::GroupSplit& out, kestrune::pool::Pool& pool, std::size_t block) {
    kg::detail::split_keys_into<__int128, kg::detail::WideKeyHash>(
        out, values.size(), [&](std::size_t p) { return values[p]; }, std::span<const std::uint8_t>(),
        [](kg::GroupKey& key, __int128 v) {
          kg::KeyDigits buf;
          key.set_text(kg::int_key_text(v, buf));
        },
        pool, block, [&](std::size_t p) { __builtin_prefetch(values.data() + p); });
  });
}

void BM_SplitText(benchmark::State& state) {
  const std::vector<std::int64_t> keys = draws(static_cast<std::size_t>(state.range(0)), state.range(2) != 0);
  std::vector<std::string> texts;
  texts.reserve(keys.size());
  for (const std::int64_t k : keys) texts.push_back("sym-" + std::to_string(k));
  time_split(state, static_cast<std::size_t>(state.range(1)), [&](kg::GroupSplit& out, kestrune::pool::Pool& pool, std::size_t block) {
    kg::detail::split_keys_into<std::string_view, kg::detail::TextViewHash>(
        out, texts.size(), [&](std::size_t p) { return std::string_view(texts[p]); }, std::span<const std::uint8_t>(),
        [](kg::GroupKey& key, std::string_view v) { key.set_text(v); }, pool, block);
  });
}

void shapes(benchmark::internal::Benchmark* b) {
  for (const std::int64_t groups : {1, 1000, 100000})
    for (const std::int64_t threads : {1, 0, 2, 4, 8}) b->Args({groups, threads, 0});
  for (const std::int64_t threads : {1, 8}) b->Args({100000, threads, 1});
}

BENCHMARK(BM_SplitInt)->Apply(shapes)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitText)->Apply(shapes)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
