// The row loop: one instance of a stream over the events of one block.
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "bank/stream/stream.h"

namespace kestrune::bank {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class T>
void put(std::span<T> col, std::uint64_t i, T v) {
  if (i >= col.size()) stream_internal_error("internal error: a position outside an output range");
  col[i] = v;
}

bool is_logistic(const spec::Spec& spec) {
  if (const auto* o = spec.model.get_if<spec::ModelKind::Ftrl>())
    return o->loss.value_or("logistic") == "logistic";
  if (const auto* o = spec.model.get_if<spec::ModelKind::Sgd>())
    return o->loss && *o->loss == "logistic";
  return false;
}

void fill_references(std::vector<double>& out, const spec::Spec& spec) {
  out.clear();
  for (const spec::Target& t : spec.targets)
    out.push_back(t.relative_to && t.relative == spec::Relative::ratio ? 1.0 : 0.0);
}

std::string unreachable_notice(double limit, double settled, double level, std::uint64_t n_coef) {
  return fmt::format(
      "max_error_inflation = {0:.3f} cannot be met: the stream is {1:.0f}% settled and "
      "error_inflation is still {2:.3f}, so every prediction is withheld for good. Kish's "
      "effective sample size tops out near 2.9 halflives of rows; raise the halflife so it can "
      "carry the {3} coefficients, or raise max_error_inflation to at least {2:.3f} to accept "
      "this much estimation noise (docs/WARMUP-AND-CONVERGENCE.md).",
      limit, 100.0 * settled, level, n_coef);
}

std::string support_notice(std::string_view name, double v) {
  return fmt::format(
      "the coefficient of {} is {:.2f} data and {:.2f} ridge (support_coef < 0.5): the design "
      "does not determine it -- a duplicated or constant column, or a ridge as large as the "
      "feature's variance. Predictions are unaffected in sample; the split among such columns is "
      "arbitrary and moves the moment the collinearity breaks "
      "(docs/WARMUP-AND-CONVERGENCE.md \u00a72.2).",
      name, v, 1.0 - v);
}

std::vector<double> concatenated(const std::vector<std::vector<double>>& lists) {
  std::size_t n = 0;
  for (const auto& l : lists) n += l.size();
  std::vector<double> out;
  out.reserve(n);
  for (const auto& l : lists) out.insert(out.end(), l.begin(), l.end());
  return out;
}

}  // namespace

double settled_fraction(const core::Decay& d, double t) {
  if (d.kind == core::Decay::Kind::Lam) return d.value < 1.0 ? 1.0 - std::pow(d.value, t) : kNaN;
  return std::isfinite(d.value) ? 1.0 - std::exp2(-t / d.value) : kNaN;
}

bool Stream::run_rows(InstanceRun& run, std::span<const RowEvent> events, const ChunkColumns& cols,
                      std::span<const PendingRow> released, std::span<const double> min_periods,
                      bool reset_on_drift) {
  const spec::Spec& spec = *run.spec;
  RowScratch& sc = *run.scratch;
  Prediction& pred = sc.pred;
  const bool is_ridge = run.model->is<core::EwRidge>();
  const double limit = spec.max_error_inflation.value_or(std::numbers::sqrt2);
  const double min_settled = spec.min_settled_frac.value_or(0.0);
  const bool logistic = is_logistic(spec);
  const std::uint64_t n_intercept = spec.add_intercept ? 1 : 0;
  const std::uint64_t n_coef = spec.features.size() + n_intercept;
  const std::uint64_t rows = run.rows;
  const std::uint64_t width = run.width;
  const bool has_conformal = run.conformal && !run.conformal->empty();
  const std::size_t n_levels = spec.resid_quantiles ? spec.resid_quantiles->size() : 0;
  fill_references(sc.references, spec);
  bool fired_any = false;

  for (const RowEvent& ev : events) {
    // 1. The event's clock flags.
    if (ev.reset) {
      reset_instance(run);
      run.score_pred->clear();
    } else {
      if (ev.session_change) {
        if (run.scoring) stream_internal_error(kScoringNeverUpdatesModel);
        if (auto* m = run.model_mut->get_if<core::EwRidge>()) m->session_shrink();
      }
      if (ev.clock_break || ev.break_kind == 1) {
        if (run.scoring) stream_internal_error(kScoringNeverUpdatesModel);
        if (auto* m = run.model_mut->get_if<core::EwCovModel>())
          if (m->lag) m->lag->ring.clear();
      }
    }
    if (!ev.has_row) continue;

    // 3. The row: features and targets, from the chunk or the released row.
    std::span<const double> x;
    sc.targets.clear();
    if (ev.pending == kNoIndex) {
      const std::size_t p = ev.x_row;
      if (p >= kNoIndex / (cols.n_features + 1) || (p + 1) * cols.n_features > cols.features.size())
        stream_internal_error("internal error: a feature row outside the chunk");
      x = cols.feature_row(p);
      for (const auto& col : cols.targets) {
        if (p >= col.size()) stream_internal_error("internal error: a target outside the chunk");
        const double v = col[p];
        sc.targets.push_back(is_valid_value(v) ? std::optional<double>(v) : std::nullopt);
      }
    } else {
      if (ev.pending >= released.size())
        stream_internal_error("internal error: a position outside the pending list");
      const PendingRow& pr = released[ev.pending];
      x = pr.xs;
      sc.targets.assign(pr.ys.begin(), pr.ys.end());
    }

    // 4.-6. Weights, settled fraction, inflation levels (before the row).
    const bool has_weights = run.model->target_weights_into(sc.weights);
    const double s = settled_fraction(run.decay, *run.decay_time + *run.pending_clock);
    const core::EwRidge* ridge = is_ridge ? run.model->get_if<core::EwRidge>() : nullptr;
    if (ridge) {
      ridge->error_inflation(limit, sc.levels);
      if (spec.emit_error_inflation) ridge->score_grid(x, sc.error_inflation);
    }

    // 7. The model.
    if (ev.learn) {
      if (run.scoring || run.model_mut == nullptr) stream_internal_error(kScoringNeverUpdatesModel);
      run.model_mut->learn(pred, x, sc.targets, ev.dt, ev.w);
    } else {
      run.model->score(pred, x, sc.targets, ev.dt);
    }
    std::vector<double>& values = pred.values;
    const std::size_t V = values.size();
    const std::size_t n_pairs = sc.targets.size();
    const std::size_t per_target = n_pairs == 0 ? 1 : std::max<std::size_t>(1, V / n_pairs);

    // 8. Readiness.
    std::uint8_t reason = 0;
    if (min_settled > s && std::isfinite(s) && min_settled > 0.0) {
      std::fill(values.begin(), values.end(), kNaN);
      reason = 1;
    }
    for (std::size_t t = 0; t < n_pairs; ++t) {
      const std::size_t lo = t * per_target;
      if (lo >= V) break;
      const std::size_t hi = std::min(lo + per_target, V);
      const double n = has_weights && t < sc.weights.size() ? sc.weights[t] : pred.weight;
      if (t < min_periods.size() && n < min_periods[t]) {
        std::fill(values.begin() + lo, values.begin() + hi, kNaN);
        if (reason == 0) reason = 2;
      }
    }
    if (ridge && std::isfinite(limit) && V > 0) {
      const std::size_t k_end = std::min(sc.levels.size(), V);
      for (std::size_t k = 0; k < k_end; ++k) {
        if (sc.levels[k] >= limit) {
          values[k] = kNaN;
          if (reason == 0) reason = 3;
        }
      }
    }
    if (reason == 3 && s >= 0.95 && !run.notified->unreachable) {
      run.notified->unreachable = true;
      double top = 0.0;
      for (double v : sc.levels)
        if (!std::isnan(v) && v > top) top = v;
      run.notices->push_back(unreachable_notice(limit, s, top, n_coef));
    }

    // 9. Delayed labels.
    const double* held_radii = nullptr;
    if (ev.hold) {
      std::vector<double> entry(values.begin(), values.end());
      if (has_conformal)
        for (const core::Conformal& c : *run.conformal)
          entry.push_back(std::isfinite(c.q) ? c.q : kNaN);
      run.score_pred->push_back(std::move(entry));
    } else if (ev.pending != kNoIndex) {
      bool taken = false;
      if (!run.score_pred->empty()) {
        sc.held = std::move(run.score_pred->front());
        run.score_pred->pop_front();
        if (sc.held.size() == V) {
          std::copy(sc.held.begin(), sc.held.end(), values.begin());
          taken = true;
        } else if (sc.held.size() == 2 * V && has_conformal) {
          std::copy(sc.held.begin(), sc.held.begin() + V, values.begin());
          held_radii = sc.held.data() + V;
          taken = true;
        }
      }
      if (!taken) std::fill(values.begin(), values.end(), kNaN);
    }

    // 10. The row's decay factor.
    const double f = core::decay_factor(run.decay, ev.dt);

    // 11. Residual statistics.
    sc.resid.assign(V, kNaN);
    sc.sigma.assign(V, kNaN);
    sc.resid_z.assign(V, kNaN);
    if (run.has_residuals) {
      for (std::size_t v = 0; v < V; ++v) {
        const std::size_t t = v / per_target;
        if (t < n_pairs && sc.targets[t] && std::isfinite(values[v]))
          sc.resid[v] = *sc.targets[t] - values[v];
      }
      const ResidWindow* win = nullptr;
      if (run.window_mode == InstanceRun::WindowMode::owned) {
        if (run.window_mut && *run.window_mut) win = &**run.window_mut;
      } else if (run.window_mode == InstanceRun::WindowMode::read_only) {
        win = run.window;
      }
      const std::vector<double>& rvar = *run.resid_var;
      const std::vector<double>& rw = *run.resid_w;
      const std::size_t n_stat = std::min<std::size_t>(V, rw.size());
      for (std::size_t v = 0; v < n_stat; ++v) {
        const double W = rw[v];
        if (W <= 0.0) continue;
        double var = rvar[v];
        if (win && !win->snaps.ring.empty()) {
          const auto& [c0, s0] = win->snaps.ring.front();
          if (v >= s0.w.size() || v >= s0.var.size())
            stream_internal_error("internal error: a position outside a residual window snapshot");
          const double a = core::decay_factor(run.decay, win->clock - c0) * s0.w[v];
          const double d = W - a;
          if (!(std::isfinite(d) && d > 1e-12 * W)) continue;
          var = (W * var - a * s0.var[v]) / d;
        }
        sc.sigma[v] = std::sqrt(var < 0.0 || std::isnan(var) ? 0.0 : var);
        if (std::isfinite(sc.resid[v]) && var > 0.0) sc.resid_z[v] = sc.resid[v] / std::sqrt(var);
      }
      if (ev.learn) {
        if (run.window_mode == InstanceRun::WindowMode::read_only)
          stream_internal_error(kScoringNeverUpdatesSpread);
        if (run.window_mode == InstanceRun::WindowMode::owned && run.window_mut && *run.window_mut)
          resid_window_push(**run.window_mut, *run.resid_w, *run.resid_var, ev.dt, f);
        std::vector<double>& wvar = *run.resid_var;
        std::vector<double>& ww = *run.resid_w;
        for (std::size_t v = 0; v < ww.size(); ++v) {
          const double r = v < V ? sc.resid[v] : kNaN;
          if (!std::isfinite(r)) {
            ww[v] = f * ww[v];
            continue;
          }
          const double a = f * ww[v];
          const double W2 = ev.w + a;
          if (W2 > 0.0) {
            wvar[v] = (ev.w * (r * r) + a * wvar[v]) / W2;
            ww[v] = W2;
          }
        }
      }
    }

    // 12. Values, residuals, sigma.
    const std::uint64_t r = ev.out_row;
    if (ev.write_output) {
      for (std::size_t k = 0; k < V; ++k) put(run.out.pred, r + k * rows, values[k]);
      if (run.has_residuals)
        for (std::size_t k = 0; k < V; ++k) put(run.out.resid, r + k * rows, sc.resid[k]);
      if (!run.out.sigma.empty()) {
        const std::size_t n_sig = std::min(sc.sigma.size(), sc.resid_z.size());
        for (std::size_t k = 0; k < n_sig; ++k) {
          put(run.out.sigma, r + k * rows, sc.sigma[k]);
          put(run.out.resid_z, r + k * rows, sc.resid_z[k]);
        }
      }
    }

    // 13. Trackers, each read before it learns the row.
    auto resid_of = [&](std::size_t k) { return k < V ? sc.resid[k] : kNaN; };
    auto sigma_of = [&](std::size_t k) { return k < V ? sc.sigma[k] : kNaN; };
    auto value_of = [&](std::size_t k) { return k < V ? values[k] : kNaN; };
    bool fired_row = false;
    if (run.drift && !run.drift->empty() && ev.learn && ev.w > 0.0) {
      for (std::size_t k = 0; k < run.drift->size(); ++k) {
        const double res = resid_of(k);
        const double sg = sigma_of(k);
        if (!std::isfinite(res) || !(std::isfinite(sg) && sg > 0.0)) continue;
        const double xv = std::fabs(res) / sg;
        if (!std::isfinite(xv)) continue;
        const bool fired = (*run.drift)[k].push(xv);
        fired_row = fired_row || fired;
        if (ev.write_output) put(run.out.drift, r + k * rows, std::uint8_t(fired ? 1 : 0));
      }
    }
    if (run.resid_q && !run.resid_q->empty()) {
      for (std::size_t k = 0; k < run.resid_q->size(); ++k) {
        auto& slot = (*run.resid_q)[k];
        const double res = resid_of(k);
        for (std::size_t j = 0; j < slot.size(); ++j) {
          if (ev.write_output && j < n_levels)
            put(run.out.resid_q, (j * width + k) * rows + r, slot[j].estimate());
          if (ev.learn && ev.w > 0.0 && std::isfinite(res)) slot[j].push(std::fabs(res));
        }
      }
    }
    if (run.autocorr && !run.autocorr->empty()) {
      for (std::size_t k = 0; k < run.autocorr->size(); ++k) {
        core::EwAutoCorr& ac = (*run.autocorr)[k];
        if (ev.write_output) put(run.out.autocorr, r + k * rows, ac.readout());
        const double res = resid_of(k);
        if (ev.learn && ev.w > 0.0 && std::isfinite(res)) ac.push(res, f);
      }
    }
    if (run.metrics && !run.metrics->empty()) {
      for (std::size_t k = 0; k < run.metrics->size(); ++k) {
        core::SlotMetrics& m = (*run.metrics)[k];
        if (ev.write_output) {
          put(run.out.metrics, (0 * width + k) * rows + r, m.correlation());
          put(run.out.metrics, (1 * width + k) * rows + r, m.r_squared());
          put(run.out.metrics, (2 * width + k) * rows + r, m.hit_rate());
        }
        if (ev.learn) {
          const std::size_t t = k / per_target;
          const double y = t < n_pairs && sc.targets[t] ? *sc.targets[t] : kNaN;
          const double ref = t < sc.references.size() ? sc.references[t] : 0.0;
          m.push(logistic, value_of(k), y, f, ev.w, ref);
        }
      }
    }
    if (has_conformal) {
      for (std::size_t k = 0; k < run.conformal->size(); ++k) {
        core::Conformal& c = (*run.conformal)[k];
        const double value = value_of(k);
        if (ev.write_output) {
          put(run.out.conformal, (0 * width + k) * rows + r, c.lower(value));
          put(run.out.conformal, (1 * width + k) * rows + r, c.upper(value));
          put(run.out.conformal, (2 * width + k) * rows + r, c.coverage());
        }
        if (ev.learn) {
          const bool given = held_radii != nullptr && k < V;
          c.update(given, given ? held_radii[k] : kNaN, resid_of(k), sigma_of(k), f, ev.w);
        }
      }
    }

    // 14. Per-instance outputs.
    if (ev.write_output) {
      put(run.out.n_eff, r, pred.weight);
      put(run.out.settled, r, s);
      put(run.out.reason, r, reason);
      if (ridge && spec.emit_error_inflation && V > 0) {
        const std::size_t n_inf = std::min(sc.error_inflation.size(), V);
        for (std::size_t k = 0; k < n_inf; ++k)
          put(run.out.inflation, r + k * rows, sc.error_inflation[k]);
      }
      if (pred.extra)
        for (std::size_t t = 0; t < pred.extra->size(); ++t)
          put(run.out.lam_selected, r + t * rows, (*pred.extra)[t]);
    }

    // 15. Clock bookkeeping.
    if (ev.learn)
      *run.decay_time += ev.dt;
    if (ev.hold)
      *run.pending_clock += ev.dt;
    else if (ev.pending != kNoIndex)
      *run.pending_clock -= ev.dt;

    // 16. Coefficients and their support.
    if (ev.emit_coef) {
      if (r >= run.out.coef->size() || r >= run.out.support_coef->size())
        stream_internal_error("internal error: a coefficient list without the requested row");
      auto coef = run.model->coef();
      (*run.out.coef)[r] = coef ? std::optional(concatenated(*coef)) : std::nullopt;
      (*run.out.support_coef)[r].reset();
      if (ridge) {
        if (auto support = ridge->grid_support()) {
          if (reason == 0 && !run.notified->support) {
            std::optional<double> best;
            std::size_t at = 0;
            for (const auto& list : *support)
              for (std::size_t p = 0; p < list.size(); ++p)
                if (std::isfinite(list[p]) && (!best || list[p] < *best)) {
                  best = list[p];
                  at = p;
                }
            if (best && *best < 0.5) {
              run.notified->support = true;
              const std::uint64_t c = spec.features.size() + n_intercept;
              const std::uint64_t pos = at % c;
              const bool is_feature = pos >= n_intercept && pos - n_intercept < spec.features.size();
              run.notices->push_back(
                  support_notice(is_feature ? spec.features[pos - n_intercept] : "?", *best));
            }
          }
          (*run.out.support_coef)[r] = concatenated(*support);
        }
      }
    }

    // 17. A drift under drift_action "reset" with one instance.
    fired_any = fired_any || fired_row;
    if (reset_on_drift && fired_row) reset_instance(run);
  }

  if (!run.scoring && is_ridge)
    if (auto* m = run.model_mut->get_if<core::EwRidge>()) m->ready.settle();
  return fired_any;
}

}  // namespace kestrune::bank
