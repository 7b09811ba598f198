/*
 * Runs a forward filter over a Gaussian hidden Markov model and, when learning is on, folds each
 * row back into the states. build accepts only a configuration that passes check_hmm_cfg; without
 * given means, learn holds early rows in buffer until try_seed can turn them into states. For a
 * seeded model, learn filters the row against the model as it stood before that row, then updates
 * counts, states and probabilities. The cached factors follow from the states and counts, so code
 * that changes those clears the cache and prepare_factors rebuilds it. score uses the same filter
 * but is const and works in the thread's own buffers, while look_ahead computes quadratic forms
 * early for models whose states stay fixed.
 */
#include "core/detectors/hmm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/clusters/seeding.h"
#include "core/detectors/detector_names.h"
#include "core/kernels/basics.h"
#include "core/kernels/checked.h"
#include "core/kernels/clock_step.h"
#include "core/kernels/model_state.h"
#include "core/kernels/quad_lanes.h"
#include "core/kernels/thread_scratch.h"

namespace kestrune::core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kLn2Pi = 1.8378770664093453;

// An empty span passes, so a caller that needs n values must check the length too, as filter does.
bool all_finite(std::span<const double> x) {
  for (double v : x)
    if (!std::isfinite(v)) return false;
  return true;
}

// The largest value, NaN ignored, from -inf.
double max_ignoring_nan(std::span<const double> v) {
  double best = -kInf;
  for (double e : v)
    if (e > best) best = e;
  return best;
}

Status fail(std::string msg) { return Error::compute(std::move(msg)); }

constexpr std::size_t kL = kQuadLanes;

// The deviations of row x from the means of states g*kL .. g*kL + kL - 1,
// interleaved by lane; a lane past the last state takes zeros.
void group_deviations(const std::vector<EwCov>& states, std::size_t g, std::size_t n, const double* x,
                      double* d) {
  const std::size_t k = states.size();
  // With k = 5 and four lanes, group 1 holds state 4 in lane 0 and nothing in the other three.
  // Their zeros meet the unit matrix that factors_into puts in the same lanes, so the lane kernels
  // run on defined values.
  for (std::size_t q = 0; q < kL; ++q) {
    const std::size_t j = g * kL + q;
    if (j >= k) {
      for (std::size_t i = 0; i < n; ++i) d[i * kL + q] = 0.0;
      continue;
    }
    const EwCov& st = states[j];
    for (std::size_t i = 0; i < n; ++i) {
      const double lo = i < st.m_lo.size() ? st.m_lo[i] : 0.0;
      // The mean is held in two parts. Taking the large part off first leaves a small difference,
      // so the low part is not lost to rounding.
      d[i * kL + q] = (x[i] - st.m[i]) - lo;
    }
  }
}

}  // namespace

// Stops at the first broken rule, and the order matters: each length is checked before the matrix
// is indexed, and each checked product is tested before it is dereferenced.
Status check_hmm_cfg(const HmmCfg& c) {
  const std::uint64_t n = c.n_features, k = c.k;
  if (n == 0) return fail("hmm: n_features must be >= 1");
  if (k < 2) return fail("hmm: k must be >= 2 (one state is not a Markov chain)");
  if (!(std::isfinite(c.precision_prior) && c.precision_prior > 0))
    return fail(
        "hmm: precision_prior must be finite and > 0; a state's centred co-moments start at zero, "
        "and a zero matrix has no density");
  if (!(std::isfinite(c.transition_prior) && c.transition_prior >= 0))
    return fail("hmm: transition_prior must be finite and >= 0");
  // Written as a negation so that NaN is refused as well.
  if (!(c.min_periods >= 0)) return fail("hmm: min_periods must be >= 0");
  const auto kk = checked_mul(k, k);
  if (c.transition) {
    const auto& t = *c.transition;
    if (!kk || t.size() != *kk) return fail(fmt::format("hmm: transition must be {}x{}, got {}", k, k, t.size()));
    for (std::uint64_t r = 0; r < k; ++r) {
      // -0.0 is the exact identity of addition: it leaves a sum of negative zeros at -0.0, where a
      // start of 0.0 would give 0.0.
      double s = -0.0;
      bool ok = true;
      for (std::uint64_t j = 0; j < k; ++j) {
        const double v = t[r * k + j];
        if (!std::isfinite(v) || v < 0) ok = false;
        s += v;
      }
      // A row of 0.5, 0.3, 0.2 passes within rounding; 0.5, 0.3, 0.1 sums to 0.9 and is refused.
      if (!ok || !(std::fabs(s - 1.0) <= 1e-9))
        return fail(fmt::format("hmm: transition row {} is not a distribution", r));
    }
  }
  // The branch below dereferences covs after testing only means, which this rule makes valid.
  if (c.means.has_value() != c.covs.has_value()) return fail("hmm: means and covs go together");
  if (c.means) {
    const auto kn = checked_mul(k, n);
    const auto knn = kn ? checked_mul(*kn, n) : std::nullopt;
    if (!kn || c.means->size() != *kn)
      return fail(fmt::format("hmm: means must be {}x{}, got {}", k, n, c.means->size()));
    if (!knn || c.covs->size() != *knn)
      return fail(fmt::format("hmm: covs must be {} matrices of {}x{}, got {}", k, n, n, c.covs->size()));
    if (!all_finite(*c.means) || !all_finite(*c.covs)) return fail("hmm: means and covs must be finite");
    const std::size_t nn = static_cast<std::size_t>(n);
    for (std::size_t s = 0; s < k; ++s) {
      std::span<const double> m(c.covs->data() + s * nn * nn, nn * nn);
      for (std::size_t i = 0; i < nn; ++i)
        for (std::size_t j = i + 1; j < nn; ++j) {
          const double cij = m[i * nn + j], cji = m[j * nn + i];
          // The tolerance is relative to the larger entry, with 1 added so that it does not vanish
          // near zero: entries around 1e6 may differ by about 1e-6, entries near zero by about
          // 1e-12.
          if (std::fabs(cij - cji) > 1e-12 * (std::max(std::fabs(cij), std::fabs(cji)) + 1))
            return fail(fmt::format("hmm: covs[{}] must be symmetric; [{}][{}] is {} and [{}][{}] is {}", s,
                                    i, j, message_number(cij), j, i, message_number(cji)));
        }
      auto f = solve_jittered(m, nn);
      // Only success on the first attempt counts: a matrix that needs a later step of the jitter
      // schedule is refused. It is tested as given, before the ridge from precision_prior is
      // added.
      if (!f || f->attempt != 0)
        return fail(fmt::format(
            "hmm: covs[{}] must be positive definite; a state with no density takes no responsibility "
            "for any row",
            s));
    }
  } else {
    // Seeding happens only as rows are learned, so a model that does not learn must come with its
    // states.
    if (!c.learn)
      return fail(
          "hmm: learn = false with no means/covs has nothing to filter with; give the states, or let "
          "it seed them");
    if (c.warm_rows < k) return fail(fmt::format("hmm: warm_rows must be at least k ({}) to seed that many states", k));
  }
  if (c.tvtp && (!kk || c.tvtp->first.size() != *kk || c.tvtp->second.size() != *kk))
    return fail(fmt::format("hmm: tvtp_coef A and B must each be {}x{}", k, k));
  // Per state: means, their compensation, co-moments and a factor; then the
  // counts and the transition matrix.
  const auto nn = checked_mul(n, n);
  // For n = 2 and k = 3 this gives 2 * (4 + 2) * 3 = 36 values for the states and 3 * 9 = 27 for
  // the k x k part, 63 in all. An overflow at one step empties every later optional, so the
  // refusal receives no total instead of a wrapped one.
  const auto per_state = nn ? checked_add(*nn, n) : std::nullopt;
  const auto per_state2 = per_state ? checked_mul(*per_state, 2) : std::nullopt;
  const auto states = per_state2 ? checked_mul(*per_state2, k) : std::nullopt;
  const auto counts = kk ? checked_mul(*kk, 3) : std::nullopt;
  const auto total = states && counts ? checked_add(*states, *counts) : std::nullopt;
  return fixed_state_refusal("hmm", "k", k,
                             "k states of n_features x n_features moments and k x k transitions", total);
}

// The check runs first because the sizes, casts and spans below rely on it. A new model starts
// with equal state probabilities and zero counts, so its first transition matrix comes from the
// prior alone.
Result<Hmm> Hmm::build(HmmCfg cfg) {
  KS_TRY(check_hmm_cfg(cfg));
  const std::size_t n = static_cast<std::size_t>(cfg.n_features);
  const std::size_t k = static_cast<std::size_t>(cfg.k);
  Hmm h;
  h.states.reserve(k);
  for (std::size_t j = 0; j < k; ++j) {
    if (cfg.means) {
      KS_ASSIGN(EwCov e, EwCov::from_moments(n, std::span<const double>(cfg.means->data() + j * n, n),
                                             std::span<const double>(cfg.covs->data() + j * n * n, n * n),
                                             1.0, cfg.precision_prior));
      e.disable_runs();
      h.states.push_back(std::move(e));
    } else {
      EwCov e = EwCov::make(n);
      KS_TRY(e.with_precision_prior(cfg.precision_prior));
      e.disable_runs();
      h.states.push_back(std::move(e));
    }
  }
  h.p.assign(k, 1.0 / static_cast<double>(k));
  h.a.assign(k * k, 0.0);
  // Given states can filter from the first row. This must be read before cfg is moved on the next
  // line.
  h.seeded = cfg.means.has_value();
  h.cfg = std::move(cfg);
  return h;
}

std::vector<std::string> Hmm::output_names(std::uint64_t k) { return hmm_output_names(k); }

void Hmm::state_covariance_into(std::size_t j, std::vector<double>& out) const {
  if (j >= states.size()) invariant_breach("Hmm::state_covariance: no such state");
  const EwCov& s = states[j];
  const std::size_t n = static_cast<std::size_t>(cfg.n_features);
  // The stored moments carry no ridge; it is added to the diagonal of the copy only, so the state
  // itself is unchanged.
  out.assign(s.c.begin(), s.c.end());
  const double ridge = s.precision_prior * s.precision_scale;
  for (std::size_t i = 0; i < n; ++i) out[i * n + i] += ridge;
}

std::vector<double> Hmm::state_covariance(std::size_t j) const {
  std::vector<double> out;
  state_covariance_into(j, out);
  return out;
}

// Each row is counts plus prior, divided by its sum. With k = 2, transition_prior = 1 and counts
// (3, 1), the row is (4, 2) / 6. Given a configured row (0.9, 0.1), the prior adds 1 * 2 * 0.9 =
// 1.8 and 0.2, so the row is (4.8, 1.2) / 6 = (0.8, 0.2). Both forms add k * transition_prior per
// row. A row whose sum is zero becomes uniform.
void Hmm::transition_matrix_into(std::span<double> t) const {
  const std::size_t k = static_cast<std::size_t>(cfg.k);
  const double kd = static_cast<double>(k);
  for (std::size_t i = 0; i < k; ++i) {
    double s = -0.0;
    for (std::size_t j = 0; j < k; ++j) {
      const double prior =
          cfg.transition ? cfg.transition_prior * kd * (*cfg.transition)[i * k + j] : cfg.transition_prior;
      t[i * k + j] = a[i * k + j] + prior;
      s += t[i * k + j];
    }
    for (std::size_t j = 0; j < k; ++j) t[i * k + j] = s > 0 ? t[i * k + j] / s : 1.0 / kd;
  }
}

std::vector<double> Hmm::transition_matrix() const {
  std::vector<double> t(static_cast<std::size_t>(cfg.k * cfg.k));
  transition_matrix_into(t);
  return t;
}

// Predicts the state probabilities through the transition matrix, finds each state's log density
// at x, and combines the two into gamma. It leaves the model untouched: learn decides whether
// gamma becomes the new p.
bool Hmm::filter(std::span<const double> x, std::optional<double> z, std::vector<double>& values,
                 HmmWork& w) const {
  const std::size_t k = static_cast<std::size_t>(cfg.k);
  const std::size_t n = static_cast<std::size_t>(cfg.n_features);
  if (values.size() != 2 * k + 2) values.resize(2 * k + 2);
  // Set before the first return, so a row that cannot be filtered leaves every output NaN.
  std::fill(values.begin(), values.end(), kNaN);
  if (!seeded || !all_finite(x) || x.size() < n) return false;
  // Sized on the first row; a call per buffer per row costs more than the check.
  auto fit = [](std::vector<double>& v, std::size_t size) {
    if (v.size() != size) v.resize(size);
  };
  fit(w.t, k * k);
  fit(w.pi, k);
  fit(w.ell, k);
  fit(w.h, k);
  fit(w.gamma, k);
  fit(w.d, k * n);
  fit(w.q, k);

  const HmmFactors* f = &factors;
  // Being const, this cannot fill the model's cache. When the cache is not valid, the factors are
  // built in the caller's buffers, again for each such call.
  if (!factors.valid) {
    factors_into(w.own, w);
    f = &w.own;
  }
  // Transition matrix.
  const double* T = w.t.data();
  if (f->t.size() == k * k) {
    // On this path w.t is not filled. learn reads w.t only when cfg.learn is set, and then
    // factors_into has left f->t empty.
    T = f->t.data();
  } else if (cfg.tvtp) {
    const auto& A = cfg.tvtp->first;
    const auto& B = cfg.tvtp->second;
    // A missing or non-finite z counts as 0, which leaves the matrix to A alone.
    const double zz = z && std::isfinite(*z) ? *z : 0.0;
    for (std::size_t i = 0; i < k; ++i) {
      double* row = w.t.data() + i * k;
      for (std::size_t j = 0; j < k; ++j) row[j] = A[i * k + j] + B[i * k + j] * zz;
      // Taking the row's maximum off first makes the largest exponent 0, so exp cannot overflow.
      // Entries 1000 and 999 become 1 and 0.368, and after division 0.731 and 0.269.
      const double g = max_ignoring_nan(std::span<const double>(row, k));
      double s = -0.0;
      for (std::size_t j = 0; j < k; ++j) {
        row[j] = std::exp(row[j] - g);
        s += row[j];
      }
      for (std::size_t j = 0; j < k; ++j) row[j] = row[j] / s;
    }
  } else {
    transition_matrix_into(w.t);
  }
  // Predicted probabilities.
  for (std::size_t j = 0; j < k; ++j) {
    // Column j of T collects the ways into state j: with p = (1, 0) and first row (0.9, 0.1), the
    // prediction is (0.9, 0.1).
    double s = 0.0;
    for (std::size_t i = 0; i < k; ++i) s += p[i] * T[i * k + j];
    w.pi[j] = s;
  }
  // The log density of a state is this constant, less half its log-determinant, less half the
  // quadratic form of the deviation.
  const double c0 = -(static_cast<double>(n) / 2.0) * kLn2Pi;
  if (!f->usable) return false;
  // Precomputed forms were solved with the model's own factors, so they are used only when f is
  // that cache. The comparison is by bits: 0.0 against -0.0 counts as a mismatch, which costs one
  // ordinary solve and changes no result.
  const bool ahead = cfg.covariance == Covariance::full && f == &factors && w.ahead_next < w.ahead_rows &&
                     std::memcmp(x.data(), w.ahead_x.data() + w.ahead_next * n, n * sizeof(double)) == 0;
  if (ahead) {
    const double* q = w.ahead_q.data() + w.ahead_next * k;
    ++w.ahead_next;
    for (std::size_t j = 0; j < k; ++j) {
      w.q[j] = q[j];
      w.ell[j] = (c0 - 0.5 * f->log_det[j]) - 0.5 * w.q[j];
    }
  } else if (cfg.covariance == Covariance::full) {
    // Rows seen ahead are of no use once one is not the row filtered.
    w.ahead_rows = 0;
    // The deviations of each group of states from their means, side by side.
    // At least one group's room (rows seen ahead keep two).
    if (w.ld.size() < n * kL) w.ld.resize(n * kL);
    if (w.ly.size() < n * kL) w.ly.resize(n * kL);
    double qs[kL];
    for (std::size_t g = 0; g * kL < k; ++g) {
      group_deviations(states, g, n, x.data(), w.ld.data());
      const std::size_t lanes = std::min(kL, k - g * kL);
      quad_forms_lanes(f->l.data() + g * n * n * kL, w.ld.data(), n, lanes, w.ly.data(), qs);
      for (std::size_t q = 0; q < lanes; ++q) {
        const std::size_t j = g * kL + q;
        w.q[j] = qs[q];
        w.ell[j] = (c0 - 0.5 * f->log_det[j]) - 0.5 * w.q[j];
      }
    }
  } else {
    // Deviations from the state means.
    for (std::size_t j = 0; j < k; ++j) {
      const EwCov& st = states[j];
      for (std::size_t i = 0; i < n; ++i) {
        const double lo = i < st.m_lo.size() ? st.m_lo[i] : 0.0;
        w.d[j * n + i] = (x[i] - st.m[i]) - lo;
      }
    }
    if (cfg.covariance == Covariance::shared) {
      // Every state points at the one mixture factor, so the states differ only in their
      // deviations, and log_det[0] serves them all.
      w.facs.assign(k, &f->shared);
      quad_forms_side_by_side(w.facs, w.d, w.q, w.qwork);
      const double ld = f->log_det[0];
      for (std::size_t j = 0; j < k; ++j) w.ell[j] = (c0 - 0.5 * ld) - 0.5 * w.q[j];
    } else {
      for (std::size_t j = 0; j < k; ++j) {
        const EwCov& st = states[j];
        const double ridge = st.precision_prior * st.precision_scale;
        double sq = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          const double cii = st.c[i * n + i];
          // A diagonal entry that is not above zero counts as zero, leaving the ridge as the
          // variance. factors_into applies the same floor to log_det; the two must stay alike, or
          // the density would mix two different variances.
          const double v = (cii > 0 ? cii : 0.0) + ridge;
          const double di = w.d[j * n + i];
          sq += di * di / v;
        }
        w.ell[j] = (c0 - 0.5 * f->log_det[j]) - 0.5 * sq;
      }
    }
  }
  // One state without a finite density fails the whole row, because the probabilities are shares
  // of a total over all states.
  for (double l : w.ell)
    if (!std::isfinite(l)) return false;
  // A state with no predicted probability gets -inf here, which exp turns into a share of exactly
  // 0.
  for (std::size_t j = 0; j < k; ++j) w.h[j] = w.pi[j] > 0 ? std::log(w.pi[j]) + w.ell[j] : -kInf;
  // Joint scores are scaled by their maximum before exp, since exp(-1000) alone would underflow to
  // 0. Scores -1000 and -1001 give 1 and 0.368, E = 1.368 and gamma = (0.731, 0.269); the log
  // density is -1000 + ln 1.368, about -999.69.
  const double H = max_ignoring_nan(w.h);
  if (!std::isfinite(H)) return false;
  double E = -0.0;
  for (std::size_t j = 0; j < k; ++j) {
    w.h[j] = std::exp(w.h[j] - H);
    E += w.h[j];
  }
  for (std::size_t j = 0; j < k; ++j) w.gamma[j] = w.h[j] / E;
  const double logl = H + std::log(E);
  // The reported state is the likeliest one by prediction, before x is weighed in; a tie goes to
  // the lower index.
  std::size_t best = 0;
  for (std::size_t j = 1; j < k; ++j)
    if (w.pi[j] > w.pi[best]) best = j;
  // A NaN comparison counts as ready.
  if (!(cfg.min_periods > n_eff)) {
    // The first k values are p as it stood before this row, the next k the prediction. The row's
    // own gamma is not among the outputs. While min_periods is not reached the outputs stay NaN
    // but the result is still true, so learning goes on.
    std::copy(p.begin(), p.end(), values.begin());
    std::copy(w.pi.begin(), w.pi.end(), values.begin() + static_cast<std::ptrdiff_t>(k));
    values[2 * k] = static_cast<double>(best);
    values[2 * k + 1] = logl;
  }
  return true;
}

std::size_t Hmm::look_ahead_rows() const { return !cfg.learn && cfg.covariance == Covariance::full ? 32 : 0; }

// Fills the model's own work buffers, which learn filters with. The forms stay right while they
// wait because look_ahead_rows gives 0 for a model that learns.
void Hmm::look_ahead(std::span<const double* const> rows) {
  HmmWork& w = work.v;
  // Emptied before the early returns, so forms from an earlier call cannot be taken after one of
  // them.
  w.ahead_rows = 0;
  w.ahead_next = 0;
  if (look_ahead_rows() == 0 || !seeded) return;
  prepare_factors();
  if (!factors.usable) return;
  const std::size_t k = static_cast<std::size_t>(cfg.k);
  const std::size_t n = static_cast<std::size_t>(cfg.n_features);
  w.ahead_x.resize(rows.size() * n);
  w.ahead_q.resize(rows.size() * k);
  // Rows the filter turns away before their forms are kept out, so that the
  // rest stay in the filter's order.
  std::size_t m = 0;
  for (const double* r : rows) {
    if (!all_finite(std::span<const double>(r, n))) continue;
    std::copy(r, r + n, w.ahead_x.data() + m * n);
    ++m;
  }
  w.ld.resize(2 * n * kL);
  w.ly.resize(2 * n * kL);
  double* d0 = w.ld.data();
  double* d1 = w.ld.data() + n * kL;
  for (std::size_t g = 0; g * kL < k; ++g) {
    const std::size_t lanes = std::min(kL, k - g * kL);
    const double* l = factors.l.data() + g * n * n * kL;
    double q0[kL], q1[kL];
    for (std::size_t r = 0; r < m; r += 2) {
      group_deviations(states, g, n, w.ahead_x.data() + r * n, d0);
      // Five kept rows are solved as (0, 1), (2, 3) and then row 4 alone.
      const bool pair = r + 1 < m;
      if (pair) {
        group_deviations(states, g, n, w.ahead_x.data() + (r + 1) * n, d1);
        quad_forms_lanes_rows2(l, d0, d1, n, lanes, w.ly.data(), q0, q1);
      } else {
        quad_forms_lanes(l, d0, n, lanes, w.ly.data(), q0);
      }
      for (std::size_t q = 0; q < lanes; ++q) {
        // Stored by row and then by state, so that the filter reads the k forms of one row as one
        // run.
        w.ahead_q[r * k + g * kL + q] = q0[q];
        if (pair) w.ahead_q[(r + 1) * k + g * kL + q] = q1[q];
      }
    }
  }
  w.ahead_rows = m;
}

// The mean of the states' ridged covariances, weighted by the weight each has taken in: weights 3
// and 1 count as 0.75 and 0.25. With no weight anywhere, every state counts 1/k.
void Hmm::shared_covariance_into(std::vector<double>& out) const {
  const std::size_t k = static_cast<std::size_t>(cfg.k);
  const std::size_t n = static_cast<std::size_t>(cfg.n_features);
  double total = 0.0;
  for (const EwCov& st : states) total += st.w_sum;
  out.assign(n * n, 0.0);
  for (std::size_t j = 0; j < k; ++j) {
    const EwCov& st = states[j];
    const double om = total > 0 ? st.w_sum / total : 1.0 / static_cast<double>(k);
    const double ridge = st.precision_prior * st.precision_scale;
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t c = 0; c < n; ++c)
        out[r * n + c] += om * (r == c ? st.c[r * n + c] + ridge : st.c[r * n + c]);
  }
}

void Hmm::factors_into(HmmFactors& f, HmmWork& w) const {
  const std::size_t k = static_cast<std::size_t>(cfg.k);
  const std::size_t n = static_cast<std::size_t>(cfg.n_features);
  // Set even if a factor fails below. The failure is then remembered through usable, and the
  // filter turns rows away without trying the same factoring on each one.
  f.valid = true;
  f.usable = true;
  f.log_det.resize(k);
  if (!cfg.learn && !cfg.tvtp) {
    // The counts change only by learning.
    f.t.resize(k * k);
    transition_matrix_into(f.t);
  } else {
    f.t.clear();
  }
  switch (cfg.covariance) {
    case Covariance::full: {
      // Rounded up: five states in groups of four need two groups.
      const std::size_t groups = (k + kL - 1) / kL;
      f.l.resize(groups * n * n * kL);
      bool bad[kL];
      for (std::size_t g = 0; g < groups; ++g) {
        double* m = f.l.data() + g * n * n * kL;
        // Each state's covariance with its ridge, its diagonal plus the first
        // jitter of the schedule, as solve_jittered_into sets it up.
        for (std::size_t q = 0; q < kL; ++q) {
          const std::size_t j = g * kL + q;
          if (j >= k) {
            // A unit matrix factors without trouble, so an empty lane cannot upset the lanes
            // beside it.
            for (std::size_t r = 0; r < n; ++r)
              for (std::size_t e = 0; e <= r; ++e) m[(r * n + e) * kL + q] = r == e ? 1.0 : 0.0;
            continue;
          }
          const EwCov& st = states[j];
          const double* __restrict c = st.c.data();
          double* __restrict mq = m + q;
          const double ridge = st.precision_prior * st.precision_scale;
          double diag = -0.0;
          for (std::size_t i = 0; i < n; ++i) diag += c[i * n + i] + ridge;
          // The jitter follows the mean of the ridged diagonal, so it suits the data's units:
          // diagonal entries 2 and 4 give 3. If the sum is not positive, or is NaN, the scale is
          // 1.
          const double sc = diag > 0.0 ? diag / static_cast<double>(n) : 1.0;
          const double jitter = kJitterSchedule[0] * sc;
          // The lower triangle only: nothing reads the upper one.
          for (std::size_t r = 0; r < n; ++r) {
            for (std::size_t e = 0; e < r; ++e) mq[(r * n + e) * kL] = c[r * n + e];
            mq[(r * n + r) * kL] = (c[r * n + r] + ridge) + jitter;
          }
        }
        cholesky_lanes(m, n, bad);
        for (std::size_t q = 0; q < kL && g * kL + q < k; ++q) {
          const std::size_t j = g * kL + q;
          if (bad[q]) {
            // The plain factor failed: the jitter schedule from its start.
            state_covariance_into(j, w.cov);
            if (!solve_jittered_into(w.cov, n, w.fac)) {
              // One state without a factor makes the whole set unusable, though the loop still
              // handles the remaining states.
              f.usable = false;
              continue;
            }
            for (std::size_t e = 0; e < n * n; ++e) m[e * kL + q] = w.fac.factor[e];
            f.log_det[j] = w.fac.log_det_once();
            continue;
          }
          double ls = -0.0;
          // The determinant is the squared product of the factor's diagonal: entries 2 and 3 give
          // 2 * (ln 2 + ln 3) = ln 36.
          for (std::size_t i = 0; i < n; ++i) ls += std::log(m[(i * n + i) * kL + q]);
          f.log_det[j] = 2.0 * ls;
        }
      }
      break;
    }
    case Covariance::shared:
      shared_covariance_into(w.cov);
      if (solve_jittered_into(w.cov, n, f.shared))
        f.log_det[0] = f.shared.log_det_once();
      else
        f.usable = false;
      break;
    case Covariance::diagonal:
      for (std::size_t j = 0; j < k; ++j) {
        const EwCov& st = states[j];
        const double ridge = st.precision_prior * st.precision_scale;
        // No matrix is factored here, so usable stays true; a sum that is not finite is caught by
        // the filter's check on the log densities.
        double sl = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          const double cii = st.c[i * n + i];
          sl += std::log((cii > 0 ? cii : 0.0) + ridge);
        }
        f.log_det[j] = sl;
      }
      break;
  }
}

void Hmm::prepare_factors() {
  if (!seeded || factors.valid) return;
  factors_into(factors, work.v);
}

void Hmm::decay_all(double lam) {
  // The prior is not decayed, so fading counts let the transition matrix drift back to it. With
  // prior 1 and factor 0.5, counts (3, 1) become (1.5, 0.5), and the first probability goes from
  // 4/6 to 2.5/4.
  for (double& v : a) v = lam * v;
  // A state without weight stays as it is; the others lose weight, not moments.
  for (EwCov& s : states)
    if (s.w_sum > 0) s.decay_without_row({}, lam);
  factors.clear();
}

// Gives each held row wholly to its nearest centre. p and the counts are left as they were, so the
// first filtered row starts from the probabilities set earlier.
void Hmm::try_seed() {
  const std::size_t k = static_cast<std::size_t>(cfg.k);
  const std::size_t n = static_cast<std::size_t>(cfg.n_features);
  std::vector<std::vector<double>> rows;
  std::vector<double> weights;
  rows.reserve(buffer.size());
  weights.reserve(buffer.size());
  for (const auto& [r, wt] : buffer) {
    rows.push_back(r);
    weights.push_back(wt);
  }
  const std::vector<double> ones(n, 1.0);
  auto centres = seed_centres(rows, weights, k, cfg.seed_rule, cfg.seed, true, ones);
  // Without centres the buffer is kept, and learn tries again on a later row of positive weight.
  if (!centres) return;
  for (const auto& [r, wt] : buffer) {
    std::size_t best = 0;
    // NaN stands for no distance yet. A centre at a NaN distance is passed over, and equal
    // distances keep the lower index.
    double best_d = kNaN;
    for (std::size_t j = 0; j < centres->size(); ++j) {
      const auto& c = (*centres)[j];
      const std::size_t m = std::min(r.size(), c.size());
      double d = 0.0;
      for (std::size_t i = 0; i < m; ++i) d += (r[i] - c[i]) * (r[i] - c[i]);
      if (std::isnan(d)) continue;
      if (std::isnan(best_d) || d < best_d) {
        best = j;
        best_d = d;
      }
    }
    // The factor is 1.0 because learn has already decayed the held weights row by row; decaying
    // here would count that time twice.
    states[best].push(r, 1.0, wt);
  }
  buffer.clear();
  seeded = true;
  factors.clear();
}

double Hmm::learn(std::span<const double> x, std::span<const std::optional<double>> y,
                  const DecayStep& step, double w, std::vector<double>& values) {
  const std::size_t k = static_cast<std::size_t>(cfg.k);
  // Done before the filter so that it uses the cache instead of building factors in its work
  // buffers.
  prepare_factors();
  const std::optional<double> z = cfg.tvtp && !y.empty() ? y[0] : std::nullopt;
  HmmWork& wk = work.v;
  // Must come before every update below: the outputs describe the row as seen by a model that has
  // not learned it.
  const bool ok = filter(x, z, values, wk);
  const double lam = step.factor_for(cfg.decay);
  const double n_before = n_eff;
  for (auto& row : buffer) row.second = lam * row.second;
  // Zero, negative and NaN weights all land here. Time passes for the weights, but p stays and
  // nothing is taken in; without learning, the states do not decay either.
  if (!(w > 0)) {
    n_eff = lam * n_eff;
    if (cfg.learn) decay_all(lam);
    prepare_factors();
    return n_before;
  }
  // With factor 0.5, weight 1 and n_eff 4, the new value is 3.
  n_eff = lam * n_eff + w;
  if (!seeded) {
    // Neither the seeding nor a state may take in a non-finite value.
    const std::size_t n = static_cast<std::size_t>(cfg.n_features);
    if (x.size() >= n && all_finite(x.first(n))) buffer.emplace_back(std::vector<double>(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n)), w);
    // The row that completes the seeding is already in the states once this returns, and its
    // outputs are NaN because the filter ran before the seeding.
    if (buffer.size() >= cfg.warm_rows) try_seed();
    prepare_factors();
    return n_before;
  }
  if (!ok) {
    solve_failures = sat_inc(solve_failures);
    // The row's weight is taken back out: only the decay remains.
    n_eff = lam * n_before;
    if (cfg.learn) decay_all(lam);
    prepare_factors();
    return n_before;
  }
  if (cfg.learn) {
    if (!cfg.tvtp) {
      // wk.t is the transition matrix of this row, before its update.
      const double L = max_ignoring_nan(wk.ell);
      wk.xi.resize(k * k);
      wk.e.resize(k);
      for (std::size_t j = 0; j < k; ++j) wk.e[j] = std::exp(wk.ell[j] - L);
      double X = 0.0;
      for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j < k; ++j) {
          const double v = p[i] * wk.t[i * k + j] * wk.e[j];
          wk.xi[i * k + j] = v;
          X += v;
        }
      for (std::size_t e = 0; e < k * k; ++e) a[e] = X > 0 ? lam * a[e] + wk.xi[e] * w / X : lam * a[e];
    }
    // Each state takes the row by its share of w, so the shares add up to w. A state with a tiny
    // share still decays by lam.
    for (std::size_t j = 0; j < k; ++j) states[j].push(x, lam, wk.gamma[j] * w);
    factors.clear();
  }
  // Runs with learning off too, since the filter must carry its probabilities forward. It follows
  // the count update, which needs the old p.
  std::copy(wk.gamma.begin(), wk.gamma.end(), p.begin());
  // The next row, learned or scored, filters against the states as they now are.
  prepare_factors();
  return n_before;
}

double Hmm::score(std::span<const double> x, std::span<const std::optional<double>> y, double,
                  std::vector<double>& values) const {
  // Score runs on many threads at once: its buffers are the thread's own.
  HmmWork& wk = thread_scratch<HmmWork>();
  const std::optional<double> z = cfg.tvtp && !y.empty() ? y[0] : std::nullopt;
  // The returned flag is not needed: a row that could not be filtered shows as NaN in values.
  filter(x, z, values, wk);
  return n_eff;
}

double Hmm::score(std::span<const double> x, double dt, std::vector<double>& values) const {
  return score(x, std::span<const std::optional<double>>{}, dt, values);
}

std::vector<std::vector<double>> Hmm::coef() const {
  std::vector<std::vector<double>> out;
  out.reserve(states.size());
  for (const EwCov& s : states) out.push_back(s.m);
  return out;
}

Result<Hmm> Hmm::from_state(std::uint32_t schema_version, Hmm saved) {
  KS_TRY(restore_in_place(schema_version, saved));
  return saved;
}

Status Hmm::restore_in_place(std::uint32_t schema_version, Hmm& saved) {
  KS_TRY(check_state_schema(schema_version));
  const std::uint64_t k = saved.cfg.k, n = saved.cfg.n_features;
  const auto kk = checked_mul(k, k);
  const auto nn = checked_mul(n, n);
  // The order of the tests keeps the overflowed products from being dereferenced; the loops below
  // put ok first for the same reason.
  bool ok = kk && nn && saved.states.size() == k && saved.p.size() == k && saved.a.size() == *kk;
  // The configuration's matrices are indexed by every filtered row; the
  // accumulators hold no block of rows waiting to be folded in.
  if (ok && saved.cfg.transition) ok = saved.cfg.transition->size() == *kk;
  if (ok && saved.cfg.tvtp) ok = saved.cfg.tvtp->first.size() == *kk && saved.cfg.tvtp->second.size() == *kk;
  for (const EwCov& s : saved.states)
    ok = ok && s.k == n && s.m.size() == n && s.c.size() == *nn && s.pending.block_rows == 0 &&
         s.pending.x.empty();
  for (const auto& r : saved.buffer) ok = ok && r.first.size() == n;
  if (!ok) return StateError::invalid("hmm: the state has the wrong shape");
  // The counts are bounded by the lists read above; now the build's checks.
  if (Status cfg_ok = check_hmm_cfg(saved.cfg); !cfg_ok.ok()) return StateError::invalid(cfg_ok.error().message);
  // Warm rows go into the states as they stand once the seeding runs: only
  // finite rows with a finite weight are ever held.
  for (const auto& [r, wt] : saved.buffer)
    if (!all_finite(r) || !std::isfinite(wt) || wt < 0)
      return StateError::invalid("hmm: a held warm-up row is not finite");
  reset_runs_of_accumulators(saved.states);
  // The cache is not part of the saved record, so it starts empty and is rebuilt from the restored
  // states when next needed.
  saved.factors = HmmFactors{};
  return Status{};
}

}  // namespace kestrune::core
