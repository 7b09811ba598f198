#include "bank/stream/build_models.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "bank/stream/resid_window.h"
#include "codec/unicode.h"
#include "core/kernels/basics.h"
#include "core/learners/ew_class_config.h"
#include "spec/spec_check.h"
#include "spec/clock_lengths.h"
#include "spec/kind_options.h"
#include "spec/layout.h"

namespace kestrune::bank {

namespace {

using spec::ModelKind;
using spec::Spec;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Spans in clock units: a number unchanged, a duration as its seconds.
double units(const spec::ClockSpan& span) { return spec::seconds_of(span); }
std::optional<double> units(const std::optional<spec::ClockSpan>& span) {
  if (!span) return std::nullopt;
  return units(*span);
}
std::vector<double> units(const spec::ClockSpanList& list) {
  std::vector<double> out;
  out.reserve(list.items.size());
  for (const auto& s : list.items) out.push_back(units(s));
  return out;
}

core::TargetGaps gaps_of(spec::TargetGaps g) {
  return g == spec::TargetGaps::pairwise ? core::TargetGaps::pairwise : core::TargetGaps::own_rows;
}

// The spec's shape and the instance's decay, which every linear model's
// configuration takes alike.
template <class Cfg>
Cfg linear_cfg(const Spec& spec, const core::Decay& decay) {
  Cfg c;
  c.n_features = spec.features.size();
  c.n_targets = spec.targets.size();
  c.add_intercept = spec.add_intercept;
  c.decay = decay;
  return c;
}

// The solve cadence of ew_ridge, lasso, huber and quantile: the options'
// solve_every, else by weight share under a finite half-life.
template <class Cfg, class Options>
void set_cadence(Cfg& c, const Options& o, const core::Decay& d) {
  c.max_rows_between_solves = o.max_rows_between_solves.value_or(std::numeric_limits<std::uint32_t>::max());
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
double first_target_min_periods(const std::vector<double>& per_target) {
  if (per_target.empty()) core::invariant_breach("spec was already validated: no target");
  return per_target.front();
}

std::string not_available(const Spec& spec) {
  return fmt::format("{}: not available in this build", spec.model.type_word());
}

template <class T>
std::variant<LiveModel, std::string> built(std::variant<T, std::string> r) {
  if (auto* msg = std::get_if<std::string>(&r)) return std::move(*msg);
  return LiveModel::of(std::move(std::get<T>(r)));
}

std::variant<LiveModel, std::string> build_ew_ridge(const Spec& spec, const ModelKind::EwRidge& o,
                                                    const core::Decay& decay) {
  auto c = linear_cfg<core::EwRidgeCfg>(spec, decay);
  c.ridge = o.ridge ? spec::scalar_or_list_to_vec(*o.ridge) : std::vector<double>{1e-6};
  if (o.feature_sets) {
    for (const spec::FeatureSet& fs : *o.feature_sets) {
      core::RidgeFeatureSet set;
      set.name = fs.name;
      for (const std::string& col : fs.columns) {
        std::size_t j = 0;
        while (j < spec.features.size() && spec.features[j] != col) ++j;
        if (j == spec.features.size())
          core::invariant_breach("spec was already validated: a feature set column is no feature");
        set.indices.push_back(j);
      }
      c.feature_sets.push_back(std::move(set));
    }
  }
  c.standardize = o.standardize;
  c.ridge_decay = o.ridge_decay;
  c.coef_prior = o.coef_prior;
  c.session_shrink = o.session_shrink;
  c.long_halflife = units(o.long_halflife);
  c.min_periods = spec.min_periods
                      ? spec::min_per_target(spec)
                      : static_cast<double>(spec.features.size() + (spec.add_intercept ? 1 : 0));
  set_cadence(c, o, decay);
  c.gram_block_rows = o.gram_block_rows.value_or(0);
  c.target_gaps = gaps_of(o.target_gaps);
  c.window = units(o.window);
  c.window_every = o.window_every;
  auto r = core::EwRidge::build(c);
  if (auto* msg = std::get_if<std::string>(&r)) return std::move(*msg);
  core::EwRidge m = std::move(std::get<core::EwRidge>(r));
  m.set_keep_factor(spec.emit_error_inflation);
  return LiveModel::of(std::move(m));
}

std::variant<LiveModel, std::string> build_lasso(const Spec& spec, const ModelKind::Lasso& o,
                                                 const core::Decay& decay) {
  auto c = linear_cfg<core::LassoCfg>(spec, decay);
  c.lasso_path = o.lasso_path;
  c.l1_ratio = o.l1_ratio.value_or(1.0);
  c.select_halflife = units(o.select_halflife);
  c.min_periods = spec::min_per_target(spec);
  set_cadence(c, o, decay);
  c.max_cd_iters = o.max_cd_iters.value_or(100);
  c.cd_tol = o.cd_tol.value_or(1e-10);
  c.target_gaps = gaps_of(o.target_gaps);
  c.window = units(o.window);
  c.window_every = o.window_every;
  return built<core::Lasso>(core::Lasso::build(c));
}

std::variant<LiveModel, std::string> build_kalman(const Spec& spec, const ModelKind::Kalman& o,
                                                  const core::Decay& decay) {
  auto c = linear_cfg<core::KalmanCfg>(spec, decay);
  c.halflife = units(o.coef_halflife);
  c.q = o.q;
  c.obs_var = o.obs_var;
  c.p0 = o.p0.value_or(1.0);
  c.share_p = o.share_p;
  c.standardize = o.standardize;
  c.min_periods = spec::min_per_target(spec);
  c.revert_halflife = o.revert_halflife ? units(*o.revert_halflife) : std::vector<double>{kInf};
  return built<core::Kalman>(core::Kalman::build(std::move(c)));
}

template <class Options>
std::variant<LiveModel, std::string> build_robust(const Spec& spec, const Options& o,
                                                  const core::Decay& decay, core::RobustLoss loss,
                                                  double quantile_eps) {
  auto c = linear_cfg<core::RobustCfg>(spec, decay);
  c.loss = loss;
  c.ridge = o.ridge.value_or(1e-6);
  c.standardize = o.standardize;
  c.min_periods = spec::min_per_target(spec);
  set_cadence(c, o, decay);
  c.quantile_eps = quantile_eps;
  return built<core::Robust>(core::Robust::build(std::move(c)));
}

std::variant<LiveModel, std::string> build_ew_cov(const Spec& spec, const ModelKind::EwCov& o,
                                                  const core::Decay& decay,
                                                  const std::vector<double>& per_target) {
  core::EwCovCfg c;
  c.decay = decay;
  c.n_features = spec.features.size();
  auto stats = ew_cov_stats_of(spec);
  if (auto* msg = std::get_if<std::string>(&stats)) return std::move(*msg);
  c.stats = std::move(std::get<0>(stats));
  c.precision_prior = o.precision_prior;
  c.mahal_quantiles = o.mahal_quantiles.value_or(std::vector<double>{});
  c.pca = o.pca.value_or(0);
  c.pca_every = o.pca_every.value_or(1);
  c.lags = o.lags.value_or(std::vector<std::uint64_t>{});
  const double first = first_target_min_periods(per_target);
  c.min_periods = first >= 2.0 ? first : 2.0;  // NaN too becomes 2
  c.window = units(o.window);
  c.window_every = o.window_every;
  return built<core::EwCovModel>(core::EwCovModel::build(c));
}

std::variant<LiveModel, std::string> build_rls(const Spec& spec, const ModelKind::Rls& o,
                                               const core::Decay& decay) {
  auto c = linear_cfg<core::RlsCfg>(spec, decay);
  c.ridge = o.ridge.value_or(1.0);
  c.coef_prior = o.coef_prior;
  c.min_periods = spec::min_per_target(spec);
  return built<core::Rls>(core::Rls::build(std::move(c)));
}

// The option words of the kinds whose models are not in this build are
// still read, so their refusals are the ones the finished kinds give.
std::optional<std::string> unknown_word(std::string_view what, const std::optional<std::string>& word,
                                        std::initializer_list<std::string_view> accepted,
                                        std::string_view expected_tail) {
  if (!word) return std::nullopt;
  for (std::string_view a : accepted)
    if (*word == a) return std::nullopt;
  return fmt::format("{} {}{}", what, unicode::quoted(*word), expected_tail);
}

std::optional<std::string> read_unbuilt_options(const Spec& spec) {
  if (const auto* o = spec.model.get_if<ModelKind::Ftrl>())
    return unknown_word("unknown ftrl loss", o->loss, {"logistic", "squared"},
                        "; expected \"logistic\" or \"squared\"");
  if (const auto* o = spec.model.get_if<ModelKind::Sgd>()) {
    const std::string loss = o->loss.value_or("squared");
    if (auto e = unknown_word("unknown sgd loss", loss,
                              {"squared", "huber", "quantile", "epsilon_insensitive", "poisson",
                               "logistic"},
                              ""))
      return e;
    if (loss == "quantile" && !o->quantile)
      return std::string("sgd: loss \"quantile\" needs a `quantile` level");
    return unknown_word("unknown sgd schedule", o->schedule, {"constant", "inv_scaling", "adagrad"},
                        "");
  }
  if (const auto* o = spec.model.get_if<ModelKind::Pa>())
    return unknown_word("unknown pa mode", o->mode, {"pa", "pa1", "pa2"}, "");
  if (const auto* o = spec.model.get_if<ModelKind::KMeans>())
    return unknown_word("unknown kmeans seed_rule", o->seed_rule,
                        {"first", "farthest", "kmeanspp", "lloyd"}, "");
  if (const auto* o = spec.model.get_if<ModelKind::EwClass>()) {
    if (!o->covariance) return std::nullopt;
    auto c = core::parse_covariance(*o->covariance);
    if (!c.ok()) return c.error().message;
    return std::nullopt;
  }
  if (const auto* o = spec.model.get_if<ModelKind::Marginal>()) {
    if (auto e = unknown_word("marginal: unknown serial_rule", o->serial_rule,
                              {"truncated", "geometric", "bartlett"},
                              "; expected \"truncated\", \"bartlett\" or \"geometric\""))
      return e;
    if (auto e = unknown_word("marginal: unknown bin_rule", o->bin_rule, {"quantile", "fixed"},
                              "; expected \"quantile\" or \"fixed\""))
      return e;
    return unknown_word("marginal: unknown feature_moments", o->feature_moments,
                        {"per_target", "shared"}, "; expected \"per_target\" or \"shared\"");
  }
  auto message_of = [](auto r) -> std::optional<std::string> {
    if (auto* msg = std::get_if<std::string>(&r)) return *msg;
    return std::nullopt;
  };
  switch (spec.model.tag()) {
    case spec::ModelKindTag::deco:
      return message_of(spec::parse_deco_options(spec));
    case spec::ModelKindTag::hmm:
      return message_of(spec::parse_hmm_options(spec));
    case spec::ModelKindTag::corrchange:
      return message_of(spec::parse_corrchange_options(spec));
    case spec::ModelKindTag::rcov:
      return message_of(spec::parse_rcov_options(spec));
    case spec::ModelKindTag::bocpd:
      return message_of(spec::parse_bocpd_options(spec));
    default:
      return std::nullopt;
  }
}

}  // namespace

std::variant<std::vector<core::EwCovStat>, std::string> ew_cov_stats_of(const Spec& spec) {
  const std::vector<std::string> words = spec::ew_cov_stat_words(spec);
  std::vector<core::EwCovStat> out;
  out.reserve(words.size());
  for (const std::string& w : words) {
    auto code = spec::ew_cov_stat_of_word(w);
    if (!code) return fmt::format("unknown ew_cov statistic {}", unicode::quoted(w));
    out.push_back(*code);
  }
  return out;
}

std::vector<double> bound_list(std::size_t n, const std::optional<spec::NumberList>& option,
                               double default_bound) {
  if (!option) return std::vector<double>(n, default_bound);
  if (!option->is_list) return std::vector<double>(n, option->items.front());
  return option->items;
}

std::optional<core::Constraint> constraint_from_options(std::size_t n,
                                                        const std::optional<spec::NumberList>& coef_min,
                                                        const std::optional<spec::NumberList>& coef_max,
                                                        const std::optional<double>& coef_sum) {
  if (!coef_min && !coef_max && !coef_sum) return std::nullopt;
  core::Constraint c;
  c.lo = bound_list(n, coef_min, -kInf);
  c.hi = bound_list(n, coef_max, kInf);
  c.sum = coef_sum;
  if (!coef_sum) {
    bool binds = false;
    for (double v : c.lo) binds = binds || v != -kInf;
    for (double v : c.hi) binds = binds || v != kInf;
    if (!binds) return std::nullopt;
  }
  return c;
}

std::variant<LiveModel, std::string> build_models(const Spec& spec, const core::Decay& decay) {
  // Computed before any builder runs, whatever the kind reads of it.
  const std::vector<double> per_target = spec::expand_per_target(spec);
  if (const auto* o = spec.model.get_if<ModelKind::EwRidge>()) return build_ew_ridge(spec, *o, decay);
  if (const auto* o = spec.model.get_if<ModelKind::Lasso>()) return build_lasso(spec, *o, decay);
  if (const auto* o = spec.model.get_if<ModelKind::Kalman>()) return build_kalman(spec, *o, decay);
  if (const auto* o = spec.model.get_if<ModelKind::Huber>())
    return build_robust(spec, *o, decay, core::HuberLoss{o->huber_delta.value_or(1.5)}, 0.001);
  if (const auto* o = spec.model.get_if<ModelKind::Quantile>())
    return build_robust(spec, *o, decay, core::QuantileLoss{o->quantile},
                        o->quantile_eps.value_or(0.2));
  if (const auto* o = spec.model.get_if<ModelKind::EwCov>())
    return build_ew_cov(spec, *o, decay, per_target);
  if (const auto* o = spec.model.get_if<ModelKind::Rls>()) return build_rls(spec, *o, decay);
  // The kinds taking the first target's threshold need one.
  switch (spec.model.tag()) {
    case spec::ModelKindTag::kmeans:
    case spec::ModelKindTag::micro:
    case spec::ModelKindTag::ew_class:
      first_target_min_periods(per_target);
      break;
    default:
      break;
  }
  if (auto e = read_unbuilt_options(spec)) return std::move(*e);
  return not_available(spec);
}

std::variant<LiveModel, std::string> build_instance(const Spec& spec, const core::Decay& decay) {
  auto r = build_models(spec, decay);
  if (auto* m = std::get_if<LiveModel>(&r)) {
    const SpecBudget b = window_budget_of(spec);
    m->set_window_budget(b.mode, b.mib);
  }
  return r;
}

std::variant<LabelledModels, std::string> build_instances(const Spec& spec) {
  auto r = spec::model_instances(spec, [](const Spec& s, const spec::DecayInstance& d) -> Result<LiveModel> {
    auto m = build_instance(s, d.decay);
    if (auto* msg = std::get_if<std::string>(&m)) return Error::compute(std::move(*msg));
    return std::move(std::get<LiveModel>(m));
  });
  if (!r.ok()) return std::move(r).error().message;
  return std::move(r).value();
}

Status check_instance_build(const Spec& spec, const spec::DecayInstance& instance) {
  auto r = build_instance(spec, instance.decay);
  if (auto* msg = std::get_if<std::string>(&r)) return Error::compute(std::move(*msg));
  return {};
}

}  // namespace kestrune::bank
