// Per-row cost of the numeric kernels at 4, 16 and 64 columns, in ns per row.
//
// Run:
//   cmake -S . -B build-bench -G Ninja -DKESTRUNE_BUILD_BENCH=ON -DPython_EXECUTABLE=.venv/bin/python && cmake --build build-bench --target kernels_bench && build-bench/kernels_bench
//
// Each benchmark processes one row per iteration, so "Time" is ns per row.
// The "allocs" counter is heap allocations per row after warm-up (should be 0).
#include <benchmark/benchmark.h>

#include <optional>
#include <random>
#include <vector>

#include "bench_support.h"
#include "core/kernels/ewcov.h"
#include "core/kernels/gaps.h"
#include "core/kernels/solve.h"
#include "core/kernels/stats.h"

namespace kc = kestrune::core;

namespace {

std::vector<std::vector<double>> rows_of(std::size_t k, std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> nd(0.0, 1.0);
  std::vector<std::vector<double>> rows(n, std::vector<double>(k));
  for (auto& r : rows)
    for (auto& v : r) v = nd(rng);
  return rows;
}

constexpr std::size_t kRows = 1024;  // rows cycled through

// The running products of decay factors (prior and precision scales) pass
// through subnormal values on long streams, where one multiplication costs
// ~100 cycles; put them back at 1 each cycle of rows so the figures show the
// kernel's own cost.
void rescale(kc::EwCov& e) {
  e.prior_scale = 1.0;
  e.precision_scale = 1.0;
}

// One push per iteration into a warmed-up accumulator, cycling through `rows`.
void time_pushes(benchmark::State& state, kc::EwCov& e, const std::vector<std::vector<double>>& rows) {
  std::size_t i = 0;
  const std::uint64_t before = allocations();
  for (auto _ : state) {
    e.push(rows[i], 0.999, 1.0);
    i = (i + 1) % kRows;
    if (i == 0) rescale(e);
  }
  benchmark::DoNotOptimize(e.c.data());
  report_allocs(state, before);
}

void BM_EwCovPush(benchmark::State& state) {
  const std::size_t k = static_cast<std::size_t>(state.range(0));
  const auto rows = rows_of(k, kRows, 1);
  kc::EwCov e = kc::EwCov::make(k);
  e.push(rows[0], 1.0, 1.0);
  time_pushes(state, e, rows);
}

void BM_EwCovPushBlock32(benchmark::State& state) {
  const std::size_t k = static_cast<std::size_t>(state.range(0));
  const auto rows = rows_of(k, kRows, 2);
  kc::EwCov e = kc::EwCov::make(k);
  e.pending.block_rows = 32;
  for (std::size_t j = 0; j < 64; ++j) e.push(rows[j], 0.999, 1.0);
  time_pushes(state, e, rows);
}

// Four targets, one missing on every third row (own_rows: the matrices split
// during warm-up, then every row updates them).
void BM_AccPush(benchmark::State& state) {
  const std::size_t k = static_cast<std::size_t>(state.range(0));
  const bool pairwise = state.range(1) != 0;
  const auto rows = rows_of(k, kRows, 3);
  std::vector<std::vector<std::optional<double>>> ys(kRows, std::vector<std::optional<double>>(4));
  for (std::size_t i = 0; i < kRows; ++i)
    for (std::size_t t = 0; t < 4; ++t)
      if (!(t == 3 && i % 3 == 0)) ys[i][t] = rows[i][0] * (t + 1) + rows[i][k - 1];
  kc::Acc acc = kc::Acc::make(4, k, 0, true);
  for (std::size_t j = 0; j < kRows; ++j) acc.push(rows[j], ys[j], pairwise, 0.999, 1.0);
  std::size_t i = 0;
  const std::uint64_t before = allocations();
  for (auto _ : state) {
    acc.push(rows[i], ys[i], pairwise, 0.999, 1.0);
    i = (i + 1) % kRows;
    if (i == 0)
      for (kc::EwCov& g : acc.grams.grams) rescale(g);
  }
  benchmark::DoNotOptimize(acc.cross.c.data());
  report_allocs(state, before);
}

// One P-squared estimator per column, each taking that column's value.
void BM_P2Push(benchmark::State& state) {
  const std::size_t k = static_cast<std::size_t>(state.range(0));
  const auto rows = rows_of(k, kRows, 4);
  std::vector<kc::P2Quantile> qs;
  for (std::size_t j = 0; j < k; ++j) qs.push_back(kc::P2Quantile::make(0.9).value());
  for (std::size_t j = 0; j < 16; ++j)
    for (std::size_t c = 0; c < k; ++c) qs[c].push(rows[j][c]);
  std::size_t i = 0;
  const std::uint64_t before = allocations();
  for (auto _ : state) {
    for (std::size_t c = 0; c < k; ++c) qs[c].push(rows[i][c]);
    i = (i + 1) % kRows;
  }
  benchmark::DoNotOptimize(qs.data());
  report_allocs(state, before);
}

// Factor a k x k covariance with the jittered schedule and solve one
// right-hand side, as a model's per-row solve does.
void BM_JitteredSolve(benchmark::State& state) {
  const std::size_t k = static_cast<std::size_t>(state.range(0));
  const auto rows = rows_of(k, 4 * k, 5);
  kc::EwCov e = kc::EwCov::make(k);
  for (const auto& r : rows) e.push(r, 1.0, 1.0);
  const std::vector<double> a = e.c;
  std::vector<double> rhs(k, 1.0), b(k);
  kc::JitteredCholesky chol;
  kc::solve_jittered_into(a, k, chol);
  const std::uint64_t before = allocations();
  for (auto _ : state) {
    if (!kc::solve_jittered_into(a, k, chol)) state.SkipWithError("factorisation failed");
    b = rhs;
    chol.solve_rhs(b, 1);
    benchmark::DoNotOptimize(b.data());
  }
  report_allocs(state, before);
}

}  // namespace

BENCHMARK(BM_EwCovPush)->Arg(4)->Arg(9)->Arg(16)->Arg(64);
BENCHMARK(BM_EwCovPushBlock32)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_AccPush)->ArgsProduct({{4, 16, 64}, {0, 1}})->ArgNames({"k", "pairwise"});
BENCHMARK(BM_P2Push)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_JitteredSolve)->Arg(4)->Arg(16)->Arg(64);

BENCHMARK_MAIN();
