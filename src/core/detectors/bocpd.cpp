#include "core/detectors/bocpd.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/kernels/basics.h"
#include "core/kernels/checked.h"
#include "core/kernels/model_state.h"

namespace kestrune::core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Per-thread buffers of one row's step: score runs on many threads at once
// and must not write the model.
struct StepWork {
  std::vector<double> probs;      // posterior over run lengths before the row
  std::vector<double> log_dens;   // A per run
  std::vector<double> weights;    // B per run
  std::vector<double> ends;       // c per run: the run ends at this row
  std::vector<double> next;       // G, the new log joint (runs + 1)
  BocpdDensityWork density;
};

StepWork& step_work() {
  thread_local StepWork work;
  return work;
}

}  // namespace

double log_sum_exp(std::span<const double> v) {
  double m = kNegInf;
  for (double x : v)
    if (!std::isnan(x) && x > m) m = x;
  if (!std::isfinite(m)) return m;
  double s = 0.0;
  for (double x : v) s += std::exp(x - m);
  return m + std::log(s);
}

namespace {

// One row's step against the state before it: the outputs into `values`
// (left NaN when not ready), G and B into `work`. False when the step fails.
bool bocpd_step(const Bocpd& m, const BocpdPrior& prior, std::span<const double> x, double h,
                StepWork& work, std::vector<double>& values) {
  const std::size_t d = static_cast<std::size_t>(m.cfg.n_features);
  values.assign(d + 4, kNaN);
  if (x.size() < d) invariant_breach("bocpd: fewer feature values than features");
  const double q = 1.0 / h;
  if (!(q > 0 && q < 1)) return false;
  const std::size_t r = m.runs.size();
  m.run_probs(work.probs);
  work.log_dens.resize(r);
  work.weights.resize(r);
  // The predicted means accumulate in the output slots, run by run; they
  // are only kept when every run has a density.
  double* pred = values.data() + 3;
  std::fill(pred, pred + d, 0.0);
  for (std::size_t i = 0; i < r; ++i) {
    BocpdDensity dens;
    if (!bocpd_density(m.cfg, prior, m.runs[i], x.first(d), work.density, dens)) {
      std::fill(values.begin(), values.end(), kNaN);
      return false;
    }
    work.log_dens[i] = dens.log_density;
    work.weights[i] = dens.weight;
    const double p = work.probs[i];
    for (std::size_t f = 0; f < d; ++f) pred[f] += p * work.density.post_mean[f];
  }
  std::size_t mode = 0;
  double run_mean = 0.0;
  for (std::size_t i = 0; i < r; ++i) {
    if (work.probs[i] > work.probs[mode]) mode = i;
    run_mean += work.probs[i] * m.runs[i].len;
  }
  // The row's log predictive density: ln p_i + A_i, a run without mass
  // contributing nothing. `ends` serves as the buffer here.
  work.ends.resize(r);
  for (std::size_t i = 0; i < r; ++i)
    work.ends[i] = work.probs[i] <= 0 ? kNegInf : std::log(work.probs[i]) + work.log_dens[i];
  const double logscore = log_sum_exp(work.ends);

  const double grow = std::log(1.0 - q);
  const double lq = std::log(q);
  work.next.resize(r + 1);
  for (std::size_t i = 0; i < r; ++i) {
    const double u = work.weights[i] * work.log_dens[i] + m.logjoint[i];
    work.next[i + 1] = grow + u;
    work.ends[i] = u + lq;
  }
  work.next[0] = log_sum_exp(work.ends);
  const double z = log_sum_exp(work.next);
  if (std::isinf(z)) {
    std::fill(values.begin(), values.end(), kNaN);
    return false;
  }
  const double recent = log_sum_exp(std::span<const double>(work.next.data(), 2));
  if (!(m.cfg.min_periods <= m.n_eff)) {
    std::fill(values.begin(), values.end(), kNaN);
    return true;
  }
  values[0] = std::exp(recent - z);
  values[1] = m.runs[mode].len;
  values[2] = run_mean;
  values[d + 3] = logscore;
  return true;
}

}  // namespace

Result<Bocpd> Bocpd::build(BocpdCfg cfg) {
  KS_TRY(cfg.check());
  Bocpd m;
  m.cfg = std::move(cfg);
  m.prior_ = BocpdPrior::of(m.cfg);
  m.runs.push_back(BocpdRun::empty(static_cast<std::size_t>(m.cfg.n_features), m.full()));
  m.logjoint.assign(1, 0.0);
  return m;
}

double Bocpd::row_hazard(std::span<const std::optional<double>> y) const {
  if (cfg.hazard_from_row && !y.empty() && y[0]) return *y[0];
  return cfg.hazard;
}

void Bocpd::run_probs(std::vector<double>& out) const {
  out.resize(logjoint.size());
  const double z = log_sum_exp(logjoint);
  if (!std::isfinite(z)) {
    std::fill(out.begin(), out.end(), 1.0 / static_cast<double>(logjoint.size()));
    return;
  }
  for (std::size_t i = 0; i < logjoint.size(); ++i) out[i] = std::exp(logjoint[i] - z);
}

double Bocpd::score_row(std::span<const double> x, std::span<const std::optional<double>> y,
                        std::vector<double>& values) const {
  bocpd_step(*this, prior_, x, row_hazard(y), step_work(), values);
  return n_eff;
}

double Bocpd::score(std::span<const double> x, double /*dt*/, std::vector<double>& values) const {
  return score_row(x, {}, values);
}

double Bocpd::learn(std::span<const double> x, std::span<const std::optional<double>> y,
                    double /*dt*/, double w, std::vector<double>& values) {
  StepWork& work = step_work();
  const bool stepped = bocpd_step(*this, prior_, x, row_hazard(y), work, values);
  const double before = n_eff;
  if (!(w > 0)) return before;
  n_eff += w;
  if (!stepped) {
    solve_failures = sat_inc(solve_failures);
    return before;
  }
  const std::size_t d = static_cast<std::size_t>(cfg.n_features);
  const bool mat = full();
  for (std::size_t i = 0; i < runs.size(); ++i) runs[i].update(x.first(d), work.weights[i] * w, mat);
  if (spare_.v.empty()) grow_pool();
  BocpdRun fresh = std::move(spare_.v.back());
  spare_.v.pop_back();
  fresh.reset(d, mat);
  runs.insert(runs.begin(), std::move(fresh));
  std::swap(logjoint, work.next);

  // Drop the runs that hold a negligible share of the posterior; the newest
  // always stays, and a posterior where nothing passes is left whole.
  const double z = log_sum_exp(logjoint);
  if (std::isfinite(z) && cfg.prune_below > 0) {
    auto keep = [&](std::size_t i) { return cfg.prune_below <= std::exp(logjoint[i] - z); };
    bool any = false;
    for (std::size_t i = 0; i < logjoint.size() && !any; ++i) any = keep(i);
    if (any) {
      std::size_t kept = 1;
      for (std::size_t i = 1; i < runs.size(); ++i) {
        if (!keep(i)) continue;
        if (kept != i) {
          std::swap(runs[kept], runs[i]);
          logjoint[kept] = logjoint[i];
        }
        ++kept;
      }
      for (std::size_t i = kept; i < runs.size(); ++i) spare_.v.push_back(std::move(runs[i]));
      runs.resize(kept);
      logjoint.resize(kept);
    }
  }
  // The oldest kept run carries the mass of every longer one.
  const std::size_t cap = static_cast<std::size_t>(std::max<std::uint64_t>(cfg.max_run, 1));
  if (runs.size() > cap) {
    const double tail = log_sum_exp(std::span<const double>(logjoint).subspan(cap - 1));
    for (std::size_t i = cap; i < runs.size(); ++i) spare_.v.push_back(std::move(runs[i]));
    runs.resize(cap);
    logjoint.resize(cap);
    logjoint[cap - 1] = tail;
  }
  return before;
}

void Bocpd::grow_pool() {
  const std::size_t d = static_cast<std::size_t>(cfg.n_features);
  const std::size_t live = runs.size();
  // The run list never holds more than max_run runs plus the new one.
  const std::uint64_t most = sat_inc(std::max<std::uint64_t>(cfg.max_run, 1));
  const std::size_t room = most > live ? static_cast<std::size_t>(most - live) : 1;
  const std::size_t add = std::min(std::max<std::size_t>(live, 1), room);
  // Every run, live or spare, fits both lists, so neither grows before the
  // pool does again.
  runs.reserve(live + add);
  spare_.v.reserve(live + add);
  // The log joint trades buffers with the step's new one at every row.
  logjoint.reserve(live + add + 1);
  StepWork& work = step_work();  // this thread's: the one that learns
  for (auto* v : {&work.probs, &work.log_dens, &work.weights, &work.ends, &work.next})
    v->reserve(live + add + 1);
  for (std::size_t i = 0; i < add; ++i) spare_.v.push_back(BocpdRun::empty(d, full()));
}

Result<Bocpd> Bocpd::from_state(std::uint32_t schema_version, Bocpd saved) {
  KS_TRY(check_state_schema(schema_version));
  const std::size_t d = static_cast<std::size_t>(saved.cfg.n_features);
  const bool mat = saved.full();
  bool ok = !saved.runs.empty() && saved.runs.size() == saved.logjoint.size();
  for (const BocpdRun& r : saved.runs)
    ok = ok && r.mean.size() == d && r.m2.size() == (mat ? d * d : d);
  if (!ok) return StateError::invalid("bocpd: the state has the wrong shape");
  // The prior is derived, never saved: rebuild it from the saved
  // configuration, whose lists must then have their configured shapes.
  if ((saved.cfg.prior_mean && saved.cfg.prior_mean->size() != d) ||
      (saved.cfg.prior_scale && saved.cfg.prior_scale->size() != 1 &&
       saved.cfg.prior_scale->size() != d * d))
    return StateError::invalid("bocpd: the state has the wrong shape");
  if (Status cfg_ok = saved.cfg.check(); !cfg_ok.ok()) return StateError::invalid(cfg_ok.error().message);
  saved.prior_ = BocpdPrior::of(saved.cfg);
  return saved;
}

}  // namespace kestrune::core
