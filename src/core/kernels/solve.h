#pragma once
// Symmetric positive (semi-)definite solves: Cholesky, retried with a growing
// multiple of the mean diagonal added when the plain factorisation fails.
// A factor answers solves, quadratic forms, the inverse diagonal and the
// log-determinant. Matrices are flat row-major slices; a set of c vectors of
// length n is a flat slice with vector j at positions j*n .. j*n + n - 1.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestrune::core {

// Multiples of the mean diagonal tried in turn; index = `attempt`.
inline constexpr std::array<double, 5> kJitterSchedule = {0.0, 1e-12, 1e-9, 1e-6, 1e-3};

// A value computed on first request and kept. Safe to fill and read from
// several threads: racing fillers compute the same value, the first store
// wins. Copies carry the value (or its absence).
class OnceF64 {
 public:
  OnceF64() = default;
  OnceF64(const OnceF64& o) { copy_from(o); }
  OnceF64& operator=(const OnceF64& o) {
    if (this != &o) copy_from(o);
    return *this;
  }

  template <class F>
  double get_or_compute(F&& compute) const {
    if (ready_.load(std::memory_order_acquire)) return value_.load(std::memory_order_relaxed);
    double v = compute();
    bool expected = false;
    // Claim the cell, publish the value, then mark it ready.
    if (claimed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      value_.store(v, std::memory_order_relaxed);
      ready_.store(true, std::memory_order_release);
    }
    return v;
  }
  std::optional<double> peek() const {
    if (!ready_.load(std::memory_order_acquire)) return std::nullopt;
    return value_.load(std::memory_order_relaxed);
  }

 private:
  void copy_from(const OnceF64& o) {
    auto v = o.peek();
    value_.store(v ? *v : 0.0, std::memory_order_relaxed);
    claimed_.store(v.has_value(), std::memory_order_relaxed);
    ready_.store(v.has_value(), std::memory_order_release);
  }
  mutable std::atomic<double> value_{0.0};
  mutable std::atomic<bool> claimed_{false};
  mutable std::atomic<bool> ready_{false};
};

// A factored symmetric matrix: factor * factor^T = A + jitter * I.
struct JitteredCholesky {
  std::vector<double> factor;  // n*n row-major, lower triangular (strict upper zero)
  double jitter = 0.0;
  std::uint32_t attempt = 0;   // index into kJitterSchedule that succeeded
  OnceF64 log_det;             // ln det(A + jitter*I), filled by log_det_once
  std::size_t n = 0;

  // X with (A + jitter I) X = B for c right-hand sides.
  std::vector<double> solve_matrix(std::span<const double> b, std::size_t c) const;
  // The same on an owned n x c block (c vectors of n, one after another); the
  // block is overwritten with X and handed back.
  std::vector<double> solve_in_place(std::vector<double> b, std::size_t c) const;
  // Allocation-free form: overwrites the c vectors of `b` with their solutions.
  void solve_rhs(std::span<double> b, std::size_t c) const;

  // q_j = max(0, b_j^T (A + jitter I)^-1 b_j) for the c rows b_j of n values.
  std::vector<double> quad_forms(std::span<const double> rows, std::size_t n_cols,
                                 std::size_t c) const;
  // Allocation-free form: `out` takes c values; `work` grows to n once.
  void quad_forms_into(std::span<const double> rows, std::size_t c, std::span<double> out,
                       std::vector<double>& work) const;

  // Diagonal of (A + jitter I)^-1.
  std::vector<double> inverse_diagonal(std::size_t n_cols) const;
  // Allocation-free form: `out` takes n values; `work` grows to 4n once.
  void inverse_diagonal_into(std::span<double> out, std::vector<double>& work) const;

  // 2 * sum ln L_ii, computed on first request and kept.
  double log_det_once() const;

  // Cheap bound on the growth of L^-1: false when the factor cannot be trusted.
  bool well_conditioned() const;
  // Allocation-free form: `work` grows to n once.
  bool well_conditioned(std::vector<double>& work) const;
};

// Factors the n x n matrix `a` (n*n values), retrying with jitter; none when
// all five attempts fail. `a` is not changed.
std::optional<JitteredCholesky> solve_jittered(std::span<const double> a, std::size_t n);
// The same into an existing record, reusing its storage; false when all fail
// (the record is then unusable until the next success).
bool solve_jittered_into(std::span<const double> a, std::size_t n, JitteredCholesky& out);

// Lower Cholesky factor of the n x n matrix `a`, strict upper triangle zeroed;
// none when a pivot is not > 0 (NaN included) or its root is infinite or 0.
std::optional<std::vector<double>> cholesky_lower(std::span<const double> a, std::size_t n);
// In place on an n x n row-major block: reads the lower triangle, writes L.
bool cholesky_lower_in_place(std::span<double> m, std::size_t n);

struct QuadFormsJittered {
  std::vector<double> forms;
  double log_det = 0.0;
  std::uint32_t attempt = 0;
};
// Factor, then the c quadratic forms of `rows`, then the log-determinant.
std::optional<QuadFormsJittered> quad_forms_jittered(std::span<const double> a, std::size_t n,
                                                     std::span<const double> rows,
                                                     std::size_t c);

struct SpdSolveJittered {
  std::vector<double> x;  // c vectors of n
  std::uint32_t attempt = 0;
};
// Factor, then solve for the c right-hand sides of `b`.
std::optional<SpdSolveJittered> solve_spd_jittered(std::span<const double> a, std::size_t n,
                                                   std::span<const double> b, std::size_t c);

}  // namespace kestrune::core
