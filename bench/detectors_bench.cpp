// Per-row cost of the six detector kinds as the bank runs them: each model
// built from a spec and driven through the live-model dispatch, in ns per
// row. bocpd diag at D = 8 with the default max_run (10000) and pruning; hmm
// with k = 3 full covariances over 8 features; corrchange over 16 features,
// each kind; rcov over 16 columns, each estimator; deco over 32 columns in 4
// blocks; seqtest over 1 and 8 targets.
//
// Run: ./build-release/detectors_bench (bash bench/build_release.sh builds it).
//
// One iteration learns one row (its answer made before the row) and then
// scores the next. The "allocs" counter is heap allocations per row after
// warm-up (should be 0).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bank/stream/build_models.h"
#include "bank/stream/live_model.h"
#include "bench_support.h"
#include "spec_json.h"

namespace kbs = kestrune::bank::stream;

namespace {

constexpr std::size_t kRows = 4096;  // rows cycled through

struct Data {
  std::vector<std::vector<double>> x;
  std::vector<std::vector<std::optional<double>>> y;
};

// n columns in groups of 8 sharing a factor, whose level shifts every 300
// rows and whose loading changes every 500; t targets of either sign, one
// in twenty missing.
Data data_of(std::size_t n, std::size_t t) {
  std::mt19937_64 rng(n * 131 + t);
  std::normal_distribution<double> nd(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Data d;
  for (std::size_t i = 0; i < kRows; ++i) {
    const double level = static_cast<double>((i / 300) % 3);
    const double load = (i / 500) % 2 == 0 ? 0.3 : 0.8;
    std::vector<double> f(n / 8 + 1);
    for (double& v : f) v = nd(rng);
    std::vector<double> x(n);
    for (std::size_t j = 0; j < n; ++j) x[j] = level + load * f[j / 8] + nd(rng);
    std::vector<std::optional<double>> y(t);
    for (auto& v : y)
      if (u(rng) > 0.05) v = 0.1 + nd(rng);
    d.x.push_back(std::move(x));
    d.y.push_back(std::move(y));
  }
  return d;
}

std::string names(std::size_t n, char prefix) {
  std::string out;
  for (std::size_t j = 0; j < n; ++j) out += (j ? ",'" : "'") + std::string(1, prefix) + std::to_string(j) + "'";
  return out;
}

kbs::LiveModel model_of(const std::string& spec) {
  auto r = kbs::build_instance(filled_spec(spec), kestrune::core::Decay::halflife(500.0));
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().message.c_str());
    std::abort();
  }
  return std::move(r).value();
}

// A detector over n features (and t targets), its model options in `model`.
void time_kind(benchmark::State& state, const std::string& model, std::size_t n, std::size_t t = 1,
               const std::string& rest = "") {
  const std::string targets = t == 1 ? "'y0'" : names(t, 'y');
  kbs::LiveModel m = model_of("{'name':'s','model':" + model + ",'features':[" + names(n, 'f') +
                             "],'targets':[" + targets + "]" + rest + "}");
  const Data d = data_of(n, t);
  kbs::Prediction out, scored;
  for (std::size_t r = 0; r < 2 * kRows; ++r) {  // warm-up: seeded, rings full, buffers sized
    m.learn(out, d.x[r % kRows], d.y[r % kRows], 1.0, 1.0);
    m.score(scored, d.x[r % kRows], d.y[r % kRows], 1.0);
  }
  std::size_t i = 0;
  const std::uint64_t a0 = allocations();
  for (auto _ : state) {
    const std::size_t j = i + 1 == kRows ? 0 : i + 1;
    m.learn(out, d.x[i], d.y[i], 1.0, 1.0);
    m.score(scored, d.x[j], d.y[j], 1.0);
    benchmark::DoNotOptimize(out.values.data());
    benchmark::DoNotOptimize(scored.values.data());
    i = j;
  }
  report_allocs(state, a0);
}

void BM_BocpdDiag8(benchmark::State& s) { time_kind(s, "{'type':'bocpd'}", 8); }

void BM_HmmFull3x8(benchmark::State& s) {
  time_kind(s, "{'type':'hmm','k':3,'precision_prior':0.001,'warm_rows':200}", 8);
}

// Argument: 0 monitor, 1 window, 2 sequential.
void BM_CorrChange16(benchmark::State& s) {
  const char* kinds[] = {"{'type':'corrchange','span_rows':64}",
                         "{'type':'corrchange','kind':'window','span_rows':64}",
                         "{'type':'corrchange','kind':'sequential','span_rows':64}"};
  time_kind(s, kinds[s.range(0)], 16);
}

// Argument: 0 plain, 1 kernel (block_rows 390: 128 lags), 2 preavg.
void BM_Rcov16(benchmark::State& s) {
  const char* kinds[] = {"{'type':'rcov','kind':'plain'}", "{'type':'rcov','block_rows':390}",
                         "{'type':'rcov','kind':'preavg','block_rows':390}"};
  time_kind(s, kinds[s.range(0)], 16);
}

void BM_Deco32In4Blocks(benchmark::State& s) {
  std::string blocks;
  for (std::size_t b = 0; b < 4; ++b) {
    std::string cols;
    for (std::size_t j = 8 * b; j < 8 * b + 8; ++j) cols += (j % 8 ? ",'f" : "'f") + std::to_string(j) + "'";
    blocks += (b ? ",['b" : "['b") + std::to_string(b) + "',[" + cols + "]]";
  }
  time_kind(s, "{'type':'deco','blocks':[" + blocks + "]}", 32);
}

// Argument: the number of targets.
void BM_SeqTest(benchmark::State& s) {
  time_kind(s, "{'type':'seqtest'}", 1, static_cast<std::size_t>(s.range(0)));
}

}  // namespace

BENCHMARK(BM_BocpdDiag8);
BENCHMARK(BM_HmmFull3x8);
BENCHMARK(BM_CorrChange16)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_Rcov16)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_Deco32In4Blocks);
BENCHMARK(BM_SeqTest)->Arg(1)->Arg(8);

BENCHMARK_MAIN();
