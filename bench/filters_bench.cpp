// Per-row cost of the kalman, rls, huber and quantile models at 4, 16 and 64
// features, one target, intercept on, in ns per row; huber and quantile also at
// 8 features and half-life 20, where they solve on every row.
//
// Run (the release build users get):
//   bash bench/build_release.sh && build-release/filters_bench
//
// "learn" benchmarks process one row per iteration (the prediction made before
// the row, then learning it); "score" ones predict one row without learning.
// The "allocs" counter is heap allocations per row after warm-up (should be 0).
#include <benchmark/benchmark.h>

#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "bench_support.h"
#include "core/regression/kalman.h"
#include "core/regression/rls.h"
#include "core/regression/robust.h"

namespace kc = kestrune::core;

namespace {

constexpr std::size_t kRows = 1024;  // rows cycled through
constexpr double kHalflife = 500.0;

struct Data {
  std::vector<std::vector<double>> x;
  std::vector<std::vector<std::optional<double>>> y;
};

Data data_of(std::size_t k) {
  std::mt19937_64 rng(k);
  std::normal_distribution<double> nd(0.0, 1.0);
  Data d;
  std::vector<double> b(k);
  for (double& v : b) v = nd(rng);
  for (std::size_t i = 0; i < kRows; ++i) {
    std::vector<double> x(k);
    double y = 0.5;
    for (std::size_t j = 0; j < k; ++j) {
      x[j] = nd(rng);
      y += b[j] * x[j];
    }
    d.x.push_back(std::move(x));
    d.y.push_back({y + 0.3 * nd(rng)});
  }
  return d;
}

// The shape every benchmarked model shares: k features, one target, an
// intercept, the half-life, and readiness once the coefficients are determined.
template <class Cfg>
Cfg shape_of(std::size_t k) {
  Cfg c;
  c.n_features = k;
  c.n_targets = 1;
  c.add_intercept = true;
  c.decay = kc::Decay::halflife(kHalflife);
  c.min_periods = static_cast<double>(k + 1);
  return c;
}

kc::Kalman make_kalman(std::size_t k) {
  auto c = shape_of<kc::KalmanCfg>(k);
  c.halflife = {200.0};
  c.standardize = true;
  return kc::Kalman::build(c).value();
}

kc::Rls make_rls(std::size_t k) {
  const auto c = shape_of<kc::RlsCfg>(k);
  return kc::Rls::build(c).value();
}

// The stream's defaults for a finite half-life: solve by weight share (at
// half-life 20, on every row).
kc::Robust make_robust(std::size_t k, kc::RobustLoss loss, double halflife = kHalflife) {
  auto c = shape_of<kc::RobustCfg>(k);
  c.decay = kc::Decay::halflife(halflife);
  c.loss = loss;
  c.ridge = 1e-6;
  c.solve_every = halflife / 50;
  c.solve_share = std::log(2.0) / 50;
  c.quantile_eps = std::holds_alternative<kc::QuantileLoss>(loss) ? 0.2 : 0.001;
  return kc::Robust::build(c).value();
}

kc::Robust make_huber(std::size_t k) { return make_robust(k, kc::HuberLoss{1.5}); }
kc::Robust make_quantile(std::size_t k) { return make_robust(k, kc::QuantileLoss{0.9}); }
kc::Robust make_huber_short(std::size_t k) { return make_robust(k, kc::HuberLoss{1.5}, 20.0); }
kc::Robust make_quantile_short(std::size_t k) { return make_robust(k, kc::QuantileLoss{0.9}, 20.0); }

// One row per iteration, cycling through the rows, of a model that has
// learned each of them once; `step(m, x, y, out)` is the timed work.
template <class M, class Step>
void time_rows(benchmark::State& state, M (*make)(std::size_t), Step step) {
  const std::size_t k = static_cast<std::size_t>(state.range(0));
  const Data d = data_of(k);
  M m = make(k);
  std::vector<double> out;
  for (std::size_t i = 0; i < kRows; ++i) m.learn(d.x[i], d.y[i], 1.0, 1.0, out);  // warm-up
  std::size_t i = 0;
  const std::uint64_t a0 = allocations();
  for (auto _ : state) {
    step(m, d.x[i], d.y[i], out);
    benchmark::DoNotOptimize(out.data());
    if (++i == kRows) i = 0;
  }
  report_allocs(state, a0);
}

template <class M>
void learn_rows(benchmark::State& state, M (*make)(std::size_t)) {
  time_rows(state, make, [](M& m, const auto& x, const auto& y, std::vector<double>& out) {
    benchmark::DoNotOptimize(m.learn(x, y, 1.0, 1.0, out));
  });
}

template <class M>
void score_rows(benchmark::State& state, M (*make)(std::size_t)) {
  time_rows(state, make, [](M& m, const auto& x, const auto&, std::vector<double>& out) {
    if constexpr (std::is_same_v<M, kc::Kalman>)
      benchmark::DoNotOptimize(m.score(x, 1.0, out));
    else
      benchmark::DoNotOptimize(m.score(x, out));
  });
}

void BM_KalmanLearn(benchmark::State& s) { learn_rows(s, make_kalman); }
void BM_KalmanScore(benchmark::State& s) { score_rows(s, make_kalman); }
void BM_RlsLearn(benchmark::State& s) { learn_rows(s, make_rls); }
void BM_RlsScore(benchmark::State& s) { score_rows(s, make_rls); }
void BM_HuberLearn(benchmark::State& s) { learn_rows(s, make_huber); }
void BM_HuberScore(benchmark::State& s) { score_rows(s, make_huber); }
void BM_QuantileLearn(benchmark::State& s) { learn_rows(s, make_quantile); }
void BM_QuantileScore(benchmark::State& s) { score_rows(s, make_quantile); }
void BM_HuberLearnHalflife20(benchmark::State& s) { learn_rows(s, make_huber_short); }
void BM_QuantileLearnHalflife20(benchmark::State& s) { learn_rows(s, make_quantile_short); }

}  // namespace

BENCHMARK(BM_KalmanLearn)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_KalmanScore)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_RlsLearn)->Arg(4)->Arg(8)->Arg(16)->Arg(32)->Arg(64);  // bank_bench.py's sweep
BENCHMARK(BM_RlsScore)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_HuberLearn)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_HuberScore)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_QuantileLearn)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_QuantileScore)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_HuberLearnHalflife20)->Arg(8);
BENCHMARK(BM_QuantileLearnHalflife20)->Arg(8);

BENCHMARK_MAIN();
