#include "core/detectors/bocpd.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "core/kernels/basics.h"
#include "core/kernels/checked.h"
#include "core/kernels/model_state.h"
#include "core/kernels/thread_scratch.h"

namespace kestrune::core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// The largest non-NaN value, -inf when there is none: log_sum_exp's m.
double lse_max(std::span<const double> v) {
  double m = kNegInf;
  for (double x : v)
    if (x > m) m = x;
  return m;
}

// log_sum_exp's result given its m.
double lse_given(std::span<const double> v, double m) {
  if (!std::isfinite(m)) return m;
  double s = 0.0;
  for (double x : v) s += std::exp(x - m);
  return m + std::log(s);
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

}  // namespace

// Per-thread buffers of one row's step: score runs on many threads at once
// and must not write the model.
struct BocpdStepWork {
  std::vector<double> probs;      // posterior over run lengths before the row
  std::vector<double> log_dens;   // A per run
  std::vector<double> weights;    // B per run
  std::vector<double> scores;     // ln p + A per run
  std::vector<double> ends;       // c per run: the run ends at this row
  std::vector<double> next;       // G, the new log joint (runs + 1)
  std::vector<double> next_terms; // exp(G_i - max G), when the max is finite
  std::vector<double> args;       // per run, per column: the density's two log arguments
  std::vector<double> norms;      // per run: its log-gamma normaliser
  std::vector<double> log_probs;  // per run: ln p
  double next_max = 0.0;
  double next_lse = 0.0;          // ln Σ exp G
  BocpdDensityWork density;
};

namespace {

BocpdStepWork& step_work() {
  return thread_scratch<BocpdStepWork>();
}

}  // namespace

double log_sum_exp(std::span<const double> v) { return lse_given(v, lse_max(v)); }

bool Bocpd::step(std::span<const double> x, double h, BocpdStepWork& work,
                 std::vector<double>& values) const {
  const std::size_t d = static_cast<std::size_t>(cfg.n_features);
  values.assign(d + 4, kNaN);
  if (x.size() < d) invariant_breach("bocpd: fewer feature values than features");
  const double q = 1.0 / h;
  if (!(q > 0 && q < 1)) return false;
  const std::size_t r = runs.size();
  run_probs(work.probs);
  work.log_dens.resize(r);
  work.weights.resize(r);
  work.scores.resize(r);
  work.ends.resize(r);
  work.next.resize(r + 1);
  work.density.post_mean.resize(d);
  const double grow = std::log(1.0 - q);
  const double lq = std::log(q);
  const bool mat = full();
  const BocpdTermTable& table = terms_.v;
  const std::span<const double> xs = x.first(d);
  double* post_mean = work.density.post_mean.data();
  // The predicted means accumulate in the output slots, run by run; they
  // are only kept when every run has a density.
  double* pred = values.data() + 3;
  std::fill(pred, pred + d, 0.0);
  std::size_t mode = 0;
  double run_mean = 0.0;
  // The maxima of the three sums below, each in its own order.
  double score_max = kNegInf;
  double end_max = kNegInf;
  double next_max = kNegInf;
  const double* probs = work.probs.data();
  // What a run's density gives, then the row's sums: the predicted means,
  // mode and mean run length, and per run ln p + A, G and c with their maxima.
  auto take = [&](std::size_t i, const BocpdDensity& dens, double log_p) {
    const double p = probs[i];
    for (std::size_t f = 0; f < d; ++f) pred[f] += p * post_mean[f];
    if (p > probs[mode]) mode = i;
    run_mean += p * runs[i].len;
    work.log_dens[i] = dens.log_density;
    work.weights[i] = dens.weight;
    // The row's log predictive density: ln p_i + A_i, a run without mass
    // contributing nothing.
    const double sc = p <= 0 ? kNegInf : log_p + dens.log_density;
    work.scores[i] = sc;
    if (sc > score_max) score_max = sc;
    const double u = dens.weight * dens.log_density + logjoint[i];
    const double g = grow + u;
    work.next[i + 1] = g;
    if (g > next_max) next_max = g;
    const double e = u + lq;
    work.ends[i] = e;
    if (e > end_max) end_max = e;
  };
  auto fail = [&] {
    std::fill(values.begin(), values.end(), kNaN);
    return false;
  };
  if (mat) {
    for (std::size_t i = 0; i < r; ++i) {
      BocpdDensity dens;
      if (!bocpd_density(cfg, prior_, runs[i], table.of(cfg, prior_, runs[i].n), xs, work.density, dens))
        return fail();
      take(i, dens, probs[i] <= 0 ? 0.0 : std::log(probs[i]));
    }
  } else {
    // Three passes, so that the logarithms of every run are taken in a loop
    // of their own: the arguments, their logarithms (ln p with them), then
    // the densities. The same values as run by run, in the same order.
    work.args.resize(2 * r * d);
    work.norms.resize(r);
    work.log_probs.resize(r);
    double* args = work.args.data();
    for (std::size_t i = 0; i < r; ++i) {
      const BocpdRunTerms terms = table.of(cfg, prior_, runs[i].n);
      work.norms[i] = terms.norm;
      if (!bocpd_column_prepare(prior_, runs[i], terms, xs, post_mean, args + 2 * d * i, args + 2 * d * i + d))
        return fail();
    }
    for (std::size_t k = 0; k < 2 * r * d; ++k) args[k] = std::log(args[k]);
    for (std::size_t i = 0; i < r; ++i)
      if (!(probs[i] <= 0)) work.log_probs[i] = std::log(probs[i]);
    for (std::size_t i = 0; i < r; ++i) {
      BocpdDensity dens;
      bocpd_column_finish(cfg, prior_, runs[i], work.norms[i], d, args + 2 * d * i, args + 2 * d * i + d, dens);
      // The posterior mean again (prepare wrote it run by run) for the
      // predicted means.
      const double share = table.of(cfg, prior_, runs[i].n).share;
      for (std::size_t f = 0; f < d; ++f)
        post_mean[f] = prior_.mean[f] + (runs[i].mean[f] - prior_.mean[f]) * share;
      take(i, dens, work.log_probs[i]);
    }
  }
  const double logscore = lse_given(work.scores, score_max);
  const double g0 = lse_given(work.ends, end_max);
  work.next[0] = g0;
  // The max over G in its order: G_0 first, then the rest.
  const double first = g0 > kNegInf ? g0 : kNegInf;
  next_max = next_max > first ? next_max : first;
  double z = next_max;
  work.next_max = next_max;
  work.next_terms.resize(r + 1);
  if (std::isfinite(next_max)) {
    double sum = 0.0;
    for (std::size_t i = 0; i <= r; ++i) {
      const double t = std::exp(work.next[i] - next_max);
      work.next_terms[i] = t;
      sum += t;
    }
    z = next_max + std::log(sum);
  }
  work.next_lse = z;
  if (std::isinf(z)) {
    std::fill(values.begin(), values.end(), kNaN);
    return false;
  }
  const double recent = log_sum_exp(std::span<const double>(work.next.data(), 2));
  if (!(cfg.min_periods <= n_eff)) {
    std::fill(values.begin(), values.end(), kNaN);
    return true;
  }
  values[0] = std::exp(recent - z);
  values[1] = runs[mode].len;
  values[2] = run_mean;
  values[d + 3] = logscore;
  return true;
}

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
  const double m = lse_max(logjoint);
  double z = m;
  if (std::isfinite(m)) {
    const LseMemo& memo = memo_.v;
    const std::size_t kept = same_bits(memo.max, m) ? std::min(memo.key.size(), logjoint.size()) : 0;
    double s = 0.0;
    for (std::size_t i = 0; i < logjoint.size(); ++i)
      s += i < kept && same_bits(memo.key[i], logjoint[i]) ? memo.term[i] : std::exp(logjoint[i] - m);
    z = m + std::log(s);
  }
  if (!std::isfinite(z)) {
    std::fill(out.begin(), out.end(), 1.0 / static_cast<double>(logjoint.size()));
    return;
  }
  for (std::size_t i = 0; i < logjoint.size(); ++i) out[i] = std::exp(logjoint[i] - z);
}

double Bocpd::score_row(std::span<const double> x, std::span<const std::optional<double>> y,
                        std::vector<double>& values) const {
  step(x, row_hazard(y), step_work(), values);
  return n_eff;
}

double Bocpd::score(std::span<const double> x, double /*dt*/, std::vector<double>& values) const {
  return score_row(x, {}, values);
}

double Bocpd::learn(std::span<const double> x, std::span<const std::optional<double>> y,
                    double /*dt*/, double w, std::vector<double>& values) {
  BocpdStepWork& work = step_work();
  const bool stepped = step(x, row_hazard(y), work, values);
  const double before = n_eff;
  if (!(w > 0)) return before;
  n_eff += w;
  if (!stepped) {
    solve_failures = sat_inc(solve_failures);
    return before;
  }
  const std::size_t d = static_cast<std::size_t>(cfg.n_features);
  const bool mat = full();
  double longest = 0.0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    BocpdRun& run = runs[i];
    const double t = work.weights[i] * w;
    const BocpdRunTerms* kept = t == 1.0 ? terms_.v.find(run.n) : nullptr;
    if (kept)
      run.update(x.first(d), t, kept->learn_g, kept->learn_share, mat);
    else
      run.update(x.first(d), t, mat);
    longest = std::max(longest, run.n);
  }
  if (spare_.v.empty()) grow_pool();
  cover_terms(longest);
  BocpdRun fresh = std::move(spare_.v.back());
  spare_.v.pop_back();
  fresh.reset(d, mat);
  std::swap(logjoint, work.next);
  LseMemo& memo = memo_.v;
  memo.key.clear();
  memo.term.clear();
  if (std::isfinite(work.next_max)) {
    memo.key.assign(logjoint.begin(), logjoint.end());
    memo.term.assign(work.next_terms.begin(), work.next_terms.end());
    memo.max = work.next_max;
  }

  // The new run goes first, then the runs that hold more than a negligible
  // share of the posterior; a posterior where nothing passes is kept whole.
  // z is ln Σ exp over the new log joint, as the step computed it.
  const double z = work.next_lse;
  const bool by_log = cfg.prune_below >= 1e-300;
  const double bar = by_log ? std::log(cfg.prune_below) : 0.0;
  auto keep = [&](std::size_t i) {
    // exp is good to about an ulp, so a log share clear of ln prune_below
    // by far more than that is decided without it.
    const double a = logjoint[i] - z;
    if (by_log && a > bar + 1e-9) return true;
    if (by_log && a < bar - 1e-9) return false;
    return cfg.prune_below <= std::exp(a);
  };
  bool any = false;
  if (std::isfinite(z) && cfg.prune_below > 0)
    for (std::size_t i = 0; i < logjoint.size() && !any; ++i) any = keep(i);
  if (!any) {
    runs.insert(runs.begin(), std::move(fresh));
  } else {
    // One pass: the runs before the first dropped one move one slot right
    // (the new run takes the first), the kept ones after it move left over
    // the dropped.
    const bool with_memo = memo.key.size() == logjoint.size();
    const std::size_t r = runs.size();
    bool placed = false;
    std::size_t kept = 1;
    for (std::size_t i = 1; i <= r; ++i) {
      const bool stays = keep(i);
      if (!placed && !stays) {
        BocpdRun dropped = std::move(runs[i - 1]);
        std::move_backward(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(i - 1),
                           runs.begin() + static_cast<std::ptrdiff_t>(i));
        runs[0] = std::move(fresh);
        spare_.v.push_back(std::move(dropped));
        placed = true;
      } else if (placed && stays && kept != i - 1) {
        std::swap(runs[kept], runs[i - 1]);
      }
      if (!stays) continue;
      if (kept != i) {
        logjoint[kept] = logjoint[i];
        if (with_memo) {
          memo.key[kept] = memo.key[i];
          memo.term[kept] = memo.term[i];
        }
      }
      ++kept;
    }
    if (!placed) {
      runs.insert(runs.begin(), std::move(fresh));
    } else {
      for (std::size_t i = kept; i < runs.size(); ++i) spare_.v.push_back(std::move(runs[i]));
      runs.resize(kept);
    }
    logjoint.resize(kept);
    if (with_memo) {
      memo.key.resize(kept);
      memo.term.resize(kept);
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
    if (memo.key.size() > cap) {
      memo.key.resize(cap);
      memo.term.resize(cap);
    }
  }
  return before;
}

void Bocpd::cover_terms(double longest) {
  // Within max_run + 2 entries, and within a few per slot of the run list:
  // a posterior that keeps few runs, one of them long, would otherwise hold
  // a table far larger than its runs (longer runs compute their terms).
  const std::uint64_t by_runs = std::max<std::uint64_t>(64, 8 * static_cast<std::uint64_t>(runs.capacity()));
  const auto most = static_cast<std::size_t>(std::min(sat_inc(sat_inc(cfg.max_run)), by_runs));
  std::size_t want = runs.capacity() + 1;
  if (longest >= 0)
    want = std::max(want, longest < static_cast<double>(most) ? static_cast<std::size_t>(longest) + 1 : most);
  terms_.v.cover(cfg, prior_, want, most);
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
  BocpdStepWork& work = step_work();  // this thread's: the one that learns
  for (auto* v : {&work.probs, &work.log_dens, &work.weights, &work.scores, &work.ends, &work.next,
                  &work.next_terms, &work.norms, &work.log_probs, &memo_.v.key, &memo_.v.term})
    v->reserve(live + add + 1);
  work.args.reserve(2 * d * (live + add + 1));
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
