// Per-row cost of the kmeans, micro and ew_class models, in ns per row.
// kmeans and micro at 4, 16 and 64 features with k (max_clusters) 8 and 64;
// ew_class at 4, 16 and 64 features with 3 classes, each covariance structure.
//
// Run:
//   cmake -S . -B build-bench -G Ninja -DKESTRUNE_BUILD_BENCH=ON -DPython_EXECUTABLE=.venv/bin/python && cmake --build build-bench --target clusters_bench && build-bench/clusters_bench
//
// One iteration learns one row (its answer made before the row) and then
// scores the next. The "allocs" counter is heap allocations per row after
// warm-up (should be 0).
#include <benchmark/benchmark.h>

#include <optional>
#include <random>
#include <vector>

#include "bench_support.h"
#include "core/clusters/kmeans.h"
#include "core/clusters/micro.h"
#include "core/learners/ew_class.h"

namespace kc = kestrune::core;

namespace {

constexpr std::size_t kRows = 2048;  // rows cycled through
constexpr double kHalflife = 500.0;

struct Data {
  std::vector<std::vector<double>> x;
  std::vector<std::vector<std::optional<double>>> y;
};

// Rows around 8 centres, labelled by centre modulo 3.
Data data_of(std::size_t n) {
  std::mt19937_64 rng(n);
  std::normal_distribution<double> nd(0.0, 1.0);
  std::vector<std::vector<double>> centres(8, std::vector<double>(n));
  for (auto& c : centres)
    for (double& v : c) v = 4.0 * nd(rng);
  Data d;
  for (std::size_t i = 0; i < kRows; ++i) {
    const std::size_t c = i % 8;
    std::vector<double> x(n);
    for (std::size_t j = 0; j < n; ++j) x[j] = centres[c][j] + nd(rng);
    d.x.push_back(std::move(x));
    d.y.push_back({static_cast<double>(c % 3)});
  }
  return d;
}

template <class M>
void time_rows(benchmark::State& state, M m, std::size_t n) {
  const Data d = data_of(n);
  std::vector<double> out, scored;
  for (std::size_t r = 0; r < 2 * kRows; ++r) {  // warm-up: seeded, pruned, caches sized
    m.learn(d.x[r % kRows], d.y[r % kRows], 1.0, 1.0, out);
    m.score(d.x[r % kRows], 1.0, scored);
  }
  std::size_t i = 0;
  const std::uint64_t a0 = allocations();
  for (auto _ : state) {
    const std::size_t j = i + 1 == kRows ? 0 : i + 1;
    benchmark::DoNotOptimize(m.learn(d.x[i], d.y[i], 1.0, 1.0, out));
    benchmark::DoNotOptimize(m.score(d.x[j], 1.0, scored));
    i = j;
  }
  report_allocs(state, a0);
}

void BM_KMeans(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  kc::KMeansCfg c;
  c.n_features = n;
  c.k = static_cast<std::uint64_t>(state.range(1));
  c.decay = kc::Decay::halflife(kHalflife);
  c.min_periods = static_cast<double>(n + 1);
  c.warm_rows = 500;
  c.seed_rule = kc::SeedRule::kmeanspp;
  time_rows(state, kc::KMeans::build(c).value(), n);
}

void BM_Micro(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  kc::MicroCfg c;
  c.n_features = n;
  c.decay = kc::Decay::halflife(kHalflife);
  c.min_periods = static_cast<double>(n + 1);
  c.eps = 0.5;
  c.max_clusters = static_cast<std::uint64_t>(state.range(1));
  time_rows(state, kc::Micro::build(c).value(), n);
}

void BM_EwClass(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  kc::EwClassCfg c;
  c.n_features = n;
  c.n_classes = 3;
  c.decay = kc::Decay::halflife(kHalflife);
  c.min_periods = static_cast<double>(n + 1);
  c.covariance = static_cast<kc::Covariance>(state.range(1));
  c.precision_prior = 1e-3;
  time_rows(state, kc::EwClass::build(c).value(), n);
}

}  // namespace

BENCHMARK(BM_KMeans)->ArgsProduct({{4, 16, 64}, {8, 64}});
BENCHMARK(BM_Micro)->ArgsProduct({{4, 16, 64}, {8, 64}});
// Second argument: 0 full, 1 shared, 2 diagonal.
BENCHMARK(BM_EwClass)->ArgsProduct({{4, 16, 64}, {0, 1, 2}});

BENCHMARK_MAIN();
