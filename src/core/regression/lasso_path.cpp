#include "core/regression/lasso_path.h"

#include <bit>
#include <cmath>
#include <iterator>
#include <limits>

#include "core/kernels/basics.h"

namespace kestrune::core {

namespace {

void shape_out(PathCoefs& out, std::size_t n_targets, std::size_t n_pen, std::size_t p) {
  // Resizing keeps the storage of a previous result of the same shape.
  out.resize(n_targets);
  for (auto& per_t : out) {
    per_t.resize(n_pen);
    for (auto& v : per_t) v.assign(p, 0.0);
  }
}

// Coordinate-descent sweeps for one penalty, from b, until a sweep changes no
// coordinate by cd_tol or more or `max_sweeps` have run; true when converged.
// Each coordinate is its sum over i != j in ascending i from 0.0, the
// threshold, then the division by its denominator. For the same bits, two
// things are done less often: the denominator (diagonal plus ridge term) is
// taken once per penalty, and a division by exactly 1 (a unit diagonal with no
// ridge term, about half the coordinates) is left out, x / 1 being x. N > 0
// fixes the width at compile time so the sums unroll; N = 0 reads it from n.
template <std::size_t N>
bool cd_sweeps(std::size_t n_dyn, const double* R, const double* r, const double* sd, const double* denom,
               const std::uint8_t* unit, double tau, std::uint32_t max_sweeps, double tol, double* b) {
  const std::size_t n = N > 0 ? N : n_dyn;
  for (std::uint32_t sweep = 0; sweep < max_sweeps; ++sweep) {
    double change = 0.0;
#pragma GCC unroll 16
    for (std::size_t j = 0; j < n; ++j) {
      if (!(sd[j] > 0)) {
        b[j] = 0.0;
        continue;
      }
      const double* Rj = R + j * n;
      double acc = 0.0;
#pragma GCC unroll 16
      for (std::size_t i = 0; i < j; ++i) acc += Rj[i] * b[i];
#pragma GCC unroll 16
      for (std::size_t i = j + 1; i < n; ++i) acc += Rj[i] * b[i];
      const double z = r[j] - acc;
      double nv;
      if (z > tau) {
        nv = z - tau;
        if (!unit[j]) nv = nv / denom[j];
      } else if (z < -tau) {
        nv = z + tau;
        if (!unit[j]) nv = nv / denom[j];
      } else {
        nv = 0.0;
      }
      const double d = std::fabs(nv - b[j]);
      if (d > change) change = d;  // a NaN change is passed over
      b[j] = nv;
    }
    if (change < tol) return true;
  }
  return false;
}

using SweepFn = bool (*)(std::size_t, const double*, const double*, const double*, const double*,
                         const std::uint8_t*, double, std::uint32_t, double, double*);

// The sweeps for n features: unrolled up to 16, the loop above beyond.
SweepFn sweeps_for(std::size_t n) {
  static constexpr SweepFn fixed[] = {
      &cd_sweeps<0>,  &cd_sweeps<1>,  &cd_sweeps<2>,  &cd_sweeps<3>,  &cd_sweeps<4>,  &cd_sweeps<5>,
      &cd_sweeps<6>,  &cd_sweeps<7>,  &cd_sweeps<8>,  &cd_sweeps<9>,  &cd_sweeps<10>, &cd_sweeps<11>,
      &cd_sweeps<12>, &cd_sweeps<13>, &cd_sweeps<14>, &cd_sweeps<15>, &cd_sweeps<16>};
  return n < std::size(fixed) ? fixed[n] : &cd_sweeps<0>;
}

}  // namespace

std::uint64_t solve_lasso_path(const PathSettings& s, const PathMoments& mo, const PathCoefs* prev,
                               PathCoefs& out, PathWork& work) {
  const std::size_t n = s.n_features;
  const std::size_t a = s.add_intercept ? 1 : 0;
  const std::size_t p = n + a;
  const std::size_t nt = mo.of.size();
  const std::size_t np = s.penalties.size();
  if (mo.cross == nullptr || mo.weights.size() < nt) invariant_breach("lasso path: missing moments");
  const Cross& cross = *mo.cross;
  if (cross.c.size() < nt || cross.mj.size() < nt || cross.my.size() < nt)
    invariant_breach("lasso path: cross moments shorter than the targets");
  shape_out(out, nt, np, p);

  std::vector<double>& sd = work.sd;
  std::vector<double>& R = work.R;
  std::vector<double>& r = work.r;
  std::vector<double>& mu = work.mu;
  std::vector<double>& b = work.b;
  sd.resize(n);
  R.resize(n * n);
  r.resize(n);
  mu.resize(n);
  b.resize(n);
  std::vector<double>& denom = work.denom;
  std::vector<std::uint8_t>& unit = work.unit;
  denom.resize(n);
  unit.resize(n);
  const SweepFn sweeps = sweeps_for(n);

  const double alpha = s.l1_ratio;
  std::uint64_t failures = 0;
  for (std::size_t g = 0; g < mo.grams.size(); ++g) {
    bool any = false;
    for (std::size_t t = 0; t < nt && !any; ++t) any = mo.of[t] == g;
    if (!any) continue;
    const EwCov& gram = mo.grams[g];
    if (gram.m.size() != p || gram.c.size() != p * p) invariant_breach("lasso path: a Gram of the wrong size");
    const std::vector<double>& M = gram.m;
    const std::vector<double>& C = gram.c;

    // Standardisation, once per matrix.
    for (std::size_t j = 0; j < n; ++j) {
      if (a == 1) {
        const double cjj = C[(1 + j) * p + 1 + j];
        sd[j] = cjj > 0 && std::isfinite(cjj) ? std::sqrt(cjj) : 0.0;
      } else {
        double v = M[j] * M[j] + C[j * p + j];
        if (std::isnan(v)) v = 0.0;
        sd[j] = std::sqrt(v > 0 ? v : 0.0);
      }
    }
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t k = 0; k < n; ++k) {
        // Below the diagonal, a moment equal to the bit to its mirror gives the
        // mirror's value (the scales' product is the same either way round).
        const std::size_t cj = (a + j) * p + a + k;
        const std::size_t ck = (a + k) * p + a + j;
        if (k < j && std::bit_cast<std::uint64_t>(C[cj]) == std::bit_cast<std::uint64_t>(C[ck])) {
          R[j * n + k] = R[k * n + j];
          continue;
        }
        double v;
        if (sd[j] > 0 && sd[k] > 0) {
          const double cjk = a == 1 ? C[(1 + j) * p + 1 + k] : M[j] * M[k] + C[j * p + k];
          v = cjk / (sd[j] * sd[k]);
        } else {
          v = j == k ? 1.0 : 0.0;
        }
        R[j * n + k] = v;
      }
    }

    for (std::size_t t = 0; t < nt; ++t) {
      if (mo.of[t] != g) continue;
      auto& dest = out[t];
      if (!(mo.weights[t] > 0)) {
        if (mo.window)
          for (auto& v : dest) v.assign(p, std::numeric_limits<double>::quiet_NaN());
        continue;
      }
      const std::vector<double>& ct = cross.c[t];
      const std::vector<double>& mjt = cross.mj[t];
      if (ct.size() < p || mjt.size() < p) invariant_breach("lasso path: cross moments shorter than p");
      const double my = cross.my[t];
      for (std::size_t j = 0; j < n; ++j) {
        if (!(sd[j] > 0)) {
          r[j] = 0.0;
        } else if (a == 1) {
          r[j] = ct[1 + j] / sd[j];
        } else {
          r[j] = (ct[j] + mjt[j] * my) / sd[j];
        }
        if (a == 1) mu[j] = s.pairwise ? mjt[1 + j] : M[1 + j];
      }

      // Warm start from the previous first penalty, on the current scale.
      for (std::size_t j = 0; j < n; ++j) b[j] = 0.0;
      if (prev != nullptr && t < prev->size() && !(*prev)[t].empty()) {
        const std::vector<double>& pb = (*prev)[t][0];
        for (std::size_t j = 0; j < n && a + j < pb.size(); ++j)
          if (std::isfinite(pb[a + j]) && sd[j] > 0) b[j] = pb[a + j] * sd[j];
      }

      for (std::size_t k = 0; k < np; ++k) {
        const double lam = s.penalties[k];
        const double tau = lam * alpha;
        const double rho = lam * (1.0 - alpha);
        for (std::size_t j = 0; j < n; ++j) {
          denom[j] = R[j * n + j] + rho;
          unit[j] = denom[j] == 1.0;
        }
        if (!sweeps(n, R.data(), r.data(), sd.data(), denom.data(), unit.data(), tau, s.max_cd_iters,
                    s.cd_tol, b.data()))
          ++failures;

        std::vector<double>& v = dest[k];
        for (std::size_t j = 0; j < n; ++j) v[a + j] = sd[j] > 0 ? b[j] / sd[j] : 0.0;
        if (a == 1) {
          double acc = 0.0;
          for (std::size_t j = 0; j < n; ++j)
            if (sd[j] > 0) acc += mu[j] * v[1 + j];
          v[0] = my - acc;
        }
      }
    }
  }
  return failures;
}

}  // namespace kestrune::core
