// Per-row cost of the correlation-change detector at 8 and 16 features, each
// kind (monitor and sequential also in their one-ratio form; window also with
// a fixed critical value, which draws no permutations), in ns per row.
//
// Run:
//   cmake -S . -B build-bench -G Ninja -DKESTRUNE_BUILD_BENCH=ON -DPython_EXECUTABLE=.venv/bin/python && cmake --build build-bench --target corrchange_bench && build-bench/corrchange_bench
//
// One iteration learns one row (its answer made before the row) and then
// scores the next. The "allocs" counter is heap allocations per row after
// warm-up (should be 0).
#include <benchmark/benchmark.h>

#include <optional>
#include <random>
#include <vector>

#include "bench_support.h"
#include "core/detectors/corrchange.h"

namespace kc = kestrune::core;

namespace {

constexpr std::size_t kRows = 4096;  // rows cycled through

// Equicorrelated rows whose common factor loading changes every 500 rows.
std::vector<std::vector<double>> data(std::size_t features) {
  std::mt19937_64 rng(16);
  std::normal_distribution<double> nd(0.0, 1.0);
  std::vector<std::vector<double>> x;
  for (std::size_t i = 0; i < kRows; ++i) {
    const double load = (i / 500) % 2 == 0 ? 0.3 : 0.8;
    const double f = nd(rng);
    std::vector<double> row(features);
    for (double& v : row) v = load * f + nd(rng);
    x.push_back(std::move(row));
  }
  return x;
}

void BM_CorrChange(benchmark::State& state) {
  kc::CorrChangeCfg c;
  c.n_features = static_cast<std::uint64_t>(state.range(2));
  c.kind = static_cast<kc::CorrChangeKind>(state.range(0));
  c.scalar = state.range(1) == 1;
  if (state.range(1) == 2) c.crit = 1.0;
  c.span_rows = 64;
  c.decay = kc::Decay::halflife(500.0);
  if (c.kind == kc::CorrChangeKind::sequential) c.monitor_rows = 64;
  kc::CorrChange m = kc::CorrChange::build(c).value();
  const auto x = data(static_cast<std::size_t>(state.range(2)));
  const std::vector<std::optional<double>> y;
  std::vector<double> out, scored;
  for (std::size_t r = 0; r < kRows; ++r) {  // warm-up: every buffer at its size
    m.learn(x[r], y, 1.0, 1.0, out);
    m.score(x[r], 1.0, scored);
  }
  std::size_t i = 0;
  const std::uint64_t a0 = allocations();
  for (auto _ : state) {
    const std::size_t j = i + 1 == kRows ? 0 : i + 1;
    benchmark::DoNotOptimize(m.learn(x[i], y, 1.0, 1.0, out));
    benchmark::DoNotOptimize(m.score(x[j], 1.0, scored));
    i = j;
  }
  report_allocs(state, a0);
}

}  // namespace

// (kind: 0 monitor, 1 window, 2 sequential; 1 scalar, 2 fixed crit; features)
BENCHMARK(BM_CorrChange)
    ->ArgsProduct({{0}, {0, 1}, {8, 16}})
    ->ArgsProduct({{1}, {0, 2}, {8, 16}})
    ->ArgsProduct({{2}, {0, 1}, {8, 16}});

BENCHMARK_MAIN();
