// holt: its half-lives in clock units, from its options or the spec's decay.
#include <cmath>
#include <limits>
#include <numbers>

#include "bank/kinds/common.h"
#include "core/learners/holt.h"
#include "spec/kinds/learners_options.h"

namespace kestrune::bank::kinds {

namespace {

// The level's half-life a decay stands for: a half-life as it is, a lam as
// the span over which it halves (a lam of 1 never forgets).
double level_halflife_of(const core::Decay& d) {
  if (d.kind == core::Decay::Kind::Halflife) return d.value;
  if (d.value == 1.0) return std::numeric_limits<double>::infinity();
  return -std::numbers::ln2 / std::log(d.value);
}

}  // namespace

Result<stream::LiveModel> build(const BuildContext& ctx, const spec::HoltOptions& o) {
  core::HoltCfg c;
  c.n_targets = ctx.spec.targets.size();
  c.level_halflife = o.level_halflife ? units(*o.level_halflife) : level_halflife_of(ctx.decay);
  c.trend_halflife = o.trend_halflife ? units(*o.trend_halflife) : 4.0 * c.level_halflife;
  c.trend = o.trend.value_or(true);
  c.min_periods = spec::min_per_target(ctx.spec);
  return built<core::Holt>(core::Holt::build(c));
}

}  // namespace kestrune::bank::kinds
