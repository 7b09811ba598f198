// ew_ridge: the solve of every (gram, instance) system, the deferred
// readiness computations it leaves behind, and the session blend.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

#include "core/kernels/basics.h"
#include "core/kernels/never_destroyed.h"
#include "core/kernels/solve_fixed.h"
#include "core/kernels/thread_scratch.h"
#include "core/regression/ewridge.h"
#include "core/tuning.h"

namespace kestrune::core {

namespace {

// The prior of a model given none: read by runs that may go on while the
// process exits.
constinit const NeverDestroyed<std::vector<double>> g_no_prior;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// What a solve works in: the system being built, its factor, the next
// coefficients, the window's moments, and per system the last readiness job
// (taken again once no slot, copy or cache holds it). Every solve overwrites
// what it reads, so the thread whose buffers a model borrows changes no bit;
// they stay with the thread, sized by the largest model it solved, and a
// solve allocates nothing once they have their sizes.
struct SolveWork {
  std::vector<std::size_t> targets;
  std::vector<std::uint64_t> list;  // coefficient positions of the instance, intercept first
  std::vector<std::uint64_t> z;     // coefficient position per system column
  std::vector<double> s;            // scale per system column
  std::vector<double> a;            // k*k
  std::vector<double> rhs;          // one k-vector per target of the gram
  JitteredCholesky fac;
  std::vector<double> cond;         // the conditioning test's row
  std::vector<std::vector<double>> next;  // the coefficients being solved, per slot
  std::vector<std::shared_ptr<ReadinessJob>> jobs;
  AccView view;
};

SolveWork& solve_work() {
  return thread_scratch<SolveWork>();
}

// Readiness jobs no model holds any more, kept by the thread for the next
// model's first solve: a stream visited for a row or two would otherwise
// allocate one per visit. Reached once per visit, never per solve; at most
// kSpareReadinessJobs are kept.
struct SpareJobs {
  std::vector<std::shared_ptr<ReadinessJob>> jobs;
};

SpareJobs& spare_jobs() {
  return thread_scratch<SpareJobs>();
}

std::shared_ptr<ReadinessJob> take_spare_job() {
  std::vector<std::shared_ptr<ReadinessJob>>& jobs = spare_jobs().jobs;
  if (jobs.empty()) return std::make_shared<ReadinessJob>();
  std::shared_ptr<ReadinessJob> job = std::move(jobs.back());
  jobs.pop_back();
  return job;
}

// Empties a list and gives its storage back.
template <class T>
void release(std::vector<T>& v) {
  if (v.capacity() != 0) std::vector<T>().swap(v);
}

// The solved coefficients into the model's own lists (sized once).
void take_coefficients(std::optional<std::vector<std::vector<double>>>& beta,
                       const std::vector<std::vector<double>>& next) {
  if (!beta) beta.emplace();
  beta->resize(next.size());
  for (std::size_t i = 0; i < next.size(); ++i) (*beta)[i].assign(next[i].begin(), next[i].end());
}

}  // namespace

// ---- readiness ----

namespace {

// The inverse diagonal at the usual sizes, by the fixed-size kernel.
constexpr std::size_t kFixedInverse = 12;
using InverseKernel = void (*)(const double* l, double* out);

template <std::size_t... K>
constexpr std::array<InverseKernel, sizeof...(K)> inverse_kernels(std::index_sequence<K...>) {
  return {&fixed::inverse_diagonal<K>...};
}

constexpr auto kInverse = inverse_kernels(std::make_index_sequence<kFixedInverse + 1>());

}  // namespace

const EdfResult& ReadinessJob::result() const {
  return cell.get([this](EdfResult& r) {
    r.support.assign(support_template.begin(), support_template.end());
    r.edf = base;
    if (factor.n != k || position.size() != k) return;
    diag.resize(k);
    if (k <= kFixedInverse && factor.factor.size() == k * k)
      kInverse[k](factor.factor.data(), diag.data());
    else
      factor.inverse_diagonal_into(diag, work);
    for (std::size_t i = 0; i < k; ++i) {
      double v = 1.0 - lambda_eff * diag[i];
      if (v < 0.0) v = 0.0;
      if (v > 1.0) v = 1.0;
      const std::uint64_t c = position[i];
      if (c != kNoPosition && c < r.support.size()) r.support[c] = v;
      r.edf += v;
    }
  });
}

void Readiness::settle() {
  SpareJobs* spare = nullptr;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    std::shared_ptr<const ReadinessJob> job = std::move(pending[i]);
    pending[i].reset();
    if (!job) continue;
    const EdfResult& r = job->result();
    if (i < edf.size()) edf[i] = r.edf;
    if (i < support.size()) support[i] = r.support;
    // A job nobody else holds goes back to the thread for another solve. It
    // was made mutable (make_shared<ReadinessJob>), so the cast is sound.
    if (job.use_count() == 1) {
      if (!spare) spare = &spare_jobs();
      if (spare->jobs.size() < kSpareReadinessJobs) {
        std::atomic_thread_fence(std::memory_order_acquire);
        spare->jobs.push_back(std::const_pointer_cast<ReadinessJob>(std::move(job)));
      }
    }
  }
}

// ---- the direct solve ----

namespace {

// The usual model (no window, no feature sets, one ridge value, no kept
// systems, a few targets, a few columns) solves here: the same systems built
// by the same operations as the general solve below, factored and solved at
// a size fixed at compile time, in buffers on the stack, into the model's
// own coefficient lists and readiness job. Same bits, no per-solve lists.
constexpr std::size_t kDirectCols = 12;
constexpr std::size_t kDirectTargets = 4;

using DirectKernel = bool (*)(const double* a, double* l, double* b, std::size_t c, double& jitter,
                              std::uint32_t& attempt, bool& conditioned);

template <std::size_t... K>
constexpr std::array<DirectKernel, sizeof...(K)> direct_kernels(std::index_sequence<K...>) {
  return {&fixed::factor_solve<K, kDirectTargets>...};
}

// Indexed by the system's column count, 0 included.
constexpr auto kDirect = direct_kernels(std::make_index_sequence<kDirectCols + 1>());

bool direct_fits(const EwRidge& m) {
  const EwRidgeCfg& cfg = m.cfg;
  if (m.win || !cfg.feature_sets.empty() || cfg.ridge.size() != 1 || m.keep_factor) return false;
  if (cfg.n_targets == 0 || cfg.n_targets > kDirectTargets) return false;
  const std::size_t p = m.p();
  const std::size_t lead = cfg.add_intercept && !cfg.ridge_decay ? 1 : 0;
  return p >= lead && p - lead <= kDirectCols;
}

// The K x K block of a p-wide matrix starting at `c` into `a`, pen added on
// its diagonal.
template <std::size_t K>
void copy_block(const double* c, std::size_t p, double pen, double* a) {
#pragma GCC unroll 16
  for (std::size_t i = 0; i < K; ++i) {
#pragma GCC unroll 16
    for (std::size_t j = 0; j < K; ++j) a[i * K + j] = c[i * p + j];
    a[i * K + i] = a[i * K + i] + pen;
  }
}

using BlockCopy = void (*)(const double* c, std::size_t p, double pen, double* a);

template <std::size_t... K>
constexpr std::array<BlockCopy, sizeof...(K)> block_copies(std::index_sequence<K...>) {
  return {&copy_block<K>...};
}

constexpr auto kBlockCopy = block_copies(std::make_index_sequence<kDirectCols + 1>());

// How a system's entries are scaled: not at all, by the gram's weight
// (ridge_decay), or by the columns' scales (standardize).
enum class SystemForm { plain, weighted, scaled };

// The general solve's matrix, with its choices made once per system instead
// of per entry: centred or raw second moments, scaled, plus the penalty.
template <bool kCentred, SystemForm kForm>
void build_matrix(const EwCov& gm, const std::uint64_t* z, const double* s, std::size_t k, double w,
                  double pen, double* a) {
  const std::size_t p = gm.k;
  const double* c = gm.c.data();
  const double* mean = gm.m.data();
  // Columns in one run (every system unless standardising dropped some):
  // centred and unscaled, a row of the system is a stretch of the gram's.
  if (kCentred && kForm == SystemForm::plain && k > 0 && z[k - 1] - z[0] == k - 1) {
    kBlockCopy[k](c + z[0] * p + z[0], p, pen, a);
    return;
  }
  for (std::size_t i = 0; i < k; ++i) {
    const std::uint64_t zi = z[i];
    const double* ci = c + zi * p;
    for (std::size_t j = 0; j < k; ++j) {
      const std::uint64_t zj = z[j];
      double v = kCentred ? ci[zj] : mean[zi] * mean[zj] + ci[zj];
      if constexpr (kForm == SystemForm::weighted)
        v = w * v;
      else if constexpr (kForm == SystemForm::scaled)
        v = v / (s[i] * s[j]);
      a[i * k + j] = v;
    }
    a[i * k + i] = a[i * k + i] + pen;
  }
}

// The general solve's loop body for I = 1 and every column listed.
void update_direct(EwRidge& m) {
  const EwRidgeCfg& cfg = m.cfg;
  const std::size_t n = cfg.n_targets;
  const std::size_t p = m.p();
  const bool pairwise = cfg.target_gaps == TargetGaps::pairwise;
  const std::vector<EwCov>& grams = m.acc.grams.grams;
  const Cross& cross = m.acc.cross;
  const std::vector<std::uint64_t>& of = m.acc.grams.of;
  const std::size_t G = grams.size();
  if (of.size() < n || cross.c.size() < n || cross.mj.size() < n || cross.my.size() < n)
    invariant_breach("ew_ridge: the accumulator does not cover the targets");

  Readiness& ready = m.ready;
  ready.edf.resize(n, kNaN);
  if (ready.support.size() != n) ready.support.resize(n, std::vector<double>(p, kNaN));
  ready.system_of.resize(n, Readiness::kNoSystem);
  ready.pending.resize(n);

  // Slots no system answers are NaN; a failed solve keeps the slot's last
  // coefficients (NaN before the first solve).
  if (!m.beta) m.beta.emplace();
  std::vector<std::vector<double>>& beta = *m.beta;
  if (beta.size() != n) beta.resize(n);
  for (std::vector<double>& b : beta)
    if (b.size() != p) b.assign(p, kNaN);

  const bool centred = cfg.add_intercept && !cfg.ridge_decay;
  const bool standardized = cfg.standardize && !cfg.ridge_decay;
  const double lambda = cfg.ridge[0];
  auto prior_at = [&cfg](std::size_t t, std::size_t pos) {
    if (!cfg.coef_prior || t >= cfg.coef_prior->size()) return 0.0;
    const std::vector<double>& pr = (*cfg.coef_prior)[t];
    return pos < pr.size() ? pr[pos] : 0.0;
  };

  std::uint64_t failures = 0;
  for (std::size_t g = 0; g < G; ++g) {
    std::size_t targets[kDirectTargets];
    std::size_t c = 0;
    for (std::size_t t = 0; t < n; ++t)
      if (of[t] == g) targets[c++] = t;
    if (c == 0) continue;
    const EwCov& gm = grams[g];
    if (gm.k != p || gm.m.size() != p || gm.c.size() != p * p)
      invariant_breach("ew_ridge: a gram of the wrong size");
    const double w = gm.w_sum;
    const double pi = gm.prior_scale;
    if (lambda == 0 && !(w > 0)) {
      for (std::size_t ti = 0; ti < c; ++ti) std::fill(beta[targets[ti]].begin(), beta[targets[ti]].end(), kNaN);
      continue;
    }

    // System columns and scales.
    std::uint64_t z[kDirectCols];
    double s[kDirectCols];
    std::size_t k = 0;
    for (std::size_t pos = 0; pos < p; ++pos) {
      if (centred && pos == 0) continue;  // the intercept comes from the means
      const double cjj = gm.c[pos * p + pos];
      if (!standardized) {
        z[k] = pos;
        s[k++] = 1.0;
      } else if (centred) {
        if (std::isfinite(cjj) && cjj > 0) {
          z[k] = pos;
          s[k++] = std::sqrt(std::max(cjj, 0.0));
        }
      } else {
        const double sj = std::sqrt(std::max(gm.m[pos] * gm.m[pos] + cjj, 0.0));
        if (sj > 0) {
          z[k] = pos;
          s[k++] = sj;
        }
      }
    }
    const double pen = cfg.ridge_decay ? pi * lambda : lambda;

    double a[kDirectCols * kDirectCols];
    const SystemForm form = cfg.ridge_decay ? SystemForm::weighted
                            : standardized  ? SystemForm::scaled
                                            : SystemForm::plain;
    if (centred) {
      if (form == SystemForm::scaled)
        build_matrix<true, SystemForm::scaled>(gm, z, s, k, w, pen, a);
      else
        build_matrix<true, SystemForm::plain>(gm, z, s, k, w, pen, a);
    } else if (form == SystemForm::weighted) {
      build_matrix<false, SystemForm::weighted>(gm, z, s, k, w, pen, a);
    } else if (form == SystemForm::scaled) {
      build_matrix<false, SystemForm::scaled>(gm, z, s, k, w, pen, a);
    } else {
      build_matrix<false, SystemForm::plain>(gm, z, s, k, w, pen, a);
    }
    double rhs[kDirectTargets * kDirectCols];
    for (std::size_t ti = 0; ti < c; ++ti) {
      const std::size_t t = targets[ti];
      if (cross.c[t].size() < p || cross.mj[t].size() < p)
        invariant_breach("ew_ridge: cross moments shorter than the row");
      for (std::size_t j = 0; j < k; ++j) {
        const std::uint64_t zj = z[j];
        const double cent = cross.c[t][zj];
        double v;
        if (centred) {
          v = standardized ? cent / s[j] + (lambda * prior_at(t, zj)) * s[j] : cent + lambda * prior_at(t, zj);
        } else {
          const double r = cent + cross.my[t] * cross.mj[t][zj];
          if (cfg.ridge_decay)
            v = w * r + pen * prior_at(t, zj);
          else if (standardized)
            v = r / s[j] + (lambda * prior_at(t, zj)) * s[j];
          else
            v = r + lambda * prior_at(t, zj);
        }
        rhs[ti * k + j] = v;
      }
    }

    double l[kDirectCols * kDirectCols];
    double jitter = 0.0;
    std::uint32_t attempt = 0;
    bool conditioned = false;
    if (!kDirect[k](a, l, rhs, c, jitter, attempt, conditioned)) {
      failures += 1;
      continue;
    }
    failures += attempt;

    for (std::size_t ti = 0; ti < c; ++ti) {
      const std::size_t t = targets[ti];
      std::vector<double>& b = beta[t];
      // Columns left out of a standardised system weigh 0.
      for (std::size_t pos = 0; pos < p; ++pos)
        if (!(centred && pos == 0)) b[pos] = 0.0;
      for (std::size_t j = 0; j < k; ++j) b[z[j]] = rhs[ti * k + j] / s[j];
      if (centred) {
        const std::vector<double>& mu = pairwise ? cross.mj[t] : gm.m;
        double icpt = cross.my[t];
        for (std::size_t pos = 1; pos < p; ++pos) icpt -= b[pos] * mu[pos];
        b[0] = icpt;
      }
    }

    // Readiness of the slots this system solved: the job they hold is taken
    // again when they were its only holders, else one the thread keeps.
    std::shared_ptr<const ReadinessJob> held = std::move(ready.pending[targets[0]]);
    for (std::size_t ti = 0; ti < c; ++ti) ready.pending[targets[ti]].reset();
    std::shared_ptr<ReadinessJob> job;
    if (held && held.use_count() == 1) {
      // The last other holder's reads of the job come before this reuse; the
      // job was made mutable (make_shared<ReadinessJob>).
      std::atomic_thread_fence(std::memory_order_acquire);
      job = std::const_pointer_cast<ReadinessJob>(std::move(held));
    } else {
      held.reset();
      job = take_spare_job();
    }
    job->cell.reset();
    job->factor.factor.assign(l, l + k * k);
    job->factor.jitter = jitter;
    job->factor.attempt = attempt;
    job->factor.n = k;
    job->factor.log_det = OnceF64();
    job->lambda_eff = pen + jitter;
    job->base = centred ? 1.0 : 0.0;
    job->k = k;
    job->position.resize(k);
    for (std::size_t j = 0; j < k; ++j)
      job->position[j] = (cfg.add_intercept && z[j] == 0) ? ReadinessJob::kNoPosition : z[j];
    if (job->support_template.size() != p) job->support_template.resize(p);
    std::fill(job->support_template.begin(), job->support_template.end(), 0.0);
    if (cfg.add_intercept) job->support_template[0] = kNaN;
    job->well_conditioned = std::isfinite(job->lambda_eff) && conditioned;
    // The last slot takes the job over: a copy and the local's release are
    // two atomic updates a row, each waiting out the thread's pending stores.
    for (std::size_t ti = 0; ti < c; ++ti) {
      ready.system_of[targets[ti]] = g;
      if (ti + 1 < c)
        ready.pending[targets[ti]] = job;
      else
        ready.pending[targets[ti]] = std::move(job);
    }
  }

  release(ready.systems);
  release(m.cache);
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - m.solve_failures;
  m.solve_failures += std::min(failures, room);
  m.clock_since_solve = 0.0;
  m.weight_since_solve = 0.0;
  m.rows_since_solve = 0;
}

}  // namespace

// ---- the solve ----

void EwRidge::update() {
  const std::size_t n = cfg.n_targets;
  const std::size_t p = this->p();
  const std::size_t R = cfg.ridge.size();
  const std::size_t I = grid();
  const std::size_t n_slots = n * I;
  const bool pairwise = cfg.target_gaps == TargetGaps::pairwise;

  for (EwCov& g : acc.grams.grams) g.flush_pending();
  if (direct_fits(*this)) {
    update_direct(*this);
    return;
  }

  const std::size_t G = acc.grams.grams.size();
  ready.edf.resize(n_slots, kNaN);
  if (ready.support.size() != n_slots) ready.support.resize(n_slots, std::vector<double>(p, kNaN));
  ready.system_of.resize(n_slots, Readiness::kNoSystem);
  ready.pending.resize(n_slots);
  // Systems and factors are kept only when asked for.
  if (keep_factor) {
    ready.systems.resize(G * I);
    cache.resize(G * I);
  }

  auto reset_cadence = [this] {
    clock_since_solve = 0.0;
    weight_since_solve = 0.0;
    rows_since_solve = 0;
  };

  // The next coefficients: every slot NaN until its system says otherwise.
  SolveWork& sw = solve_work();
  std::vector<std::vector<double>>& nb = sw.next;
  nb.resize(n_slots);
  for (std::vector<double>& b : nb) b.assign(p, kNaN);

  AccView& view = sw.view;
  bool windowed = false;
  if (auto o = origin()) windowed = acc.window_difference_into(o->snap->acc, o->x, view);
  if (windowed && !(view.cross.w > 0)) {
    take_coefficients(beta, nb);
    reset_cadence();
    return;
  }
  const std::vector<EwCov>& grams = windowed ? view.grams : acc.grams.grams;
  const Cross& cross = windowed ? view.cross : acc.cross;
  const std::vector<std::uint64_t>& of = acc.grams.of;
  if (grams.size() != G || of.size() < n || cross.c.size() < n || cross.mj.size() < n ||
      cross.my.size() < n)
    invariant_breach("ew_ridge: the accumulator does not cover the targets");

  std::uint64_t failures = 0;

  const bool centred = cfg.add_intercept && !cfg.ridge_decay;
  const bool standardized = cfg.standardize && !cfg.ridge_decay;
  const std::size_t lead = cfg.add_intercept ? 1 : 0;
  const std::size_t nf = cfg.n_features;
  const std::vector<double>& kNoPrior = g_no_prior.value;
  auto prior_of = [this](std::size_t t) -> const std::vector<double>& {
    return cfg.coef_prior && t < cfg.coef_prior->size() ? (*cfg.coef_prior)[t] : kNoPrior;
  };
  auto prior_at = [](const std::vector<double>& pr, std::size_t pos) {
    return pos < pr.size() ? pr[pos] : 0.0;
  };

  std::vector<std::size_t>& targets = sw.targets;
  std::vector<std::uint64_t>& list = sw.list;
  if (sw.jobs.size() != G * I) sw.jobs.resize(G * I);

  for (std::size_t g = 0; g < G; ++g) {
    targets.clear();
    for (std::size_t t = 0; t < n; ++t)
      if (of[t] == g) targets.push_back(t);
    if (targets.empty()) continue;
    const EwCov& gm = grams[g];
    const std::size_t gk = gm.k;
    if (gk != p || gm.m.size() != p || gm.c.size() != p * p)
      invariant_breach("ew_ridge: a gram of the wrong size");
    const double w = gm.w_sum;
    const double pi = gm.prior_scale;

    for (std::size_t inst = 0; inst < I; ++inst) {
      const std::size_t set = inst / R;
      const double lambda = cfg.ridge[inst % R];
      if (lambda == 0 && !(w > 0)) continue;

      list.clear();
      if (cfg.add_intercept) list.push_back(0);
      if (cfg.feature_sets.empty()) {
        for (std::size_t f = 0; f < nf; ++f) list.push_back(f + lead);
      } else {
        for (std::uint64_t f : cfg.feature_sets[set].indices) list.push_back(f + lead);
      }

      // System columns and scales.
      sw.z.clear();
      sw.s.clear();
      for (std::uint64_t pos : list) {
        if (centred && pos == 0) continue;  // the intercept comes from the means
        const double cjj = gm.c[pos * p + pos];
        if (!standardized) {
          sw.z.push_back(pos);
          sw.s.push_back(1.0);
        } else if (centred) {
          if (std::isfinite(cjj) && cjj > 0) {
            sw.z.push_back(pos);
            sw.s.push_back(std::sqrt(std::max(cjj, 0.0)));
          }
        } else {
          const double sj = std::sqrt(std::max(gm.m[pos] * gm.m[pos] + cjj, 0.0));
          if (sj > 0) {
            sw.z.push_back(pos);
            sw.s.push_back(sj);
          }
        }
      }
      const std::size_t k = sw.z.size();
      const double pen = cfg.ridge_decay ? pi * lambda : lambda;

      // Matrix: centred or raw second moments, scaled, plus the penalty.
      sw.a.resize(k * k);
      for (std::size_t i = 0; i < k; ++i) {
        const std::uint64_t zi = sw.z[i];
        for (std::size_t j = 0; j < k; ++j) {
          const std::uint64_t zj = sw.z[j];
          double v = centred ? gm.c[zi * p + zj] : gm.m[zi] * gm.m[zj] + gm.c[zi * p + zj];
          if (cfg.ridge_decay)
            v = w * v;
          else if (standardized)
            v = v / (sw.s[i] * sw.s[j]);
          if (i == j) v = v + pen;
          sw.a[i * k + j] = v;
        }
      }
      // Right-hand sides, one per target of the gram.
      const std::size_t c = targets.size();
      sw.rhs.resize(c * k);
      for (std::size_t ti = 0; ti < c; ++ti) {
        const std::size_t t = targets[ti];
        const std::vector<double>& pr = prior_of(t);
        if (cross.c[t].size() < p || cross.mj[t].size() < p)
          invariant_breach("ew_ridge: cross moments shorter than the row");
        for (std::size_t j = 0; j < k; ++j) {
          const std::uint64_t zj = sw.z[j];
          const double cent = cross.c[t][zj];
          double v;
          if (centred) {
            v = standardized ? cent / sw.s[j] + (lambda * prior_at(pr, zj)) * sw.s[j]
                             : cent + lambda * prior_at(pr, zj);
          } else {
            const double r = cent + cross.my[t] * cross.mj[t][zj];
            if (cfg.ridge_decay)
              v = w * r + pen * prior_at(pr, zj);
            else if (standardized)
              v = r / sw.s[j] + (lambda * prior_at(pr, zj)) * sw.s[j];
            else
              v = r + lambda * prior_at(pr, zj);
          }
          sw.rhs[ti * k + j] = v;
        }
      }

      if (!solve_jittered_into(sw.a, k, sw.fac)) {
        failures += 1;
        if (beta)
          for (std::size_t t : targets) {
            const std::size_t slot = t * I + inst;
            if (slot < beta->size()) nb[slot] = (*beta)[slot];
          }
        continue;
      }
      const JitteredCholesky& fac = sw.fac;
      failures += fac.attempt;
      fac.solve_rhs(sw.rhs, c);

      for (std::size_t ti = 0; ti < c; ++ti) {
        const std::size_t t = targets[ti];
        std::vector<double>& b = nb[t * I + inst];
        // Columns of the list left out of a standardised system weigh 0.
        for (std::uint64_t pos : list)
          if (!(centred && pos == 0)) b[pos] = 0.0;
        for (std::size_t j = 0; j < k; ++j) b[sw.z[j]] = sw.rhs[ti * k + j] / sw.s[j];
        if (centred) {
          const std::vector<double>& mu = pairwise ? cross.mj[t] : gm.m;
          double icpt = cross.my[t];
          for (std::uint64_t pos : list)
            if (pos != 0) icpt -= b[pos] * mu[pos];
          b[0] = icpt;
        }
      }

      // Readiness of the slots this system solved: its last job is taken
      // again when the slots about to leave it were its only holders.
      const std::size_t sys_index = g * I + inst;
      for (std::size_t t : targets) ready.pending[t * I + inst].reset();
      if (sys_index < cache.size()) cache[sys_index].reset();
      std::shared_ptr<ReadinessJob>& job = sw.jobs[sys_index];
      if (job && job.use_count() == 1) {
        // The last other holder's reads of the job come before this reuse.
        std::atomic_thread_fence(std::memory_order_acquire);
        job->cell.reset();
      } else {
        job = std::make_shared<ReadinessJob>();
      }
      job->factor.factor.assign(fac.factor.begin(), fac.factor.end());
      job->factor.jitter = fac.jitter;
      job->factor.attempt = fac.attempt;
      job->factor.n = fac.n;
      job->factor.log_det = OnceF64();
      job->lambda_eff = pen + job->factor.jitter;
      job->base = centred ? 1.0 : 0.0;
      job->k = k;
      job->position.resize(k);
      for (std::size_t j = 0; j < k; ++j)
        job->position[j] = (cfg.add_intercept && sw.z[j] == 0) ? ReadinessJob::kNoPosition : sw.z[j];
      job->support_template.assign(p, kNaN);
      for (std::uint64_t pos : list)
        if (!(cfg.add_intercept && pos == 0)) job->support_template[pos] = 0.0;
      job->well_conditioned = std::isfinite(job->lambda_eff) && job->factor.well_conditioned(sw.cond);
      for (std::size_t t : targets) {
        const std::size_t slot = t * I + inst;
        ready.system_of[slot] = sys_index;
        ready.pending[slot] = job;
      }
      if (keep_factor) {
        if (!ready.systems[sys_index]) ready.systems[sys_index].emplace();
        RidgeSystem& sys = *ready.systems[sys_index];
        sys.a.assign(sw.a.begin(), sw.a.end());
        sys.z.assign(sw.z.begin(), sw.z.end());
        sys.s.assign(sw.s.begin(), sw.s.end());
        sys.mean.assign(k, 0.0);
        if (centred)
          for (std::size_t j = 0; j < k; ++j) sys.mean[j] = gm.m[sw.z[j]];
        sys.centred = centred;
        sys.scale = cfg.ridge_decay ? w : 1.0;
        sys.gram = g;
        // The cache shares the job's factor.
        cache[sys_index] = std::shared_ptr<const JitteredCholesky>(job, &job->factor);
      }
    }
  }

  if (windowed)
    for (std::size_t t = 0; t < n; ++t)
      if (!(view.wj[t] > 0))
        for (std::size_t j = 0; j < I; ++j) std::fill(nb[t * I + j].begin(), nb[t * I + j].end(), kNaN);

  if (!keep_factor) {
    release(ready.systems);
    release(cache);
  }
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - solve_failures;
  solve_failures += std::min(failures, room);
  take_coefficients(beta, nb);
  reset_cadence();
}

// ---- session blend ----

namespace {

// Pools the moments of `slow` (raw weight b) into `live` (raw weight a).
void blend_gram(EwCov& live, const EwCov& slow, double a, double b, double s) {
  const std::size_t k = live.k;
  if (live.m.size() != k || live.c.size() != k * k || slow.m.size() != k || slow.c.size() != k * k)
    invariant_breach("ew_ridge: the slow twin's gram differs in size");
  const double d = a + b;
  const double al = a / d;
  const double be = b / d;
  std::vector<double> m(k), c(k * k), dm(k);
  for (std::size_t i = 0; i < k; ++i) {
    dm[i] = live.m[i] - slow.m[i];
    m[i] = al * live.m[i] + be * slow.m[i];
  }
  const double ab = al * be;
  for (std::size_t i = 0; i < k; ++i) {
    const double ri = ab * dm[i];
    for (std::size_t j = 0; j <= i; ++j)
      c[i * k + j] = (al * live.c[i * k + j] + be * slow.c[i * k + j]) + ri * dm[j];
  }
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < i; ++j) c[j * k + i] = c[i * k + j];
  std::optional<double> q;
  if (live.q_sum && slow.q_sum) q = al * *live.q_sum + be * *slow.q_sum;
  const double prior = (1.0 - s) * live.prior_scale + s * slow.prior_scale;
  live.set_moments(m, c, q, d);
  live.prior_scale = prior;
}

}  // namespace

void EwRidge::session_shrink() {
  if (!cfg.session_shrink || !(*cfg.session_shrink > 0) || !slow) return;
  const double s = *cfg.session_shrink;
  for (EwCov& g : slow->grams.grams) g.flush_pending();
  for (EwCov& g : acc.grams.grams) g.flush_pending();

  bool changed = false;
  const std::size_t n = cfg.n_targets;
  const auto& of = acc.grams.of;
  const auto& sof = slow->grams.of;

  for (std::size_t i = 0; i < acc.grams.grams.size(); ++i) {
    const auto it = std::find(of.begin(), of.end(), i);
    if (it == of.end()) continue;
    const std::size_t t = static_cast<std::size_t>(it - of.begin());
    if (t >= sof.size() || sof[t] >= slow->grams.grams.size()) continue;
    EwCov& live = acc.grams.grams[i];
    const EwCov& sg = slow->grams.grams[sof[t]];
    const double a = live.w_sum * (1.0 - s);
    const double b = sg.w_sum * s;
    if (!(a + b > 0)) continue;
    blend_gram(live, sg, a, b, s);
    changed = true;
  }

  if (acc.wj.size() < n || slow->wj.size() < n)
    invariant_breach("ew_ridge: target weights shorter than the targets");
  std::vector<double> alpha(n, 0.0), beta_w(n, 0.0);
  std::vector<char> blended(n, 0);
  for (std::size_t t = 0; t < n; ++t) {
    const double a = acc.wj[t] * (1.0 - s);
    const double b = slow->wj[t] * s;
    if (!(a + b > 0)) continue;
    acc.wj[t] = a + b;
    alpha[t] = a / (a + b);
    beta_w[t] = b / (a + b);
    TargetMoments::blend(acc.tm, slow->tm, t, alpha[t], beta_w[t]);
    blended[t] = 1;
    changed = true;
  }

  Cross& lc = acc.cross;
  const Cross& sc = slow->cross;
  const double a = lc.w * (1.0 - s);
  const double b = sc.w * s;
  if (a + b > 0) {
    if (lc.c.size() < n || lc.mj.size() < n || lc.my.size() < n || sc.c.size() < n ||
        sc.mj.size() < n || sc.my.size() < n)
      invariant_breach("ew_ridge: cross moments shorter than the targets");
    for (std::size_t t = 0; t < n; ++t) {
      if (!blended[t]) continue;
      const double al = alpha[t];
      const double be = beta_w[t];
      const double dy = lc.my[t] - sc.my[t];
      const std::size_t len = std::min({lc.c[t].size(), sc.c[t].size(), lc.mj[t].size(), sc.mj[t].size()});
      for (std::size_t k = 0; k < len; ++k) {
        const double dx = lc.mj[t][k] - sc.mj[t][k];
        lc.c[t][k] = (al * lc.c[t][k] + be * sc.c[t][k]) + ((al * be) * dx) * dy;
        lc.mj[t][k] = al * lc.mj[t][k] + be * sc.mj[t][k];
      }
      lc.my[t] = al * lc.my[t] + be * sc.my[t];
      if (lc.my_lo.size() != lc.my.size()) lc.my_lo.assign(lc.my.size(), 0.0);
      lc.my_lo[t] = 0.0;
    }
    const std::size_t len = std::min(lc.m.size(), sc.m.size());
    for (std::size_t k = 0; k < len; ++k) lc.m[k] = (a * lc.m[k] + b * sc.m[k]) / (a + b);
    lc.m_lo.assign(lc.m.size(), 0.0);
    lc.mj_lo.assign(lc.mj.size(), std::vector<double>(lc.m.size(), 0.0));
    lc.w = a + b;
    changed = true;
  }

  if (changed && beta) update();
}

}  // namespace kestrune::core
