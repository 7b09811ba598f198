// The marginal kind's sharded learning behind the live model: the shard jobs
// of a flush run on the bank pool from inside the stream's task.
#include "bank/kinds/live_kinds.h"
#include "bank/stream/live_model.h"
#include "core/marginal/marginal.h"

namespace kestrune::bank::stream {

namespace {

using core::marginal::Marginal;

core::marginal::JobRunner runner_of(pool::Pool* pool) {
  if (!pool) return {};
  return [pool](std::size_t n, const std::function<void(std::size_t)>& job) { pool->for_each_index(n, job); };
}

}  // namespace

void LiveModel::learn_block(Prediction& out, std::span<const double> x,
                            std::span<const std::optional<double>> y, const core::DecayStep& step, double w,
                            std::uint64_t shards, pool::Pool* pool) {
  Marginal* m = get_if<Marginal>();
  if (!m || shards < 2) {
    if (m && m->has_held()) push_moments(shards, pool);
    learn(out, x, y, step, w);
    return;
  }
  out.values.clear();
  out.extra.reset();
  out.weight = m->learn_sharded(x, y, step, w, shards, runner_of(pool));
}

void LiveModel::push_moments(std::uint64_t shards, pool::Pool* pool) {
  if (Marginal* m = get_if<Marginal>()) {
    const core::marginal::JobRunner run = runner_of(pool);
    m->flush_held(shards, &run, false);
  }
}

std::uint64_t LiveModel::auto_shards(std::size_t threads) const {
  if (const Marginal* m = get_if<Marginal>()) return m->auto_shards(threads);
  return 1;
}

}  // namespace kestrune::bank::stream
