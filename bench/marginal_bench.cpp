// The marginal model alone over 64 features x 4 targets, lags [1, 5] and 10
// bins: rows per second for shard counts 1, 2, 4 and 8 on a bank pool of
// 8 threads (the stream's case: the learning task runs on the pool and its
// flushes hand their shard jobs to the same pool).
//
// Run: ./build-release/marginal_bench (bash bench/build_release.sh builds it).
//
// One iteration learns a block of 256 rows (one flush of held rows when
// sharded) inside one run on the pool.
#include <benchmark/benchmark.h>

#include <optional>
#include <random>
#include <vector>

#include "bench_support.h"
#include "core/marginal/marginal.h"
#include "pool/pool.h"

namespace km = kestrune::core::marginal;
namespace kc = kestrune::core;

namespace {

std::size_t kP = 64;
std::size_t kT = 4;
constexpr std::size_t kRows = 4096;
constexpr std::size_t kBlock = 256;

struct Rows {
  std::vector<std::vector<double>> x;
  std::vector<std::vector<std::optional<double>>> y;
};

Rows rows() {
  std::mt19937_64 rng(8);
  std::normal_distribution<double> nd;
  Rows r;
  for (std::size_t i = 0; i < kRows; ++i) {
    std::vector<double> x(kP);
    for (double& v : x) v = nd(rng);
    std::vector<std::optional<double>> y(kT);
    for (std::size_t j = 0; j < kT; ++j) y[j] = 0.5 * x[j] + nd(rng);
    r.x.push_back(std::move(x));
    r.y.push_back(std::move(y));
  }
  return r;
}

kestrune::pool::BankPool& pool() {
  static kestrune::pool::BankPool p(8);
  return p;
}

void run_blocks(benchmark::State& state, bool wide) {
  kP = wide ? 1024 : 64;
  const std::uint64_t shards = static_cast<std::uint64_t>(state.range(0));
  km::MarginalCfg c;
  c.n_features = kP;
  c.n_targets = kT;
  c.decay = kc::Decay::halflife(500.0);
  c.min_periods.assign(kT, 3.0);
  if (!wide) {
    c.lags = {1, 5};
    km::BinCfg b;
    b.n_bins = 10;
    c.bins = b;
  }
  km::Marginal m = km::Marginal::build(c).value();
  const Rows data = rows();
  auto& p = pool();
  const km::JobRunner run = [&p](std::size_t n, const std::function<void(std::size_t)>& job) {
    p.for_each_index(n, job);
  };
  const kc::DecayStep step = kc::DecayStep::of(c.decay, 1.0);
  std::vector<double> values;
  std::size_t i = 0;
  auto block = [&] {
    p.run([&] {
      for (std::size_t r = 0; r < kBlock; ++r, i = (i + 1) % kRows) {
        if (shards < 2)
          m.learn(data.x[i], data.y[i], step, 1.0, values);
        else
          m.learn_sharded(data.x[i], data.y[i], step, 1.0, shards, run);
      }
      m.flush_held(shards, &run, true);
    });
  };
  for (int w = 0; w < 8; ++w) block();  // bins learned, ring full
  for (auto _ : state) block();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
  state.counters["auto_shards"] = static_cast<double>(m.auto_shards(8));
}
// 64 features x 4 targets, lags [1, 5], 10 bins.
void BM_MarginalBlock(benchmark::State& state) { run_blocks(state, false); }
BENCHMARK(BM_MarginalBlock)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();
// 1024 features x 4 targets, moments only.
void BM_MarginalWide(benchmark::State& state) { run_blocks(state, true); }
BENCHMARK(BM_MarginalWide)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
