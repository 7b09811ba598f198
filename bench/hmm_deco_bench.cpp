// Per-row cost of the hmm and deco models, in ns per row: hmm with k = 3
// states over 8 features under each covariance structure (learning on),
// deco over 32 columns in 4 blocks of 8 and unblocked. BM_HmmStep times
// the row as a bank stream runs it (one learn call per row, nothing scored):
// with the states given and `learn` false (the forward step alone), and
// learning.
//
// Run:
//   cmake -S . -B build-bench -G Ninja -DKESTRUNE_BUILD_BENCH=ON -DPython_EXECUTABLE=.venv/bin/python && cmake --build build-bench --target hmm_deco_bench && build-bench/hmm_deco_bench
//
// One iteration learns one row (its answer made before the row) and then
// scores the next. The "allocs" counter is heap allocations per row after
// warm-up (should be 0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

#include "bench_support.h"
#include "core/detectors/deco.h"
#include "core/detectors/hmm.h"

namespace kc = kestrune::core;

namespace {

constexpr std::size_t kRows = 2048;  // rows cycled through
constexpr double kHalflife = 500.0;
const std::vector<std::optional<double>> kNoY;

// Rows from 3 regimes that persist for a while, with a common factor per
// group of 8 columns.
std::vector<std::vector<double>> rows_of(std::size_t n) {
  std::mt19937_64 rng(n);
  std::normal_distribution<double> nd(0.0, 1.0);
  std::vector<std::vector<double>> out;
  std::size_t regime = 0;
  for (std::size_t i = 0; i < kRows; ++i) {
    if (i % 50 == 0) regime = (regime + 1) % 3;
    std::vector<double> x(n);
    std::vector<double> f(n / 8 + 1);
    for (double& v : f) v = nd(rng);
    for (std::size_t j = 0; j < n; ++j) x[j] = 3.0 * static_cast<double>(regime) + f[j / 8] + nd(rng);
    out.push_back(std::move(x));
  }
  return out;
}

template <class M>
void time_rows(benchmark::State& state, M m, std::size_t n) {
  const auto x = rows_of(n);
  std::vector<double> out, scored;
  for (std::size_t r = 0; r < 2 * kRows; ++r) {  // warm-up: seeded, buffers sized
    m.learn(x[r % kRows], kNoY, 1.0, 1.0, out);
    m.score(x[r % kRows], 1.0, scored);
  }
  std::size_t i = 0;
  const std::uint64_t a0 = allocations();
  for (auto _ : state) {
    const std::size_t j = i + 1 == kRows ? 0 : i + 1;
    benchmark::DoNotOptimize(m.learn(x[i], kNoY, 1.0, 1.0, out));
    benchmark::DoNotOptimize(m.score(x[j], 1.0, scored));
    i = j;
  }
  report_allocs(state, a0);
}

void BM_Hmm(benchmark::State& state) {
  kc::HmmCfg c;
  c.n_features = 8;
  c.k = 3;
  c.decay = kc::Decay::halflife(kHalflife);
  c.covariance = static_cast<kc::Covariance>(state.range(0));
  c.precision_prior = 1e-3;
  c.warm_rows = 200;
  time_rows(state, kc::Hmm::build(c).value(), 8);
}

// The bank's row: one learn call per row. Argument 0: the states given and
// `learn` false; 1: learning (seeded from the first rows); 2: as 0, shown
// the coming rows 32 at a time as the stream shows them.
void BM_HmmStep(benchmark::State& state) {
  constexpr std::size_t n = 8, k = 3;
  kc::HmmCfg c;
  c.n_features = n;
  c.k = k;
  c.decay = kc::Decay::halflife(kHalflife);
  c.precision_prior = 1e-3;
  c.warm_rows = 200;
  const bool ahead = state.range(0) == 2;
  if (state.range(0) != 1) {
    // The generator's regimes: mean 3 * regime plus a common factor per 8 columns.
    c.learn = false;
    std::vector<double> means(k * n), covs(k * n * n);
    for (std::size_t j = 0; j < k; ++j)
      for (std::size_t r = 0; r < n; ++r) {
        means[j * n + r] = 3.0 * static_cast<double>(j);
        for (std::size_t q = 0; q < n; ++q) covs[(j * n + r) * n + q] = r == q ? 2.0 : 1.0;
      }
    c.means = means;
    c.covs = covs;
    c.transition = std::vector<double>{0.98, 0.01, 0.01, 0.01, 0.98, 0.01, 0.01, 0.01, 0.98};
  }
  kc::Hmm m = kc::Hmm::build(c).value();
  const auto x = rows_of(n);
  std::vector<double> out;
  // The stream takes a step's decay factor once and hands it to the model.
  const kc::DecayStep step = kc::DecayStep::of(c.decay, 1.0);
  for (std::size_t r = 0; r < 2 * kRows; ++r) m.learn(x[r % kRows], kNoY, step, 1.0, out);
  std::size_t i = 0;
  const std::uint64_t a0 = allocations();
  std::vector<const double*> shown;
  for (auto _ : state) {
    if (ahead && i % 32 == 0) {
      shown.clear();
      for (std::size_t r = i; r < std::min(i + 32, kRows); ++r) shown.push_back(x[r].data());
      m.look_ahead(shown);
    }
    benchmark::DoNotOptimize(m.learn(x[i], kNoY, step, 1.0, out));
    i = i + 1 == kRows ? 0 : i + 1;
  }
  report_allocs(state, a0);
}

void BM_Deco(benchmark::State& state) {
  kc::DecoCfg c;
  c.n_features = 32;
  c.decay = kc::Decay::halflife(kHalflife);
  const std::size_t k = static_cast<std::size_t>(state.range(0));
  if (k > 1)
    for (std::size_t b = 0; b < k; ++b) {
      std::vector<std::uint64_t> cols;
      for (std::size_t j = b * 32 / k; j < (b + 1) * 32 / k; ++j) cols.push_back(j);
      c.blocks.push_back(std::move(cols));
    }
  time_rows(state, kc::Deco::build(c).value(), 32);
}

}  // namespace

// Argument: 0 full, 1 shared, 2 diagonal.
BENCHMARK(BM_Hmm)->Arg(0)->Arg(1)->Arg(2);
// Argument: 0 states given, learn false; 1 learning; 2 as 0, shown rows ahead.
BENCHMARK(BM_HmmStep)->Arg(0)->Arg(1)->Arg(2);
// Argument: the number of blocks (1: unblocked).
BENCHMARK(BM_Deco)->Arg(1)->Arg(4);

BENCHMARK_MAIN();
