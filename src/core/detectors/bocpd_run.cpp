/*
 * Validates a change-point configuration, turns it into a numeric prior, and keeps and evaluates
 * the statistics of one run. BocpdCfg::check has to pass first, because the prior builder quietly
 * substitutes defaults for what it cannot use. A run stores only data statistics. The prior joins
 * them when a density is asked for, through factors that depend on the run's weight alone and can
 * therefore be tabulated. Densities come back in log form, with failure reported as false.
 */
#include "core/detectors/bocpd_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "core/kernels/basics.h"

namespace kestrune::core {

namespace {

std::size_t dims(const BocpdCfg& cfg) { return static_cast<std::size_t>(cfg.n_features); }

// The default D + 2 lies one above the strictest bound in check(): with 3 columns it is 5 against
// a bound of 4.
double nu_of(const BocpdCfg& cfg) {
  return cfg.prior_nu ? *cfg.prior_nu : static_cast<double>(cfg.n_features) + 2.0;
}

const char* emission_label(BocpdEmission e) {
  switch (e) {
    case BocpdEmission::gaussian: return "Gaussian";
    case BocpdEmission::diag: return "Diag";
    case BocpdEmission::robust: return "Robust";
  }
  return "Diag";
}

Status check_prior_scale(const std::vector<double>& s, std::size_t d) {
  const std::size_t dd = d * d;
  if (s.size() != 1 && s.size() != dd)
    return Error::compute(
        fmt::format("bocpd: prior_scale is a scalar or a {}x{} matrix, got {} values", d, d, s.size()));
  if (!std::all_of(s.begin(), s.end(), [](double v) { return std::isfinite(v); }))
    return Error::compute("bocpd: prior_scale must be finite");
  // With one column a single value is also a 1x1 matrix; this branch takes it first, so it gets
  // the scalar rule.
  if (s.size() == 1) {
    if (s[0] <= 0)
      return Error::compute(fmt::format(
          "bocpd: a scalar prior_scale is the prior scale of the variance and must be > 0 (got {})",
          message_number(s[0])));
    return {};
  }
  for (std::size_t i = 0; i < d; ++i)
    for (std::size_t k = i + 1; k < d; ++k) {
      const double a = s[i * d + k];
      const double b = s[k * d + i];
      // The tolerance is relative for large entries and absolute near zero: 0 against 1e-13
      // passes, 0 against 1e-11 does not.
      if (std::abs(a - b) > (std::max(std::abs(a), std::abs(b)) + 1.0) * 1e-12)
        return Error::compute(fmt::format(
            "bocpd: a matrix prior_scale must be symmetric; [{}][{}] is {} and [{}][{}] is {}", i, k,
            message_number(a), k, i, message_number(b)));
    }
  auto f = solve_jittered(s, d);
  // A factorisation that needed a later attempt is refused too, since the matrix as given did not
  // factor.
  if (!f || f->attempt != 0)
    return Error::compute(
        "bocpd: a matrix prior_scale must be positive definite -- it is the prior's scale matrix "
        "Ψ₀, and the predictive has no density without one");
  return {};
}

}  // namespace

Status BocpdCfg::check() const {
  const std::size_t d = dims(*this);
  if (d == 0) return Error::compute("bocpd: at least one column is required");
  // The negated comparison also rejects NaN, which `hazard <= 1` would let through; the other
  // negated tests below do the same.
  if (!(hazard > 1) || std::isinf(hazard))
    return Error::compute(
        "bocpd: hazard is the expected rows between changepoints and must be finite and > 1");
  if (!std::isfinite(prior_kappa) || !(prior_kappa > 0))
    return Error::compute("bocpd: prior_kappa must be finite and > 0");
  // The Gaussian emission has ν₀ - D + 1 degrees of freedom at n = 0, so ν₀ > D + 1 leaves more
  // than 2. Learning only adds to ν, so bocpd_density keeps a positive count.
  const double nu0 = nu_of(*this);
  const double bound =
      emission == BocpdEmission::gaussian ? static_cast<double>(n_features) + 1.0 : 1.0;
  if (!std::isfinite(nu0) || !(nu0 > bound))
    return Error::compute(fmt::format(
        "bocpd: prior_nu must be finite and > {} for this emission (got {}); below it the "
        "predictive has no finite variance",
        message_number(bound), message_number(nu0)));
  if (prior_scale) KS_TRY(check_prior_scale(*prior_scale, d));
  if (prior_mean) {
    if (prior_mean->size() != d)
      return Error::compute(
          fmt::format("bocpd: prior_mean must be {} values, got {}", d, prior_mean->size()));
    if (!std::all_of(prior_mean->begin(), prior_mean->end(), [](double v) { return std::isfinite(v); }))
      return Error::compute("bocpd: prior_mean must be finite");
  }
  if (!std::isfinite(robust_beta) || robust_beta < 0)
    return Error::compute("bocpd: robust_beta must be finite and >= 0");
  if (robust_beta > 0 && emission != BocpdEmission::robust)
    return Error::compute(fmt::format(
        "bocpd: robust_beta applies to emission = \"robust\", not {}", emission_label(emission)));
  if (robust_beta <= 0 && emission == BocpdEmission::robust)
    return Error::compute("bocpd: emission = \"robust\" needs robust_beta > 0; at 0 it is \"diag\"");
  if (!(prune_below >= 0 && prune_below < 1))
    return Error::compute("bocpd: prune_below must be in [0, 1)");
  if (max_run < 2) return Error::compute("bocpd: max_run must be >= 2");
  if (!(min_periods >= 0)) return Error::compute("bocpd: min_periods must be >= 0");
  return {};
}

double ln_gamma(double x) {
  static constexpr std::array<double, 9> c = {
      0.99999999999980993,  676.5203681218851,     -1259.1392167224028,
      771.32342877765313,   -176.61502916214059,   12.507343278686905,
      -0.13857109526572012, 9.9843695780195716e-6, 1.5056327351493116e-7};
  // Recurses once at most, because 1 - x is above 0.5 here: 0.25 goes through ln_gamma(0.75). The
  // callers in this file pass positive arguments.
  if (x < 0.5) return std::log(std::numbers::pi / std::sin(std::numbers::pi * x)) - ln_gamma(1.0 - x);
  const double z = x - 1.0;
  double a = c[0];
  for (std::size_t k = 1; k < c.size(); ++k) a += c[k] / (z + static_cast<double>(k));
  const double t = z + 7.5;
  return 0.9189385332046727 + (z + 0.5) * std::log(t) - t + std::log(a);
}

std::vector<double> bocpd_prior_mean(const BocpdCfg& cfg) {
  if (cfg.prior_mean) return *cfg.prior_mean;
  return std::vector<double>(dims(cfg), 0.0);
}

std::vector<double> bocpd_prior_scale(const BocpdCfg& cfg) {
  const std::size_t d = dims(cfg);
  // The full matrix is returned as stored; a lone scalar fills the diagonal, and without a setting
  // the diagonal is 1.
  if (cfg.prior_scale && cfg.prior_scale->size() == d * d) return *cfg.prior_scale;
  const double s = cfg.prior_scale && cfg.prior_scale->size() == 1 ? (*cfg.prior_scale)[0] : 1.0;
  std::vector<double> out(d * d, 0.0);
  for (std::size_t i = 0; i < d; ++i) out[i * d + i] = s;
  return out;
}

BocpdPrior BocpdPrior::of(const BocpdCfg& cfg) {
  return {bocpd_prior_mean(cfg), bocpd_prior_scale(cfg), cfg.prior_kappa, nu_of(cfg)};
}

BocpdRun BocpdRun::empty(std::size_t d, bool full) {
  BocpdRun r;
  r.reset(d, full);
  return r;
}

void BocpdRun::reset(std::size_t d, bool full) {
  len = 0.0;
  n = 0.0;
  mean.assign(d, 0.0);
  m2.assign(full ? d * d : d, 0.0);
  mean_lo.assign(d, 0.0);
}

// With n = t = 0 both quotients are NaN, but the overload called here returns before reading them.
void BocpdRun::update(std::span<const double> x, double t, bool full) {
  const double v = n + t;
  update(x, t, n * t / v, t / v, full);
}

void BocpdRun::update(std::span<const double> x, double t, double g, double share, bool full) {
  // len counts rows and n sums weights, so a row of weight 0 ages the run without touching its
  // statistics.
  len += 1.0;
  if (t <= 0 || n + t <= 0) return;
  const std::size_t d = x.size();
  // A run may arrive with an empty compensation vector; zeros stand for no correction.
  if (mean_lo.size() != d) mean_lo.assign(d, 0.0);
  const double v = n + t;
  // The deviation from the compensated mean, kept in mean_lo until the mean
  // is rewritten below (m2 reads every column's deviation first).
  auto dev = [&](std::size_t f) { return x[f] - mean[f] - mean_lo[f]; };
  // The scatter must be updated before the mean, since g applies to deviations from the old mean.
  // With n = 3, mean 2 and a row 6 of weight 1, g = 0.75 adds 12 to m2, then share = 0.25 moves
  // the mean to 3.
  if (full) {
    for (std::size_t i = 0; i < d; ++i) {
      const double di = dev(i);
      for (std::size_t k = 0; k < d; ++k) m2[i * d + k] += g * di * dev(k);
    }
  } else {
    for (std::size_t f = 0; f < d; ++f) {
      const double df = dev(f);
      m2[f] += g * df * df;
    }
  }
  for (std::size_t f = 0; f < d; ++f) {
    const double s = share * dev(f);
    const double e = mean_lo[f] + s;
    const double next = mean[f] + e;
    // Keeps what rounding lost when e was added to the mean, so many small steps do not vanish in
    // a long run.
    mean_lo[f] = e - (next - mean[f]);
    mean[f] = next;
  }
  n = v;
}

// At n = 0 both c and share are 0, which leaves the pure prior. With κ = 1 and n = 3 both are
// 0.75.
BocpdRunTerms bocpd_run_terms(const BocpdCfg& cfg, const BocpdPrior& prior, double n) {
  const double kn = prior.kappa + n;
  const double nun = prior.nu + n;
  BocpdRunTerms t;
  t.c = n * prior.kappa / kn;
  t.share = n / kn;
  // Evaluated in the same order as n * t / v in update with t = 1, so tabulated and direct
  // learning agree to the bit.
  t.learn_g = n * 1.0 / (n + 1.0);
  t.learn_share = 1.0 / (n + 1.0);
  if (cfg.emission == BocpdEmission::gaussian) {
    const double dd = static_cast<double>(dims(cfg));
    const double dof = nun - dd + 1.0;
    const double half = (dof + dd) / 2.0;
    t.norm = ln_gamma(half) - ln_gamma(dof / 2.0) - (dd / 2.0) * std::log(dof * std::numbers::pi);
  } else {
    // No ν or π here: bocpd_column_prepare puts them into the scale argument of each column.
    t.norm = ln_gamma((nun + 1.0) / 2.0) - ln_gamma(nun / 2.0);
  }
  return t;
}

void BocpdTermTable::cover(const BocpdCfg& cfg, const BocpdPrior& prior, std::size_t want,
                           std::size_t most) {
  want = std::min(want, most);
  const std::size_t have = terms_.size();
  if (want <= have) return;
  // With 4 entries kept, a want of 5 grows the table to 8, or to 6 if `most` is 6. Growth may move
  // the storage, so pointers obtained from find() do not survive it.
  const std::size_t size = std::min(std::max(want, 2 * have), most);
  terms_.reserve(size);
  // Entry k must hold the terms of n = k, because find() uses n as the index.
  for (std::size_t k = have; k < size; ++k)
    terms_.push_back(bocpd_run_terms(cfg, prior, static_cast<double>(k)));
}

void bocpd_posterior_mean(const BocpdPrior& prior, const BocpdRun& run, std::span<double> out) {
  // Equals (κ μ₀ + n mean) / (κ + n), written as a shift away from the prior mean.
  const double share = run.n / (prior.kappa + run.n);
  for (std::size_t f = 0; f < out.size(); ++f)
    out[f] = prior.mean[f] + (run.mean[f] - prior.mean[f]) * share;
}

bool bocpd_density(const BocpdCfg& cfg, const BocpdPrior& prior, const BocpdRun& run,
                   std::span<const double> x, BocpdDensityWork& work, BocpdDensity& out) {
  return bocpd_density(cfg, prior, run, bocpd_run_terms(cfg, prior, run.n), x, work, out);
}

bool bocpd_density(const BocpdCfg& cfg, const BocpdPrior& prior, const BocpdRun& run,
                   const BocpdRunTerms& terms, std::span<const double> x, BocpdDensityWork& work,
                   BocpdDensity& out) {
  const std::size_t d = dims(cfg);
  work.post_mean.resize(d);
  if (cfg.emission != BocpdEmission::gaussian) {
    out.weight = 1.0;
    // One buffer holds both argument lists, scales in the first D places and deviations in the
    // next D, so a single loop takes all the logarithms.
    work.resid.resize(2 * d);
    double* args = work.resid.data();
    if (!bocpd_column_prepare(prior, run, terms, x.first(d), work.post_mean.data(), args, args + d))
      return false;
    for (std::size_t f = 0; f < 2 * d; ++f) args[f] = std::log(args[f]);
    bocpd_column_finish(cfg, prior, run, terms.norm, d, args, args + d, out);
    return true;
  }
  const double dd = static_cast<double>(d);
  bocpd_posterior_mean(prior, run, work.post_mean);
  const double n = run.n;
  const double kn = prior.kappa + n;
  const double nun = prior.nu + n;
  const double c = terms.c;
  out.weight = 1.0;
  const double dof = nun - dd + 1.0;
  if (dof <= 0) return false;
  work.scale.resize(d * d);
  for (std::size_t i = 0; i < d; ++i) {
    const double di = run.mean[i] - prior.mean[i];
    for (std::size_t k = 0; k < d; ++k) {
      const double dk = run.mean[k] - prior.mean[k];
      // Posterior scale matrix: prior, scatter of the run, and a term for the distance between run
      // mean and prior mean. The next line turns it into the scale of the Student-t predictive.
      const double psi = prior.scale[i * d + k] + run.m2[i * d + k] + c * di * dk;
      work.scale[i * d + k] = psi * (kn + 1.0) / (kn * dof);
    }
  }
  if (!solve_jittered_into(work.scale, d, work.chol)) return false;
  work.resid.resize(d);
  for (std::size_t f = 0; f < d; ++f) work.resid[f] = x[f] - work.post_mean[f];
  double q = 0.0;
  // q is the squared distance of the row from the posterior mean, measured through the factored
  // scale matrix without forming an inverse.
  work.chol.quad_forms_into(work.resid, 1, std::span<double>(&q, 1), work.solve);
  const double logdet = work.chol.log_det_once();
  const double half = (dof + dd) / 2.0;
  out.log_norm = terms.norm - logdet / 2.0;
  // A row at the posterior mean has q = 0 and gets exactly log_norm; the density falls as q grows.
  out.log_density = out.log_norm - half * std::log(1.0 + q / dof);
  return true;
}

}  // namespace kestrune::core
