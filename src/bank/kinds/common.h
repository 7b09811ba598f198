#pragma once
// Helpers the kind builders share: spans in clock units, the linear models'
// common configuration, the solve cadence, and the model a core build gives.
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bank/kinds/builders.h"
#include "bank/kinds/kind_list.h"
#include "core/kernels/basics.h"
#include "core/kernels/gaps.h"
#include "spec/check/spec_check.h"

namespace kestrune::bank::kinds {

// Spans in clock units: a number unchanged, a duration as its seconds.
inline double units(const spec::ClockSpan& span) { return spec::seconds_of(span); }
inline std::optional<double> units(const std::optional<spec::ClockSpan>& span) {
  if (!span) return std::nullopt;
  return units(*span);
}
std::vector<double> units(const spec::ClockSpanList& list);

inline core::TargetGaps gaps_of(spec::TargetGaps g) {
  return g == spec::TargetGaps::pairwise ? core::TargetGaps::pairwise : core::TargetGaps::own_rows;
}

// The spec's shape and the instance's decay, which every linear model's
// configuration takes alike.
template <class Cfg>
Cfg linear_cfg(const BuildContext& ctx) {
  Cfg c;
  c.n_features = ctx.spec.features.size();
  c.n_targets = ctx.spec.targets.size();
  c.add_intercept = ctx.spec.add_intercept;
  c.decay = ctx.decay;
  return c;
}

// The solve cadence of ew_ridge, lasso, huber and quantile: the options'
// solve_every, else by weight share under a finite half-life.
template <class Cfg, class Options>
void set_cadence(Cfg& c, const Options& o, const core::Decay& d) {
  c.max_rows_between_solves =
      o.max_rows_between_solves.value_or(std::numeric_limits<std::uint32_t>::max());
  c.solve_every = 0.0;
  c.solve_share.reset();
  if (o.solve_every) {
    c.solve_every = units(*o.solve_every);
  } else if (d.kind == core::Decay::Kind::Halflife && std::isfinite(d.value)) {
    c.solve_every = d.value / 50.0;
    c.solve_share = std::numbers::ln2 / 50.0;
  }
}

// The first target's readiness threshold; filling always leaves a target.
double first_target_min_periods(const std::vector<double>& per_target);

// The live model of a core build, or the build's refusal.
template <class T>
Result<stream::LiveModel> built(Result<T> r) {
  if (!r.ok()) return std::move(r).error();
  return stream::LiveModel::of(std::move(r).value());
}

}  // namespace kestrune::bank::kinds
