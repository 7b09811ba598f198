// Per-row cost of the realised covariance model over k = 16 columns, in ns
// per row, for each estimator (plain, kernel with a fixed bandwidth,
// pre-averaged).
//
// Run: ./build-release/rcov_bench (bash bench/build_release.sh builds it).
//
// One iteration learns one row of returns and scores the next. The "allocs"
// counter is heap allocations per row after warm-up (should be 0).
#include <benchmark/benchmark.h>

#include <optional>
#include <random>
#include <vector>

#include "bench_support.h"
#include "core/detectors/rcov.h"

namespace kc = kestrune::core;

namespace {

constexpr std::size_t kRows = 2048;  // rows cycled through
constexpr std::size_t kColumns = 16;
const std::vector<std::optional<double>> kNoY;

// Small correlated returns: a common factor plus noise per column.
std::vector<std::vector<double>> returns() {
  std::mt19937_64 rng(16);
  std::normal_distribution<double> nd(0.0, 1e-3);
  std::vector<std::vector<double>> out(kRows, std::vector<double>(kColumns));
  for (auto& row : out) {
    const double f = nd(rng);
    for (double& v : row) v = f + nd(rng);
  }
  return out;
}

void BM_Rcov(benchmark::State& state) {
  kc::RcovCfg c;
  c.n_features = kColumns;
  c.kind = static_cast<kc::RcovKind>(state.range(0));
  if (c.kind == kc::RcovKind::kernel) c.bandwidth = 8;
  if (c.kind == kc::RcovKind::preavg) c.preavg_rows = 8;
  kc::Rcov m = kc::Rcov::build(c).value();
  const auto x = returns();
  std::vector<double> out, scored;
  for (std::size_t r = 0; r < 2 * kRows; ++r) {  // warm-up: rings filled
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

}  // namespace

// 0 plain, 1 kernel, 2 preavg.
BENCHMARK(BM_Rcov)->Arg(0)->Arg(1)->Arg(2);

BENCHMARK_MAIN();
