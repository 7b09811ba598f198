// Per-row cost of the ew_ridge model at 4, 16 and 64 features, in ns per row;
// BM_EwRidgeLearnBankSpec at 4 to 64 features as bench/bank_bench.py's specs
// build it, the model's share of that script's per-row figures.
//
// Run (the release build users get: bench/build_release.sh):
//   bash bench/build_release.sh && build-release/ewridge_bench
//
// Each iteration is one row: the prediction made before the row plus its
// learning, solves included at their default cadence (a weight share of
// ln 2 / 50 under a half-life of 200 rows: one solve every 4 rows).
// "allocs" is heap allocations per row, solves included.
#include <benchmark/benchmark.h>

#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "bench_support.h"
#include "core/regression/ewridge.h"

namespace kc = kestrune::core;

namespace {

constexpr std::size_t kRows = 1024;  // rows cycled through
constexpr std::size_t kBlock = 256;  // rows per stream block (readiness settles at its end)

struct Rows {
  std::vector<std::vector<double>> x;
  std::vector<std::vector<std::optional<double>>> y;
};

Rows rows_of(std::size_t k, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> nd(0.0, 1.0);
  Rows r;
  for (std::size_t i = 0; i < kRows; ++i) {
    std::vector<double> x(k);
    double y = 0.5;
    for (std::size_t j = 0; j < k; ++j) {
      x[j] = nd(rng);
      y += x[j] * (j % 3 == 0 ? 0.3 : -0.1);
    }
    r.x.push_back(x);
    r.y.push_back({y + 0.2 * nd(rng)});
  }
  return r;
}

kc::EwRidge model(std::size_t k, bool keep_factor, double halflife = 200.0, double ridge = 1e-6) {
  kc::EwRidgeCfg c;
  c.n_features = k;
  c.n_targets = 1;
  c.add_intercept = true;
  c.decay = kc::Decay::halflife(halflife);
  c.ridge = {ridge};
  c.min_periods = static_cast<double>(k + 1);
  // The stream's cadence for a finite half-life and no solve_every.
  c.solve_every = halflife / 50;
  c.solve_share = std::log(2.0) / 50;
  kc::EwRidge m = kc::EwRidge::build(c).value();
  m.set_keep_factor(keep_factor);
  return m;
}

// The decayed prior scales pass through subnormals on long streams; put them
// back at 1 each cycle of rows so the figures show the model's own cost.
void rescale(kc::EwRidge& m) {
  for (kc::EwCov& g : m.acc.grams.grams) {
    g.prior_scale = 1.0;
    g.precision_scale = 1.0;
  }
}

// A model of state.range(0) features that has learned every row once.
struct Warm {
  Rows rows;
  kc::EwRidge m;
  std::vector<double> out;
};
Warm warmed(const benchmark::State& state, unsigned seed, bool keep_factor, double halflife = 200.0,
            double ridge = 1e-6) {
  const std::size_t k = static_cast<std::size_t>(state.range(0));
  Warm w{rows_of(k, seed), model(k, keep_factor, halflife, ridge), {}};
  for (std::size_t j = 0; j < kRows; ++j) w.m.learn(w.rows.x[j], w.rows.y[j], 1.0, 1.0, w.out);
  return w;
}

// The next row to learn: readiness settles at each block's end, and the
// scales go back to 1 each cycle of rows.
void next_row(std::size_t& i, kc::EwRidge& m) {
  i = (i + 1) % kRows;
  if (i % kBlock == 0) m.ready.settle();
  if (i == 0) rescale(m);
}

// Learn (the prediction before the row, then the row), solves on cadence.
void BM_EwRidgeLearn(benchmark::State& state) {
  auto [rows, m, out] = warmed(state, 1, false);
  std::size_t i = 0;
  const std::uint64_t before = allocations();
  for (auto _ : state) {
    m.learn(rows.x[i], rows.y[i], 1.0, 1.0, out);
    next_row(i, m);
  }
  benchmark::DoNotOptimize(out.data());
  report_allocs(state, before);
}

// The model of bank_bench.py's specs (half-life 500 rows, ridge 0.1, no
// error_inflation output): one solve every 10 rows or sooner.
void BM_EwRidgeLearnBankSpec(benchmark::State& state) {
  auto [rows, m, out] = warmed(state, 4, false, 500.0, 0.1);
  std::size_t i = 0;
  const std::uint64_t before = allocations();
  for (auto _ : state) {
    m.learn(rows.x[i], rows.y[i], 1.0, 1.0, out);
    next_row(i, m);
  }
  benchmark::DoNotOptimize(out.data());
  report_allocs(state, before);
}

// As a stream row with the readiness gate and the error_inflation output:
// the gate list and the row-dependent inflation before learning.
void BM_EwRidgeLearnReadiness(benchmark::State& state) {
  auto [rows, m, out] = warmed(state, 2, true);
  std::vector<double> gate, infl;
  std::size_t i = 0;
  const std::uint64_t before = allocations();
  for (auto _ : state) {
    m.error_inflation(1.4142135623730951, gate);
    m.score_grid(rows.x[i], infl);
    m.learn(rows.x[i], rows.y[i], 1.0, 1.0, out);
    next_row(i, m);
  }
  benchmark::DoNotOptimize(out.data());
  benchmark::DoNotOptimize(infl.data());
  report_allocs(state, before);
}

// Scoring without learning.
void BM_EwRidgeScore(benchmark::State& state) {
  auto [rows, m, out] = warmed(state, 3, false);
  std::size_t i = 0;
  const std::uint64_t before = allocations();
  for (auto _ : state) {
    m.score(rows.x[i], out);
    i = (i + 1) % kRows;
  }
  benchmark::DoNotOptimize(out.data());
  report_allocs(state, before);
}

}  // namespace

BENCHMARK(BM_EwRidgeLearn)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_EwRidgeLearnBankSpec)->Arg(4)->Arg(8)->Arg(16)->Arg(32)->Arg(64);
BENCHMARK(BM_EwRidgeLearnReadiness)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_EwRidgeScore)->Arg(4)->Arg(16)->Arg(64);

BENCHMARK_MAIN();
