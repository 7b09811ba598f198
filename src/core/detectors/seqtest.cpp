/*
 * Keeps two running log wealths per target, one betting that the next value is positive and one
 * that it is negative. learn first has score write the outputs from the state so far and only then
 * updates counts, logs and weight, so no output sees its own row. build starts the four lists at
 * zero, one entry per target, and from_state holds a saved model to that shape.
 */
#include "core/detectors/seqtest.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/kernels/checked.h"
#include "core/kernels/model_state.h"

namespace kestrune::core {

Status SeqTestCfg::check() const {
  if (n_targets == 0) return Error::compute("seqtest: n_targets must be >= 1");
  // NaN passes: it then keeps the outputs NaN, as no weight reaches it.
  if (min_periods < 0) return Error::compute("seqtest: min_periods must be >= 0");
  return {};
}

std::uint64_t SeqTest::output_width() const {
  const auto w = checked_mul(cfg.n_targets, 4);
  return w ? *w : kU64Max;
}

Result<SeqTest> SeqTest::build(SeqTestCfg cfg) {
  KS_TRY(cfg.check());
  const std::size_t t = static_cast<std::size_t>(cfg.n_targets);
  SeqTest m;
  m.cfg = cfg;
  m.n_pos.assign(t, 0.0);
  m.n_neg.assign(t, 0.0);
  m.log_e_pos.assign(t, 0.0);
  m.log_e_neg.assign(t, 0.0);
  return m;
}

double SeqTest::score(std::span<const double> /*x*/, double /*dt*/,
                      std::vector<double>& values) const {
  const std::size_t t = n_pos.size();
  if (!(cfg.min_periods <= w_sum)) {
    values.assign(4 * t, std::numeric_limits<double>::quiet_NaN());
    return w_sum;
  }
  values.resize(4 * t);
  for (std::size_t j = 0; j < t; ++j) {
    values[4 * j] = log_e_pos[j];
    values[4 * j + 1] = log_e_neg[j];
    values[4 * j + 2] = n_pos[j];
    values[4 * j + 3] = n_neg[j];
  }
  return w_sum;
}

double SeqTest::learn(std::span<const double> x, std::span<const std::optional<double>> y,
                      double dt, double w, std::vector<double>& values) {
  const double before = score(x, dt, values);
  // A zero, negative or NaN weight leaves the state untouched.
  if (!(w > 0)) return before;
  const std::size_t t = std::min(y.size(), n_pos.size());
  for (std::size_t j = 0; j < t; ++j) {
    if (!y[j] || std::isnan(*y[j]) || *y[j] == 0) continue;
    const double s = *y[j] > 0 ? 1.0 : -1.0;
    // Predictable stakes: from the counts before this value, both in [0, 1).
    const double p = n_pos[j];
    const double n = n_neg[j];
    // The added 1 keeps a stake below 1, so a lost bet leaves log1p finite. With p = 3 and n = 1,
    // up is 0.4 and down 0: a positive value adds ln 1.4 to log_e_pos, a negative one ln 0.6.
    const double d = p + n + 1.0;
    const double up = std::max((p - n) / d, 0.0);
    const double down = std::max((n - p) / d, 0.0);
    log_e_pos[j] += std::log1p(s * up);
    log_e_neg[j] += std::log1p(-(s * down));
    if (s > 0)
      n_pos[j] += 1.0;
    else
      n_neg[j] += 1.0;
  }
  // Grows even when every target was skipped: min_periods counts row weight, not trials.
  w_sum += w;
  return before;
}

Result<SeqTest> SeqTest::from_state(std::uint32_t schema_version, SeqTest saved) {
  KS_TRY(check_state_schema(schema_version));
  // A configuration no build would take is no saved model of ours.
  if (Status ok = saved.cfg.check(); !ok.ok()) return StateError::invalid(ok.error().message);
  const std::uint64_t t = saved.cfg.n_targets;
  // score and learn index all four lists by the size of n_pos, so the sizes must agree.
  if (saved.n_pos.size() != t || saved.n_neg.size() != t || saved.log_e_pos.size() != t ||
      saved.log_e_neg.size() != t)
    return StateError::invalid("seqtest: the state has the wrong shape");
  return saved;
}

}  // namespace kestrune::core
