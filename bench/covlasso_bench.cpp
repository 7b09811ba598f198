// Learn + score per row of the ew_cov and lasso models at 4, 16 and 64
// features (nanoseconds per row: the reported time per iteration).
#include <benchmark/benchmark.h>

#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/cov/ewcov_model.h"
#include "core/regression/lasso.h"

namespace kc = kestrune::core;

namespace {

constexpr std::size_t kRows = 1024;

std::vector<std::vector<double>> rows_of(std::size_t k) {
  std::mt19937_64 rng(1);
  std::normal_distribution<double> nd;
  std::vector<std::vector<double>> rows(kRows, std::vector<double>(k));
  for (auto& r : rows) {
    for (std::size_t i = 0; i < k; ++i) r[i] = nd(rng) + (i > 0 ? 0.5 * r[i - 1] : 0.0);
  }
  return rows;
}

template <class T>
T unwrap(kestrune::Result<T> r) {
  if (!r.ok()) throw std::runtime_error(r.error().message);
  return std::move(r).value();
}

// One ew_cov row per iteration over `state.range(0)` features.
void learn_ew_cov(benchmark::State& state, std::vector<kc::EwCovStat> stats,
                  std::optional<double> precision_prior) {
  const std::size_t k = static_cast<std::size_t>(state.range(0));
  kc::EwCovCfg c;
  c.decay = kc::Decay::halflife(100);
  c.n_features = k;
  c.stats = std::move(stats);
  c.precision_prior = precision_prior;
  kc::EwCovModel m = unwrap(kc::EwCovModel::build(c));
  const auto rows = rows_of(k);
  std::vector<double> out;
  std::size_t t = 0;
  for (auto _ : state) {
    m.learn(rows[t], 1.0, 1.0, out);
    benchmark::DoNotOptimize(out.data());
    t = (t + 1) % kRows;
  }
}

// The default readout (mean, std, corr).
void BM_EwCovLearnScore(benchmark::State& state) {
  learn_ew_cov(state, {kc::EwCovStat::mean, kc::EwCovStat::std, kc::EwCovStat::corr}, std::nullopt);
}

// Mean and standard deviation only, the readout set compared with other
// libraries' exponentially weighted mean and deviation.
void BM_EwCovMeanStd(benchmark::State& state) {
  learn_ew_cov(state, {kc::EwCovStat::mean, kc::EwCovStat::std}, std::nullopt);
}

// With the precision-matrix statistics, which factor the co-moments per row.
void BM_EwCovMahalPcorr(benchmark::State& state) {
  learn_ew_cov(state, {kc::EwCovStat::mean, kc::EwCovStat::partial_corr, kc::EwCovStat::mahal}, 1.0);
}

// A finite half-life: the solve cadence is by weight share (about every 50th
// part of the effective weight), the defaults the stream puts in.
void BM_LassoLearnScore(benchmark::State& state) {
  const std::size_t k = static_cast<std::size_t>(state.range(0));
  kc::LassoCfg c;
  c.n_features = k;
  c.n_targets = 1;
  c.add_intercept = true;
  c.decay = kc::Decay::halflife(500);
  c.lasso_path = {1.0, 0.3, 0.1, 0.03, 0.01};
  c.min_periods = static_cast<double>(k + 1);
  c.solve_every = 10;
  c.solve_share = 0.013862943611198907;
  kc::Lasso m = unwrap(kc::Lasso::build(c));
  const auto rows = rows_of(k);
  std::vector<std::optional<double>> ys(kRows);
  for (std::size_t t = 0; t < kRows; ++t) ys[t] = rows[t][0] - 0.5 * rows[t][k - 1];
  std::vector<double> out, sel;
  std::size_t t = 0;
  for (auto _ : state) {
    m.learn(rows[t], std::span(&ys[t], 1), 1.0, 1.0, out, sel);
    benchmark::DoNotOptimize(out.data());
    t = (t + 1) % kRows;
  }
}

// Half-life 20, where the weight-share cadence solves on every row: the
// path [0.1, 0.01] on 8 independent N(0, 1) features, y a linear mix of all
// of them plus noise (robust_solve_bench.py's rows).
void BM_LassoLearnHalflife20(benchmark::State& state) {
  const std::size_t k = static_cast<std::size_t>(state.range(0));
  kc::LassoCfg c;
  c.n_features = k;
  c.n_targets = 1;
  c.add_intercept = true;
  c.decay = kc::Decay::halflife(20);
  c.lasso_path = {0.1, 0.01};
  c.min_periods = static_cast<double>(k + 1);
  c.solve_every = 20.0 / 50;
  c.solve_share = 0.013862943611198907;
  kc::Lasso m = unwrap(kc::Lasso::build(c));
  std::mt19937_64 rng(2);
  std::normal_distribution<double> nd;
  std::vector<std::vector<double>> rows(kRows, std::vector<double>(k));
  std::vector<std::optional<double>> ys(kRows);
  for (std::size_t t = 0; t < kRows; ++t) {
    double y = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
      rows[t][i] = nd(rng);
      y += (-1.0 + 2.0 * static_cast<double>(i) / static_cast<double>(k - 1)) * rows[t][i];
    }
    ys[t] = y + 0.1 * nd(rng);
  }
  std::vector<double> out, sel;
  std::size_t t = 0;
  for (auto _ : state) {
    m.learn(rows[t], std::span(&ys[t], 1), 1.0, 1.0, out, sel);
    benchmark::DoNotOptimize(out.data());
    t = (t + 1) % kRows;
  }
}

}  // namespace

BENCHMARK(BM_EwCovLearnScore)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_EwCovMeanStd)->Arg(8);
BENCHMARK(BM_EwCovMahalPcorr)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_LassoLearnScore)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_LassoLearnHalflife20)->Arg(8);

BENCHMARK_MAIN();
