/*
 * Watches the correlations between columns for a change, by one of three schemes: a maximum over
 * the prefixes of a span, a comparison of two adjacent windows, or a frozen history followed by
 * monitored rows. Each row first becomes an observation, either the row itself or, in scalar mode,
 * one number computed from it. Learning scores that observation against the earlier state and only
 * then stores it, and the resulting flag steers what is kept. The row buffer is shared by all
 * schemes, but each empties it by its own rule. Critical values come from a table, a permutation
 * draw or the configuration.
 */
#include "core/detectors/corrchange.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "codec/unicode.h"
#include "core/kernels/basics.h"
#include "core/kernels/boundary.h"
#include "core/kernels/checked.h"
#include "core/kernels/clock_step.h"
#include "core/kernels/model_state.h"
#include "core/kernels/thread_scratch.h"

namespace kestrune::core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Positions in the output row. The last one stays NaN unless the row flags and a change point can
// be placed.
enum Slot : std::size_t { kStat = 0, kCrit = 1, kFlag = 2, kSinceFlag = 3, kSinceChange = 4 };

Error cfg_error(std::string text) { return Error::compute(std::move(text)); }

// Fills slots 0 to 3 of a row that evaluated its statistic; true when it flags.
bool fill_verdict(double stat, double crit, double since, std::vector<double>& values) {
  // The comparison is strict and needs two finite numbers, so a missing critical value (NaN) can
  // never raise a flag.
  const bool flagged = std::isfinite(stat) && std::isfinite(crit) && stat > crit;
  values[kStat] = stat;
  values[kCrit] = crit;
  values[kFlag] = flagged ? 1.0 : 0.0;
  values[kSinceFlag] = since;
  return flagged;
}

// The largest state a configuration may ask for, refused before building.
Status size_refusal(const CorrChangeCfg& cfg) {
  const std::uint64_t n = cfg.n_features;
  const std::uint64_t d = cfg.scalar ? 1 : n;
  // Overflow yields an empty result, which is handed on as such instead of a wrapped small number.
  // Ten columns make 90 / 2 = 45 pairs and 135 values.
  const auto pairs = checked_mul(n, n - 1);
  KS_TRY(fixed_state_refusal("corrchange", "n_features", n,
                             "three values for each pair of columns",
                             pairs ? checked_mul(*pairs / 2, 3) : std::nullopt));
  // The window scheme stores two spans side by side, the others one.
  const std::uint64_t held = cfg.kind == CorrChangeKind::window ? 2 : 1;
  const auto span = checked_mul(cfg.span_rows, held);
  KS_TRY(fixed_state_refusal("corrchange", "span_rows", cfg.span_rows,
                             "that many observations, twice for a window",
                             span ? checked_mul(*span, d) : std::nullopt));
  if (cfg.kind == CorrChangeKind::sequential) {
    KS_TRY(fixed_state_refusal("corrchange", "monitor_rows", cfg.monitor_rows,
                               "the observations of one monitoring cycle",
                               checked_mul(cfg.monitor_rows, d)));
  }
  // Permutation statistics are needed only when no critical value is configured.
  if (cfg.kind == CorrChangeKind::window && !cfg.crit)
    return fixed_state_refusal("corrchange", "n_perm", cfg.n_perm,
                               "one statistic per permutation", cfg.n_perm);
  return {};
}

}  // namespace

Status check_corrchange_cfg(const CorrChangeCfg& cfg) {
  if (cfg.crit && !(std::isfinite(*cfg.crit) && *cfg.crit > 0))
    return cfg_error(fmt::format(
        "corrchange: crit is the critical value the statistic is compared with and must be finite "
        "and > 0 (got {}); leave it out for the tabulated one",
        message_number(*cfg.crit)));
  if (cfg.n_features < 2)
    return cfg_error("corrchange: at least two columns are needed; a correlation is between two things");
  if (!(cfg.alpha > 0 && cfg.alpha < 1))
    return cfg_error("corrchange: alpha must be strictly between 0 and 1");
  if (cfg.alpha_adjust != "bonferroni" && cfg.alpha_adjust != "none")
    return cfg_error(fmt::format("corrchange: unknown alpha_adjust {}; expected \"bonferroni\" or \"none\"",
                                 unicode::quoted(cfg.alpha_adjust)));
  // Each scheme has its own minimum sizes; settings that belong to another scheme are mostly left
  // unchecked.
  switch (cfg.kind) {
    case CorrChangeKind::monitor:
      if (cfg.span_rows < 8)
        return cfg_error(
            "corrchange: kind = \"monitor\" needs span_rows of at least 8; the statistic is a maximum "
            "over the span");
      if (cfg.bandwidth == 0u) return cfg_error("corrchange: bandwidth must be >= 1");
      break;
    case CorrChangeKind::window:
      if (cfg.span_rows < 3) return cfg_error("corrchange: kind = \"window\" needs span_rows of at least 3");
      if (!cfg.crit && cfg.n_perm < 20)
        return cfg_error("corrchange: a permutation critical value needs n_perm >= 20 draws");
      if (cfg.perm_block < 1 || cfg.perm_block > cfg.span_rows)
        return cfg_error(fmt::format("corrchange: perm_block must be 1..={} (span_rows)", cfg.span_rows));
      if (cfg.permute_every < 1) return cfg_error("corrchange: permute_every must be >= 1");
      if (cfg.scalar)
        return cfg_error(
            "corrchange: scalar applies to kind = \"monitor\"; the window statistic is already one "
            "number");
      break;
    case CorrChangeKind::sequential:
      if (cfg.span_rows < 8)
        return cfg_error(
            "corrchange: kind = \"sequential\" needs span_rows of at least 8; the history's long-run "
            "variance is read from them");
      if (cfg.monitor_rows < 2)
        return cfg_error(
            "corrchange: kind = \"sequential\" needs monitor_rows of at least 2; a correlation over "
            "the monitored rows needs two");
      // Written as a negated range so that NaN is refused as well.
      if (!(cfg.boundary_gamma >= 0 && cfg.boundary_gamma < 0.5))
        return cfg_error(fmt::format(
            "corrchange: boundary_gamma must be in [0, 0.5) (got {}); at 1/2 the boundary is crossed "
            "with probability 1 whatever the data",
            message_number(cfg.boundary_gamma)));
      if (cfg.bandwidth == 0u) return cfg_error("corrchange: bandwidth must be >= 1");
      break;
  }
  // Comes last because it computes n - 1 and relies on the earlier rule of at least two columns.
  KS_TRY(size_refusal(cfg));
  return {};
}

namespace {
// The tabulated critical values of a configuration: (monitor's, sequential's).
std::pair<double, double> tabulated(const CorrChangeCfg& cfg) {
  // The window scheme has no tabulated value; its threshold is configured or drawn. For the others
  // a missing table entry becomes NaN, which silences the flag.
  if (cfg.kind == CorrChangeKind::window) return {kNaN, kNaN};
  const double v = boundary_critical_value(cfg).value_or(kNaN);
  return cfg.kind == CorrChangeKind::monitor ? std::pair{v, kNaN} : std::pair{kNaN, v};
}
}  // namespace

Result<CorrChange> CorrChange::build(CorrChangeCfg cfg) {
  KS_TRY(check_corrchange_cfg(cfg));
  CorrChange m;
  m.diag_ = EwDiag::make(cfg.n_features);
  m.rng_.state = cfg.seed;
  // Must read cfg before it is moved into the model below.
  std::tie(m.tab_crit_, m.seq_crit_) = tabulated(cfg);
  m.cfg = std::move(cfg);
  return m;
}

// Pairs are numbered row by row with i < j throughout: for 4 columns (0,1), (0,2), (0,3), (1,2),
// (1,3), (2,3) are 0 to 5. Every per-pair vector follows this order.
std::size_t CorrChange::pairs() const {
  const std::size_t n = static_cast<std::size_t>(cfg.n_features);
  return n * (n - 1) / 2;
}

// Yields a view, not a copy: obs points into x, or into the caller's `ratio` in scalar mode, so
// both must outlive it. False means that the row has no scalar value yet, and obs is then unset.
bool CorrChange::observe(std::span<const double> x, double& ratio,
                         std::span<const double>& obs) const {
  const std::size_t n = static_cast<std::size_t>(cfg.n_features);
  if (x.size() < n) invariant_breach("corrchange: fewer feature values than features");
  if (!cfg.scalar) {
    obs = x.first(n);
    return true;
  }
  // Uses the running column statistics as they stand, so learn must call this before it pushes the
  // row into them.
  const auto r = diag_.equicorr_value(x.first(n));
  if (!r) return false;
  ratio = *r;
  obs = std::span<const double>(&ratio, 1);
  return true;
}

double CorrChange::score(std::span<const double> x, double /*dt*/, std::vector<double>& values) const {
  double ratio = 0.0;
  std::span<const double> obs;
  // Every slot starts as NaN; a row that cannot be evaluated leaves them so.
  values.assign(kWidth, kNaN);
  if (observe(x, ratio, obs)) score_obs(obs, values);
  return n_eff_;
}

void CorrChange::score_obs(std::span<const double> obs, std::vector<double>& values) const {
  switch (cfg.kind) {
    case CorrChangeKind::monitor: return score_monitor(obs, values);
    case CorrChangeKind::window: return score_window(obs, values);
    case CorrChangeKind::sequential: return score_sequential(obs, values);
  }
}

namespace {
// The distance as seen from the current row, which is not yet counted: the row after a flag reads
// 1, and so does the first row of a model that never flagged. A flagging row reports its distance
// to the flag before it.
double since_slot(const std::optional<std::uint64_t>& since_flag) {
  return static_cast<double>(since_flag ? sat_inc(*since_flag) : 1);
}
}  // namespace

void CorrChange::score_monitor(std::span<const double> obs, std::vector<double>& values) const {
  const std::size_t N = static_cast<std::size_t>(cfg.span_rows);
  // Only the row that completes a span is evaluated. With span_rows = 100 that is the one arriving
  // when 99 are stored; learn then empties the buffer, so spans do not overlap.
  if (ring_rows() + 1 < N) return;
  // The stored rows followed by the current one, seen in place so that scoring changes nothing.
  const CorrRows span{ring_.data(), ring_rows(), obs.data(), d(), 0};
  const std::size_t L = span.size();
  const double root_L = std::sqrt(static_cast<double>(L));
  const std::uint64_t b = corr_bandwidth(cfg, L);
  double stat = kNaN;
  std::size_t k_star = 0;
  if (!cfg.scalar) {
    const std::size_t n = d();
    const std::size_t P = pairs();
    // Every pair's correlation over the first k rows, each k once for all
    // pairs; readers share the model across threads, so the buffer is theirs.
    struct PrefixLists {
      std::vector<double> corrs, sds;
    };
    PrefixLists& lists = thread_scratch<PrefixLists>();
    std::vector<double>& corrs = lists.corrs;
    std::vector<double>& sds = lists.sds;
    prefix_pair_corrs(span, corrs);
    all_pair_long_run_sds(span, b, sds);
    std::size_t p = 0;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j, ++p) {
        const double s = sds[p];
        // The lists start at k = 2, the shortest prefix with a correlation, so prefix k sits at
        // block k - 2 and the whole span at L - 2.
        const double rho_L = L >= 2 ? corrs[(L - 2) * P + p] : kNaN;
        // A pair with no positive long-run deviation or no final correlation is left out; if all
        // are, stat stays NaN and nothing flags.
        if (!(s > 0) || !std::isfinite(rho_L)) continue;
        double best = 0.0;
        std::size_t place = 0;
        for (std::size_t k = 2; k <= L; ++k) {
          // The factor k / √L damps the noisy short prefixes. With L = 100, k = 50, a gap of 0.3
          // and s = 1 this gives 0.3 * 50 / 10 = 1.5.
          const double D =
              std::fabs(corrs[(k - 2) * P + p] - rho_L) * (static_cast<double>(k) / root_L) / s;
          if (std::isfinite(D) && D > best) {
            best = D;
            place = k;
          }
        }
        // NaN never wins; the earlier pair keeps a tie.
        if (std::isnan(stat) || best > stat) {
          stat = best;
          k_star = place;
        }
      }
    }
  } else {
    // The same scheme on a single series, with running means in place of correlations, so k can
    // start at 1.
    const double sigma = long_run_sd(span, 0, b);
    if (!std::isnan(sigma)) {
      double total = 0.0;
      for (std::size_t r = 0; r < L; ++r) total += span.at(r, 0);
      const double mean_L = total / static_cast<double>(L);
      double partial = 0.0;
      stat = 0.0;
      for (std::size_t k = 1; k <= L; ++k) {
        partial += span.at(k - 1, 0);
        const double kd = static_cast<double>(k);
        const double C = std::fabs(partial / kd - mean_L) * (kd / root_L) / sigma;
        if (C > stat) {
          stat = C;
          k_star = k;
        }
      }
    }
  }
  // fill_verdict has to run first because it also writes the slots. k_star = 0 means that no
  // prefix strayed from the final value. With L = 100 and k_star = 60 the change lies 40 rows
  // back.
  if (fill_verdict(stat, tab_crit_, since_slot(since_flag_), values) && k_star > 0)
    values[kSinceChange] = static_cast<double>(L - k_star);
}

void CorrChange::score_window(std::span<const double> obs, std::vector<double>& values) const {
  const std::size_t N = static_cast<std::size_t>(cfg.span_rows);
  const std::size_t full = sat_add(N, N);
  const CorrRows all{ring_.data(), ring_rows(), obs.data(), d(), 0};
  if (all.size() < full) return;
  // A full buffer already holds 2N rows, so the current one makes 2N + 1 and the oldest is skipped
  // here, as learn_window will drop it later.
  const CorrRows window = all.drop(all.size() - full);
  const double stat = window_stat(cfg, window);
  // A configured value wins. Otherwise the last drawn one is used, and the first full window has
  // none yet, because learn_window draws after scoring.
  const double crit = cfg.crit ? *cfg.crit : perm_crit_.value_or(kNaN);
  if (fill_verdict(stat, crit, since_slot(since_flag_), values))
    values[kSinceChange] = static_cast<double>(N);
}

void CorrChange::score_sequential(std::span<const double> obs, std::vector<double>& values) const {
  const std::size_t dd = d();
  const std::size_t R = monitoring_ ? mon_rows_.size() / dd : 0;
  // The first row of a cycle is not evaluated: with the current row at least two are needed for a
  // correlation.
  if (R == 0) return;
  const double N = static_cast<double>(cfg.span_rows);
  const double m = static_cast<double>(R + 1);
  const double t = m / N;
  // The boundary widens as monitoring goes on. For N = 100, m = 100 and boundary_gamma = 0, t = 1
  // gives g = 2, and a is 10, so a gap of 0.3 at scale 1 scores 0.3 * 10 / 2 = 1.5.
  const double g = (1.0 + t) * std::pow(t / (1.0 + t), cfg.boundary_gamma);
  const double a = m / std::sqrt(N);
  // The moments with the current observation, once per component; readers
  // share the model across threads, so the buffer is theirs.
  struct Provisional {
    std::vector<double> v;
  };
  std::vector<double>& provisional = thread_scratch<Provisional>().v;
  provisional.resize(3 * dd);
  double* const delta = provisional.data();
  double* const mean1 = delta + dd;
  double* const m2_1 = mean1 + dd;
  // The same running update as in learn_sequential, but into scratch space, so that the stored
  // moments stay as they were. Keep the two in step.
  for (std::size_t i = 0; i < dd; ++i) {
    delta[i] = obs[i] - mean_[i];
    mean1[i] = mean_[i] + delta[i] / m;
    m2_1[i] = m2_[i] + delta[i] * (obs[i] - mean1[i]);
  }
  double stat = kNaN;
  std::size_t pi = 0;
  std::size_t pj = 0;
  if (cfg.scalar) {
    stat = std::fabs(a * (mean1[0] - level_[0])) / scale_[0] / g;
  } else {
    std::size_t p = 0;
    for (std::size_t i = 0; i < dd; ++i) {
      for (std::size_t j = i + 1; j < dd; ++j, ++p) {
        const double cross1 = cross_[p] + delta[i] * (obs[j] - mean1[j]);
        const double q = m2_1[i] * m2_1[j];
        // A column that has not varied during the cycle gives q = 0; the NaN drops the pair at the
        // finite test below.
        const double rho = q > 0 ? cross1 / std::sqrt(q) : kNaN;
        const double v = std::fabs((rho - level_[p]) * a) / scale_[p] / g;
        // The first finite pair is taken whatever its size, and a later one must be strictly
        // larger, so ties stay with the earlier pair.
        if (std::isfinite(v) && (std::isnan(stat) || v > stat)) {
          stat = v;
          pi = i;
          pj = j;
        }
      }
    }
  }
  if (!fill_verdict(stat, seq_crit_, since_slot(since_flag_), values)) return;
  // The change point: where the running estimate over the stored rows
  // strayed furthest, weighted by how many rows it rested on.
  const CorrRows rows = CorrRows::flat(mon_rows_, dd);
  // Walks the stored rows for the winning pair, or the scalar series, and hands over the estimate
  // after each k rows. It runs twice because the final estimate must be known before the distances
  // to it can be compared.
  auto u_at = [&](auto&& visit) {
    if (cfg.scalar) {
      double sum = 0.0;
      for (std::size_t k = 1; k <= R; ++k) {
        sum += rows.at(k - 1, 0);
        visit(k, sum / static_cast<double>(k));
      }
      return;
    }
    double mx = 0.0, my = 0.0, sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (std::size_t k = 1; k <= R; ++k) {
      const double kd = static_cast<double>(k);
      const double x = rows.at(k - 1, pi);
      const double y = rows.at(k - 1, pj);
      const double dx = x - mx;
      const double dy = y - my;
      mx += dx / kd;
      my += dy / kd;
      sxx += dx * (x - mx);
      syy += dy * (y - my);
      sxy += dx * (y - my);
      visit(k, sxx == 0.0 || syy == 0.0 ? kNaN : sxy / std::sqrt(sxx * syy));
    }
  };
  double u_R = kNaN;
  u_at([&](std::size_t k, double u) {
    if (k == R) u_R = u;
  });
  // Without a final estimate the flag stands but its change point stays NaN.
  if (!std::isfinite(u_R)) return;
  // Starting below zero lets a distance of 0 win, so k_star is set whenever u_R is finite.
  double best = -std::numeric_limits<double>::infinity();
  std::size_t k_star = 0;
  u_at([&](std::size_t k, double u) {
    const double E = std::fabs(u - u_R) * static_cast<double>(k);
    if (std::isfinite(E) && E > best) {
      best = E;
      k_star = k;
    }
  });
  // Counts up to the current row, which the search leaves out: 40 stored rows make m = 41, and
  // k_star = 30 gives 11.
  values[kSinceChange] = m - static_cast<double>(k_star);
}

// Scores, then learns, and returns the weight held before the row. The outputs must be ready first
// because the flag among them decides how the buffers move on.
double CorrChange::learn(std::span<const double> x, std::span<const std::optional<double>> /*y*/,
                         double dt, double w, std::vector<double>& values) {
  assert(!std::isnan(w));
  const double before = n_eff_;
  double ratio = 0.0;
  std::span<const double> obs;
  values.assign(kWidth, kNaN);
  const bool has_obs = observe(x, ratio, obs);
  if (has_obs) score_obs(obs, values);
  const double lam = decay_factor(cfg.decay, dt);
  const std::span<const double> row = x.first(static_cast<std::size_t>(cfg.n_features));
  // A row without weight is scored and lets time decay the weights, but enters no buffer and does
  // not advance the distance to the last flag.
  if (!(w > 0)) {
    n_eff_ = lam * n_eff_;
    if (cfg.scalar) diag_.push(row, lam, 0.0);
    return before;
  }
  // Happens after observe, so a row is never scaled by statistics that include it. It also happens
  // when there was no observation, which lets the column statistics build up.
  if (cfg.scalar) diag_.push(row, lam, w);
  n_eff_ = w + lam * n_eff_;
  if (!has_obs) return before;
  // An unevaluated row holds NaN here, which compares unequal and counts as not flagged.
  const bool flagged = values[kFlag] == 1.0;
  since_flag_ = flagged ? 0 : (since_flag_ ? sat_inc(*since_flag_) : 1);
  switch (cfg.kind) {
    case CorrChangeKind::monitor:
      ring_.insert(ring_.end(), obs.begin(), obs.end());
      // Starts the next span from nothing, whether or not this one flagged.
      if (ring_rows() >= cfg.span_rows) ring_.clear();
      break;
    case CorrChangeKind::window: learn_window(obs, flagged); break;
    case CorrChangeKind::sequential: learn_sequential(obs, flagged); break;
  }
  return before;
}

void CorrChange::learn_window(std::span<const double> obs, bool flagged) {
  const std::size_t N = static_cast<std::size_t>(cfg.span_rows);
  const std::size_t full = sat_add(N, N);
  ring_.insert(ring_.end(), obs.begin(), obs.end());
  // Drops the oldest rows, whole rows at a time, to keep the newest 2N.
  if (ring_rows() > full) ring_.erase(ring_.begin(), ring_.begin() + (ring_rows() - full) * d());
  // After a flag with reset on, both windows and the threshold drawn from them are discarded, so
  // 2N new rows must arrive before the next evaluation.
  if (flagged && cfg.reset) {
    ring_.clear();
    perm_crit_.reset();
    since_perm_ = 0;
    return;
  }
  if (ring_rows() != full || cfg.crit) return;
  // The draw uses the buffer with the current row in it, and its result serves later rows only, as
  // this one has been scored. Between draws the old threshold is kept.
  if (!perm_crit_ || since_perm_ >= cfg.permute_every) {
    perm_crit_ = perm_crit(cfg, CorrRows::flat(ring_, d()), rng_, perm_);
    since_perm_ = 0;
  } else {
    since_perm_ = sat_inc(since_perm_);
  }
}

// Freezes the history's correlations (or mean) and their long-run deviations as the reference of
// the coming cycle, then clears the cycle's own moments.
void CorrChange::start_cycle() {
  const std::size_t dd = d();
  const std::size_t N = ring_rows();
  const CorrRows history = CorrRows::flat(ring_, dd);
  const std::uint64_t b = corr_bandwidth(cfg, N);
  if (cfg.scalar) {
    double sum = 0.0;
    for (std::size_t r = 0; r < N; ++r) sum += history.at(r, 0);
    level_.assign(1, sum / static_cast<double>(N));
    scale_.assign(1, long_run_sd(history, 0, b));
    cross_.clear();
  } else {
    const std::size_t P = pairs();
    level_.resize(P);
    scale_.resize(P);
    all_pair_long_run_sds(history, b, scale_);
    std::size_t p = 0;
    for (std::size_t i = 0; i < dd; ++i) {
      for (std::size_t j = i + 1; j < dd; ++j, ++p) {
        level_[p] = rows_corr(history, N, i, j);
        // Turns an unusable deviation into NaN, so that score_sequential skips the pair instead of
        // dividing by zero.
        if (!(scale_[p] > 0)) scale_[p] = kNaN;
      }
    }
    cross_.assign(P, 0.0);
  }
  mon_rows_.clear();
  mean_.assign(dd, 0.0);
  m2_.assign(dd, 0.0);
  // Must follow every use of `history`, which views this buffer.
  ring_.clear();
  monitoring_ = true;
}

void CorrChange::learn_sequential(std::span<const double> obs, bool flagged) {
  const std::size_t dd = d();
  // While no cycle runs, rows are collected as history. The row that completes it starts the cycle
  // but is not itself a monitored row.
  if (!monitoring_) {
    ring_.insert(ring_.end(), obs.begin(), obs.end());
    if (ring_rows() >= cfg.span_rows) start_cycle();
    return;
  }
  const double m = static_cast<double>(mon_rows_.size() / dd + 1);
  delta_.resize(dd);
  // All means must be updated before the cross moments below, which pair the old deviation of
  // column i with the new one of column j. For rows (1, 2) and (3, 6) the second step has deltas 2
  // and 4 and new means 2 and 4, and adds 2 * (6 - 4) = 4.
  for (std::size_t i = 0; i < dd; ++i) {
    delta_[i] = obs[i] - mean_[i];
    mean_[i] += delta_[i] / m;
    m2_[i] += delta_[i] * (obs[i] - mean_[i]);
  }
  if (!cfg.scalar) {
    std::size_t p = 0;
    for (std::size_t i = 0; i < dd; ++i)
      for (std::size_t j = i + 1; j < dd; ++j, ++p) cross_[p] += delta_[i] * (obs[j] - mean_[j]);
  }
  mon_rows_.insert(mon_rows_.end(), obs.begin(), obs.end());
  // A flag or a full cycle ends monitoring, and the next row begins a new history. The old moments
  // may stay, since start_cycle overwrites them.
  if (flagged || mon_rows_.size() / dd >= cfg.monitor_rows) monitoring_ = false;
}

// Forgets everything that relies on rows being consecutive: buffer, drawn threshold and running
// cycle. The decayed weight, the column statistics and the distance to the last flag are kept.
void CorrChange::clock_break() {
  ring_.clear();
  perm_crit_.reset();
  since_perm_ = 0;
  monitoring_ = false;
}

CorrChangeState CorrChange::to_state() const {
  const std::size_t dd = d();
  // Cuts the flat buffer into rows of dd values; from_state joins them again.
  auto nest = [dd](const std::vector<double>& flat) {
    std::vector<std::vector<double>> out;
    out.reserve(flat.size() / dd);
    for (std::size_t r = 0; r + dd <= flat.size(); r += dd)
      out.emplace_back(flat.begin() + static_cast<std::ptrdiff_t>(r),
                       flat.begin() + static_cast<std::ptrdiff_t>(r + dd));
    return out;
  };
  CorrChangeState s;
  s.cfg = cfg;
  s.ring = nest(ring_);
  s.diag = diag_.to_wire();
  s.n_eff = n_eff_;
  s.since_flag = since_flag_;
  s.perm_crit = perm_crit_;
  s.since_perm = since_perm_;
  s.rng = rng_.state;
  // Cycle data is saved only while a cycle runs, so its presence alone tells from_state to resume
  // one.
  if (monitoring_)
    s.monitoring = CorrChangeMonitoring{level_, scale_, nest(mon_rows_), mean_, m2_, cross_};
  return s;
}

Result<CorrChange> CorrChange::from_state(std::uint32_t schema_version, CorrChangeState saved) {
  KS_TRY(check_state_schema(schema_version));
  // A configuration no spec could build (a count past its bounds, a draw
  // count too small) is refused before any of it sizes a buffer.
  if (Status cfg_ok = check_corrchange_cfg(saved.cfg); !cfg_ok.ok()) return StateError::invalid(cfg_ok.error().message);
  const Error wrong_shape = StateError::invalid("corrchange: the state has the wrong shape");
  const std::uint64_t n = saved.cfg.n_features;
  const std::uint64_t dd = saved.cfg.scalar ? 1 : n;
  // Observations of no values would leave the ring without a row length.
  const auto nn = checked_mul(n, n == 0 ? 0 : n - 1);
  if (!nn || dd == 0) return wrong_shape;
  const std::uint64_t P = *nn / 2;
  auto rows_fit = [dd](const std::vector<std::vector<double>>& rows) {
    return std::all_of(rows.begin(), rows.end(), [dd](const auto& r) { return r.size() == dd; });
  };
  if (const auto& mon = saved.monitoring) {
    // Scalar mode keeps one level and one scale and no cross moments; otherwise there is one of
    // each per pair.
    const std::uint64_t per_pair = saved.cfg.scalar ? 1 : P;
    const std::uint64_t n_cross = saved.cfg.scalar ? 0 : P;
    if (mon->level.size() != per_pair || mon->scale.size() != per_pair || mon->mean.size() != dd ||
        mon->m2.size() != dd || mon->cross.size() != n_cross || !rows_fit(mon->rows))
      return wrong_shape;
  }
  // Each saved row must have exactly dd values, because the flat buffers find rows by that stride
  // alone.
  if (saved.diag.k != n || !rows_fit(saved.ring)) return wrong_shape;
  auto diag = EwDiag::from_wire(saved.diag);
  if (!diag.ok() || diag->m.size() != n) return wrong_shape;
  auto flatten = [](std::vector<std::vector<double>>& rows, std::vector<double>& out) {
    out.clear();
    for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
  };
  CorrChange m;
  flatten(saved.ring, m.ring_);
  m.diag_ = std::move(*diag);
  m.n_eff_ = saved.n_eff;
  m.since_flag_ = saved.since_flag;
  m.perm_crit_ = saved.perm_crit;
  m.since_perm_ = saved.since_perm;
  m.rng_.state = saved.rng;
  if (auto& mon = saved.monitoring) {
    m.monitoring_ = true;
    m.level_ = std::move(mon->level);
    m.scale_ = std::move(mon->scale);
    flatten(mon->rows, m.mon_rows_);
    m.mean_ = std::move(mon->mean);
    m.m2_ = std::move(mon->m2);
    m.cross_ = std::move(mon->cross);
  }
  // Critical values are derived again from the configuration, not read from the state, and before
  // cfg is moved away.
  std::tie(m.tab_crit_, m.seq_crit_) = tabulated(saved.cfg);
  m.cfg = std::move(saved.cfg);
  return m;
}

}  // namespace kestrune::core
