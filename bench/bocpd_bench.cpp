// Per-row cost of the change-point detector and the sequential sign test, in
// ns per row: bocpd at D = 8 with max_run 10000 and the default pruning for
// the diag, robust and gaussian emissions, on a stream whose level shifts
// every 300 rows; bocpd on one stationary column with the default options,
// where pruning keeps thousands of runs (ns per run in "ns_per_run"); seqtest
// at 1, 4 and 16 targets.
//
// Run:
//   cmake -S . -B build-bench -G Ninja -DKESTRUNE_BUILD_BENCH=ON -DPython_EXECUTABLE=.venv/bin/python && cmake --build build-bench --target bocpd_bench && build-bench/bocpd_bench
//
// One iteration learns one row (its answer made before the row) and then
// scores the next. The "allocs" counter is heap allocations per row after
// warm-up (should be 0).
#include <benchmark/benchmark.h>

#include <optional>
#include <random>
#include <vector>

#include "bench_support.h"
#include "core/detectors/bocpd.h"
#include "core/detectors/seqtest.h"

namespace kc = kestrune::core;

namespace {

constexpr std::size_t kRows = 3000;  // rows cycled through

struct Data {
  std::vector<std::vector<double>> x;
  std::vector<std::vector<std::optional<double>>> y;
};

// k columns with a level shift every 300 rows; t targets of either sign.
Data data_of(std::size_t k, std::size_t t) {
  std::mt19937_64 rng(k * 31 + t);
  std::normal_distribution<double> nd(0.0, 1.0);
  Data d;
  for (std::size_t i = 0; i < kRows; ++i) {
    const double level = static_cast<double>((i / 300) % 3);
    std::vector<double> x(k);
    for (double& v : x) v = level + nd(rng);
    std::vector<std::optional<double>> ys(t);
    for (auto& v : ys) v = 0.1 + nd(rng);
    d.x.push_back(std::move(x));
    d.y.push_back(std::move(ys));
  }
  return d;
}

kc::Bocpd make_bocpd(kc::BocpdEmission e) {
  kc::BocpdCfg c;
  c.n_features = 8;
  c.emission = e;
  if (e == kc::BocpdEmission::robust) c.robust_beta = 0.1;
  return kc::Bocpd::build(c).value();
}

template <class M>
void learn_score(benchmark::State& state, M m, const Data& d) {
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

void BM_BocpdDiag(benchmark::State& s) {
  learn_score(s, make_bocpd(kc::BocpdEmission::diag), data_of(8, 1));
}
void BM_BocpdRobust(benchmark::State& s) {
  learn_score(s, make_bocpd(kc::BocpdEmission::robust), data_of(8, 1));
}
void BM_BocpdGaussian(benchmark::State& s) {
  learn_score(s, make_bocpd(kc::BocpdEmission::gaussian), data_of(8, 1));
}
// One stationary column, default options: after 10,000 rows the posterior
// keeps ~3,000 runs, and every row visits each of them. Each iteration
// learns one row (its answer made before the row); "runs" is the mean run
// count over the timed rows.
void BM_BocpdStationary(benchmark::State& state) {
  constexpr std::size_t kWarm = 10000;
  std::mt19937_64 rng(7);
  std::normal_distribution<double> nd(0.0, 1.0);
  std::vector<std::vector<double>> x(kWarm + 4096);
  for (auto& r : x) r = {nd(rng)};
  kc::BocpdCfg c;
  c.n_features = 1;
  kc::Bocpd m = kc::Bocpd::build(c).value();
  std::vector<double> out;
  const std::vector<std::optional<double>> y;
  for (std::size_t i = 0; i < kWarm; ++i) m.learn(x[i], y, 1.0, 1.0, out);
  std::size_t i = kWarm;
  double runs = 0.0;
  const std::uint64_t a0 = allocations();
  for (auto _ : state) {
    runs += static_cast<double>(m.runs.size());
    benchmark::DoNotOptimize(m.learn(x[i], y, 1.0, 1.0, out));
    benchmark::DoNotOptimize(out.data());
    if (++i == x.size()) i = kWarm;
  }
  report_allocs(state, a0);
  state.counters["runs"] = benchmark::Counter(runs, benchmark::Counter::kAvgIterations);
  state.counters["ns_per_run"] =
      benchmark::Counter(runs * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void BM_SeqTestTargets(benchmark::State& s) {
  const auto t = static_cast<std::size_t>(s.range(0));
  learn_score(s, kc::SeqTest::build({t, 0.0}).value(), data_of(0, t));
}

}  // namespace

BENCHMARK(BM_BocpdDiag);
BENCHMARK(BM_BocpdRobust);
BENCHMARK(BM_BocpdGaussian);
BENCHMARK(BM_BocpdStationary)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SeqTestTargets)->Arg(1)->Arg(4)->Arg(16);

BENCHMARK_MAIN();
