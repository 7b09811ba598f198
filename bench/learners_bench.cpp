// Per-row cost of the ftrl, sgd, pa, holt and ew_class models, in ns per
// row: ftrl, sgd and pa at 4, 16 and 64 features with one target and an
// intercept (sgd plain, and scaled with AdaGrad and a coefficient sum); holt,
// which has no features, at 1, 4 and 16 targets; ew_class with three classes
// at 8 and 16 features, each covariance structure, learning only (as a bank
// learns a chunk).
//
// Run:
//   cmake -S . -B build-bench -G Ninja -DKESTRUNE_BUILD_BENCH=ON -DPython_EXECUTABLE=.venv/bin/python && cmake --build build-bench --target learners_bench && build-bench/learners_bench
//
// One iteration learns one row (its answer made before the row) and then
// scores the next. The "allocs" counter is heap allocations per row after
// warm-up (should be 0).
#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "bench_support.h"
#include "core/learners/ew_class.h"
#include "core/learners/ftrl.h"
#include "core/learners/holt.h"
#include "core/learners/pa.h"
#include "core/learners/sgd.h"

namespace kc = kestrune::core;

namespace {

constexpr std::size_t kRows = 1024;  // rows cycled through
constexpr double kHalflife = 500.0;

struct Data {
  std::vector<std::vector<double>> x;
  std::vector<std::vector<std::optional<double>>> y;
};

// k features and t targets; binary labels for the logistic learners.
Data data_of(std::size_t k, std::size_t t, bool binary) {
  std::mt19937_64 rng(k * 31 + t);
  std::normal_distribution<double> nd(0.0, 1.0);
  Data d;
  std::vector<double> b(k);
  for (double& v : b) v = nd(rng);
  for (std::size_t i = 0; i < kRows; ++i) {
    std::vector<double> x(k);
    double y = 0.5 + 0.01 * static_cast<double>(i);
    for (std::size_t j = 0; j < k; ++j) {
      x[j] = nd(rng);
      y += b[j] * x[j];
    }
    std::vector<std::optional<double>> ys;
    for (std::size_t j = 0; j < t; ++j) {
      const double v = y + 0.3 * nd(rng);
      ys.push_back(binary ? (v > 0.5 ? 1.0 : 0.0) : v);
    }
    d.x.push_back(std::move(x));
    d.y.push_back(std::move(ys));
  }
  return d;
}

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

kc::Ftrl make_ftrl(std::size_t k) { return kc::Ftrl::build(shape_of<kc::FtrlCfg>(k)).value(); }

kc::Sgd make_sgd(std::size_t k) { return kc::Sgd::build(shape_of<kc::SgdCfg>(k)).value(); }

kc::Sgd make_sgd_scaled(std::size_t k) {
  auto c = shape_of<kc::SgdCfg>(k);
  c.scale_features = true;
  c.schedule = kc::LearningRate::ada_grad();
  const double inf = std::numeric_limits<double>::infinity();
  c.constraint = kc::Constraint{std::vector<double>(k, 0.0), std::vector<double>(k, inf), 1.0};
  return kc::Sgd::build(c).value();
}

kc::Pa make_pa(std::size_t k) { return kc::Pa::build(shape_of<kc::PaCfg>(k)).value(); }

kc::Holt make_holt(std::size_t t) {
  kc::HoltCfg c;
  c.n_targets = t;
  c.level_halflife = 50;
  c.trend_halflife = 200;
  c.min_periods = 1;
  return kc::Holt::build(c).value();
}

// One row learned and the next scored per iteration, cycling through the
// rows, after every row was learned once.
template <class M>
void learn_score(benchmark::State& state, M (*make)(std::size_t), const Data& d, std::size_t n) {
  M m = make(n);
  std::vector<double> out;
  for (std::size_t i = 0; i < kRows; ++i) m.learn(d.x[i], d.y[i], 1.0, 1.0, out);  // warm-up
  std::size_t i = 0;
  const std::uint64_t a0 = allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.learn(d.x[i], d.y[i], 1.0, 1.0, out));
    if (++i == kRows) i = 0;
    benchmark::DoNotOptimize(m.score(d.x[i], 1.0, out));
    benchmark::DoNotOptimize(out.data());
  }
  report_allocs(state, a0);
}

// ew_class, three classes taking turns, learning one row per iteration.
void BM_EwClassLearn(benchmark::State& state) {
  const std::size_t k = static_cast<std::size_t>(state.range(0));
  kc::EwClassCfg c;
  c.n_features = k;
  c.n_classes = 3;
  c.decay = kc::Decay::halflife(kHalflife);
  c.covariance = static_cast<kc::Covariance>(state.range(1));
  c.precision_prior = 0.5;
  kc::EwClass m = kc::EwClass::build(c).value();
  const Data d = data_of(k, 1, false);
  std::vector<std::vector<std::optional<double>>> labels;
  for (std::size_t i = 0; i < kRows; ++i) labels.push_back({static_cast<double>(i % 3)});
  std::vector<double> out;
  for (std::size_t i = 0; i < kRows; ++i) m.learn(d.x[i], labels[i], 1.0, 1.0, out);  // warm-up
  std::size_t i = 0;
  const std::uint64_t a0 = allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.learn(d.x[i], labels[i], 1.0, 1.0, out));
    benchmark::DoNotOptimize(out.data());
    if (++i == kRows) i = 0;
  }
  report_allocs(state, a0);
}

std::size_t arg(const benchmark::State& s) { return static_cast<std::size_t>(s.range(0)); }

void BM_Ftrl(benchmark::State& s) { learn_score(s, make_ftrl, data_of(arg(s), 1, true), arg(s)); }
void BM_Sgd(benchmark::State& s) { learn_score(s, make_sgd, data_of(arg(s), 1, false), arg(s)); }
void BM_SgdScaledAdaGradBounded(benchmark::State& s) {
  learn_score(s, make_sgd_scaled, data_of(arg(s), 1, false), arg(s));
}
void BM_Pa(benchmark::State& s) { learn_score(s, make_pa, data_of(arg(s), 1, false), arg(s)); }
void BM_HoltTargets(benchmark::State& s) { learn_score(s, make_holt, data_of(0, arg(s), false), arg(s)); }

}  // namespace

BENCHMARK(BM_Ftrl)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_Sgd)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_SgdScaledAdaGradBounded)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_Pa)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_HoltTargets)->Arg(1)->Arg(4)->Arg(16);

// (features; covariance: 0 full, 1 shared, 2 diagonal)
BENCHMARK(BM_EwClassLearn)->ArgsProduct({{8, 16}, {0, 1, 2}});

BENCHMARK_MAIN();
