#include "core/kernels/solve.h"
#include "core/kernels/solve_fixed.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace kestrune::core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Eigen::MatrixXd to_eigen(const std::vector<double>& a, std::size_t n) {
  Eigen::MatrixXd m(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) m(i, j) = a[i * n + j];
  return m;
}

// A random symmetric positive definite matrix B B^T + n I.
std::vector<double> random_spd(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Eigen::MatrixXd b(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) b(i, j) = u(rng);
  Eigen::MatrixXd a = b * b.transpose() + static_cast<double>(n) * Eigen::MatrixXd::Identity(n, n);
  std::vector<double> out(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) out[i * n + j] = a(i, j);
  return out;
}

TEST(JitteredSolve, EmptyMatrix) {
  auto f = solve_jittered({}, 0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->attempt, 0u);
  EXPECT_EQ(f->jitter, 0.0);
  EXPECT_EQ(f->log_det_once(), 0.0);
  EXPECT_TRUE(std::signbit(f->log_det_once()));
  EXPECT_EQ(f->quad_forms({}, 0, 3), std::vector<double>(3, 0.0));
  // No columns: right-hand sides are empty (no element may be addressed).
  std::vector<double> none;
  f->solve_rhs(none, 2);
  EXPECT_TRUE(f->solve_matrix({}, 3).empty());
  EXPECT_TRUE(f->well_conditioned());
}

// Attempts against matrices whose definiteness sits at known places on the
// schedule; s is the mean diagonal (1 when the diagonal sum is not > 0).
TEST(JitteredSolve, AttemptSchedule) {
  struct Case {
    const char* name;
    std::vector<double> a;
    std::size_t n;
    std::optional<std::uint32_t> attempt;  // none: all five fail
    double jitter;
  };
  std::vector<Case> cases = {
      {"positive definite", {4, 1, 1, 3}, 2, 0u, 0.0},
      // Second pivot exactly 0; mean diagonal 2.5.
      {"singular", {1, 2, 2, 4}, 2, 1u, 2.5e-12},
      // Smallest eigenvalue -5e-10 with s about 2/3: 1e-12 s is too small, 1e-9 s enough.
      {"slightly indefinite", {1, 0, 0, 0, 1, 0, 0, 0, -5e-10}, 3, 2u, 1e-9 * ((2 - 5e-10) / 3)},
      {"needs 1e-6", {1, 0, 0, -2e-7}, 2, 3u, 1e-6 * ((1 - 2e-7) / 2)},
      // Diagonal sum <= 0: absolute scale 1, the last attempt adds 1e-3.
      {"non-positive trace", {-5e-4, 0, 0, 1e-4}, 2, 4u, 1e-3},
      {"negative eigenvalue", {2, 0, 0, -1}, 2, std::nullopt, 0.0},
      {"NaN diagonal", {kNaN, 0, 0, 1}, 2, std::nullopt, 0.0},
      {"NaN off-diagonal", {1, kNaN, kNaN, 1}, 2, std::nullopt, 0.0},
      {"NaN in last row", {1, 0, 0, 0, 1, 0, kNaN, 0, 1}, 3, std::nullopt, 0.0},
      {"infinite diagonal", {kInf, 0, 0, 1}, 2, std::nullopt, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = solve_jittered(c.a, c.n);
    ASSERT_EQ(f.has_value(), c.attempt.has_value());
    if (!f) continue;
    EXPECT_EQ(f->attempt, *c.attempt);
    EXPECT_EQ(f->jitter, c.jitter);
    // L L^T reproduces A + jitter I, and the strict upper triangle is zero.
    Eigen::MatrixXd l = to_eigen(f->factor, c.n);
    for (std::size_t i = 0; i < c.n; ++i)
      for (std::size_t j = i + 1; j < c.n; ++j) EXPECT_EQ(l(i, j), 0.0);
    Eigen::MatrixXd want = to_eigen(c.a, c.n) + f->jitter * Eigen::MatrixXd::Identity(c.n, c.n);
    EXPECT_LT((l * l.transpose() - want).cwiseAbs().maxCoeff(), 1e-12);
  }
}

TEST(JitteredSolve, AnswersAgreeWithDirectInverse) {
  for (std::size_t n : {1u, 3u, 8u}) {
    SCOPED_TRACE(n);
    auto a = random_spd(n, 100 + n);
    auto f = solve_jittered(a, n);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->attempt, 0u);
    Eigen::MatrixXd inv = to_eigen(a, n).partialPivLu().inverse();
    // Two right-hand sides, one after the other.
    std::vector<double> b(2 * n);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::sin(1.0 + static_cast<double>(i));
    auto x = f->solve_matrix(b, 2);
    EXPECT_EQ(f->solve_in_place(b, 2), x);
    auto spd = solve_spd_jittered(a, n, b, 2);
    ASSERT_TRUE(spd);
    EXPECT_EQ(spd->x, x);
    auto qf = f->quad_forms(b, n, 2);
    for (std::size_t j = 0; j < 2; ++j) {
      Eigen::VectorXd bj = Eigen::Map<const Eigen::VectorXd>(&b[j * n], n);
      Eigen::VectorXd want = inv * bj;
      for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(x[j * n + i], want(i), 1e-12);
      EXPECT_NEAR(qf[j], bj.dot(want), 1e-12);
    }
    auto diag = f->inverse_diagonal(n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(diag[i], inv(i, i), 1e-14);
    const double ld = std::log(to_eigen(a, n).partialPivLu().determinant());
    EXPECT_NEAR(f->log_det_once(), ld, 1e-11);
    auto both = quad_forms_jittered(a, n, b, 2);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->forms, qf);
    EXPECT_EQ(both->log_det, f->log_det_once());
    EXPECT_TRUE(f->well_conditioned());
  }
  std::vector<double> bad = {1, 0, 0, -1};
  EXPECT_FALSE(solve_spd_jittered(bad, 2, std::vector<double>{1, 1}, 1));
  EXPECT_FALSE(quad_forms_jittered(bad, 2, std::vector<double>{1, 1}, 1));
}

TEST(JitteredSolve, QuadFormRoundingBelowZeroGivesZero) {
  // A badly conditioned factor and a row nearly in its range: the computed
  // b^T A^-1 b comes out far below 0 before the clamp.
  JitteredCholesky f;
  f.n = 4;
  f.factor = {0x1.204ff4a297b7p-19,  0,  0,  0,  0x1.ba275a83212b2p-1, 0x1.f55a3e7b6e801p-22,
              0,  0,  -0x1.7a430316b8393p-1, -0x1.f0a7d59e773b9p-1, 0x1.a2faeeddb801p-18, 0,
              -0x1.ee598ce2efecp-1, -0x1.e03f795cc3e8cp-3, -0x1.83be9bda637efp-1,
              0x1.87df5d6208893p-23};
  std::vector<double> row = {0x1.23940488f124fp-21, 0x1.bf29884e1a9c8p-3,
                             -0x1.7e8be78c57491p-3, -0x1.f3f315ef0d31dp-3};
  std::vector<double> y = row;
  f.solve_rhs(y, 1);
  double raw = 0.0;
  for (int k = 0; k < 4; ++k) raw += row[k] * y[k];
  ASSERT_LT(raw, 0.0);
  EXPECT_EQ(f.quad_forms(row, 4, 1), std::vector<double>{0.0});
  // A NaN row is not hidden as 0.
  std::vector<double> nan_row = {kNaN, 0, 0, 0};
  EXPECT_TRUE(std::isnan(f.quad_forms(nan_row, 4, 1)[0]));
}

TEST(JitteredSolve, WellConditioned) {
  struct Case {
    const char* name;
    std::vector<double> l;
    std::size_t n;
    bool want;
  };
  std::vector<Case> cases = {
      {"identity", {1, 0, 0, 1}, 2, true},
      {"zero diagonal", {1, 0, 0, 0}, 2, false},
      {"negative diagonal", {1, 0, 0, -1}, 2, false},
      {"NaN diagonal", {kNaN, 0, 0, 1}, 2, false},
      {"infinite diagonal", {kInf, 0, 0, 1}, 2, false},
      // 1 / 1e-160 passes the 1e150 growth limit at the first step.
      {"growth past 1e150", {1e-160, 0, 0, 1}, 2, false},
      // Growth carried down a column: x_1 = 1 + 1e100 * 1e60.
      {"growth through a column", {1e-100, 0, 1e60, 1}, 2, false},
      // No single step exceeds 1e150, but n^2 g h^2 = 4e301 does.
      {"product bound", {1e-100, 0, 0, 1e101}, 2, false},
      {"product within bound", {1e-100, 0, 0, 1e99}, 2, true},
  };
  for (const auto& c : cases) {
    JitteredCholesky f;
    f.n = c.n;
    f.factor = c.l;
    EXPECT_EQ(f.well_conditioned(), c.want) << c.name;
  }
}

TEST(JitteredSolve, LogDetIsComputedOnceAndSharedSafely) {
  auto a = random_spd(16, 7);
  auto f = solve_jittered(a, 16);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->log_det.peek());
  const JitteredCholesky& shared = *f;
  std::vector<double> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&, t] { seen[t] = shared.log_det_once(); });
  for (auto& th : threads) th.join();
  for (double v : seen) EXPECT_EQ(v, seen[0]);
  ASSERT_TRUE(f->log_det.peek());
  EXPECT_EQ(*f->log_det.peek(), seen[0]);
  // A copy keeps the value; refactoring into the record clears it.
  JitteredCholesky copy = *f;
  EXPECT_EQ(copy.log_det.peek(), f->log_det.peek());
  ASSERT_TRUE(solve_jittered_into(std::vector<double>{2.0}, 1, copy));
  EXPECT_FALSE(copy.log_det.peek());
  EXPECT_DOUBLE_EQ(copy.log_det_once(), std::log(2.0));
}

// The straightforward loops the kernels were first written as. The kernels
// must give the same bits: every value is a fixed sequence of roundings that
// resumed runs and other thread counts rely on.
namespace plain {

bool cholesky(std::vector<double>& m, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) {
    double* lj = &m[j * n];
    for (std::size_t i = j; i < n; ++i) {
      double* li = &m[i * n];
      double s = li[j];
      for (std::size_t k = 0; k < j; ++k) s -= li[k] * lj[k];
      if (i == j) {
        if (!(s > 0.0)) return false;
        double r = std::sqrt(s);
        if (std::isinf(r) || r == 0.0) return false;
        li[j] = r;
      } else {
        li[j] = s / lj[j];
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = i + 1; k < n; ++k) m[i * n + k] = 0.0;
  return true;
}

struct Factor {
  std::vector<double> l;
  double jitter = 0.0;
  std::uint32_t attempt = 0;
};

std::optional<Factor> jittered(const std::vector<double>& a, std::size_t n) {
  double diag = -0.0;
  for (std::size_t i = 0; i < n; ++i) diag += a[i * n + i];
  const double s = diag > 0.0 ? diag / static_cast<double>(n) : 1.0;
  for (std::uint32_t attempt = 0; attempt < kJitterSchedule.size(); ++attempt) {
    Factor f{a, kJitterSchedule[attempt] * s, attempt};
    for (std::size_t i = 0; i < n; ++i) f.l[i * n + i] = a[i * n + i] + f.jitter;
    if (cholesky(f.l, n)) return f;
  }
  return std::nullopt;
}

void solve(const std::vector<double>& l, std::size_t n, double* x) {
  for (std::size_t i = 0; i < n; ++i) {
    double s = x[i];
    for (std::size_t k = 0; k < i; ++k) s -= l[i * n + k] * x[k];
    x[i] = s / l[i * n + i];
  }
  for (std::size_t i = n; i-- > 0;) {
    double s = x[i];
    for (std::size_t k = i + 1; k < n; ++k) s -= l[k * n + i] * x[k];
    x[i] = s / l[i * n + i];
  }
}

double quad_form(const std::vector<double>& l, std::size_t n, const double* b) {
  std::vector<double> w(b, b + n);
  solve(l, n, w.data());
  double q = -0.0;
  for (std::size_t k = 0; k < n; ++k) q += b[k] * w[k];
  return q < 0.0 ? 0.0 : q + 0.0;
}

std::vector<double> inverse_diagonal(const std::vector<double>& l, std::size_t n) {
  std::vector<double> out(n);
  for (std::size_t col = 0; col < n; ++col) {
    std::vector<double> x(n, 0.0);
    x[col] = 1.0;
    solve(l, n, x.data());
    out[col] = x[col];
  }
  return out;
}

double log_det(const std::vector<double>& l, std::size_t n) {
  double s = -0.0;
  for (std::size_t i = 0; i < n; ++i) s += std::log(l[i * n + i]);
  return 2.0 * s;
}

}  // namespace plain

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  // An empty vector's data may be null, which memcmp must not be given.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Matrices of every size up to 80 in the shapes that take different paths:
// well conditioned, nearly singular (needing jitter or failing), a NaN or an
// infinity somewhere, huge and tiny scales; each factor also answers solves,
// forms, the inverse diagonal and the log-determinant.
// A matrix of one of the shapes that take different paths (n >= 1):
// well conditioned (0, tiny scale; 5, one huge pair), rank deficient (1, 2,
// 3 with a tiny ridge, 4 with a negative one), a NaN (6), an infinity (7).
std::vector<double> shaped_matrix(std::size_t n, int shape, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> a;
  if (shape == 0 || shape == 5) {
    a = random_spd(n, rng());
  } else {
    // Rank r < n plus a tiny ridge: singular to a few digits or worse.
    const std::size_t r = shape == 1 ? n / 2 : (shape == 2 ? 1 : n - 1);
    std::vector<double> g(n * std::max<std::size_t>(r, 1));
    for (double& v : g) v = u(rng);
    const std::size_t rr = std::max<std::size_t>(r, 1);
    a.assign(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j)
        for (std::size_t k = 0; k < rr; ++k) a[i * n + j] += g[i * rr + k] * g[j * rr + k];
    const double ridge = shape == 3 ? 1e-14 : (shape == 4 ? -1e-7 : 0.0);
    for (std::size_t i = 0; i < n; ++i) a[i * n + i] += ridge;
  }
  const std::size_t p = rng() % n, q = rng() % n;
  if (shape == 5) a[p * n + q] = a[q * n + p] = 1e150 * u(rng);
  if (shape == 6) a[p * n + q] = kNaN;
  if (shape == 7) a[p * n + q] = a[q * n + p] = (p == q ? kInf : 0.5 * kInf);
  if (shape == 0)
    for (double& v : a) v *= 1e-160;
  return a;
}

TEST(JitteredSolve, KernelsGiveTheBitsOfThePlainLoops) {
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::size_t factored = 0, jittered = 0, failed = 0;
  for (std::size_t n = 1; n <= 80; ++n) {
    for (int shape = 0; shape < 8; ++shape) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " shape=" << shape);
      const std::vector<double> a = shaped_matrix(n, shape, rng);

      // The bare factor, including whether it fails.
      std::vector<double> m_plain = a, m_new = a;
      const bool bare = plain::cholesky(m_plain, n);
      ASSERT_EQ(bare, cholesky_lower_in_place(m_new, n));
      if (bare) {
        EXPECT_TRUE(same_bits(m_new, m_plain));
      }

      const auto want = plain::jittered(a, n);
      JitteredCholesky got;
      got.factor.assign(3, 7.0);  // stale storage from an earlier, smaller use
      ASSERT_EQ(want.has_value(), solve_jittered_into(a, n, got));
      if (!want) {
        ++failed;
        continue;
      }
      ++(want->attempt == 0 ? factored : jittered);
      EXPECT_EQ(got.attempt, want->attempt);
      EXPECT_TRUE(same_bits(got.jitter, want->jitter));
      ASSERT_TRUE(same_bits(got.factor, want->l));

      const std::size_t c = 1 + n % 3;
      std::vector<double> rhs(c * n);
      for (double& v : rhs) v = u(rng) * (rng() % 4 == 0 ? 1e8 : 1.0);
      std::vector<double> x_plain = rhs;
      std::vector<double> forms_plain(c);
      for (std::size_t j = 0; j < c; ++j) {
        plain::solve(want->l, n, &x_plain[j * n]);
        forms_plain[j] = plain::quad_form(want->l, n, &rhs[j * n]);
      }
      EXPECT_TRUE(same_bits(got.solve_matrix(rhs, c), x_plain));
      EXPECT_TRUE(same_bits(got.quad_forms(rhs, n, c), forms_plain));
      EXPECT_TRUE(same_bits(got.inverse_diagonal(n), plain::inverse_diagonal(want->l, n)));
      EXPECT_TRUE(same_bits(got.log_det_once(), plain::log_det(want->l, n)));

      auto qf = quad_forms_jittered(a, n, rhs, c);
      ASSERT_TRUE(qf);
      EXPECT_EQ(qf->attempt, want->attempt);
      EXPECT_TRUE(same_bits(qf->forms, forms_plain));
      EXPECT_TRUE(same_bits(qf->log_det, plain::log_det(want->l, n)));
      auto sp = solve_spd_jittered(a, n, rhs, c);
      ASSERT_TRUE(sp);
      EXPECT_TRUE(same_bits(sp->x, x_plain));
    }
  }
  // Every path was taken.
  EXPECT_GT(factored, 0u);
  EXPECT_GT(jittered, 0u);
  EXPECT_GT(failed, 0u);
}

// One size of the fixed-size solve against the run-time kernels run one
// after another: factor, attempt, jitter, solutions, conditioning answer and
// the inverse diagonal.
template <std::size_t N>
void check_fixed_size(std::mt19937_64& rng, std::size_t (&paths)[3]) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int shape = 0; shape < 8; ++shape) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(testing::Message() << "n=" << N << " shape=" << shape << " round=" << round);
      const std::vector<double> a = N == 0 ? std::vector<double>{} : shaped_matrix(N, shape, rng);
      const std::size_t c = 1 + static_cast<std::size_t>(round) % 4;
      std::vector<double> rhs(c * N);
      for (double& v : rhs) v = u(rng) * (rng() % 4 == 0 ? 1e8 : 1.0);

      JitteredCholesky want;
      const bool ok = solve_jittered_into(a, N, want);
      std::vector<double> l(N * N, 7.0), x = rhs;
      double jitter = 5.0;
      std::uint32_t attempt = 9;
      bool conditioned = false;
      const bool got = fixed::factor_solve<N, 4>(a.data(), l.data(), x.data(), c, jitter, attempt, conditioned);
      ASSERT_EQ(got, ok);
      if (!ok) {
        ++paths[2];
        EXPECT_TRUE(same_bits(x, rhs));  // left as given
        continue;
      }
      ++paths[want.attempt == 0 ? 0 : 1];
      EXPECT_EQ(attempt, want.attempt);
      EXPECT_TRUE(same_bits(jitter, want.jitter));
      EXPECT_TRUE(same_bits(l, want.factor));
      std::vector<double> x_want = rhs;
      want.solve_rhs(x_want, c);
      EXPECT_TRUE(same_bits(x, x_want));
      EXPECT_EQ(conditioned, want.well_conditioned());
      std::vector<double> inv(N, 3.0);
      fixed::inverse_diagonal<N>(l.data(), inv.data());
      EXPECT_TRUE(same_bits(inv, want.inverse_diagonal(N)));
    }
  }
}

template <std::size_t... N>
void check_fixed_sizes(std::index_sequence<N...>, std::mt19937_64& rng, std::size_t (&paths)[3]) {
  (check_fixed_size<N>(rng, paths), ...);
}

// The fixed-size solve and inverse diagonal at every size they are built for
// (0 to 12) give the bits of the run-time ones on every path: plain, jittered
// and failed factorisations, one to four right-hand sides.
TEST(JitteredSolve, FixedSizeSolveGivesTheBitsOfTheRunTimeOne) {
  std::mt19937_64 rng(77);
  std::size_t paths[3] = {0, 0, 0};  // factored, jittered, failed
  check_fixed_sizes(std::make_index_sequence<13>(), rng, paths);
  EXPECT_GT(paths[0], 0u);
  EXPECT_GT(paths[1], 0u);
  EXPECT_GT(paths[2], 0u);
}

TEST(CholeskyLower, FailureIsReturnedNotRaised) {
  EXPECT_FALSE(cholesky_lower(std::vector<double>{0.0}, 1));
  EXPECT_FALSE(cholesky_lower(std::vector<double>{kNaN}, 1));
  auto l = cholesky_lower(std::vector<double>{4, 2, 2, 5}, 2);
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, (std::vector<double>{2, 0, 1, 2}));
}

}  // namespace
}  // namespace kestrune::core
