#include "bank/stream/stream.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "spec/spec_check.h"
#include "spec/decay_grid.h"

namespace kestrune::bank {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class T>
std::vector<std::vector<T>> per_slot(const std::vector<std::uint64_t>& widths, const T& value) {
  std::vector<std::vector<T>> out;
  out.reserve(widths.size());
  for (std::uint64_t w : widths) out.emplace_back(w, value);
  return out;
}

// "a < b" in the total order of doubles (-0 before +0); NaN never reaches it.
bool total_less(double a, double b) {
  return a < b || (a == b && std::signbit(a) && !std::signbit(b));
}

}  // namespace

[[noreturn]] void stream_internal_error(std::string_view what) {
  throw std::logic_error(std::string(what));
}

bool PageHinkley::push(double x) {
  n += 1.0;
  mean += (x - mean) / n;
  cum += x - mean - delta;
  if (cum < min_cum) min_cum = cum;
  if (cum - min_cum > threshold) {
    restart();
    return true;
  }
  return false;
}

std::variant<Stream, std::string> Stream::make(const spec::Spec& spec) {
  Stream s;
  auto built = build_instances(spec);
  if (!built.ok()) return std::move(built).error().message;
  s.models = std::move(built).value();

  auto grid = spec::check_decay(spec);
  if (auto* msg = std::get_if<std::string>(&grid)) return std::move(*msg);
  for (const spec::DecayInstance& d : std::get<0>(grid)) s.decays.push_back(d.decay);
  if (s.decays.size() != s.models.size()) stream_internal_error("one per instance");

  std::vector<std::uint64_t> widths;
  widths.reserve(s.models.size());
  for (const auto& m : s.models) widths.push_back(m.second.output_width());
  const std::size_t n = widths.size();

  if (spec.emit_drift) {
    PageHinkley ph;
    ph.delta = spec.drift_delta.value_or(0.5);
    ph.threshold = spec.drift_threshold.value_or(20.0);
    s.drift = per_slot(widths, ph);
  }
  for (std::size_t i = 0; i < n; ++i) {
    auto w = resid_window_for_spec(spec);
    if (auto* msg = std::get_if<std::string>(&w)) return std::move(*msg);
    s.resid_win.push_back(std::move(std::get<0>(w)));
  }
  s.resid_var = per_slot(widths, 0.0);
  s.resid_w = per_slot(widths, 0.0);
  if (spec.resid_quantiles) {
    auto levels = core::P2Quantile::make_each(*spec.resid_quantiles);
    if (auto* msg = std::get_if<std::string>(&levels)) return std::move(*msg);
    s.resid_q = per_slot(widths, std::get<0>(levels));
  }
  if (spec.emit_autocorr) {
    auto ac = core::EwAutoCorr::make(spec.resid_autocorr_lag.value_or(1));
    if (auto* msg = std::get_if<std::string>(&ac)) return std::move(*msg);
    s.autocorr = per_slot(widths, std::get<core::EwAutoCorr>(ac));
  }
  if (spec.emit_metrics) s.metrics = per_slot(widths, core::SlotMetrics::make());
  if (spec.conformal) {
    auto c = core::Conformal::make(*spec.conformal, spec.conformal_rate.value_or(0.05));
    if (auto* msg = std::get_if<std::string>(&c)) return std::move(*msg);
    s.conformal = per_slot(widths, std::get<core::Conformal>(c));
  }
  s.min_periods = spec::expand_per_target(spec);
  if (spec.label_delay) s.label_delay_units = spec::seconds_of(*spec.label_delay);
  s.scratch.resize(n);
  s.score_pred.resize(n);
  s.decay_time.assign(n, 0.0);
  s.pending_clock.assign(n, 0.0);
  s.notices.resize(n);
  s.notified.resize(n);
  s.summary = fresh_summary(spec);
  return s;
}

std::uint64_t Stream::max_output_width() const {
  std::uint64_t w = 0;
  for (const auto& m : models) w = std::max(w, m.second.output_width());
  return w;
}

std::uint64_t shards_of(const spec::Spec& spec, const LiveModel& /*model*/, const Pool& /*pool*/) {
  const auto* o = spec.model.get_if<spec::ModelKind::Marginal>();
  if (!o || !o->shards || o->shards->is_auto) return 1;
  return o->shards->count;
}

std::vector<OutputRange> split_output(OutputRows& out, std::size_t instances) {
  std::vector<OutputRange> ranges(instances);
  if (instances == 0) return ranges;
  auto split = [&](auto& column, auto member) {
    if (column.empty()) return;  // every instance gets an empty range
    if (column.size() % instances != 0) stream_internal_error("one per instance");
    const std::size_t each = column.size() / instances;
    for (std::size_t i = 0; i < instances; ++i)
      ranges[i].*member = std::span(column.data() + i * each, each);
  };
  split(out.pred, &OutputRange::pred);
  split(out.resid, &OutputRange::resid);
  split(out.sigma, &OutputRange::sigma);
  split(out.resid_z, &OutputRange::resid_z);
  split(out.autocorr, &OutputRange::autocorr);
  split(out.metrics, &OutputRange::metrics);
  split(out.conformal, &OutputRange::conformal);
  split(out.resid_q, &OutputRange::resid_q);
  split(out.drift, &OutputRange::drift);
  split(out.n_eff, &OutputRange::n_eff);
  split(out.lam_selected, &OutputRange::lam_selected);
  split(out.settled, &OutputRange::settled);
  split(out.reason, &OutputRange::reason);
  split(out.inflation, &OutputRange::inflation);
  if (out.coef.size() != instances || out.support_coef.size() != instances)
    stream_internal_error("one per instance");
  for (std::size_t i = 0; i < instances; ++i) {
    ranges[i].coef = &out.coef[i];
    ranges[i].support_coef = &out.support_coef[i];
  }
  return ranges;
}

void Stream::reset_instance(InstanceRun& run) {
  const spec::Spec& spec = *run.spec;
  auto fresh = build_instance(spec, run.decay);
  if (!fresh.ok()) stream_internal_error("spec was already validated: " + fresh.error().message);
  if (run.scoring || run.model_mut == nullptr) stream_internal_error(kScoringNeverUpdatesModel);
  *run.model_mut = std::move(fresh).value();

  std::fill(run.resid_var->begin(), run.resid_var->end(), 0.0);
  std::fill(run.resid_w->begin(), run.resid_w->end(), 0.0);
  *run.decay_time = 0.0;
  *run.pending_clock = 0.0;

  if (run.window_mode != InstanceRun::WindowMode::none) {
    auto w = resid_window_for_spec(spec);
    if (auto* msg = std::get_if<std::string>(&w))
      stream_internal_error("spec was already validated: " + *msg);
    auto& win = std::get<0>(w);
    if (!win) stream_internal_error("the spec that built the ring keeps one");
    if (run.window_mode != InstanceRun::WindowMode::owned || run.window_mut == nullptr)
      stream_internal_error(kScoringNeverUpdatesSpread);
    *run.window_mut = std::move(win);
  }
  if (run.drift)
    for (PageHinkley& ph : *run.drift) ph.restart();
  if (run.resid_q && spec.resid_quantiles) {
    const std::vector<double>& levels = *spec.resid_quantiles;
    for (auto& slot : *run.resid_q) {
      const std::size_t k = std::min(slot.size(), levels.size());
      for (std::size_t j = 0; j < k; ++j) {
        auto q = core::P2Quantile::make(levels[j]);
        if (auto* msg = std::get_if<std::string>(&q)) stream_internal_error("validated: " + *msg);
        slot[j] = std::get<core::P2Quantile>(q);
      }
    }
  }
  if (run.autocorr && !run.autocorr->empty()) {
    auto ac = core::EwAutoCorr::make(spec.resid_autocorr_lag.value_or(1));
    if (auto* msg = std::get_if<std::string>(&ac)) stream_internal_error("validated: " + *msg);
    for (auto& a : *run.autocorr) a = std::get<core::EwAutoCorr>(ac);
  }
  if (run.metrics)
    for (auto& m : *run.metrics) m = core::SlotMetrics::make();
  if (run.conformal && spec.conformal) {
    auto c = core::Conformal::make(*spec.conformal, spec.conformal_rate.value_or(0.05));
    if (auto* msg = std::get_if<std::string>(&c)) stream_internal_error("validated: " + *msg);
    for (auto& x : *run.conformal) x = std::get<core::Conformal>(c);
  }
}

SummaryReadout Stream::summary_readout(const spec::Spec& spec) const {
  SummaryReadout r;
  r.settled_frac = kNaN;
  r.error_inflation = kNaN;
  r.min_support_coef = kNaN;
  const std::uint64_t i = spec.add_intercept ? 1 : 0;
  r.n_coef = spec.features.size() + i;
  if (!decays.empty())
    r.settled_frac = settled_fraction(decays.front(), decay_time.empty() ? 0.0 : decay_time.front());
  if (models.empty()) return r;
  const core::EwRidge* ridge = models.front().second.get_if<core::EwRidge>();
  if (!ridge) return r;
  std::vector<double> cells;
  ridge->error_inflation_exact(cells);
  for (double v : cells) {
    if (std::isnan(v)) continue;
    if (std::isnan(r.error_inflation) || v > r.error_inflation) r.error_inflation = v;
  }
  const auto support = ridge->grid_support();
  if (!support) return r;
  std::optional<std::size_t> at;
  for (const auto& list : *support) {
    for (std::size_t k = 0; k < list.size(); ++k) {
      const double v = list[k];
      if (!std::isfinite(v)) continue;
      if (!at || total_less(v, r.min_support_coef)) {
        r.min_support_coef = v;
        at = k;
      }
    }
  }
  if (at && r.n_coef > 0) {
    const std::uint64_t pos = *at % r.n_coef;
    if (pos >= i && pos - i < spec.features.size()) r.min_support_coef_feature = spec.features[pos - i];
  }
  return r;
}

}  // namespace kestrune::bank
