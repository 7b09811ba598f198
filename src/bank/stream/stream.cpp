/*
 * Builds, resets and reads the state a stream keeps for its decay instances, and divides an output
 * buffer among them. Stream::make feeds prototype copies to start, which makes each tracker once
 * from the spec and then copies it into the output slots of every instance. reset_instance later
 * takes one instance back to those starting values, using the same spec fields and defaults, so a
 * change to either must be made in both. Failures while starting come back as a Result, while
 * broken internal assumptions throw through stream_internal_error.
 */
#include "bank/stream/stream.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/kernels/basics.h"
#include "spec/check/spec_check.h"
#include "spec/clock/decay_grid.h"
#include "spec/kinds/marginal_options.h"

namespace kestrune::bank::stream {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class T>
std::vector<std::vector<T>> per_slot(const std::vector<std::uint64_t>& widths, const T& value) {
  std::vector<std::vector<T>> out;
  out.reserve(widths.size());
  for (std::uint64_t w : widths) out.emplace_back(w, value);
  return out;
}

// A maker's value for a spec the checks passed already.
template <class T>
T validated(Result<T> res) {
  // A failure here means the spec changed or skipped its checks, so it throws rather than
  // returning a refusal.
  if (!res.ok()) stream_internal_error("spec was already validated: " + res.error().message);
  return std::move(res).value();
}

// "a < b" in the total order of doubles (-0 before +0); NaN never reaches it.
bool total_less(double a, double b) {
  return a < b || (a == b && std::signbit(a) && !std::signbit(b));
}

}  // namespace

[[noreturn]] void stream_internal_error(std::string_view what) {
  throw std::logic_error(std::string(what));
}

// Fires when the running sum of deviations climbs more than threshold above its lowest point. With
// delta 0.5, inputs 1 then 3 give means 1 and 2 and sums -0.5 and 0, a climb of 0.5. x must not be
// NaN, which would stay in mean and cum and keep the detector silent until a restart.
bool PageHinkley::push(double x) {
  n += 1.0;
  mean += (x - mean) / n;
  // The mean already includes x, so the first value after a restart adds exactly -delta; steady
  // input keeps lowering the sum and its minimum together and cannot fire.
  cum += x - mean - delta;
  if (cum < min_cum) min_cum = cum;
  if (cum - min_cum > threshold) {
    restart();
    return true;
  }
  return false;
}

// Fields are copied by hand, so one added to InstanceLoop starts at its default in scoring runs
// unless it is copied here too.
InstanceLoop InstanceLoop::for_scoring() const {
  InstanceLoop c;
  c.resid_var = resid_var;
  c.resid_w = resid_w;
  c.drift = drift;
  c.resid_q = resid_q;
  c.autocorr = autocorr;
  c.metrics = metrics;
  c.conformal = conformal;
  c.decay_time = decay_time;
  c.pending_clock = pending_clock;
  c.notified = notified;
  return c;
}

Result<Stream> Stream::start(const spec::Spec& spec, SharedSpec prepared, const ModelSource& model_at,
                             bool with_summary) {
  if (!prepared) core::invariant_breach("a stream starts from its prepared spec");
  const PreparedSpec& p = *prepared;
  const std::size_t n = p.prototypes.size();
  if (p.decays.size() != n) stream_internal_error("one per instance");

  // What every instance starts from; the first failure in this order wins.
  std::optional<ResidWindow> window;
  // Without instances the residual window is never asked for, so a refusal from it cannot stop an
  // empty stream from starting.
  if (n > 0) {
    KS_ASSIGN(window, resid_window_for_spec(spec));
  }
  Stream s;
  s.trackers.drift = spec.emit_drift;
  s.trackers.resid_q = spec.resid_quantiles.has_value();
  s.trackers.autocorr = spec.emit_autocorr;
  s.trackers.metrics = spec.emit_metrics;
  s.trackers.conformal = spec.conformal.has_value();
  PageHinkley ph;
  ph.delta = spec.drift_delta.value_or(0.5);
  ph.threshold = spec.drift_threshold.value_or(20.0);
  std::vector<core::P2Quantile> levels;
  if (spec.resid_quantiles) {
    KS_ASSIGN(levels, (core::P2Quantile::make_each(*spec.resid_quantiles)));
  }
  std::optional<core::EwAutoCorr> ac;
  if (spec.emit_autocorr) {
    KS_ASSIGN(ac, (core::EwAutoCorr::make(spec.resid_autocorr_lag.value_or(1))));
  }
  std::optional<core::Conformal> conformal;
  if (spec.conformal) {
    KS_ASSIGN(conformal, (core::Conformal::make(*spec.conformal,
                                                         spec.conformal_rate.value_or(0.05))));
  }

  s.instances.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    KS_ASSIGN(LiveModel model, model_at(i));
    // Sized by the prototype, which every model of the instance matches.
    const std::uint64_t w = p.prototypes[i].output_width();
    Instance inst{p.decays[i].label, std::move(model), p.decays[i].decay, window, {}, &p.prototypes[i]};
    InstanceLoop& lp = inst.loop;
    lp.resid_var.assign(w, 0.0);
    lp.resid_w.assign(w, 0.0);
    // A tracker the spec does not keep leaves its list empty. The optionals dereferenced below are
    // set whenever their flag is, since both come from the same spec field.
    if (s.trackers.drift) lp.drift.assign(w, ph);
    if (s.trackers.resid_q) lp.resid_q.assign(w, levels);
    if (s.trackers.autocorr) lp.autocorr.assign(w, *ac);
    if (s.trackers.metrics) lp.metrics.assign(w, core::SlotMetrics::make());
    if (s.trackers.conformal) lp.conformal.assign(w, *conformal);
    s.instances.push_back(std::move(inst));
  }
  // This span, like each instance's prototype pointer, refers into the prepared spec; the handle
  // stored below keeps them valid for the stream's life.
  s.min_periods = p.per_target;
  if (spec.label_delay) s.label_delay_units = spec::seconds_of(*spec.label_delay);
  if (with_summary) s.summary = fresh_summary(spec);
  s.prepared = std::move(prepared);
  return s;
}

Result<Stream> Stream::make(const spec::Spec& spec, SharedSpec prepared) {
  // The pointer is taken before the handle is moved away. start tests the handle before it first
  // calls the lambda.
  const PreparedSpec* p = prepared.get();
  return start(spec, std::move(prepared),
               [p](std::size_t i) -> Result<LiveModel> { return p->prototypes[i].deep_copy(); });
}

std::uint64_t Stream::max_output_width() const {
  // Fixed per spec: a stream's models are copies of its prototypes or were
  // restored against them, widths checked.
  if (prepared) return prepared->max_width;
  // Only a stream without a prepared spec measures its models.
  std::uint64_t w = 0;
  for (const Instance& inst : instances) w = std::max(w, inst.model.output_width());
  return w;
}

std::uint64_t shards_of(const spec::Spec& spec, const LiveModel& model, const pool::Pool& pool) {
  const auto* o = spec.model.get_if<spec::MarginalOptions>();
  // A marginal spec that sets no shard option also runs as one shard. An automatic count depends
  // on the pool's threads, a fixed one does not.
  if (!o || !o->shards) return 1;
  if (o->shards->is_auto) return model.auto_shards(pool.thread_count());
  return o->shards->count;
}

// Each column is cut into equal contiguous parts whatever its slots or parts per row. With 2
// instances, width 3 and 4 rows, pred holds 24 values and instance 1 gets positions 12 to 23. The
// range only views the buffer, so it must not outlive or survive a resize of its columns.
OutputRange output_range(OutputRows& out, std::size_t instance, std::size_t instances) {
  OutputRange range;
  auto take = [&](auto& column, auto member) {
    if (column.empty()) return;  // every instance gets an empty range
    if (column.size() % instances != 0) stream_internal_error("one per instance");
    const std::size_t each = column.size() / instances;
    range.*member = std::span(column.data() + instance * each, each);
  };
  take(out.pred, &OutputRange::pred);
  take(out.resid, &OutputRange::resid);
  take(out.sigma, &OutputRange::sigma);
  take(out.resid_z, &OutputRange::resid_z);
  take(out.autocorr, &OutputRange::autocorr);
  take(out.metrics, &OutputRange::metrics);
  take(out.conformal, &OutputRange::conformal);
  take(out.resid_q, &OutputRange::resid_q);
  take(out.drift, &OutputRange::drift);
  take(out.n_eff, &OutputRange::n_eff);
  take(out.lam_selected, &OutputRange::lam_selected);
  take(out.settled, &OutputRange::settled);
  take(out.reason, &OutputRange::reason);
  take(out.inflation, &OutputRange::inflation);
  // Coefficient lists are one object per instance rather than one shared column, so they are
  // handed out by pointer and must exist even when they hold no entries.
  if (out.coef.size() != instances || out.support_coef.size() != instances)
    stream_internal_error("one per instance");
  range.coef = &out.coef[instance];
  range.support_coef = &out.support_coef[instance];
  return range;
}

std::vector<OutputRange> split_output(OutputRows& out, std::size_t instances) {
  std::vector<OutputRange> ranges;
  ranges.reserve(instances);
  for (std::size_t i = 0; i < instances; ++i) ranges.push_back(output_range(out, i, instances));
  return ranges;
}

// Only the instance's learned state starts over: its held predictions, given notices and waiting
// notice texts stay, as do the stream's clock and other instances.
void Stream::reset_instance(InstanceRun& run) {
  const spec::Spec& spec = *run.spec;
  if (run.scoring()) stream_internal_error(kScoringNeverUpdatesModel);
  Instance& inst = *run.learner;
  if (!inst.prototype) stream_internal_error("an instance starts from its prototype");
  // A deep copy keeps the prototype untouched for the next reset, and assigning in place keeps
  // pointers to the instance's model valid.
  inst.model = inst.prototype->deep_copy();

  InstanceLoop& lp = inst.loop;
  // Filling in place keeps one entry per output slot.
  std::fill(lp.resid_var.begin(), lp.resid_var.end(), 0.0);
  std::fill(lp.resid_w.begin(), lp.resid_w.end(), 0.0);
  lp.decay_time = 0.0;
  lp.pending_clock = 0.0;

  if (inst.resid_win) {
    std::optional<ResidWindow> win = validated(resid_window_for_spec(spec));
    if (!win) stream_internal_error("the spec that built the ring keeps one");
    inst.resid_win = std::move(win);
  }
  // restart clears the running sums but keeps delta and threshold, so the spec is not needed here.
  for (PageHinkley& ph : lp.drift) ph.restart();
  if (spec.resid_quantiles) {
    const std::vector<double>& levels = *spec.resid_quantiles;
    for (auto& slot : lp.resid_q) {
      // The shorter length bounds the loop, so neither list is read past its end.
      const std::size_t k = std::min(slot.size(), levels.size());
      for (std::size_t j = 0; j < k; ++j) slot[j] = validated(core::P2Quantile::make(levels[j]));
    }
  }
  if (!lp.autocorr.empty()) {
    const core::EwAutoCorr ac = validated(core::EwAutoCorr::make(spec.resid_autocorr_lag.value_or(1)));
    for (auto& a : lp.autocorr) a = ac;
  }
  for (auto& m : lp.metrics) m = core::SlotMetrics::make();
  if (spec.conformal) {
    const core::Conformal c =
        validated(core::Conformal::make(*spec.conformal, spec.conformal_rate.value_or(0.05)));
    for (auto& x : lp.conformal) x = c;
  }
}

// Describes the first instance only. NaN marks a figure that is not available, and each early
// return leaves the later figures that way.
SummaryReadout Stream::summary_readout(const spec::Spec& spec) const {
  SummaryReadout r;
  r.settled_frac = kNaN;
  r.error_inflation = kNaN;
  r.min_support_coef = kNaN;
  const std::uint64_t i = spec.add_intercept ? 1 : 0;
  r.n_coef = spec.features.size() + i;
  if (instances.empty()) return r;
  const Instance& first = instances.front();
  r.settled_frac = settled_fraction(first.decay, first.loop.decay_time);
  std::vector<double> cells;
  // A model without error inflation ends the readout here, before its support is looked at.
  if (!first.model.has_error_inflation()) return r;
  first.model.error_inflation_exact(cells);
  for (double v : cells) {
    if (std::isnan(v)) continue;
    // Keeps the largest value that is not NaN: cells NaN, 1.2 and 1.5 give 1.5.
    if (std::isnan(r.error_inflation) || v > r.error_inflation) r.error_inflation = v;
  }
  const auto support = first.model.grid_support();
  if (!support) return r;
  std::optional<std::size_t> at;
  for (const auto& list : *support) {
    for (std::size_t k = 0; k < list.size(); ++k) {
      const double v = list[k];
      if (!std::isfinite(v)) continue;
      // The first finite value is taken because at is still empty; comparing against the initial
      // NaN would never succeed. Equal values keep the earlier position.
      if (!at || total_less(v, r.min_support_coef)) {
        r.min_support_coef = v;
        at = k;
      }
    }
  }
  if (at && r.n_coef > 0) {
    // The remainder gives the coefficient's place within a group of n_coef. With 3 features and an
    // intercept, n_coef is 4: position 6 gives 2, which is features[1], while position 4 gives 0,
    // the intercept, and names no feature. Testing pos >= i first keeps the unsigned subtraction
    // from wrapping.
    const std::uint64_t pos = *at % r.n_coef;
    if (pos >= i && pos - i < spec.features.size()) r.min_support_coef_feature = spec.features[pos - i];
  }
  return r;
}

}  // namespace kestrune::bank::stream
