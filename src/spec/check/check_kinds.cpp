// The spec check's last stage: the options of the spec's own kind.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "codec/number_text.h"
#include "codec/unicode.h"
#include "core/kernels/keyed_hash.h"
#include "core/kernels/lag_check.h"
#include "core/learners/ew_class_config.h"
#include "spec/check/spec_check.h"
#include "spec/clock/clock_lengths.h"
#include "spec/options.h"

namespace kestrune::spec {

namespace {

using codec::format_label_number;
using codec::message_number;
using unicode::quoted;


// The three strengths of a numeric rule ("-0" passes ">= 0"; "> 0" without
// "finite" lets "inf" through).
bool finite_nonneg(double v) { return std::isfinite(v) && v >= 0.0; }
bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }
bool positive(double v) { return v > 0.0; }

// An option left out is not refused, so the rules judge given values alone. NaN is refused under
// each of the three numeric rules, because it fails their comparisons.
bool refused(const std::optional<double>& v, bool (*rule)(double)) { return v && !rule(*v); }

// Both ends are allowed, as session_shrink and l1_ratio need; NaN fails.
bool in_unit_interval(double v) { return v >= 0.0 && v <= 1.0; }
// For quantile levels, where 0 and 1 themselves are refused along with NaN.
bool strictly_inside_unit(double v) { return v > 0.0 && v < 1.0; }

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (word == w) return true;
  }
  return false;
}

// Coefficients per target.
std::size_t coef_count(const Spec& spec) { return spec.features.size() + (spec.add_intercept ? 1 : 0); }

// One row per target and one column per coefficient: 2 targets with 3 features and an intercept
// need two rows of 4. Each row is measured, so a ragged prior is refused.
bool coef_prior_fits(const Spec& spec, const std::vector<std::vector<double>>& prior) {
  if (prior.size() != spec.targets.size()) return false;
  for (const auto& row : prior) {
    if (row.size() != coef_count(spec)) return false;
  }
  return true;
}

// A window that must be finite and > 0, quoted as the spec wrote it.
Status check_window(const Spec& spec, const std::optional<ClockSpan>& window, std::string_view tail) {
  // A window left out passes. `tail` lets a kind add its own explanation to the shared message,
  // and may be empty.
  if (window && !finite_positive(seconds_of(*window))) {
    return spec_failf(spec, "window must be finite and > 0 (got {}){}", fmt_clock_amount(*window), tail);
  }
  return {};
}

// The spec's one target is exactly the plain target of `column`.
bool is_plain_target_of(const Spec& spec, const std::string& column) {
  if (spec.targets.size() != 1) return false;
  const Target& t = spec.targets.front();
  // A renamed target, one with relative_to, or one with another relative mode does not count. The
  // hmm and bocpd checks rely on this to be sure that the target slot holds the very column their
  // option names.
  return t.column == column && t.name == column && !t.relative_to && t.relative == Relative::difference;
}


// --- regression kinds ----------------------------------------------------------

Status check_options(const Spec& spec, const EwRidgeOptions& o) {
  if (o.ridge) {
    // The values are judged before the search for repeats, so a NaN is told about the range and
    // does not reach the comparisons below.
    for (double r : o.ridge->items) {
      if (!finite_nonneg(r)) return spec_fail(spec, "ridge must be finite and >= 0");
    }
    if (auto r = has_repeated_value(o.ridge->items)) {
      // 0 and -0 are named apart (__r0, __r-0) but are one penalty.
      const auto first = std::ranges::find(o.ridge->items, *r);
      // `r` is the later of the pair and `first` the earliest value equal to it. For [0, -0] the
      // signs differ and the message speaks of the same model; for [0.5, 0.5] they agree and it
      // speaks of the same field names.
      const bool signed_zeros = std::signbit(*first) != std::signbit(*r);
      return spec_failf(spec, "ridge lists {} more than once; each value is one grid slot and the two would {}",
                        format_label_number(*r),
                        signed_zeros ? "be the same model" : "produce the same field names");
    }
  }
  KS_TRY(check_solve_every(spec.name, o.solve_every));
  if (!o.long_halflife) {
    if (o.session_shrink) {
      // Without long_halflife any session_shrink is an error, and the range is tested just to
      // choose the message: 0.5 is told that long_halflife is missing, 1.5 that it lies outside
      // [0, 1].
      if (in_unit_interval(*o.session_shrink)) return spec_fail(spec, "session_shrink needs long_halflife");
      return spec_fail(spec, "session_shrink must be in [0, 1]");
    }
  } else {
    // An infinite long_halflife passes, since not_positive asks for no finite value.
    if (not_positive(*o.long_halflife)) return spec_fail(spec, "long_halflife must be > 0");
    if (!o.session_shrink) {
      return spec_fail(spec,
                  "long_halflife needs session_shrink; it is the halflife of the twin a session "
                  "boundary blends toward");
    }
    if (!in_unit_interval(*o.session_shrink)) return spec_fail(spec, "session_shrink must be in [0, 1]");
    // From here both options are present and in range. What remains is whether a session change
    // can use them: there must be a session column, and neither a reset nor a session close may
    // discard the state that would be blended.
    if (!spec.session) return spec_fail(spec, "session_shrink needs a `session` column to react to");
    if (spec.session_gap && spec.session_gap->kind == SessionGap::Kind::Reset) {
      return spec_fail(spec,
                  "session_shrink does not apply with session_gap = \"reset\" (the reset replaces "
                  "the state the blend would mix)");
    }
    if (closes_on_session(spec)) {
      return spec_fail(spec,
                  "session_shrink does not apply with group_close = \"session\" (the stream starts "
                  "over at the change, so the twin is never read)");
    }
  }
  if (o.coef_prior && !coef_prior_fits(spec, *o.coef_prior)) {
    return spec_failf(spec, "coef_prior must be {} vectors of length {}", spec.targets.size(), coef_count(spec));
  }
  if (o.feature_sets) {
    // An empty list is not the same as no list: leaving the option out fits every feature, so an
    // empty one is refused instead of being read that way.
    if (o.feature_sets->empty()) return spec_fail(spec, "feature_sets names no set; leave it out to fit every feature");
    // Built once, since each column of each set is looked up in it.
    const core::TextSet features(spec.features.begin(), spec.features.end());
    core::TextSet set_names;
    for (const FeatureSet& set : *o.feature_sets) {
      // insert reports whether the name was new, so one call both tests and records it; the second
      // use of a name is the one that fails.
      if (!set_names.insert(set.name).second) {
        return spec_failf(spec, "feature_sets names {} more than once", quoted(set.name));
      }
      // The output form of the NUL check: under an active OutputNulPass the name is noted and the
      // checks below still run, while without one the spec fails here.
      KS_TRY(check_no_nul_output(spec, "feature_sets names", set.name));
      if (set.columns.empty()) return spec_failf(spec, "feature set {} is empty", quoted(set.name));
      // Made afresh for each set, so a feature may belong to several sets but not twice to one.
      core::TextSet listed;
      for (const std::string& c : set.columns) {
        if (!features.contains(c)) {
          return spec_failf(spec, "feature set {} references unknown feature {}", quoted(set.name), quoted(c));
        }
        if (!listed.insert(c).second) {
          return spec_failf(spec, "feature set {} lists {} more than once", quoted(set.name), quoted(c));
        }
      }
    }
  }
  return {};
}

Status check_options(const Spec& spec, const LassoOptions& o) {
  const std::vector<double>& path = o.lasso_path;
  if (path.empty()) return spec_fail(spec, "lasso_path must be non-empty");
  for (double v : path) {
    if (!finite_nonneg(v)) return spec_fail(spec, "lasso_path values must be finite and >= 0");
  }
  for (std::size_t i = 1; i < path.size(); ++i) {
    // Comparing neighbours settles the order of the whole path. Equal values are refused too: [1,
    // 0.1, 0] passes and [1, 1, 0] fails. NaN was already refused above.
    if (!(path[i - 1] > path[i])) return spec_fail(spec, "lasso_path must be strictly decreasing");
  }
  if (o.l1_ratio && !in_unit_interval(*o.l1_ratio)) return spec_fail(spec, "l1_ratio must be in [0, 1]");
  if (o.select_halflife && not_positive(*o.select_halflife)) {
    return spec_fail(spec, "select_halflife must be > 0");
  }
  KS_TRY(check_solve_every(spec.name, o.solve_every));
  if (refused(o.cd_tol, finite_positive)) return spec_fail(spec, "cd_tol must be finite and > 0");
  return {};
}

Status check_options(const Spec& spec, const KalmanOptions& o) {
  const std::size_t p = coef_count(spec);
  const std::size_t n_coef = o.coef_halflife.items.size();
  // One entry serves as the scalar form. With 3 features and an intercept p is 4, so 1 or 4
  // entries fit and 2 do not.
  if (n_coef != 1 && n_coef != p) return spec_failf(spec, "coef_halflife must be scalar or length {}", p);
  for (const ClockSpan& h : o.coef_halflife.items) {
    // The rule is `positive` and not `finite_positive`, because infinity is a meaningful halflife
    // here; revert_halflife below follows the same rule.
    if (!positive(seconds_of(h))) return spec_fail(spec, "coef_halflife must be > 0 (\"inf\" pins a coefficient)");
  }
  if (o.revert_halflife) {
    const std::size_t n_rev = o.revert_halflife->items.size();
    if (n_rev != 1 && n_rev != p) return spec_failf(spec, "revert_halflife must be scalar or length {}", p);
    for (const ClockSpan& h : o.revert_halflife->items) {
      if (!positive(seconds_of(h))) {
        return spec_fail(spec, "revert_halflife must be > 0 (\"inf\" is the random walk)");
      }
    }
  }
  if (o.q) {
    // q has no scalar form, unlike the halflives: it needs one entry per coefficient, even when
    // they are all equal.
    if (o.q->size() != p) return spec_failf(spec, "q must have length {}", p);
    for (double v : *o.q) {
      if (!finite_nonneg(v)) return spec_fail(spec, "q values must be finite and >= 0 (0 pins a coefficient)");
    }
  }
  if (refused(o.obs_var, finite_positive)) return spec_fail(spec, "obs_var must be finite and > 0");
  if (refused(o.p0, finite_positive)) return spec_fail(spec, "p0 must be finite and > 0");
  return {};
}

Status check_options(const Spec& spec, const HuberOptions& o) {
  // Infinity must pass for huber_delta, so its rule lacks the finite test; ridge takes 0 but not
  // infinity.
  if (refused(o.huber_delta, positive)) return spec_fail(spec, "huber_delta must be > 0 (\"inf\" is least squares)");
  if (refused(o.ridge, finite_nonneg)) return spec_fail(spec, "ridge must be finite and >= 0");
  return check_solve_every(spec.name, o.solve_every);
}

Status check_options(const Spec& spec, const QuantileOptions& o) {
  // quantile is a plain number and not an optional, so it is judged directly instead of through
  // `refused`.
  if (!strictly_inside_unit(o.quantile)) return spec_fail(spec, "quantile must be in (0, 1)");
  if (refused(o.quantile_eps, finite_positive)) return spec_fail(spec, "quantile_eps must be finite and > 0");
  if (refused(o.ridge, finite_nonneg)) return spec_fail(spec, "ridge must be finite and >= 0");
  return check_solve_every(spec.name, o.solve_every);
}

Status check_options(const Spec& spec, const RlsOptions& o) {
  // Strictly positive here, while the ew_ridge, huber and quantile kinds accept a ridge of 0.
  if (refused(o.ridge, finite_positive)) return spec_fail(spec, "rls ridge must be finite and > 0");
  if (o.coef_prior && !coef_prior_fits(spec, *o.coef_prior)) {
    return spec_fail(spec, "coef_prior must be n_targets x (n_features + intercept)");
  }
  return {};
}

Status check_options(const Spec& spec, const EwCovOptions& o) {
  const std::size_t n = spec.features.size();
  KS_TRY(check_window(spec, o.window, "; it is clock units of history to keep"));
  // Zero is refused as a value only when a window is present; window_every = 0 without a window
  // gets the message below instead.
  if (o.window && o.window_every && *o.window_every == 0) return spec_fail(spec, "window_every must be >= 1");
  if (!o.window && o.window_every) return spec_fail(spec, "window_every needs `window`");
  // False when no stats are given. The precision_prior and mahal_quantiles rules below both depend
  // on it.
  const bool has_mahal = o.stats && stats_has_mahal(*o.stats);
  if (o.stats) {
    static constexpr std::string_view kStats[] = {"mean", "var",          "std",   "cov",
                                                  "corr", "partial_corr", "mahal", "lagcorr"};
    for (const std::string& s : *o.stats) {
      // Unknown words are refused before the rules that look for particular ones, so a misspelt
      // statistic is named as such and not silently skipped.
      if (std::find(std::begin(kStats), std::end(kStats), s) == std::end(kStats)) {
        return spec_failf(spec, "unknown ew_cov statistic {}; expected one of {}", quoted(s),
                     fmt::join(kStats, ", "));
      }
    }
    const auto holds = [&](std::string_view w) {
      return std::find(o.stats->begin(), o.stats->end(), w) != o.stats->end();
    };
    // With a single feature there is no pair to relate; mean, var and std are still accepted.
    if ((holds("cov") || holds("corr") || holds("partial_corr")) && n < 2) {
      return spec_fail(spec, "ew_cov cov/corr/partial_corr need at least two features");
    }
    if (holds("partial_corr") && !o.precision_prior) {
      return spec_fail(spec, "ew_cov partial_corr needs `precision_prior`");
    }
    if (has_mahal && !o.precision_prior) return spec_fail(spec, "ew_cov mahal needs `precision_prior`");
  }
  // Outside the stats block, so that a given prior is judged even when no statistic asks for it.
  // The rules above test its presence, this one its value.
  if (refused(o.precision_prior, finite_positive)) return spec_fail(spec, "precision_prior must be finite and > 0");
  // An empty `lags` counts as missing here. The reverse is accepted: lags may be given without
  // lagcorr, and are then still judged by check_lag_list.
  if (o.stats && stats_has_lagcorr(*o.stats) && (!o.lags || o.lags->empty())) {
    return spec_fail(spec, "ew_cov lagcorr needs `lags` (which lags to accumulate, e.g. lags = [1, 2, 5])");
  }
  if (o.lags) {
    // The feature count is raised to at least 1 for a spec without features. The error text is
    // wrapped by ew_cov_error, which puts the spec's name in front.
    if (auto st = core::check_lag_list(std::max<std::size_t>(n, 1), *o.lags); !st.ok())
      return Error::compute(ew_cov_error(spec.name, st.error().message));
  }
  // An empty list asks for no quantiles, so it passes without mahal.
  if (o.mahal_quantiles && !o.mahal_quantiles->empty() && !has_mahal) {
    return spec_fail(spec, "ew_cov mahal_quantiles needs \"mahal\" in `stats`");
  }
  if (has_mahal && o.mahal_quantiles) {
    for (double q : *o.mahal_quantiles) {
      if (!strictly_inside_unit(q)) {
        return spec_failf(spec, "ew_cov mahal_quantiles must be strictly between 0 and 1, got {}", message_number(q));
      }
    }
  }
  // As many components as features is the limit: 3 of 3 pass, 4 of 3 fail. pca = 0 passes on its
  // own, but the last rule refuses it together with pca_every.
  if (o.pca && *o.pca > n) return spec_failf(spec, "ew_cov pca asks for {} components of {} features", *o.pca, n);
  if (o.pca_every && *o.pca_every == 0) return spec_fail(spec, "ew_cov pca_every must be >= 1");
  if (o.pca_every && (!o.pca || *o.pca == 0)) {
    return spec_fail(spec, "ew_cov pca_every needs `pca` (the number of components)");
  }
  return {};
}

// --- learners and clusterers -------------------------------------------------------

Status check_options(const Spec& spec, const FtrlOptions& o) {
  if (refused(o.alpha, finite_positive)) return spec_fail(spec, "ftrl alpha must be finite and > 0");
  // Pairs each option with its name, so that one loop applies the same rule and names the right
  // option. The optionals are held by pointer and not copied. These three may be 0, while alpha
  // may not.
  const std::pair<const std::optional<double>*, std::string_view> rest[] = {
      {&o.beta, "beta"}, {&o.l1, "l1"}, {&o.l2, "l2"}};
  for (const auto& [value, name] : rest) {
    if (refused(*value, finite_nonneg)) return spec_failf(spec, "ftrl {} must be finite and >= 0", name);
  }
  return {};
}

Status check_options(const Spec& spec, const SgdOptions& o) {
  // Runs in one direction: the quantile loss needs a level, but a level given beside another loss
  // is not refused here.
  if (o.loss && *o.loss == "quantile" && !o.quantile) {
    return spec_fail(spec, "sgd loss \"quantile\" needs a `quantile` level");
  }
  if (o.loss && !one_of(*o.loss, {"squared", "huber", "quantile", "epsilon_insensitive", "poisson", "logistic"})) {
    return spec_failf(spec, "unknown sgd loss {}; expected one of {}", quoted(*o.loss),
                 "squared, huber, quantile, epsilon_insensitive, poisson, logistic");
  }
  if (o.schedule && !one_of(*o.schedule, {"constant", "inv_scaling", "adagrad"})) {
    return spec_failf(spec, "unknown sgd schedule {}; expected constant, inv_scaling or adagrad", quoted(*o.schedule));
  }
  if (refused(o.learning_rate, finite_positive)) return spec_fail(spec, "learning_rate must be finite and > 0");
  // Infinity passes, as it does for the huber kind's own delta.
  if (refused(o.huber_delta, positive)) return spec_fail(spec, "huber_delta must be > 0 (\"inf\" is the squared loss)");
  return {};
}

Status check_options(const Spec& spec, const PaOptions& o) {
  if (o.mode && !one_of(*o.mode, {"pa", "pa1", "pa2"})) {
    return spec_failf(spec, "unknown pa mode {}; expected pa, pa1 or pa2", quoted(*o.mode));
  }
  // `positive` lets infinity through, while eps below must be finite but may be 0.
  if (refused(o.c, positive)) return spec_fail(spec, "pa c must be > 0 (\"inf\" caps nothing: mode \"pa\")");
  if (refused(o.eps, finite_nonneg)) return spec_fail(spec, "pa eps must be finite and >= 0");
  return {};
}

Status check_options(const Spec& spec, const HoltOptions& o) {
  // An optional compared with false matches only when trend was given as false, so leaving trend
  // out still allows trend_halflife.
  if (o.trend == false && o.trend_halflife) {
    return spec_fail(spec, "holt trend_halflife applies only with a trend; trend = false holds it at zero");
  }
  // Tested before the ranges, so a clash is reported first even when level_halflife is also out of
  // range.
  if (o.level_halflife && (spec.halflife || spec.lam)) {
    return spec_fail(spec, "holt takes halflife and level_halflife as one knob; give one (or lam)");
  }
  if (o.level_halflife && not_positive_or_nan(*o.level_halflife)) return spec_fail(spec, "level_halflife must be > 0");
  if (o.trend_halflife && not_positive_or_nan(*o.trend_halflife)) {
    return spec_fail(spec, "trend_halflife must be > 0 (\"inf\" forgets no slope)");
  }
  return {};
}

Status check_options(const Spec& spec, const KMeansOptions& o) {
  if (o.k == 0) return spec_fail(spec, "kmeans k must be >= 1");
  if (o.seed_rule && !one_of(*o.seed_rule, {"first", "farthest", "kmeanspp", "lloyd"})) {
    return spec_failf(spec, "unknown kmeans seed_rule {}; expected one of {}", quoted(*o.seed_rule),
                 "first, farthest, kmeanspp, lloyd");
  }
  // A count of 0 is refused where the option is given; leaving it out passes.
  if (o.update_every && *o.update_every == 0) return spec_fail(spec, "update_every must be >= 1");
  if (o.split_merge_every && *o.split_merge_every == 0) return spec_fail(spec, "split_merge_every must be >= 1");
  // Zero is allowed here, unlike in split_merge_every above: splitting and merging are turned off
  // through this threshold and not through the interval.
  if (refused(o.split_merge, finite_nonneg)) return spec_fail(spec, "split_merge must be finite and >= 0 (0 disables it)");
  if (refused(o.dead_frac, finite_nonneg)) return spec_fail(spec, "dead_frac must be finite and >= 0 (0 disables it)");
  if (refused(o.scale_floor, finite_nonneg)) {
    return spec_fail(spec, "scale_floor must be finite and >= 0 (0 is the EW variance alone)");
  }
  return {};
}

Status check_options(const Spec& spec, const MicroOptions& o) {
  // eps is required and so is judged directly; the optional settings below are judged only when
  // given.
  if (!finite_positive(o.eps)) return spec_fail(spec, "micro eps must be finite and > 0");
  if (refused(o.beta_mu, finite_positive)) return spec_fail(spec, "beta_mu must be finite and > 0");
  if (o.max_clusters && *o.max_clusters == 0) return spec_fail(spec, "max_clusters must be >= 1");
  if (o.prune_every && *o.prune_every == 0) return spec_fail(spec, "prune_every must be >= 1");
  // Zero passes as the setting that links nothing, whereas beta_mu above has to be greater than 0.
  if (refused(o.macro_link, finite_nonneg)) return spec_fail(spec, "macro_link must be finite and >= 0 (0 links nothing)");
  if (refused(o.scale_floor, finite_nonneg)) {
    return spec_fail(spec, "scale_floor must be finite and >= 0 (0 is the EW variance alone)");
  }
  return {};
}

Status check_options(const Spec& spec, const EwClassOptions& o) {
  KS_TRY(check_window(spec, o.window, ""));
  if (!o.window && o.window_every) return spec_fail(spec, "window_every needs `window`");
  if (spec.targets.size() != 1) {
    return spec_failf(spec, "ew_class takes exactly one target, the label column (got {})", spec.targets.size());
  }
  if (o.classes.size() < 2) {
    return spec_failf(spec, "ew_class classes must list at least 2 classes (got {})", o.classes.size());
  }
  core::TextSet seen;
  for (const std::string& c : o.classes) {
    // Repeats are looked for before empty names, so two empty classes are reported as a repeat and
    // a single one by the next loop.
    if (!seen.insert(c).second) return spec_failf(spec, "ew_class classes lists {} more than once", quoted(c));
  }
  for (const std::string& c : o.classes) {
    if (c.empty()) return spec_fail(spec, "ew_class classes must not contain an empty name");
  }
  // Comes after the repeat and empty rules. Under an active OutputNulPass a NUL is only noted, and
  // the covariance and prior rules still run.
  for (const std::string& c : o.classes) KS_TRY(check_no_nul_output(spec, "ew_class classes lists", c));
  if (o.covariance) {
    // Parsed here for the verdict alone; the parsed value is dropped, and the parser's own message
    // is reported under the spec's name.
    auto cov = core::parse_covariance(*o.covariance);
    if (!cov.ok()) return spec_fail(spec, cov.error().message);
  }
  if (!finite_positive(o.precision_prior)) return spec_fail(spec, "ew_class precision_prior must be finite and > 0");
  return {};
}

// --- marginal statistics -------------------------------------------------------------

Status check_options(const Spec& spec, const MarginalOptions& o) {
  if (o.feature_moments && *o.feature_moments != "per_target" && *o.feature_moments != "shared") {
    return spec_failf(spec, "marginal feature_moments must be \"per_target\" or \"shared\", got {}",
                 quoted(*o.feature_moments));
  }
  // Leaving feature_moments out passes with a window; only the explicit word "shared" clashes.
  if (o.feature_moments && *o.feature_moments == "shared" && o.window) {
    return spec_fail(spec,
                "marginal feature_moments = \"shared\" takes no window: a window subtracts each "
                "pair's moments centred on the pair's own mean, and the shared mean also moves on "
                "rows the pair's target missed. Use feature_moments = \"per_target\" with a window.");
  }
  // An empty `lags` counts as no lags, both for window_lags and for the size estimate below.
  const bool has_lags = o.lags && !o.lags->empty();
  // An explicit true is needed to fail here; window_lags = false passes with or without a window
  // and lags.
  if (o.window_lags == true && !(o.window && has_lags)) {
    return spec_fail(spec, "marginal window_lags applies only with both a window and lags");
  }
  if (o.window && has_lags && !o.window_lags.value_or(false)) {
    // What each window snapshot would hold with and without the lag moments.
    const double p = static_cast<double>(spec.features.size());
    // The sizes are turned into doubles before they are multiplied, so the products cannot wrap
    // and the ratio in the message keeps its fraction.
    const double t = static_cast<double>(spec.targets.size());
    const double l = static_cast<double>(o.lags->size());
    // Left out, cross_lags counts as many entries as lags; given as an empty list it counts 0.
    const double c = o.cross_lags ? static_cast<double>(o.cross_lags->size()) : l;
    // With p = 10, t = 2, three lags and no cross_lags, c is 3: extra is 6 + 9·20 = 186 and base
    // is 35·2 = 70, so the message says 3.7 times. With cross_lags = [] extra falls to 6 + 3·20 =
    // 66, and it says 1.9 times.
    const double extra = l * t + (l + 2.0 * c) * p * t;
    const double base = (3.0 * p + 5.0) * t;
    return spec_failf(spec,
                 "marginal lags under a window need window_lags = true. Each window snapshot then "
                 "also holds the lag moments: here {} doubles beside the {} it holds without them, "
                 "{:.1f} times the size (L·T + (L + 2C)·p·T against (3p + 5)·T, C the cross lags; "
                 "cross_lags = [] costs least, and n_serial does not read the cross terms). Set "
                 "window_lags = true to accept that, or drop the window or the lags.",
                 message_number(extra), message_number(base), (extra + base) / base);
  }
  // A budget needs something to bound, and either way of getting bins will do: learned ones or
  // fixed edges.
  if (!o.bin_edges && !o.bins && o.bin_budget) {
    return spec_fail(spec, "marginal bin_budget bounds the bins' memory and needs bins or bin_edges");
  }
  // Fixed edges exclude the three options about learning bins, but not bin_budget, which the rule
  // above allows with either.
  if (o.bin_edges && (o.bins || o.bin_rule || o.bin_warm_rows)) {
    return spec_fail(spec,
                "marginal bin_edges fixes the bins outright; bins, bin_rule and bin_warm_rows "
                "describe learning them and do not apply with it");
  }
  return {};
}

// --- detectors -------------------------------------------------------------------------
// What the spec alone tells of their options; their readers, beside their
// model builders, read the rest right after.

Status check_options(const Spec& spec, const DecoOptions& o) {
  if (o.blocks) {
    const core::TextSet features(spec.features.begin(), spec.features.end());
    for (const FeatureSet& block : *o.blocks) {
      for (const std::string& c : block.columns) {
        // Refuses a column that is not a feature; a feature shared by two blocks is not refused at
        // this point.
        if (!features.contains(c)) {
          return spec_failf(spec, "deco block {} names {}, which is not a feature of this spec",
                       quoted(block.name), quoted(c));
        }
      }
    }
    // A loop of its own after the columns of all blocks have passed, so an unknown feature is
    // reported before a NUL in any block name.
    for (const FeatureSet& block : *o.blocks) KS_TRY(check_no_nul_output(spec, "deco blocks lists", block.name));
  }
  return {};
}

Status check_options(const Spec& spec, const RcovOptions& /*o*/) {
  // Both options are needed: group_close alone has no column to watch, and group alone has no
  // close at which a block would be emitted.
  if (!spec.group_close || !spec.group) {
    return spec_fail(spec,
                "rcov needs `group` and `group_close`; its value is the block it emits when the "
                "group closes, and a stream with no close never emits one");
  }
  if (spec.halflife || spec.lam) {
    return spec_fail(spec,
                "halflife/lam do not apply to rcov (a realised covariance is a sum over a block, "
                "not a decayed mean); the block boundary is group_close's");
  }
  return {};
}

Status check_options(const Spec& spec, const HmmOptions& o) {
  // The exogenous column is read through the target slot, so the spec must name it twice, in the
  // option and as its one plain target. Without the option, the targets are not judged here.
  if (o.exog_tvtp && !is_plain_target_of(spec, *o.exog_tvtp)) {
    return spec_failf(spec,
                 "hmm reads exog_tvtp {} from the targets slot, so targets must be [{}], the "
                 "column itself (got {})",
                 quoted(*o.exog_tvtp), quoted(*o.exog_tvtp), quoted_list(spec.target_names()));
  }
  return {};
}

Status check_options(const Spec& spec, const CorrChangeOptions& o) {
  // Leaving scalar out counts as false, so a decay given without scalar = true is refused.
  if (!o.scalar.value_or(false) && (spec.halflife || spec.lam)) {
    return spec_fail(spec,
                "halflife/lam apply to corrchange only with scalar = true (they parametrise the "
                "standardiser); neither kind decays anything else");
  }
  return {};
}

Status check_options(const Spec& spec, const BocpdOptions& o) {
  // The same rule as hmm's exog_tvtp: a hazard column must also be the spec's single plain target.
  if (o.hazard_col && !is_plain_target_of(spec, *o.hazard_col)) {
    return spec_failf(spec,
                 "bocpd reads hazard_col {} from the targets slot, so targets must be [{}], the "
                 "column itself (got {})",
                 quoted(*o.hazard_col), quoted(*o.hazard_col), quoted_list(spec.target_names()));
  }
  if (spec.halflife || spec.lam) {
    return spec_fail(spec,
                "halflife/lam do not apply to bocpd; the run-length posterior is what forgets, and "
                "`hazard` is how fast");
  }
  return {};
}

// --- sequential test ----------------------------------------------------------------

// All of it is checked with the targets, in the spec check's second stage.
Status check_options(const Spec& /*spec*/, const SeqTestOptions& /*o*/) { return {}; }

// Every listed kind's check is one of the overloads above: a kind without one
// stops the build here, in one worded line, rather than at load time.
template <class Rec>
inline constexpr bool kHasOptionsCheck = requires(const Spec& spec, const Rec& o) {
  { check_options(spec, o) } -> std::same_as<Status>;
};
// Tests by type whether an overload returning Status exists; `word` goes only into the error text,
// while `Name` selects the options type.
#define KESTRUNE_KIND_CHECK_(word, Name)                                                      \
  static_assert(kHasOptionsCheck<Name##Options>,                                              \
                #word ": a spec kind needs its check_options(spec, options) overload in "     \
                "spec/check/check_kinds.cpp");
// Expands the check over the list of kinds, so a kind added to that list is covered with no edit
// here.
KESTRUNE_MODEL_KINDS(KESTRUNE_KIND_CHECK_)
#undef KESTRUNE_KIND_CHECK_

}  // namespace

// The rules above run first and the kind's own reader second, so `read` sees a spec that has
// already passed them. The overload is chosen by the options type the spec holds, and the first
// failure ends the check.
Status check_kind_options(const Spec& spec, const OptionsRead& read) {
  KS_TRY(std::visit(
      [&](const auto& o) -> Status {
        // Guarded by the check above, so that nothing fails after it.
        if constexpr (kHasOptionsCheck<std::decay_t<decltype(o)>>) return check_options(spec, o);
        return {};
      },
      spec.model.options()));
  // The option readers' messages carry no spec name; the check adds it.
  if (Status st = read(spec); !st.ok()) return spec_fail(spec, st.error().message);
  return {};
}

}  // namespace kestrune::spec
