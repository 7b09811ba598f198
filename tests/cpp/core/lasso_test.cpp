/*
 * Tests a lasso solved online from decayed moments against answers computed afresh from the rows.
 * random_data makes the rows, standardise turns their directly weighted moments into a problem of
 * unit scale, plain_cd or solve finds its answer, raw takes that back to raw units, and
 * expect_coefs compares it with what the model reached through learn. plain_path is a stricter
 * reference: it starts from the model's own moments and previous coefficients and must agree to
 * the bit. The other tests cover when a solve runs, how a penalty is selected, the window,
 * restoring, the Gram export and allocations. Coefficients are indexed by target, penalty and
 * entry, with the intercept at entry 0 when there is one.
 */
#include "core/regression/lasso.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"  // every allocation of this test program is counted
#include "core/kernels/clock_step.h"
#include "model_test_support.h"
#include "weighted_reference.h"

namespace kc = kestrune::core;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
using Ys = std::vector<std::optional<double>>;

// Shared by nearly every test, which then edits what it needs. The path must not increase, and its
// final 0 gives an unpenalised fit.
kc::LassoCfg base_cfg() {
  kc::LassoCfg c;
  c.n_features = 3;
  c.n_targets = 1;
  c.add_intercept = true;
  c.decay = kc::Decay::lam(0.98);
  c.lasso_path = {0.3, 0.1, 0.02, 0.0};
  // Splits each penalty in two: 0.3 becomes 0.21 on the absolute values and 0.09 on the squares.
  c.l1_ratio = 0.7;
  c.min_periods = 4.0;
  // Zero asks for a solve after every row, even before the weight reaches min_periods, so beta is
  // always that of the last row learned.
  c.solve_every = 0.0;
  c.max_cd_iters = 100000;
  // Far below the 1e-9 the comparisons allow, so that a difference there is not merely a descent
  // that stopped early.
  c.cd_tol = 1e-14;
  return c;
}

kc::Lasso build(const kc::LassoCfg& c) { return model_tests::build_or_fail<kc::Lasso>(c); }

// ---- configuration ----

TEST(LassoCfgCheck, EachRuleRefusesWithItsMessage) {
  // Cases without a message mark the edges that are allowed: equal neighbours in the path, and
  // l1_ratio at exactly 0 or 1. NaN has cases of its own because it compares false with every
  // bound, so a rule written as "refuse if below 0" would let it through.
  const std::vector<model_tests::CfgRule<kc::LassoCfg>> cases = {
      {"solve_share 0", [](auto& c) { c.solve_share = 0.0; }, "solve_share must be finite and > 0"},
      {"solve_share inf", [](auto& c) { c.solve_share = INFINITY; }, "solve_share must be finite and > 0"},
      {"no features", [](auto& c) { c.n_features = 0; }, "n_features and n_targets must be >= 1"},
      {"no targets", [](auto& c) { c.n_targets = 0; }, "n_features and n_targets must be >= 1"},
      {"empty path", [](auto& c) { c.lasso_path = {}; }, "lasso_path must have at least one value"},
      {"negative penalty", [](auto& c) { c.lasso_path = {1, -0.1}; }, "lasso_path values must be >= 0"},
      {"NaN penalty", [](auto& c) { c.lasso_path = {1, kNaN}; }, "lasso_path values must be >= 0"},
      {"increasing path", [](auto& c) { c.lasso_path = {0.5, 1}; }, "lasso_path must be decreasing"},
      {"equal neighbours", [](auto& c) { c.lasso_path = {1, 1, 0.5}; }, std::nullopt},
      {"l1_ratio 1", [](auto& c) { c.l1_ratio = 1; }, std::nullopt},
      {"l1_ratio 0", [](auto& c) { c.l1_ratio = 0; }, std::nullopt},
      {"l1_ratio 1.5", [](auto& c) { c.l1_ratio = 1.5; }, "l1_ratio must be in [0, 1]"},
      {"l1_ratio NaN", [](auto& c) { c.l1_ratio = kNaN; }, "l1_ratio must be in [0, 1]"},
      {"window_every alone", [](auto& c) { c.window_every = 5; }, "lasso: window_every needs `window`"},
  };
  model_tests::expect_cfg_rules<kc::Lasso>(base_cfg(), cases, model_tests::BuildPassing::yes);
}

TEST(LassoBuild, WindowIsTestedByTheBuildAndTheRecordStartsEmpty) {
  kc::LassoCfg c = base_cfg();
  c.window = 0.0;
  // check passes a window of 0; it is build that refuses it, so a caller that only checks has not
  // yet had the window tested.
  EXPECT_TRUE(c.check().ok());
  auto r = kc::Lasso::build(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "window must be > 0 (got 0)");

  c.window = 10.0;
  c.n_targets = 2;
  c.lasso_path = {1, 0.5, 0.1};
  const kc::Lasso m = build(c);
  // One list per target with one error per penalty, all zero until a prediction can be judged.
  EXPECT_EQ(m.sel_err, (std::vector<std::vector<double>>{{0, 0, 0}, {0, 0, 0}}));
  EXPECT_EQ(m.sel_w, (std::vector<double>{0, 0}));
  // Before any error is known the last, least penalised entry of the path is selected: index 2 of
  // three here, and index 0 below, where the path has one value.
  EXPECT_EQ(m.sel_idx, (std::vector<std::uint64_t>{2, 2}));
  EXPECT_FALSE(m.beta.has_value());
  ASSERT_TRUE(m.win.has_value());
  // Without window_every a snapshot is due at every row.
  EXPECT_EQ(m.win->snaps.every, 1u);
  // The count starts at its maximum, not at 0, because 0 means that a snapshot has just been
  // taken.
  EXPECT_EQ(m.win->snaps.since, std::numeric_limits<std::uint64_t>::max());
  // The run trackers stay on under a window and are off without one; the restore tests hold saved
  // states to the same rule.
  EXPECT_FALSE(m.acc.grams.grams[0].runs.off);

  c.window.reset();
  c.lasso_path = {0.2};
  const kc::Lasso one = build(c);
  EXPECT_EQ(one.sel_idx, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_TRUE(one.acc.grams.grams[0].runs.off);
  std::vector<double> pen;
  one.selected_penalties(pen);
  // One penalty per target, and n_targets is still 2 from the edit above.
  EXPECT_EQ(pen, (std::vector<double>{0.2, 0.2}));
}

// ---- reference: the standardised problem and plain coordinate descent ----

struct Data {
  // The lists run in parallel by row. y[t] holds one entry per target, empty where that target is
  // missing.
  std::vector<std::vector<double>> x;
  std::vector<Ys> y;
  std::vector<double> dt, w;
};

// The same arguments give the same rows, which is what lets the tests build their references from
// a second pass over them. A gap also skips a random draw, so gapped data differs from ungapped
// data in its later rows, not just in the missing values.
Data random_data(std::size_t n, unsigned seed, std::size_t n_targets = 1, bool gaps = false) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> nd;
  std::uniform_real_distribution<double> ud(0, 1);
  Data d;
  for (std::size_t t = 0; t < n; ++t) {
    // The three features have different means and spreads, so an error in the standardising or in
    // the intercept would show in the coefficients.
    std::vector<double> x = {3 + 2 * nd(rng), -1 + nd(rng), 0.5 * nd(rng)};
    // Ties the second feature to the first. With uncorrelated features each coordinate could be
    // solved alone and one sweep would nearly do.
    x[1] += 0.4 * x[0];
    Ys y;
    y.push_back(1 + 2 * x[0] - x[1] + 0.3 * x[2] + 0.5 * nd(rng));
    if (n_targets > 1) {
      // Rows 1, 5, 9 and so on lack the second target, a quarter of them all.
      if (gaps && t % 4 == 1)
        y.push_back(std::nullopt);
      else
        y.push_back(-2 - x[2] + 0.2 * nd(rng));
    }
    d.x.push_back(x);
    d.y.push_back(y);
    // The first row has no step before it; later steps lie between 0.5 and 1.5, as the weights do.
    d.dt.push_back(t == 0 ? 0 : 0.5 + ud(rng));
    d.w.push_back(0.5 + ud(rng));
  }
  return d;
}

// sd, R and mu describe the features, with R stored row by row as n * n values. r is divided by
// the feature's scale only, so the standardised coefficients and my keep the units of the target.
struct Standardised {
  std::size_t n = 0;
  std::vector<long double> sd, R, r, mu;
  long double my = 0;
};

// From the directly weighted moments of the rows [x, y_t] (rows t >= from):
// the feature scales and correlations over the rows of the target's matrix
// (`all_rows`: every row, as under pairwise; else the target's own rows), the
// cross moments and means over the target's rows.
Standardised standardise(const Data& d, const kc::Decay& decay, std::size_t target, bool intercept,
                         std::size_t from = 0, bool all_rows = false) {
  std::vector<std::vector<double>> rows;
  std::vector<double> a, b;
  std::vector<bool> present, every(d.x.size(), true);
  for (std::size_t t = 0; t < d.x.size(); ++t) {
    std::vector<double> row = d.x[t];
    // A missing target is stored as 0. The present mask keeps such a row out of the target's
    // moments, and from the moments over every row only the feature columns are read, so the 0 has
    // no effect.
    row.push_back(d.y[t][target].value_or(0));
    rows.push_back(row);
    // a holds what each row's clock step does to the rows before it, b the row's own weight.
    a.push_back(kc::decay_factor(decay, d.dt[t]));
    b.push_back(d.w[t]);
    present.push_back(d.y[t][target].has_value());
  }
  const testref::Weighted mt = testref::weighted(rows, a, b, from, present);
  // Only the pairwise rule needs a second set of moments, with features taken over all rows;
  // otherwise both names read the target's own rows.
  const testref::Weighted mg = all_rows ? testref::weighted(rows, a, b, from, every) : mt;
  const std::size_t n = d.x[0].size();
  Standardised s;
  s.n = n;
  s.sd.resize(n);
  s.R.resize(n * n);
  s.r.resize(n);
  s.mu.resize(n);
  // The moments are centred on the means. Without an intercept the fit goes through the origin and
  // needs them about zero, which adds the product of the means: a variance of 4 around a mean of 3
  // becomes 13.
  auto gram = [&](std::size_t i, std::size_t j) {
    return intercept ? mg.c[i * (n + 1) + j] : mg.c[i * (n + 1) + j] + mg.m[i] * mg.m[j];
  };
  // The same change of origin for feature and target, whose column is the last of the n + 1.
  auto cross = [&](std::size_t j) {
    return intercept ? mt.c[j * (n + 1) + n] : mt.c[j * (n + 1) + n] + mt.m[j] * mt.m[n];
  };
  // A constant feature would have a scale of 0 under an intercept and be divided by below, so a
  // caller has to drop such a column first, as the test of edge cases does.
  for (std::size_t j = 0; j < n; ++j) s.sd[j] = std::sqrt(gram(j, j));
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t k = 0; k < n; ++k) s.R[j * n + k] = gram(j, k) / (s.sd[j] * s.sd[k]);
    s.r[j] = cross(j) / s.sd[j];
    // Both branches give means over the target's own rows, since mg is the same as mt unless
    // all_rows is set.
    s.mu[j] = all_rows ? mt.m[j] : mg.m[j];
  }
  s.my = mt.m[n];
  return s;
}

// Back to raw units: the intercept first when there is one.
std::vector<double> raw(const Standardised& s, const std::vector<long double>& b, bool intercept) {
  // A coefficient for a unit-scale feature is divided by that feature's scale, and the intercept
  // makes the fit pass through the means. With scale 2, coefficient 3, feature mean 4 and target
  // mean 10, the slope is 1.5 and the intercept 10 - 4 * 1.5 = 4.
  std::vector<double> out;
  long double icpt = s.my;
  for (std::size_t j = 0; j < s.n; ++j) icpt -= s.mu[j] * b[j] / s.sd[j];
  if (intercept) out.push_back(static_cast<double>(icpt));
  for (std::size_t j = 0; j < s.n; ++j) out.push_back(static_cast<double>(b[j] / s.sd[j]));
  return out;
}

// Minimises 1/2 b'Rb - r'b + lam (alpha |b|_1 + (1 - alpha)/2 |b|^2) by
// cyclic coordinate descent, to convergence.
std::vector<long double> plain_cd(const Standardised& s, long double lam, long double alpha) {
  // Kept in long double and started from zeros, so that it shares neither rounding nor a warm
  // start with the model it judges.
  const std::size_t n = s.n;
  std::vector<long double> b(n, 0);
  for (int sweep = 0; sweep < 1000000; ++sweep) {
    long double change = 0;
    for (std::size_t j = 0; j < n; ++j) {
      // What is left for feature j to explain once the other features, at their present
      // coefficients, have taken their part.
      long double z = s.r[j];
      for (std::size_t i = 0; i < n; ++i)
        if (i != j) z -= s.R[j * n + i] * b[i];
      const long double t = lam * alpha;
      // Pulls z towards zero by t and stops there. With t = 0.21, a z of 0.5 becomes 0.29 and a z
      // of -0.1 becomes exactly 0, which is how a lasso drops a feature.
      const long double soft = z > t ? z - t : (z < -t ? z + t : 0);
      const long double nb = soft / (s.R[j * n + j] + lam * (1 - alpha));
      change = std::max(change, std::fabs(nb - b[j]));
      // Stored at once, so the features after j in this same sweep already see the new value.
      b[j] = nb;
    }
    // The limit is on the largest change of one full sweep, since a single coordinate may stand
    // still while others move.
    if (change < 1e-17L) break;
  }
  return b;
}

// Solves A x = y for a small dense system (Gaussian elimination, long double).
std::vector<long double> solve(std::vector<long double> A, std::vector<long double> y) {
  const std::size_t n = y.size();
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t p = c;
    // Brings the largest remaining entry of the column to the diagonal, which keeps the factors at
    // most 1 in size and the rounding small.
    for (std::size_t r = c + 1; r < n; ++r)
      if (std::fabs(A[r * n + c]) > std::fabs(A[p * n + c])) p = r;
    for (std::size_t j = 0; j < n; ++j) std::swap(A[c * n + j], A[p * n + j]);
    std::swap(y[c], y[p]);
    for (std::size_t r = c + 1; r < n; ++r) {
      const long double f = A[r * n + c] / A[c * n + c];
      for (std::size_t j = c; j < n; ++j) A[r * n + j] -= f * A[c * n + j];
      y[r] -= f * y[c];
    }
  }
  std::vector<long double> x(n);
  // Works upwards from the last unknown. Testing before decrementing lets the unsigned index reach
  // 0 and stop without wrapping.
  for (std::size_t i = n; i-- > 0;) {
    long double v = y[i];
    for (std::size_t j = i + 1; j < n; ++j) v -= A[i * n + j] * x[j];
    x[i] = v / A[i * n + i];
  }
  return x;
}

// Decayed weight at the last row of target t's rows from `from` on.
long double target_weight(const Data& d, const kc::Decay& decay, std::size_t t, std::size_t from = 0) {
  // Walks from the newest row back, with tail the product of the decay factors met so far. A row
  // is added before its own factor joins tail, since its clock step ages only the rows before it:
  // two rows of weight 1 with a factor of 0.9 at the second give 1 + 0.9 = 1.9.
  long double W = 0, tail = 1;
  for (std::size_t r = d.x.size(); r-- > from;) {
    if (d.y[r][t]) W += d.w[r] * tail;
    // Outside the test for a target, because time passes for a target in the rows it misses too.
    tail *= kc::decay_factor(decay, d.dt[r]);
  }
  return W;
}

// Learns rows 0 up to but not including upto, all of them by default, and drops the predictions.
// The output vectors are its own, so a test that counts allocations must warm up its own vectors
// separately.
void learn_all(kc::Lasso& m, const Data& d, std::size_t upto = SIZE_MAX) {
  std::vector<double> v, sel;
  for (std::size_t t = 0; t < d.x.size() && t < upto; ++t) m.learn(d.x[t], d.y[t], d.dt[t], d.w[t], v, sel);
}

void expect_coefs(const std::vector<double>& got, const std::vector<double>& want, double tol,
                  const std::string& what) {
  // Leaves this helper, not the calling test, when the lengths differ; the loop below would
  // otherwise read past the shorter one.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], tol * (1 + std::fabs(want[i]))) << what << " entry " << i;
}

TEST(LassoSolve, MatchesPlainCoordinateDescentOnTheStandardisedProblem) {
  for (bool intercept : {true, false}) {
    kc::LassoCfg c = base_cfg();
    c.add_intercept = intercept;
    kc::Lasso m = build(c);
    const Data d = random_data(60, 17);
    // The last row is held back so that failures of the early solves can be told from those of the
    // solve being compared.
    learn_all(m, d, d.x.size() - 1);
    const std::uint64_t failed = m.solve_failures;  // early solves of too few rows may not converge
    std::vector<double> v, sel;
    m.learn(d.x.back(), d.y.back(), d.dt.back(), d.w.back(), v, sel);
    ASSERT_TRUE(m.beta.has_value());
    // The final solve converged at every penalty; one that ran out of sweeps would have added to
    // the count.
    EXPECT_EQ(m.solve_failures, failed);
    const Standardised s = standardise(d, c.decay, 0, intercept);
    for (std::size_t k = 0; k < c.lasso_path.size(); ++k) {
      const auto want = raw(s, plain_cd(s, c.lasso_path[k], c.l1_ratio), intercept);
      expect_coefs((*m.beta)[0][k], want, 1e-9,
                   "penalty " + std::to_string(k) + (intercept ? " with" : " without") + " intercept");
    }
    // The largest penalty zeroes the irrelevant-looking coefficients first.
    std::size_t zeros_first = 0, zeros_last = 0;
    // The threshold step stores exact zeros, so == is the right test for a dropped feature.
    for (double v : (*m.beta)[0][0]) zeros_first += v == 0.0;
    for (double v : (*m.beta)[0].back()) zeros_last += v == 0.0;
    EXPECT_GE(zeros_first, zeros_last);
  }
}

TEST(LassoSolve, PureRidgeAndZeroPenaltyMatchClosedForms) {
  kc::LassoCfg c = base_cfg();
  // Without the absolute-value part the problem is linear: (R + penalty * I) b = r has one
  // solution, which elimination finds without any descent.
  c.l1_ratio = 0.0;
  c.lasso_path = {1.0, 0.25, 0.0};
  kc::Lasso m = build(c);
  const Data d = random_data(50, 23);
  learn_all(m, d);
  ASSERT_TRUE(m.beta.has_value());
  const Standardised s = standardise(d, c.decay, 0, true);
  for (std::size_t k = 0; k < c.lasso_path.size(); ++k) {
    std::vector<long double> A = s.R;
    // With a correlation matrix the penalty is simply added to each 1 on the diagonal.
    for (std::size_t j = 0; j < s.n; ++j) A[j * s.n + j] += c.lasso_path[k];
    expect_coefs((*m.beta)[0][k], raw(s, solve(A, s.r), true), 1e-9, "ridge " + std::to_string(k));
  }
  // With no penalty: weighted least squares on the raw rows, cov(X) b = cov(X, y).
  std::vector<std::vector<double>> rows;
  std::vector<double> a, b;
  for (std::size_t t = 0; t < d.x.size(); ++t) {
    rows.push_back({d.x[t][0], d.x[t][1], d.x[t][2], *d.y[t][0]});
    a.push_back(kc::decay_factor(c.decay, d.dt[t]));
    b.push_back(d.w[t]);
  }
  const testref::Weighted w = testref::weighted(rows, a, b, 0);
  // Each row is three features and the target, so the moments are 4 by 4: the upper left 3 by 3
  // block is the features' and the last column holds their covariance with the target.
  std::vector<long double> C(9), cy(3);
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) C[i * 3 + j] = w.c[i * 4 + j];
    cy[i] = w.c[i * 4 + 3];
  }
  // Solved on the raw features, with no scaling, since scaling cancels out when there is no
  // penalty. An error shared by standardise and the model would show here.
  const std::vector<long double> beta = solve(C, cy);
  long double icpt = w.m[3];
  for (std::size_t j = 0; j < 3; ++j) icpt -= w.m[j] * beta[j];
  expect_coefs((*m.beta)[0][2],
               {static_cast<double>(icpt), static_cast<double>(beta[0]), static_cast<double>(beta[1]),
                static_cast<double>(beta[2])},
               1e-9, "least squares");
}

TEST(LassoSolve, TargetsWithGapsUseTheirOwnRows) {
  for (kc::TargetGaps gaps : {kc::TargetGaps::own_rows, kc::TargetGaps::pairwise}) {
    kc::LassoCfg c = base_cfg();
    c.n_targets = 2;
    c.target_gaps = gaps;
    kc::Lasso m = build(c);
    const Data d = random_data(60, 19, 2, true);
    learn_all(m, d);
    ASSERT_TRUE(m.beta.has_value());
    const bool pairwise = gaps == kc::TargetGaps::pairwise;
    // When targets have gaps, own_rows must keep one matrix for each target, while pairwise keeps
    // a single matrix over all rows.
    EXPECT_EQ(m.acc.grams.grams.size(), pairwise ? 1u : 2u);
    for (std::size_t t = 0; t < 2; ++t) {
      // The last argument makes the reference follow the same rule: feature scales from every row
      // under pairwise, from the target's rows otherwise.
      const Standardised s = standardise(d, c.decay, t, true, 0, pairwise);
      for (std::size_t k = 0; k < c.lasso_path.size(); ++k)
        expect_coefs((*m.beta)[t][k], raw(s, plain_cd(s, c.lasso_path[k], c.l1_ratio), true), 1e-9,
                     std::string(pairwise ? "pairwise" : "own rows") + " target " + std::to_string(t) +
                         " penalty " + std::to_string(k));
    }
  }
}

TEST(LassoSolve, EdgesOfTheCoordinateDescent) {
  const Data d = random_data(30, 5);
  {  // No sweep: the warm start (zeros at the first solve) and P failures per solve.
    kc::LassoCfg c = base_cfg();
    // With no sweep allowed, no penalty can meet the tolerance, so one solve adds one failure for
    // each of the four penalties. Other tests use this to count solves.
    c.max_cd_iters = 0;
    // Together with the huge solve_every this leaves the row cap as the only thing that can bring
    // about a solve.
    c.min_periods = 1e9;
    c.max_rows_between_solves = 1;  // a solve after every row
    c.solve_every = 1e9;
    kc::Lasso m = build(c);
    std::vector<double> v, sel;
    m.learn(d.x[0], d.y[0], d.dt[0], d.w[0], v, sel);
    ASSERT_TRUE(m.beta.has_value());
    EXPECT_EQ(m.solve_failures, c.lasso_path.size());
    for (const auto& vec : (*m.beta)[0]) {
      // Exact equality holds because the mean of a single row is that row's target itself.
      EXPECT_EQ(vec[0], *d.y[0][0]);  // all zero: the intercept is the target mean
      for (std::size_t j = 1; j < vec.size(); ++j) EXPECT_EQ(vec[j], 0.0);
    }
  }
  {  // A tolerance of 0 never converges.
    kc::LassoCfg c = base_cfg();
    c.cd_tol = 0.0;
    c.max_cd_iters = 3;
    kc::Lasso m = build(c);
    learn_all(m, d, 5);
    // The change of a sweep must be below the tolerance, and no change is below 0: five rows, each
    // solved at four penalties, give 20 failures.
    EXPECT_EQ(m.solve_failures, 5 * c.lasso_path.size());
  }
  {  // A constant feature gets 0 everywhere and stays out of the intercept; a
     // penalty past every |r_j| zeroes all and leaves the target mean.
    kc::LassoCfg c = base_cfg();
    // The two ends of the path: one penalty that leaves only the intercept and one that leaves a
    // plain least squares fit.
    c.lasso_path = {1e6, 0.0};
    c.l1_ratio = 1.0;
    kc::Lasso m = build(c);
    Data e = d;
    for (auto& x : e.x) x[2] = 4.0;
    learn_all(m, e);
    // Entry 3 is the third feature, the constant one, as entry 0 is the intercept.
    for (const auto& vec : (*m.beta)[0]) EXPECT_EQ(vec[3], 0.0);
    EXPECT_NEAR((*m.beta)[0][0][0], m.acc.cross.my[0], 1e-12 * std::fabs(m.acc.cross.my[0]));
    EXPECT_EQ((*m.beta)[0][0][1], 0.0);
    EXPECT_EQ((*m.beta)[0][0][2], 0.0);
    // The unpenalised fit on the two varying features matches least squares on them.
    Data two = e;
    // The constant column has to go before standardise, which would divide by its zero scale.
    for (auto& x : two.x) x.pop_back();
    const Standardised s = standardise(two, c.decay, 0, true);
    auto want = raw(s, solve(s.R, s.r), true);
    // Puts the dropped feature back as a zero, so that the reference has as many entries as the
    // model's coefficients.
    want.push_back(0.0);
    expect_coefs((*m.beta)[0][1], want, 1e-9, "constant feature");
  }
}

// The path solve written plainly, every coordinate as the sweep states it:
// the reference the solver's unrolled sweeps must match to the bit.
std::uint64_t plain_path(const kc::LassoCfg& c, const kc::Acc& acc, const kc::PathCoefs* prev,
                         kc::PathCoefs& out) {
  // a shifts every index past the intercept column, which takes row and column 0 of the moments
  // when there is one; p is the full width.
  const std::size_t n = c.n_features, a = c.add_intercept ? 1 : 0, p = n + a;
  const std::size_t nt = acc.grams.of.size(), np = c.lasso_path.size();
  // Everything starts at zero, and that is also the result for a target left out below for want of
  // weight.
  out.assign(nt, std::vector<std::vector<double>>(np, std::vector<double>(p, 0.0)));
  std::uint64_t failures = 0;
  for (std::size_t t = 0; t < nt; ++t) {
    // Under pairwise several targets read the same matrix, so the target's number must be looked
    // up here and not used as an index.
    const kc::EwCov& g = acc.grams.grams[acc.grams.of[t]];
    const std::vector<double>&M = g.m, &C = g.c;
    std::vector<double> sd(n), R(n * n), r(n), mu(n), b(n, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
      if (a == 1) {
        const double cjj = C[(1 + j) * p + 1 + j];
        // A variance that is zero, negative from rounding or not finite gives a scale of 0, the
        // mark used from here on for a feature to leave out.
        sd[j] = cjj > 0 && std::isfinite(cjj) ? std::sqrt(cjj) : 0.0;
      } else {
        // Without an intercept the scale is that of the second moment about zero, so a constant
        // feature other than 0 still has one and stays in the fit.
        double v = M[j] * M[j] + C[j * p + j];
        if (std::isnan(v)) v = 0.0;
        sd[j] = std::sqrt(v > 0 ? v : 0.0);
      }
    }
    // A left-out feature gets a row of the identity matrix, so it neither divides by zero nor
    // pulls on another feature.
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t k = 0; k < n; ++k)
        R[j * n + k] = sd[j] > 0 && sd[k] > 0
                           ? (a == 1 ? C[(1 + j) * p + 1 + k] : M[j] * M[k] + C[j * p + k]) / (sd[j] * sd[k])
                           : (j == k ? 1.0 : 0.0);
    // Such a target keeps its zeros and adds no failures, since no descent was tried for it.
    if (!(acc.wj[t] > 0)) continue;
    const std::vector<double>&ct = acc.cross.c[t], &mjt = acc.cross.mj[t];
    const double my = acc.cross.my[t];
    for (std::size_t j = 0; j < n; ++j) {
      r[j] = !(sd[j] > 0) ? 0.0 : a == 1 ? ct[1 + j] / sd[j] : (ct[j] + mjt[j] * my) / sd[j];
      // Only the intercept needs the means. Under pairwise the shared matrix averages over all
      // rows, so the target's own means are kept in the cross moments.
      if (a == 1) mu[j] = c.target_gaps == kc::TargetGaps::pairwise ? mjt[1 + j] : M[1 + j];
    }
    // The descent starts from the previous solve at the first penalty only, scaled from raw to
    // standardised units. A value that is not finite is skipped, so one bad solve can't spoil the
    // next.
    if (prev != nullptr)
      for (std::size_t j = 0; j < n; ++j)
        if (std::isfinite((*prev)[t][0][a + j]) && sd[j] > 0) b[j] = (*prev)[t][0][a + j] * sd[j];
    // b is not reset between penalties: each starts from the answer to the one before. That makes
    // the order of the path part of the result when bits are compared.
    for (std::size_t k = 0; k < np; ++k) {
      const double lam = c.lasso_path[k], tau = lam * c.l1_ratio, rho = lam * (1.0 - c.l1_ratio);
      bool converged = false;
      for (std::uint32_t sweep = 0; sweep < c.max_cd_iters && !converged; ++sweep) {
        double change = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
          if (!(sd[j] > 0)) {
            b[j] = 0.0;
            continue;
          }
          // The terms are added in index order with j left out. Another order would round
          // differently and lose the match to the bit.
          double acc_j = 0.0;
          for (std::size_t i = 0; i < n; ++i)
            if (i != j) acc_j += R[j * n + i] * b[i];
          const double z = r[j] - acc_j;
          const double denom = R[j * n + j] + rho;
          const double nv = z > tau ? (z - tau) / denom : z < -tau ? (z + tau) / denom : 0.0;
          const double d = std::fabs(nv - b[j]);
          if (d > change) change = d;
          b[j] = nv;
        }
        // Strictly below, so a tolerance of 0 always uses up the allowed sweeps.
        converged = change < c.cd_tol;
      }
      // The coefficients of a penalty that did not converge are still stored and still start the
      // next one.
      if (!converged) ++failures;
      std::vector<double>& v = out[t][k];
      for (std::size_t j = 0; j < n; ++j) v[a + j] = sd[j] > 0 ? b[j] / sd[j] : 0.0;
      if (a == 1) {
        // The products are summed first and taken from the mean once. Subtracting them one by one
        // could change the last bits.
        double s = 0.0;
        for (std::size_t j = 0; j < n; ++j)
          if (sd[j] > 0) s += mu[j] * v[1 + j];
        v[0] = my - s;
      }
    }
  }
  return failures;
}

// The solver against the plain statement, to the bit, at fixed widths and
// past them, with and without an intercept, a unit diagonal with and without
// a ridge term, a constant feature, two targets with gaps, sweeps cut short.
TEST(LassoSolve, SweepsMatchThePlainLoopToTheBit) {
  struct Case {
    std::size_t n;
    bool intercept;
    double l1_ratio;
    std::uint32_t max_cd_iters;
    double cd_tol;
  };
  // With l1_ratio 1 the divisor is the diagonal alone, and with 0 there is no threshold. The case
  // of 3 sweeps and tolerance 0 fails at every penalty, so it compares coefficients that are still
  // on their way.
  const std::vector<Case> cases = {
      {1, true, 1.0, 100, 1e-10},  {3, false, 1.0, 100, 1e-10}, {8, true, 1.0, 100, 1e-10},
      {8, false, 0.5, 100, 1e-10}, {8, true, 0.0, 100, 1e-10},  {8, true, 1.0, 3, 0.0},
      {16, true, 0.7, 100, 1e-12}, {17, true, 1.0, 100, 1e-10}, {20, false, 0.5, 50, 1e-9},
  };
  for (const Case& k : cases) {
    kc::LassoCfg c = base_cfg();
    c.n_features = k.n;
    c.n_targets = 2;
    c.add_intercept = k.intercept;
    c.l1_ratio = k.l1_ratio;
    c.max_cd_iters = k.max_cd_iters;
    c.cd_tol = k.cd_tol;
    c.lasso_path = {0.3, 0.05, 0.01};
    c.min_periods = 0.0;
    kc::Lasso m = build(c);
    // Each width and intercept setting gets a stream of its own that is the same on every run.
    std::mt19937_64 rng(k.n * 7 + (k.intercept ? 1 : 0));
    std::normal_distribution<double> nd;
    std::vector<double> x(k.n), v, sel;
    const std::string what = "n=" + std::to_string(k.n) + (k.intercept ? " with" : " without") +
                             " intercept, l1_ratio " + std::to_string(k.l1_ratio);
    for (std::size_t row = 0; row < 60; ++row) {
      double y = 0.0;
      for (std::size_t j = 0; j < k.n; ++j) {
        // The middle feature is constant, number 4 of 8 for example, unless it would be the only
        // one. The others each lean on their left neighbour, so the descent has correlations to
        // work through.
        x[j] = j == k.n / 2 && k.n > 1 ? 2.0 : nd(rng) + (j > 0 ? 0.4 * x[j - 1] : 0.0);
        y += (j % 3 == 0 ? 1.0 : 0.1) * x[j];
      }
      const Ys ys = {y + 0.2 * nd(rng), row % 5 == 2 ? std::nullopt : std::optional<double>(nd(rng))};
      // Taken before learn replaces it, because the reference must start from the same
      // coefficients as the solve inside learn.
      const std::optional<kc::PathCoefs> before = m.beta;
      const std::uint64_t failed = m.solve_failures;
      m.learn(x, ys, 1.0, 1.0, v, sel);
      // The reference reads the moments as they stand after learn. If a row passed without a
      // solve, the coefficients would belong to older moments.
      ASSERT_EQ(m.rows_since_solve, 0u) << what;  // a solve after every row
      kc::PathCoefs want;
      // On the first row there are no earlier coefficients, and the null pointer makes the
      // reference start from zeros as well.
      const std::uint64_t want_failed = plain_path(c, m.acc, before ? &*before : nullptr, want);
      ASSERT_EQ(m.solve_failures - failed, want_failed) << what << " row " << row;
      // Comparing the bit patterns also tells 0.0 from -0.0 and lets equal NaNs match, neither of
      // which == does.
      for (std::size_t t = 0; t < want.size(); ++t)
        for (std::size_t p = 0; p < want[t].size(); ++p)
          for (std::size_t j = 0; j < want[t][p].size(); ++j)
            ASSERT_EQ(std::bit_cast<std::uint64_t>((*m.beta)[t][p][j]), std::bit_cast<std::uint64_t>(want[t][p][j]))
                << what << " row " << row << " target " << t << " penalty " << p << " entry " << j;
    }
  }
}

// ---- learning: readiness, triggers, selection ----

TEST(LassoLearn, PredictsBeforeLearningAndOnlyOnceReady) {
  kc::LassoCfg c = base_cfg();
  c.min_periods = 3.0;
  c.solve_every = 1e9;  // only the first-solve rule fires
  kc::Lasso m = build(c);
  const Data d = random_data(12, 3);
  std::vector<double> v, sel, sv, ssel;
  bool solved = false;
  std::size_t first_solve = 0;
  for (std::size_t t = 0; t < d.x.size(); ++t) {
    // The row is scored first and then learned. Both must give the same predictions, penalties and
    // weight, which shows that learn answers from the state before it takes the row in.
    const double T0 = m.score(d.x[t], sv, ssel);
    const double T = m.learn(d.x[t], d.y[t], d.dt[t], d.w[t], v, sel);
    EXPECT_EQ(T, T0);
    ASSERT_EQ(v.size(), c.lasso_path.size());
    // NaN is unequal to itself, so two predictions that are both missing need their own test.
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_TRUE(v[i] == sv[i] || (std::isnan(v[i]) && std::isnan(sv[i])));
    EXPECT_EQ(sel, ssel);
    // Ready only once a solve has run and the weight has reached min_periods;
    // the row that brings the first solve still reads NaN.
    EXPECT_EQ(std::isnan(v[0]), !solved) << "row " << t;
    if (!solved && m.beta) {
      EXPECT_GE(m.effective_weight(), c.min_periods);
      solved = true;
      first_solve = t;
    }
  }
  ASSERT_TRUE(solved);
  // With no second solve the count is simply the rows after the first: a first solve at row 3 of
  // 12 would leave 8.
  EXPECT_EQ(m.rows_since_solve, d.x.size() - 1 - first_solve);  // one solve only
  // A weight-0 row counts in rows but not in weight.
  const double wsol = m.weight_since_solve;
  const std::uint32_t rows = m.rows_since_solve;
  // A zero weight can't bring a solve nearer by weight, but it still counts towards the cap on
  // rows.
  m.learn(d.x[0], d.y[0], 1.0, 0.0, v, sel);
  EXPECT_EQ(m.weight_since_solve, wsol);
  EXPECT_EQ(m.rows_since_solve, rows + 1);
}

TEST(LassoLearn, SolveTriggers) {
  const Data d = random_data(40, 8);
  // In the three cases with a huge solve_every the clock never asks for a solve, so what remains
  // comes from the row cap alone: a cap of 0 forces one at every row, and a cap of 10 gives 4 in
  // 40 rows, even though min_periods is never reached.
  const struct {
    const char* what;
    std::function<void(kc::LassoCfg&)> edit;
    std::size_t solves;  // among the 40 rows
  } cases[] = {
      {"every row", [](auto& c) { c.solve_every = 0; }, 40},
      {"forced by the row cap, before min_periods", [](auto& c) { c.solve_every = 1e9; c.max_rows_between_solves = 0; c.min_periods = 1e9; }, 40},
      {"by clock", [](auto& c) { c.solve_every = 1e9; c.min_periods = 1e9; }, 0},
      {"row cap of 10", [](auto& c) { c.solve_every = 1e9; c.max_rows_between_solves = 10; c.min_periods = 1e9; }, 4},
  };
  for (const auto& cs : cases) {
    kc::LassoCfg c = base_cfg();
    cs.edit(c);
    c.max_cd_iters = 0;  // each solve counts P failures
    kc::Lasso m = build(c);
    learn_all(m, d);
    // A solve that may not sweep fails at every penalty, so failures divided by the length of the
    // path are the number of solves.
    EXPECT_EQ(m.solve_failures, cs.solves * c.lasso_path.size()) << cs.what;
  }
  // By weight share: a solve whenever the weight since the last one reaches
  // the share of the effective weight.
  kc::LassoCfg c = base_cfg();
  c.solve_share = 0.25;
  c.solve_every = 0;  // not used under solve_share
  c.max_cd_iters = 0;
  c.min_periods = 1e9;
  kc::Lasso m = build(c);
  std::vector<double> v, sel;
  std::size_t solves = 0;
  double since = 0;
  for (std::size_t t = 0; t < d.x.size(); ++t) {
    m.learn(d.x[t], d.y[t], d.dt[t], d.w[t], v, sel);
    // A plain sum, not decayed, although the effective weight it is measured against is. At an
    // effective weight of 10 a solve falls due once 2.5 has come in.
    since += d.w[t];
    if (since >= 0.25 * m.effective_weight()) {
      ++solves;
      since = 0;
    }
    // The model adds the same numbers in the same order, so equality can be exact. It also fixes
    // the row at which each solve resets the sum.
    EXPECT_EQ(m.weight_since_solve, since) << t;
  }
  EXPECT_EQ(m.solve_failures, solves * c.lasso_path.size());
  // The bounds show that the share does something: solves do recur, but not at every row.
  EXPECT_GT(solves, 3u);
  EXPECT_LT(solves, 40u);
}

TEST(LassoLearn, SelectionFollowsTheDecayedOutOfSampleErrors) {
  kc::LassoCfg c = base_cfg();
  c.n_targets = 2;
  c.lasso_path = {2.0, 0.5, 0.05, 0.0};
  // The errors fade at a rate of their own, apart from the decay of the moments.
  c.select_halflife = 6.0;
  c.min_periods = 5;
  kc::Lasso m = build(c);
  const Data d = random_data(70, 31, 2, true);
  const std::size_t P = c.lasso_path.size();
  // Per target: weighted squared errors with the selection decay.
  std::vector<std::vector<long double>> num(2, std::vector<long double>(P, 0));
  std::vector<long double> den(2, 0);
  std::vector<double> v, sel;
  for (std::size_t t = 0; t < d.x.size(); ++t) {
    // v holds the predictions made before the row was learned, so the errors below are out of
    // sample.
    m.learn(d.x[t], d.y[t], d.dt[t], d.w[t], v, sel);
    // A clock step of 6 halves everything gathered so far.
    const long double g = std::exp2(-d.dt[t] / 6.0);
    for (std::size_t j = 0; j < 2; ++j) {
      for (auto& e : num[j]) e *= g;
      den[j] *= g;
      // After the fading, a row without this target, or one predicted before the model was ready,
      // adds nothing. v lists all penalties of target 0 first, then those of target 1.
      if (!d.y[t][j] || !std::isfinite(v[j * P])) continue;
      for (std::size_t k = 0; k < P; ++k) {
        const long double r = *d.y[t][j] - v[j * P + k];
        num[j][k] += d.w[t] * r * r;
      }
      den[j] += d.w[t];
    }
    ASSERT_EQ(sel.size(), 2u);  // the selected penalty of each target
  }
  for (std::size_t j = 0; j < 2; ++j) {
    EXPECT_NEAR(m.sel_w[j], static_cast<double>(den[j]), 1e-12 * static_cast<double>(den[j]));
    std::size_t best = 0;
    for (std::size_t k = 0; k < P; ++k) {
      // The model keeps the weighted mean of the squared errors, so the sum is divided by the
      // weight before they are compared.
      const long double want = num[j][k] / den[j];
      EXPECT_NEAR(m.sel_err[j][k], static_cast<double>(want), 1e-10 * static_cast<double>(want)) << j << " " << k;
      // Only a strictly smaller error takes over, so a tie stays with the earlier and larger
      // penalty.
      if (num[j][best] > num[j][k]) best = k;
    }
    EXPECT_EQ(m.sel_idx[j], best);
  }
  std::vector<double> pen;
  m.selected_penalties(pen);
  std::vector<double> vv, now;
  m.score(d.x[0], vv, now);
  // The second output of score is the selected penalty of each target, not its index.
  EXPECT_EQ(now, pen);
}

TEST(LassoLearn, TiesKeepTheLargerPenaltyAndAMissingTargetOnlyDecays) {
  kc::LassoCfg c = base_cfg();
  c.n_targets = 2;
  c.lasso_path = {1e6, 1e5};  // both penalties zero every coefficient: equal errors
  c.min_periods = 2;
  kc::Lasso m = build(c);
  const Data d = random_data(20, 2, 2);
  std::vector<double> v, sel;
  for (std::size_t t = 0; t < d.x.size(); ++t) {
    Ys y = d.y[t];
    // Hides the second target from the model while the first is learned as usual.
    y[1].reset();  // target 1 never seen
    m.learn(d.x[t], y, d.dt[t], d.w[t], v, sel);
  }
  EXPECT_EQ(m.sel_idx[0], 0u);
  EXPECT_EQ(m.sel_err[0][0], m.sel_err[0][1]);
  EXPECT_EQ(m.sel_idx[1], 1u);  // never reselected from its built value
  EXPECT_EQ(m.sel_w[1], 0.0);
  m.score(d.x[0], v, sel);
  // The first two entries are target 0 at both penalties, the last two target 1.
  EXPECT_TRUE(std::isfinite(v[0]) && std::isfinite(v[1]));
  EXPECT_TRUE(std::isnan(v[2]) && std::isnan(v[3])) << "a target without weight predicts NaN";
  std::vector<double> w;
  EXPECT_TRUE(m.target_weights_into(w));
  EXPECT_GT(w[0], 0.0);
  EXPECT_EQ(w[1], 0.0);
}

// ---- window ----

TEST(LassoWindow, SolvesOnTheRowsInsideTheWindow) {
  kc::LassoCfg c = base_cfg();
  c.decay = kc::Decay::halflife(30.0);
  c.window = 15.0;
  c.window_every = 3;
  c.select_halflife = INFINITY;  // selection errors do not fade: only the window forgets them
  c.lasso_path = {1.0, 0.3, 0.02, 0.0};
  kc::Lasso m = build(c);
  Data d = random_data(60, 41);
  // The features stop explaining the target near the end: inside the window
  // the most shrunk fit predicts best, over the whole history the least.
  for (std::size_t t = 45; t < 60; ++t) d.y[t][0] = 4.0 + 0.1 * std::sin(double(t));
  std::vector<double> v, sel;
  std::vector<double> clocks;
  std::vector<std::vector<double>> preds;
  double clock = 0;
  for (std::size_t t = 0; t < d.x.size(); ++t) {
    m.learn(d.x[t], d.y[t], d.dt[t], d.w[t], v, sel);
    // Kept so that the errors inside the window can be added up afterwards, once it is known where
    // the window begins.
    preds.push_back(v);
    // Summed in row order as the clock advances, so that one of these values is exactly equal to
    // the clock of a snapshot.
    clock += d.dt[t];
    clocks.push_back(clock);
  }
  // The window reaches back to the oldest snapshot still held. The row at that clock counts as
  // inside, so every sum below starts at from.
  const double front = m.win->snaps.ring.front().first;
  std::size_t from = 0;
  while (clocks[from] != front) ++from;
  // Makes sure that a good part of the history has left the window; otherwise a model without one
  // would pass too.
  ASSERT_GT(from, 10u);
  const Standardised s = standardise(d, c.decay, 0, true, from);
  // The tolerance is 1e-7 here, wider than the 1e-9 used for models without a window.
  for (std::size_t k = 0; k < c.lasso_path.size(); ++k)
    expect_coefs((*m.beta)[0][k], raw(s, plain_cd(s, c.lasso_path[k], c.l1_ratio), true), 1e-7,
                 "window penalty " + std::to_string(k));
  // Effective weight: the window's.
  const double W = static_cast<double>(target_weight(d, c.decay, 0, from));
  EXPECT_NEAR(m.effective_weight(), W, 1e-10 * W);
  // The Gram export reads the same window.
  const kc::GramExport ex = m.gram_rows();
  ASSERT_EQ(ex.parts.size(), 1u);
  const kc::GramPart& g = ex.parts[0];
  EXPECT_NEAR(g.matrix.w_sum, W, 1e-10 * W);
  ASSERT_EQ(g.target_weights.size(), 1u);
  EXPECT_NEAR(g.target_weights[0], W, 1e-10 * W);
  for (std::size_t j = 0; j < 3; ++j) {
    const double mu = static_cast<double>(s.mu[j]);
    // Column 0 of the matrix belongs to the intercept, so feature j is found at 1 + j.
    EXPECT_NEAR(g.matrix.m[1 + j], mu, 1e-9 * (1 + std::fabs(mu))) << "window mean " << j;
  }
  ASSERT_TRUE(ex.tm.has_value());
  EXPECT_NEAR(ex.tm->mean[0], static_cast<double>(s.my), 1e-9 * (1 + std::fabs(static_cast<double>(s.my))));
  // The penalty is selected on the errors of the rows inside the window.
  std::vector<long double> err(c.lasso_path.size(), 0);
  // The errors need no fading because the selection half-life is infinite; only the row weights
  // enter.
  for (std::size_t t = d.x.size(); t-- > from;) {
    if (std::isfinite(preds[t][0]))
      for (std::size_t k = 0; k < err.size(); ++k) {
        const long double r = *d.y[t][0] - preds[t][k];
        err[k] += d.w[t] * r * r;
      }
  }
  std::size_t best = 0;
  for (std::size_t k = 1; k < err.size(); ++k)
    if (err[best] > err[k]) best = k;
  EXPECT_EQ(m.sel_idx[0], best);
  std::size_t best_all = 0;
  // The errors in sel_err cover all rows, those before the window too, so their best penalty is
  // the one a selection without the window would make.
  for (std::size_t k = 1; k < err.size(); ++k)
    if (m.sel_err[0][best_all] > m.sel_err[0][k]) best_all = k;
  EXPECT_NE(best_all, best) << "the data should make the window's choice differ from the whole history's";
  // The forecast's next snapshot bytes: the newest snapshot's, here with one matrix.
  const auto held = m.window_held();
  // The held ring must have as many snapshots as the model's own.
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->ring.snaps.ring.size(), m.win->snaps.ring.size());
  EXPECT_EQ(held->snapshot_bytes, kc::held_bytes(m.win->snaps.ring.back().second));
}

// ---- restore ----

kc::Lasso trained(bool windowed) {
  // A short run with two targets and gaps. The path has three values, so 2 is the last valid
  // index, a number the cases below depend on.
  kc::LassoCfg c = base_cfg();
  c.n_targets = 2;
  c.lasso_path = {0.5, 0.1, 0.0};
  if (windowed) c.window = 6.0;
  kc::Lasso m = build(c);
  learn_all(m, random_data(30, 13, 2, true));
  return m;
}

TEST(LassoRestore, RefusesEveryMalformedShape) {
  // Every fault of shape gives this one message. The runs, the configuration and the window length
  // have messages of their own.
  const auto wrong = kc::StateError::invalid("lasso: the accumulators have the wrong shape");
  // The base is whether the saved model has a window.
  const std::vector<model_tests::RestoreCase<kc::Lasso>> cases = {
      {"sel_err targets", false, 20, [](auto& m) { m.sel_err.pop_back(); }, wrong},
      {"sel_err penalties", false, 20, [](auto& m) { m.sel_err[1].push_back(0); }, wrong},
      {"sel_w", false, 20, [](auto& m) { m.sel_w.push_back(0); }, wrong},
      {"sel_idx length", false, 20, [](auto& m) { m.sel_idx.pop_back(); }, wrong},
      {"sel_idx beyond the path", false, 20, [](auto& m) { m.sel_idx[1] = 3; }, wrong},
      {"beta targets", false, 20, [](auto& m) { m.beta->pop_back(); }, wrong},
      {"beta penalties", false, 20, [](auto& m) { (*m.beta)[0].pop_back(); }, wrong},
      {"beta coefficients", false, 20, [](auto& m) { (*m.beta)[1][2].pop_back(); }, wrong},
      {"gram dimension", false, 20, [](auto& m) { m.acc.grams.grams[0].m.pop_back(); }, wrong},
      {"gram of a target", false, 20, [](auto& m) { m.acc.grams.of[1] = 9; }, wrong},
      {"cross moments", false, 20, [](auto& m) { m.acc.cross.c[0].pop_back(); }, wrong},
      {"target weights", false, 20, [](auto& m) { m.acc.wj.pop_back(); }, wrong},
      {"ring without window", false, 20, [](auto& m) { m.win = kc::Windowed<kc::LassoMoments>::make(6, 1); }, wrong},
      {"window without ring", true, 20, [](auto& m) { m.win.reset(); }, wrong},
      {"newest snapshot's grams", true, 20, [](auto& m) { m.win->snaps.ring.back().second.acc.grams.grams[0].c.pop_back(); }, wrong},
      {"a snapshot's weights", true, 20, [](auto& m) { m.win->snaps.ring[1].second.acc.wj.clear(); }, wrong},
      {"a snapshot's sel_err", true, 20, [](auto& m) { m.win->snaps.ring.back().second.sel_err[0].pop_back(); }, wrong},
      {"a snapshot's sel_w", true, 20, [](auto& m) { m.win->snaps.ring.back().second.sel_w.pop_back(); }, wrong},
      {"a snapshot's target moments", true, 20, [](auto& m) { m.win->snaps.ring.back().second.acc.tm->q.pop_back(); }, wrong},
      {"a snapshot's gram index", true, 20, [](auto& m) { m.win->snaps.ring.back().second.acc.grams.of[0] = 5; }, wrong},
      {"windowed runs off", true, 20, [](auto& m) { m.acc.grams.grams[0].disable_runs(); },
       kc::StateError::invalid("lasso: a windowed state whose runs are off")},
      {"configuration", false, 20, [](auto& m) { m.cfg.lasso_path = {0.1, 0.5, 0.0}; },
       kc::StateError::invalid("lasso_path must be decreasing")},
      {"window length", true, 20, [](auto& m) { m.cfg.window = -1.0; }, kc::StateError::invalid("window must be > 0 (got -1)")},
  };
  model_tests::expect_restore_table<kc::Lasso>(
      cases,
      [](bool windowed) {
        kc::Lasso m = trained(windowed);
        // Several edits reach into the coefficients, so the model must have been solved by now.
        EXPECT_TRUE(m.beta.has_value());
        if (windowed) {
          // With three or more, the snapshot at index 1 is neither the oldest nor the newest, so
          // those edits touch different ones.
          EXPECT_GE(m.win->snaps.ring.size(), 3u);
        }
        return m;
      },
      [](const kc::Lasso&, const kc::Lasso&) {});
}

TEST(LassoRestore, SchemaVersionsOlderMeansAndResume) {
  const kc::Lasso m = trained(true);
  // The versions just outside the accepted range, one too old and one too new.
  for (std::uint32_t v : {13u, 21u})
    model_tests::expect_restore(kc::Lasso::from_state(v, m), kc::StateError::schema(v));
  auto r = kc::Lasso::from_state(20, m);
  ASSERT_TRUE(r.ok());
  kc::Lasso back = std::move(r).value();
  EXPECT_EQ(back, m);

  // Up to version 16 the per-target means were kept relative to the overall means.
  kc::Lasso old = m;
  // Puts the saved means into the old form: a target mean of 5.2 over an overall mean of 5 is
  // stored as 0.2. The snapshots hold means too and need the same change.
  auto relative = [](kc::Cross& c) {
    for (auto& row : c.mj)
      for (std::size_t k = 0; k < row.size(); ++k) row[k] -= c.m[k];
  };
  relative(old.acc.cross);
  for (auto& e : old.win->snaps.ring) relative(e.second.acc.cross);
  auto r16 = kc::Lasso::from_state(16, old);
  ASSERT_TRUE(r16.ok());
  const kc::Lasso& conv = r16.value();
  for (std::size_t t = 0; t < 2; ++t)
    for (std::size_t k = 0; k < 4; ++k) {
      // Subtracting and adding back the overall mean may round, so the values are close and not
      // equal. The four columns are the intercept and three features.
      EXPECT_NEAR(conv.acc.cross.mj[t][k], m.acc.cross.mj[t][k], 1e-12 * (1 + std::fabs(m.acc.cross.mj[t][k])));
      EXPECT_EQ(conv.acc.cross.mj_lo[t][k], 0.0);
    }
  for (const auto& e : conv.win->snaps.ring) EXPECT_TRUE(e.second.acc.cross.mj_lo.empty());

  // Without a window the restore switches the run trackers off; and a
  // restored model continues exactly where the saved one stopped.
  kc::Lasso plain = trained(false);
  // Gives the saved model a working tracker on purpose, so that the restore has something to
  // switch off.
  plain.acc.grams.grams[0].runs = kc::Runs::make(4);
  kc::Lasso resumed = kc::Lasso::from_state(20, plain).value();
  EXPECT_TRUE(resumed.acc.grams.grams[0].runs.off);
  // live is restored once and then simply learns on, while resumed goes through a save and a load
  // before each of the ten rows.
  kc::Lasso live = resumed;
  const Data d = random_data(10, 99, 2, true);
  std::vector<double> a, b, sa, sb;
  for (std::size_t t = 0; t < d.x.size(); ++t) {
    live.learn(d.x[t], d.y[t], d.dt[t], d.w[t], a, sa);
    kc::Lasso copy = kc::Lasso::from_state(20, resumed).value();  // save and load every row
    copy.learn(d.x[t], d.y[t], d.dt[t], d.w[t], b, sb);
    // Hands the learned state on, so that anything a restore loses would add up from row to row.
    resumed = copy;
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])));
    EXPECT_EQ(sa, sb);
  }
  // The outputs agreed row by row; this also compares what they do not show.
  EXPECT_EQ(live, resumed);
}

// ---- gram export ----

TEST(LassoGram, EachTargetIsListedWithTheMomentsOfItsOwnRows) {
  // Target 1 misses every fourth row: under own_rows it reads a matrix of its
  // own, under pairwise the one shared matrix with its own feature means.
  const Data d = random_data(60, 19, 2, true);
  for (kc::TargetGaps gaps : {kc::TargetGaps::own_rows, kc::TargetGaps::pairwise}) {
    const bool pairwise = gaps == kc::TargetGaps::pairwise;
    const std::string what = pairwise ? "pairwise" : "own rows";
    kc::LassoCfg c = base_cfg();
    c.n_targets = 2;
    c.target_gaps = gaps;
    kc::Lasso m = build(c);
    learn_all(m, d);
    const kc::GramExport ex = m.gram_rows();
    ASSERT_TRUE(ex.tm.has_value()) << what;
    std::vector<std::vector<std::uint64_t>> listed;
    for (const kc::GramPart& part : ex.parts) listed.push_back(part.targets);
    using Lists = std::vector<std::vector<std::uint64_t>>;
    // Each target is listed once: both under one part when they share the matrix, or each under
    // its own.
    EXPECT_EQ(listed, (pairwise ? Lists{{0, 1}} : Lists{{0}, {1}})) << what;
    for (const kc::GramPart& part : ex.parts)
      for (std::size_t i = 0; i < part.targets.size(); ++i) {
        // i is the place in this part, t the number of the target. They differ under own_rows,
        // where target 1 is at place 0 of the second part. The part's lists go by i, the target
        // moments by t.
        const std::size_t t = part.targets[i];
        // The means are those of the target's own rows under both rules; only the feature scales
        // depend on the flag.
        const Standardised s = standardise(d, c.decay, t, true, 0, pairwise);
        const std::string at = what + " target " + std::to_string(t);
        const double W = static_cast<double>(target_weight(d, c.decay, t));
        // Each target carries its own weight, so target 1 must come out without the rows it
        // missed.
        EXPECT_NEAR(part.target_weights[i], W, 1e-10 * W) << at;
        ASSERT_EQ(part.means_by_target[i].size(), 4u) << at;
        EXPECT_NEAR(part.means_by_target[i][0], 1.0, 1e-12) << at;  // the intercept column
        for (std::size_t j = 0; j < 3; ++j) {
          const double mu = static_cast<double>(s.mu[j]);
          EXPECT_NEAR(part.means_by_target[i][1 + j], mu, 1e-9 * (1 + std::fabs(mu))) << at << " mean " << j;
        }
        const double my = static_cast<double>(s.my);
        EXPECT_NEAR(ex.tm->mean[t], my, 1e-9 * (1 + std::fabs(my))) << at;
      }
  }
}

TEST(LassoGram, AWindowThatWeighsNothingExportsEmptyMoments) {
  kc::Lasso m = trained(true);
  // The gaps have given each target a matrix, so the empty window is tested on both.
  ASSERT_EQ(m.acc.grams.grams.size(), 2u);
  // The ring's only snapshot is the store as it stands: no row lies after it.
  kc::LassoMoments now{m.acc.snapshot(1.0), m.sel_w, m.sel_err};
  m.win->snaps.ring.clear();
  // The snapshot carries the present clock and the same moments as the store, which leaves nothing
  // between the two.
  m.win->snaps.ring.emplace_back(m.win->clock, std::move(now));
  const kc::GramExport ex = m.gram_rows();
  ASSERT_EQ(ex.parts.size(), 2u);
  for (const kc::GramPart& part : ex.parts) {
    EXPECT_EQ(part.matrix.w_sum, 0.0);
    EXPECT_EQ(part.target_weights, std::vector<double>(part.targets.size(), 0.0));
  }
  ASSERT_TRUE(ex.tm.has_value());
  for (std::size_t t = 0; t < 2; ++t) {
    // A mean over no weight does not exist, so it is NaN, while the weights themselves are a true
    // 0.
    EXPECT_TRUE(std::isnan(ex.tm->mean[t])) << t;
    EXPECT_TRUE(std::isnan(ex.tm->var[t])) << t;
  }
  // The live store is untouched: without the ring the export reads it again.
  m.win->snaps.ring.clear();
  const kc::GramExport live = m.gram_rows();
  // Exact equality, because without a snapshot the store's moments are handed out as they are.
  EXPECT_EQ(live.tm, std::optional<kc::TargetMoments>(m.acc.tm));
  EXPECT_GT(live.parts[0].matrix.w_sum, 0.0);
}

// ---- allocation ----

TEST(LassoLearn, RowsAndSolvesAllocateNothingWithoutAWindow) {
  for (kc::TargetGaps gaps : {kc::TargetGaps::own_rows, kc::TargetGaps::pairwise}) {
    kc::LassoCfg c = base_cfg();
    c.n_targets = 2;
    c.target_gaps = gaps;
    c.solve_every = 2.0;  // a solve every few rows
    kc::Lasso m = build(c);
    const Data d = random_data(60, 4, 2, true);
    learn_all(m, d, 10);  // the matrices have split, the coefficients exist
    std::vector<double> v, sel;
    // One more row gives v and sel their size; learn_all used vectors of its own, so their first
    // growth would otherwise be counted.
    m.learn(d.x[10], d.y[10], d.dt[10], d.w[10], v, sel);
    const std::uint64_t before = allocations();
    for (std::size_t t = 11; t < d.x.size(); ++t) m.learn(d.x[t], d.y[t], d.dt[t], d.w[t], v, sel);
    EXPECT_EQ(allocations(), before);
    EXPECT_LT(m.rows_since_solve, 10u);  // solves ran among the rows counted
  }
}

}  // namespace

namespace {

// With a window only a row that takes a snapshot allocates (the ring grows by
// one); the window's weights and the moments a solve reads reuse buffers.
TEST(LassoLearn, AWindowedRowAllocatesOnlyForItsSnapshot) {
  for (kc::TargetGaps gaps : {kc::TargetGaps::own_rows, kc::TargetGaps::pairwise}) {
    SCOPED_TRACE(gaps == kc::TargetGaps::pairwise ? "pairwise" : "own_rows");
    kc::LassoCfg c = base_cfg();
    c.n_targets = 2;
    c.target_gaps = gaps;
    c.solve_every = 2.0;
    c.window = 12.0;
    c.window_every = 4;
    kc::Lasso m = build(c);
    const Data d = random_data(120, 5, 2, true);
    std::vector<double> v, sel, scored, ssel, weights;
    // Twenty rows with every call that is counted later, so that each reused buffer has reached
    // its size before the count starts.
    for (std::size_t t = 0; t < 20; ++t) {
      m.learn(d.x[t], d.y[t], d.dt[t], d.w[t], v, sel);
      m.score(d.x[t], scored, ssel);
      m.target_weights_into(weights);
    }
    std::size_t quiet = 0, snaps = 0, solves = 0;
    for (std::size_t t = 20; t < d.x.size(); ++t) {
      // The count covers learn, score and both ways of reading the weights, not learn alone.
      const std::uint64_t before = allocations();
      m.learn(d.x[t], d.y[t], d.dt[t], d.w[t], v, sel);
      m.score(d.x[t], scored, ssel);
      m.target_weights_into(weights);
      const double e = m.effective_weight();
      // A count of 0 means that this row took a snapshot. It may allocate, so it is tallied and
      // not checked.
      if (m.win->snaps.since == 0) {
        ++snaps;
        continue;
      }
      ++quiet;
      // Counts the rows that solved without taking a snapshot, since they show that a solve
      // allocates nothing either.
      solves += m.rows_since_solve == 0;
      EXPECT_EQ(allocations(), before) << "row " << t;
      // The store holds the weight of all rows and the window only that of the recent ones, so the
      // figure read must be smaller.
      EXPECT_LT(e, m.acc.cross.w);  // the window is what is read
    }
    // Of 100 rows, a snapshot every 4 leaves about 75 to check. These minimums make sure that the
    // loop really tested both quiet rows and quiet solves.
    EXPECT_GT(quiet, 50u);
    EXPECT_GT(snaps, 15u);
    EXPECT_GT(solves, 10u);
    // At a step of about 1 a row, a window of 12 needs only a few snapshots, so a short ring shows
    // that old ones are dropped.
    EXPECT_LT(m.win->snaps.ring.size(), 10u);
  }
}

}  // namespace
