#pragma once
// Critical values of the correlation-change detector: a configured value, a
// Kolmogorov quantile, or the critical value of a sequential monitoring
// boundary c * t^gamma, found from the probability that a Brownian motion
// stays inside it. That probability needs a diffusion solve, so its root is
// kept in a process-wide bounded cache (the one shared structure,
// mutex-guarded and never locked while computing).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/detectors/corrchange_config.h"

namespace kestrune::core {

// None when the kind takes a configured value and none is set; NaN when the
// settings leave the value undefined (level outside (0, 1), a non-positive
// or non-finite horizon ratio, gamma outside [0, 1/2), or a root the search
// cannot reach within its caps).
std::optional<double> boundary_critical_value(const CorrChangeCfg& cfg);

// P(|W(t)| <= c * t^gamma for all t in (0, 1]) for a standard Brownian motion.
// NaN for a NaN c, gamma outside [0, 1/2), or settings that would need more
// than kBoundaryMaxSteps time steps; 0 for c <= 0.
double boundary_inside_prob(double c, double gamma);

inline constexpr std::uint64_t kBoundaryMaxSteps = 1'000'000;
inline constexpr int kBoundaryMaxBracketSteps = 100;

// The diffusion grid of boundary_inside_prob: 399 interior nodes on (-1, 1)
// and the 400 faces between neighbouring nodes (ends absorbing).
struct BoundaryGrid {
  static constexpr int kNodes = 399;
  static constexpr int kFaces = 400;
  static constexpr double kH = 0.005;
  double c = 0.0;
  double gamma = 0.0;
  // Per-step work, allocated once per evaluation.
  std::vector<double> a_coef;  // kFaces
  std::vector<double> c_coef;  // kFaces
  std::vector<double> rhs;     // kNodes
  std::vector<double> cprime;  // kNodes

  BoundaryGrid(double c_value, double gamma_value);
};

// One theta step (theta = 1 implicit, 1/2 Crank-Nicolson) of length dtau
// starting at tau; overwrites the 399 interior densities in place.
void boundary_theta_step(BoundaryGrid& grid, std::vector<double>& density, double tau,
                         double dtau, double theta);

// Kolmogorov distribution function K(t), and the distribution of max |W| on
// [0, 1]; exposed for the detector's tests and its own readouts.
double kolmogorov_cdf(double t);
double brownian_max_abs_cdf(double c);

namespace detail {
// The cache of unscaled roots keyed by (1 - level, gamma) bit patterns,
// bounded by kBoundaryCacheEntries (core/tuning.h). Past it the oldest stored
// goes; asked again, it is solved again to the same bits, so no output
// depends on the bound.
std::optional<double> boundary_cache_peek(double x, double gamma);
void boundary_cache_store(double x, double gamma, double c0);
// Makes the cache and registers its fork handlers (make_process_stores).
void make_boundary_cache();
}  // namespace detail

}  // namespace kestrune::core
