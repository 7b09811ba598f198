/*
 * Turns the models of a closing stream into report rows. For each instance, closed_rows first
 * collects its Gram records and its coefficients, then builds one row per Gram, or a single row
 * without one when the kind has none. Each row takes its weights from its Gram if present, and
 * only the coefficients of that Gram's targets. Pair statistics and the rcov readout are added by
 * kind and stay empty for others. The models are read, not changed: pending rows are flushed in a
 * copy.
 */
#include "bank/run/closed.h"

#include <algorithm>
#include <cstdint>

#include "bank/kinds/live_kinds.h"
#include "bank/stream/stream.h"
#include "core/kernels/basics.h"
#include "core/kernels/gram.h"

namespace kestrune::bank::run {

// For n = 3 this picks the flat positions 0, 1, 2, 4, 5 and 8, which is 3 * 4 / 2 = 6 entries.
std::vector<double> upper_triangle(std::span<const double> m, std::size_t n) {
  std::vector<double> out;
  out.reserve(n * (n + 1) / 2);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i; j < n; ++j) {
      const std::size_t at = i * n + j;
      // Catches a matrix smaller than n x n before the read; a larger one passes and its tail is
      // ignored.
      if (at >= m.size()) core::invariant_breach("upper_triangle: an entry past the matrix");
      out.push_back(m[at]);
    }
  return out;
}

// Output position follows `indices`, so an index given twice yields its value twice.
std::vector<double> gather_by_index(std::span<const std::uint64_t> indices, std::span<const double> values) {
  std::vector<double> out;
  out.reserve(indices.size());
  for (const std::uint64_t i : indices) {
    if (i >= values.size()) core::invariant_breach("gather_by_index: an index past the values");
    out.push_back(values[i]);
  }
  return out;
}

std::vector<double> collect_target_slices(std::vector<std::vector<double>> slices) {
  // Summing the sizes first lets the result be allocated once.
  std::size_t total = 0;
  for (const auto& s : slices) total += s.size();
  std::vector<double> out;
  out.reserve(total);
  for (auto& s : slices) out.insert(out.end(), s.begin(), s.end());
  return out;
}

namespace {

// Squared weight sum over the sum of squared weights: weights 1, 1 and 2 give 4 * 4 / 6, about
// 2.67. The negated comparison also turns away a NaN divisor, not only zero and negative ones.
std::optional<double> kish(double n_eff, const std::optional<double>& sum_sq) {
  if (!sum_sq || !(*sum_sq > 0.0)) return std::nullopt;
  return n_eff * n_eff / *sum_sq;
}

// One Gram per part of an accumulator's export.
std::vector<Gram> grams_of_export(const std::optional<std::string>& group, const std::string& instance,
                                  core::GramExport ex) {
  // Per-target moments are kept when the store has them for its targets.
  const bool per_target = ex.tm.has_value() && !ex.tm->mean.empty();
  std::vector<Gram> out;
  out.reserve(ex.parts.size());
  for (core::GramPart& part : ex.parts) {
    Gram g;
    g.group = group;
    g.instance = instance;
    g.k = part.matrix.k;
    g.n_eff = part.matrix.w_sum;
    g.n_kish = kish(g.n_eff, part.matrix.q_sum);
    g.means = std::move(part.matrix.m);
    g.comoments = std::move(part.matrix.c);
    // From here on the targets live in `g`; the per-target steps below read them there because
    // `part.targets` has been moved from.
    g.targets = std::move(part.targets);
    g.cross_moments = std::move(part.cross_moments);
    g.means_by_target = std::move(part.means_by_target);
    g.cross_centred = std::move(part.cross_centred);
    g.target_weights = std::move(part.target_weights);
    if (per_target) {
      const core::TargetMoments& tm = *ex.tm;
      // The moments in `tm` cover the store's targets by index, while a part may hold only some of
      // them, so they are picked out in the part's target order.
      g.target_means = gather_by_index(g.targets, tm.mean);
      g.target_vars = gather_by_index(g.targets, tm.var);
      std::vector<std::optional<double>> nk;
      const std::size_t n = std::min(g.targets.size(), g.target_weights.size());
      for (std::size_t i = 0; i < n; ++i) {
        // Two indices are at work: `i` is the position within the part, `t` the target's index in
        // the store. With targets {2}, weights {8} and q[2] = 16, the one entry is 8 * 8 / 16 = 4.
        const std::uint64_t t = g.targets[i];
        if (t >= tm.q.size()) core::invariant_breach("gram: a target past the per-target moments");
        const double q = tm.q[t];
        // A target without a positive q gets an empty entry instead of being dropped, which keeps
        // the list aligned with `g.targets`.
        nk.push_back(q > 0.0 ? std::optional<double>(g.target_weights[i] * g.target_weights[i] / q)
                             : std::nullopt);
      }
      g.target_n_kish = std::move(nk);
    }
    out.push_back(std::move(g));
  }
  return out;
}

Gram ew_cov_gram(const std::optional<std::string>& group, const std::string& instance,
                 const core::EwCovModel& m) {
  // Declared out here so that anything windowed_cov places in it lives as long as `acc`, which may
  // point to it.
  std::optional<core::EwCov> holder;
  const core::EwCov* acc = &m.windowed_cov(holder);
  // Pending rows are folded into a copy; the instance keeps them pending.
  std::optional<core::EwCov> flushed;
  if (!acc->pending.w.empty()) {
    // `acc` is redirected to the flushed copy, so the weights, means and comoments read below all
    // include the pending rows.
    flushed.emplace(*acc);
    flushed->flush_pending();
    acc = &*flushed;
  }
  Gram g;
  g.group = group;
  g.instance = instance;
  g.k = acc->k;
  g.n_eff = acc->w_sum;
  g.n_kish = kish(g.n_eff, acc->q_sum);
  g.means = acc->m;
  g.comoments = acc->c;
  // Present but empty, which differs from absent both in comparison and when saved.
  g.target_means.emplace();
  g.target_vars.emplace();
  g.target_n_kish.emplace();
  if (!m.cfg.lags.empty() && m.lag) {
    g.lags = m.lag->lags;
    g.lag_comoments = m.lag->c;
  }
  return g;
}

}  // namespace

std::vector<Gram> gram_rows(const std::optional<std::string>& group, const std::string& instance,
                            const stream::LiveModel& model) {
  // Kinds with a store export it; ew_cov gives its accumulator; others none.
  return model.visit([&](const auto& m) -> std::vector<Gram> {
    if constexpr (kinds::HasGramExport<std::remove_cvref_t<decltype(m)>>) {
      return grams_of_export(group, instance, m.gram_rows());
    } else if constexpr (requires { ew_cov_gram(group, instance, m); }) {
      // Chosen by whether the ew_cov_gram call compiles for this kind, so the branch needs that
      // function declared above.
      std::vector<Gram> out;
      out.push_back(ew_cov_gram(group, instance, m));
      return out;
    } else {
      return {};
    }
  });
}

// Pair (j, i) lands at j * features + i: with 3 features, target 1 and feature 2 are at position
// 5.
std::vector<PairRow> pair_rows_of(const spec::Spec& spec, const stream::LiveModel& model) {
  const auto* m = model.get_if<core::marginal::Marginal>();
  if (!m) return {};
  const std::vector<std::string> targets = spec.target_names();
  std::vector<PairRow> out;
  out.reserve(targets.size() * spec.features.size());
  for (std::size_t j = 0; j < targets.size(); ++j)
    for (std::size_t i = 0; i < spec.features.size(); ++i) {
      core::marginal::PairStats s = m->pair_rows(j, i);
      // Filled by position, so the arguments must follow the field order of PairRow exactly. Most
      // are doubles, and two swapped ones would still compile.
      out.push_back(PairRow{spec.features[i], targets[j], s.n_eff, s.n_kish, s.mean_x, s.var_x, s.mean_y,
                            s.var_y, s.cov, s.corr, s.beta, s.t, std::move(s.lagcorr_xx),
                            std::move(s.lagcorr_yy), std::move(s.lagcorr_xy), std::move(s.lagcorr_yx),
                            s.n_serial, s.t_serial, s.phi_x, s.phi_y, std::move(s.bin_edges),
                            std::move(s.bin_n), std::move(s.bin_mean_y), std::move(s.bin_var_y),
                            s.split_gain, s.split_at, s.split_gain_t});
    }
  return out;
}

namespace {

// Clamps before the cast, as a count above INT64_MAX would otherwise come out negative.
std::int64_t as_i64(std::uint64_t v) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX));
}

// An rcov instance's readout with its matrices packed to their upper
// triangle over the spec's features; none for other kinds.
std::optional<RcovRow> rcov_row(const spec::Spec& spec, const stream::LiveModel& model) {
  const core::Rcov* m = model.get_if<core::Rcov>();
  if (!m) return std::nullopt;
  core::RcovRow r = m->readout();
  const std::size_t n = spec.features.size();
  RcovRow out;
  // Needs a matrix of at least n x n over the spec's features; a smaller one ends in an invariant
  // breach.
  if (r.rcov) out.rcov = upper_triangle(*r.rcov, n);
  if (r.rcorr) out.rcorr = upper_triangle(*r.rcorr, n);
  out.n = as_i64(r.n);
  out.kind = std::move(r.kind);
  if (r.bandwidth_used) out.bandwidth_used = as_i64(*r.bandwidth_used);
  out.omega2 = std::move(r.omega2);
  out.iv_sparse = std::move(r.iv_sparse);
  out.iq = std::move(r.iq);
  out.psd_repaired = r.psd_repaired;
  return out;
}

ClosedRow build_closed_row(std::uint64_t spec_index, const spec::Spec& spec, const group::GroupKey& key,
                           const stream::Stream& stream, std::uint64_t close_row, const std::string& instance,
                           const stream::LiveModel& model,
                           const std::optional<std::vector<std::vector<double>>>& coef,
                           std::optional<Gram> gram) {
  ClosedRow row;
  row.spec = spec_index;
  row.group = key.as_optional();
  row.instance = instance;
  // Filled only under session close, the mode in which the stream's last session identifies what
  // was closed.
  if (spec.group_close && *spec.group_close == "session") row.session = stream.last_session.as_optional();
  row.close_row = close_row;
  if (gram) {
    row.n_eff = gram->n_eff;
    row.n_kish = gram->n_kish;
  } else {
    // Without a Gram the model supplies the weight, and `n_kish` stays empty.
    row.n_eff = model.effective_weight();
  }
  if (stream.summary) {
    row.rows_fed = stream.summary->rows_fed;
    row.rows_learned = stream.summary->rows_learned;
    row.clock_min = stream.summary->clock_min;
    row.clock_max = stream.summary->clock_max;
  }
  if (coef) {
    // At least 1, so that the division below is defined for a spec without targets.
    const std::size_t K = std::max<std::size_t>(1, spec.target_names().size());
    const std::size_t V = coef->size();
    // Coefficient vectors lie target by target, L to each. With 2 targets and 6 vectors L is 3,
    // and a Gram holding only target 1 takes vectors 3 to 5.
    const std::size_t L = V / K;
    std::vector<std::vector<double>> parts;
    if (gram && !gram->targets.empty() && V >= K) {
      for (const std::uint64_t t : gram->targets)
        for (std::size_t v = t * L; v < t * L + L; ++v) {
          if (v >= V) core::invariant_breach("closed row: a target past the coefficients");
          parts.push_back((*coef)[v]);
        }
    } else {
      // With no Gram, no listed targets or fewer vectors than targets, the coefficients are kept
      // whole.
      parts = *coef;
    }
    row.coef = collect_target_slices(std::move(parts));
  }
  // Moved last, after its weights and targets have been read above.
  row.gram = std::move(gram);
  row.pairs = pair_rows_of(spec, model);
  row.rcov = rcov_row(spec, model);
  return row;
}

}  // namespace

std::vector<ClosedRow> closed_rows(std::uint64_t spec_index, const spec::Spec& spec,
                                   const group::GroupKey& key, const stream::Stream& stream,
                                   std::uint64_t close_row) {
  std::vector<ClosedRow> out;
  for (const stream::Instance& inst : stream.instances) {
    const std::string& name = inst.name;
    const stream::LiveModel& model = inst.model;
    std::vector<Gram> grams = gram_rows(key.as_optional(), name, model);
    // Read once per instance and shared by its rows, each of which selects its own targets from
    // it.
    const auto coef = model.coef();
    if (grams.empty()) {
      // An instance without Grams still reports, so its weight, coefficients, pairs or readout are
      // not lost.
      out.push_back(build_closed_row(spec_index, spec, key, stream, close_row, name, model, coef,
                                     std::nullopt));
    } else {
      for (Gram& g : grams)
        out.push_back(
            build_closed_row(spec_index, spec, key, stream, close_row, name, model, coef, std::move(g)));
    }
  }
  return out;
}

}  // namespace kestrune::bank::run
