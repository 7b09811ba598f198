/*
 * Checks the per-pair running moments of a marginal model: what configurations it refuses, how its
 * statistics agree with reference numbers, and how it behaves with decay, bins, lags and a window.
 * Rows go in one at a time through learn, or through learn_sharded, which holds them until a
 * flush; pair_rows then reads the statistics of one target and feature. The sharded and restore
 * tests reduce a model to its raw bits and demand equality with a model fed row by row. Held rows
 * must be flushed before the state is taken.
 */
#include "core/marginal/marginal.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"  // every allocation of this test program is counted
#include "core/kernels/model_state.h"

namespace km = kestrune::core::marginal;
namespace kc = kestrune::core;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// As a bin budget infinity means no bound, while as a window length it is refused.
constexpr double kInf = std::numeric_limits<double>::infinity();
using Y = std::vector<std::optional<double>>;

// One reference row; an empty optional in y is a target missing from that row. The reference lists
// included below are passed to learn_all as vectors of this type, so it has to be declared before
// the include.
struct RefRow {
  std::vector<double> x;
  Y y;
};

#include "refs/marginal_refs.inc"

// Plain starting point that tests then edit: no decay, no window, lags or bins set here, and one
// zero readiness threshold per target. min_periods must keep one entry per target or build
// refuses, so a test that changes n_targets has to change it too.
km::MarginalCfg cfg_of(std::uint64_t p, std::uint64_t t) {
  km::MarginalCfg c;
  c.n_features = p;
  c.n_targets = t;
  c.decay = kc::Decay::none();
  c.min_periods.assign(t, 0.0);
  return c;
}

km::Marginal build(const km::MarginalCfg& c) {
  auto r = km::Marginal::build(c);
  if (!r.ok()) ADD_FAILURE() << r.error().message;
  return std::move(r).value();
}

// Every row has weight 1 and the same clock step, the first row included. The values buffer is
// handed to each call again, so it is created once per run rather than once per row.
void learn_all(km::Marginal& m, const std::vector<RefRow>& rows, double dt = 1.0) {
  std::vector<double> values;
  for (const RefRow& r : rows) m.learn(r.x, r.y, dt, 1.0, values);
}

// ---- configuration ----------------------------------------------------------

TEST(MarginalCfg, BuildRefusesInRuleOrder) {
  struct Case {
    const char* what;
    std::function<void(km::MarginalCfg&)> edit;
    std::string message;
  };
  // Asks for n learned bins after `warm` rows and leaves the edges and the budget unset, so a case
  // can break one of those afterwards.
  auto bins = [](km::MarginalCfg& c, std::uint64_t n, std::uint64_t warm) {
    km::BinCfg b;
    b.n_bins = n;
    b.warm_rows = warm;
    c.bins = b;
  };
  // Several cases break two rules at once, and the message shows which is checked first. The NaN
  // budget case also asks for 1 bin, yet the budget is reported; the shared window case has length
  // -1, yet the layout is; the serial case also has cross_lags without lags, yet serial_rule is
  // named. Moving a check inside build would change these results.
  const std::vector<Case> cases = {
      {"no features", [](auto& c) { c.n_features = 0; }, "marginal: at least one feature is required"},
      {"no targets", [](auto& c) { c.n_targets = 0; c.min_periods.clear(); }, "marginal: at least one target is required"},
      {"min_periods count", [](auto& c) { c.min_periods = {1}; }, "marginal: min_periods has 1 entries for 2 targets"},
      {"min_periods NaN", [](auto& c) { c.min_periods = {1, kNaN}; }, "marginal: min_periods must be >= 0, got NaN"},
      {"serial without lags", [](auto& c) { c.serial_rule = km::SerialRule::bartlett; c.cross_lags = {{1}}; },
       "marginal: serial_rule needs `lags`; the correction is built from the autocorrelations at those lags"},
      {"cross without lags", [](auto& c) { c.cross_lags = {{1}}; },
       "marginal: cross_lags needs `lags`; it names which of them keep the cross terms"},
      {"every without window", [](auto& c) { c.window_every = 0; }, "marginal: window_every needs `window`"},
      {"shared window", [](auto& c) { c.window = -1.0; c.feature_moments = km::FeatureMomentLayout::shared; },
       "marginal: feature_moments = \"shared\" takes no window. The window subtracts each pair's moments at "
       "its boundary by the pooling identity, which reads a covariance as centred on the pair's own mean; "
       "the shared mean also moves on rows the pair's target missed, so the subtraction would not be the "
       "window's covariance. Use feature_moments = \"per_target\" with a window."},
      {"one bin", [&](auto& c) { bins(c, 1, 10); }, "marginal: bins must be at least 2, got 1"},
      {"few warm rows", [&](auto& c) { bins(c, 16, 15); },
       "marginal: bin_warm_rows (15) must be at least bins (16); the edges are quantiles of the held rows "
       "and cannot be found from fewer"},
      {"NaN budget", [&](auto& c) { bins(c, 1, 0); c.bins->budget_mib = kNaN; },
       "marginal: bin_budget must be a positive number of MiB, or inf for no bound; got NaN"},
      {"bins and window", [&](auto& c) { bins(c, 4, 10); c.window = 5.0; },
       "marginal: bins and window cannot be combined. A window subtracts an old snapshot of the "
       "accumulators, and a snapshot of the histogram is bins times the size of one -- too large to keep "
       "per snapshot. Use one or the other."},
      {"lag 0", [](auto& c) { c.lags = {0, 1}; }, "marginal: lags must be >= 1 (lag 0 is the pair itself)"},
      {"lags decrease", [](auto& c) { c.lags = {2, 1}; }, "marginal: lags must be strictly increasing"},
      {"lags repeat", [](auto& c) { c.lags = {3, 3}; }, "marginal: lags must be strictly increasing"},
      {"cross repeat", [](auto& c) { c.lags = {1, 2}; c.cross_lags = {{2, 2}}; }, "marginal: cross_lags must be strictly increasing"},
      {"cross not a lag", [](auto& c) { c.lags = {1, 3}; c.cross_lags = {{2}}; },
       "marginal: cross_lags must each be one of lags, and 2 is not: a cross term reads the ring `lags` keeps"},
      {"window 0", [](auto& c) { c.window = 0.0; }, "window must be > 0 (got 0)"},
      {"window NaN", [](auto& c) { c.window = kNaN; }, "window must be > 0 (got NaN)"},
      {"window inf", [](auto& c) { c.window = kInf; }, "window must be > 0 (got inf)"},
      {"window_every 0", [](auto& c) { c.window = 3.0; c.window_every = 0; }, "window_every must be >= 1"},
      {"edge lists", [](auto& c) { km::BinCfg b; b.edges = {{{1.0}}}; c.bins = b; },
       "marginal: bins needs one edge list per feature (3), got 1"},
      {"edge order", [](auto& c) { km::BinCfg b; b.edges = {{{1.0}, {}, {2.0, 2.0}}}; c.bins = b; },
       "marginal: feature 2's bin edges must be finite and strictly increasing"},
  };
  // Each case edits a fresh configuration of 3 features and 2 targets, which is where the counts
  // in the messages come from. The whole text is compared, so being refused for another reason
  // fails the case.
  for (const Case& k : cases) {
    km::MarginalCfg c = cfg_of(3, 2);
    k.edit(c);
    auto r = km::Marginal::build(c);
    ASSERT_FALSE(r.ok()) << k.what;
    EXPECT_EQ(r.error().message, k.message) << k.what;
  }
  // Accepted: an empty cross list, and fixed edges that leave a feature one bin.
  km::MarginalCfg c = cfg_of(3, 2);
  c.lags = {1};
  // The list is set but has no entries, which differs from leaving it unset; with no entry there
  // is nothing that could fail to be one of the lags.
  c.cross_lags = std::vector<std::uint64_t>{};
  EXPECT_TRUE(km::Marginal::build(c).ok());
}

TEST(MarginalCfg, BinMemoryEstimatesRefuseOverTheBudget) {
  struct Case {
    std::uint64_t p, t, n_bins, warm;
    std::optional<double> budget;
    std::optional<std::vector<std::vector<double>>> edges;
    std::optional<std::string> message;
  };
  // The first two cases each exceed one estimate only. In the second, the warm-up hold is 1000 *
  // (20*16 + 8*20000 + 64) bytes, about 153 MiB and under the 1000 allowed, so the histogram is
  // what gets refused. In the last, edges {1,2} and {0} make 3 + 2 = 5 bins and the same formula
  // gives 272 bytes, against about 105 allowed. Its n_bins and warm-up count play no part once
  // edges are fixed.
  const std::vector<Case> cases = {
      // H = 1e6 * (16*2 + 8*4000 + 64) bytes = 29.89 GiB.
      {4000, 2, 16, 1000000, std::nullopt, std::nullopt,
       "marginal: the bin warm-up hold would need 29.89 GiB (bin_warm_rows 1000000 of 4000 features and 2 "
       "targets), over the 256 MiB each group's model is held to; raise bin_budget, or ask for fewer bins, "
       "targets or features"},
      // N = 1000 * 20000 slots per target: M = 32 N 20 + 8 (N - p) + 24 p + 8 (p + 1) + 8 p bytes.
      {20000, 20, 1000, 1000, 1000.0, std::nullopt,
       "marginal: the bin histogram would need 12.07 GiB (20000 features x 20 targets x 1000 bins), over "
       "the 1000 MiB each group's model is held to; raise bin_budget, or ask for fewer bins, targets "
       "or features"},
      {20000, 20, 1000, 1000, kInf, std::nullopt, std::nullopt},
      {2, 1, 16, 1000, 0.0001, std::vector<std::vector<double>>{{1.0, 2.0}, {0.0}},
       "marginal: the bin histogram would need 0.00 GiB (5 bins over 2 features x 1 targets), over the "
       "0.0001 MiB each group's model is held to; raise bin_budget, or ask for fewer bins, targets or "
       "features"},
  };
  for (const Case& k : cases) {
    km::BinCfg b;
    b.n_bins = k.n_bins;
    b.warm_rows = k.warm;
    b.budget_mib = k.budget;
    b.edges = k.edges;
    // The check is called by itself and no model is built, so accepting the unbounded case does
    // not mean allocating its 12 GiB.
    const auto s = km::check_bins(b, k.p, k.t);
    if (!k.message) {
      EXPECT_TRUE(s.ok());
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, *k.message);
  }
}

// With 3 features and 2 targets the per-target layout keeps 3 * 2 = 6 feature means. The shared
// layout keeps 3, but still 6 cross sums, since a covariance belongs to a pair. Run tracking is
// off without a window; with one it has an entry for each pair and one for each target.
TEST(Marginal, BuildGivesShapesPerLayout) {
  km::MarginalCfg c = cfg_of(3, 2);
  km::Marginal per = build(c);
  EXPECT_EQ(per.mx.size(), 6u);
  EXPECT_EQ(per.sxy.size(), 6u);
  EXPECT_TRUE(per.x_runs.off);
  c.feature_moments = km::FeatureMomentLayout::shared;
  km::Marginal sh = build(c);
  EXPECT_EQ(sh.mx.size(), 3u);
  EXPECT_EQ(sh.mx_lo.size(), 3u);
  EXPECT_EQ(sh.sxy.size(), 6u);
  c = cfg_of(3, 2);
  c.window = 4.0;
  km::Marginal w = build(c);
  EXPECT_EQ(w.x_runs.x.size(), 6u);
  EXPECT_EQ(w.y_runs.x.size(), 2u);
  EXPECT_FALSE(w.x_runs.off);
}

// ---- moments against references ---------------------------------------------------

TEST(Marginal, PlainMomentsMatchNumpy) {
  km::Marginal m = build(cfg_of(3, 2));
  learn_all(m, kPlainRows);
  for (std::size_t j = 0; j < 2; ++j)
    for (std::size_t i = 0; i < 3; ++i) {
      const km::PairStats s = m.pair_rows(j, i);
      // The reference is flat, by target, then feature, then seven statistics in the order of
      // `got`. Target 1 with feature 2 starts at (1*3 + 2) * 7 = 35. A change to either order must
      // be made in both places.
      const double* want = kPlainStats.data() + (j * 3 + i) * 7;
      const double got[] = {s.mean_x, s.var_x, s.mean_y, s.var_y, s.cov, s.corr, s.beta};
      // The tolerance is absolute near zero and relative for large values, so small covariances
      // and large variances can share one bound.
      for (int f = 0; f < 7; ++f) EXPECT_NEAR(got[f], want[f], 1e-11 * (1 + std::abs(want[f]))) << j << i << f;
    }
  // Target 0 has every row: the shared layout reads the same.
  km::MarginalCfg c = cfg_of(3, 2);
  c.feature_moments = km::FeatureMomentLayout::shared;
  km::Marginal sh = build(c);
  learn_all(sh, kPlainRows);
  for (std::size_t i = 0; i < 3; ++i) {
    const km::PairStats s = sh.pair_rows(0, i);
    // Offsets 4 and 1 are the covariance and var_x in the seven-number layout above; target 0's
    // block starts at zero, so no target offset is needed.
    EXPECT_NEAR(s.cov, kPlainStats[i * 7 + 4], 1e-11);
    EXPECT_NEAR(s.var_x, kPlainStats[i * 7 + 1], 1e-11);
  }
  EXPECT_EQ(m.rows_t, (std::vector<std::uint64_t>{80, static_cast<std::uint64_t>(m.rows_t[1])}));
  // With no decay and weight 1 the total is the row count, a whole number a double holds exactly,
  // so no tolerance is needed.
  EXPECT_EQ(m.w_sum, 80.0);
}

TEST(Marginal, DecayedMomentsMatchPandasEwm) {
  km::MarginalCfg c = cfg_of(1, 1);
  // With a step of 1 between rows, each row multiplies the older weights by 2^(-1/7), so a row
  // seven steps back counts half. The reference must use the same half-life and spacing.
  c.decay = kc::Decay::halflife(7.0);
  km::Marginal m = build(c);
  learn_all(m, kEwRows, 1.0);
  const km::PairStats s = m.pair_rows(0, 0);
  const double got[] = {s.mean_x, s.var_x, s.mean_y, s.var_y, s.cov, s.n_kish};
  for (int f = 0; f < 6; ++f) EXPECT_NEAR(got[f], kEwStats[f], 1e-10 * (1 + std::abs(kEwStats[f]))) << f;
}

TEST(Marginal, FixedBinsMatchSearchsortedGroups) {
  km::MarginalCfg c = cfg_of(2, 1);
  km::BinCfg b;
  b.edges = kBinEdges;
  c.bins = b;
  c.decay = kc::Decay::halflife(1e300);  // a factor of 1 that still goes through the lazy scale
  km::Marginal m = build(c);
  learn_all(m, kBinRows);
  // Walks the flat reference in triples of count, mean and variance across all bins of both
  // features. It advances in the loop header, so the `continue` for an empty bin still moves on
  // and the later bins stay lined up.
  std::size_t at = 0;
  for (std::size_t i = 0; i < 2; ++i) {
    const km::PairStats s = m.pair_rows(0, i);
    EXPECT_EQ(s.bin_edges, kBinEdges[i]);
    for (std::size_t k = 0; k < s.bin_n.size(); ++k, at += 3) {
      EXPECT_NEAR(s.bin_n[k], kBinStats[at], 1e-9);
      // An empty bin has no mean and reads as NaN. It must be skipped here, because a
      // near-comparison against NaN would fail.
      if (kBinStats[at] == 0) {
        EXPECT_TRUE(std::isnan(s.bin_mean_y[k]));
        continue;
      }
      EXPECT_NEAR(s.bin_mean_y[k], kBinStats[at + 1], 1e-11);
      EXPECT_NEAR(s.bin_var_y[k], kBinStats[at + 2], 1e-10);
    }
  }
  // Feature 0's best cut is the 0.3 edge where y jumps.
  EXPECT_EQ(m.pair_rows(0, 0).split_at, 0.3);
  EXPECT_GT(m.pair_rows(0, 0).split_gain, 0.5);
}

TEST(Marginal, LagCorrelationsFollowTheRecursion) {
  km::MarginalCfg c = cfg_of(1, 1);
  c.lags = {1, 3};
  km::Marginal m = build(c);
  learn_all(m, kLagRows);
  const km::PairStats s = m.pair_rows(0, 0);
  // The order matches the reference: both lags of xx, then of yy, xy and yx.
  const std::vector<double> got = {s.lagcorr_xx[0], s.lagcorr_xx[1], s.lagcorr_yy[0], s.lagcorr_yy[1],
                                    s.lagcorr_xy[0], s.lagcorr_xy[1], s.lagcorr_yx[0], s.lagcorr_yx[1]};
  for (std::size_t f = 0; f < got.size(); ++f) EXPECT_NEAR(got[f], kLagStats[f], 1e-12) << f;
  // The ring is as long as the largest lag, 3, not the number of lags, 2, because the row three
  // steps back must still be there.
  EXPECT_EQ(m.lag->ring_size(), 3u);
}

// ---- edges, bins and the serial rules ------------------------------------------------

TEST(MarginalBins, LearnedEdges) {
  // Builds held rows with one feature, one target of 1, and a decay factor and weight of 1, so
  // that only the feature values can affect the edges.
  auto rows = [](std::vector<double> xs) {
    std::vector<km::HeldRow> out;
    for (double v : xs) out.push_back(km::HeldRow{{v}, {1.0}, 1.0, 1.0});
    return out;
  };
  // The fixed rule cuts the range 0 to 10 into four equal widths of 2.5 and returns the three
  // inner edges only; the order of the rows does not matter.
  EXPECT_EQ(km::edges_from(rows({0, 10, 3, 7, 5}), 1, 4, km::BinRule::fixed)[0],
            (std::vector<double>{2.5, 5, 7.5}));
  // Equal values give no strictly increasing edges, so the list is empty and the feature has a
  // single bin. Eight distinct values give edges 3, 5 and 7, which puts two values in each bin
  // because an edge value belongs to the bin above.
  EXPECT_TRUE(km::edges_from(rows({2, 2, 2, 2}), 1, 4, km::BinRule::quantile)[0].empty());
  EXPECT_EQ(km::edges_from(rows({1, 2, 3, 4, 5, 6, 7, 8}), 1, 4, km::BinRule::quantile)[0],
            (std::vector<double>{3, 5, 7}));
  // A value on an edge counts in the bin above it.
  auto h = km::MarginalBins::from_edges({{1.0, 2.0}}, 1).value();
  EXPECT_EQ(h.bin_of(0, 1.0), 1u);
  EXPECT_EQ(h.bin_of(0, 0.5), 0u);
  EXPECT_EQ(h.bin_of(0, 2.0), 2u);
}

TEST(MarginalBins, WarmUpReplaysToTheOneByOneHistogram) {
  km::MarginalCfg c = cfg_of(2, 1);
  c.decay = kc::Decay::halflife(20.0);
  km::BinCfg b;
  b.n_bins = 4;
  b.warm_rows = 30;
  c.bins = b;
  km::Marginal m = build(c);
  std::mt19937_64 rng(3);
  std::normal_distribution<double> nd;
  std::vector<double> values;
  std::vector<RefRow> rows;
  for (int r = 0; r < 60; ++r) rows.push_back({{nd(rng), nd(rng)}, {nd(rng)}});
  // Every seventh row has weight 0, so the replay of the held rows must also reproduce rows that
  // only decay. The second model below has to use the same weights and steps.
  for (std::size_t r = 0; r < rows.size(); ++r) m.learn(rows[r].x, rows[r].y, 1.0, r % 7 == 0 ? 0.0 : 1.0, values);
  ASSERT_TRUE(m.bins->hist);
  // The same edges fixed from the start give the same histogram.
  km::MarginalCfg f = c;
  // The edges are only known once the first model has finished warming up, so this model is built
  // after it and gets every row directly, without a hold.
  f.bins->edges = m.bins->hist->edges;
  km::Marginal fixed = build(f);
  for (std::size_t r = 0; r < rows.size(); ++r) fixed.learn(rows[r].x, rows[r].y, 1.0, r % 7 == 0 ? 0.0 : 1.0, values);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto a = m.pair_rows(0, i);
    const auto z = fixed.pair_rows(0, i);
    for (std::size_t k = 0; k < a.bin_n.size(); ++k) {
      EXPECT_NEAR(a.bin_n[k], z.bin_n[k], 1e-12);
      // Empty bins have a NaN mean in both models, which a near-comparison would reject; their
      // counts are still compared above.
      if (a.bin_n[k] > 0) {
        EXPECT_NEAR(a.bin_mean_y[k], z.bin_mean_y[k], 1e-12);
      }
    }
  }
}

TEST(MarginalBins, RenormalisingKeepsBinVariances) {
  km::MarginalCfg c = cfg_of(1, 1);
  c.decay = kc::Decay::lam(1e-40);
  km::BinCfg b;
  b.edges = {{{0.0}}};
  c.bins = b;
  km::Marginal m = build(c);
  std::vector<double> values;
  // A step of 0 keeps the tiny decay factor from touching these two rows. Both have x = 1, above
  // the edge at 0, so bin 1 holds y = 1 and 3: mean 2 and variance (1 + 1) / 2 = 1.
  m.learn(std::vector<double>{1.0}, Y{1.0}, 0.0, 1.0, values);
  m.learn(std::vector<double>{1.0}, Y{3.0}, 0.0, 1.0, values);
  EXPECT_EQ(m.pair_rows(0, 0).bin_var_y[1], 1.0);
  // Four steps of 1e-40 pass the 1e-150 floor: the weights are renormalised.
  for (int k = 0; k < 4; ++k) m.learn(std::vector<double>{-1.0}, Y{0.0}, 1.0, 0.0, values);
  EXPECT_EQ(m.bins->hist->scale, 1.0);
  EXPECT_NEAR(m.pair_rows(0, 0).bin_var_y[1], 1.0, 1e-12);
}

TEST(Marginal, SerialRules) {
  struct Case {
    km::SerialRule rule;
    std::vector<std::uint64_t> lags;
    bool phi_nan;
  };
  // phi is finite only for the geometric rule with two lags. With a single lag that rule has NaN
  // for phi, and so for n_serial; the other two rules work from the lag correlations directly and
  // leave phi NaN.
  for (const Case& k : {Case{km::SerialRule::geometric, {1}, true}, Case{km::SerialRule::geometric, {1, 3}, false},
                        Case{km::SerialRule::bartlett, {1, 2, 4}, true}, Case{km::SerialRule::truncated, {1, 3}, true}}) {
    km::MarginalCfg c = cfg_of(1, 1);
    c.lags = k.lags;
    c.serial_rule = k.rule;
    km::Marginal m = build(c);
    learn_all(m, kLagRows);
    const km::PairStats s = m.pair_rows(0, 0);
    EXPECT_EQ(std::isnan(s.phi_x), k.phi_nan);
    double F = kNaN;
    if (k.rule == km::SerialRule::geometric) {
      if (!k.phi_nan) F = 1 + 2 * s.phi_x * s.phi_y / (1 - s.phi_x * s.phi_y);
    } else {
      // K is the longest lag, not the number of lags. For lags 1, 2 and 4 it is 4, so the Bartlett
      // weights 1 - lag / 5 are 0.8, 0.6 and 0.2; the truncated rule gives every lag weight 1.
      // Only the listed lags enter the sum, with no filling in of lag 3.
      const double K = static_cast<double>(k.lags.back());
      double sum = 0;
      for (std::size_t u = 0; u < k.lags.size(); ++u) {
        const double wgt = k.rule == km::SerialRule::bartlett ? 1 - static_cast<double>(k.lags[u]) / (K + 1) : 1.0;
        sum += wgt * s.lagcorr_xx[u] * s.lagcorr_yy[u];
      }
      F = 1 + 2 * sum;
    }
    if (std::isnan(F)) {
      EXPECT_TRUE(std::isnan(s.n_serial));
    } else {
      // The factor F inflates the variance for serial correlation, so the effective count is the
      // Kish count divided by it.
      EXPECT_DOUBLE_EQ(s.n_serial, s.n_kish / F);
    }
  }
}

TEST(Marginal, EmptyTargetAndFirstRows) {
  km::MarginalCfg c = cfg_of(2, 2);
  c.min_periods = {0, 0};
  km::Marginal m = build(c);
  std::vector<double> values;
  // learn returns the weight gathered before the row it is given: 0 for the first row, then 2, the
  // weight of that first row.
  EXPECT_EQ(m.learn(std::vector<double>{1, 2}, Y{3.0, std::nullopt}, 1.0, 2.0, values), 0.0);
  EXPECT_EQ(m.learn(std::vector<double>{2, 1}, Y{4.0, std::nullopt}, 1.0, 1.0, values), 2.0);
  // Target 1 was missing from both rows. Its sums and means read as 0, while everything that
  // divides by its weight or spread is NaN rather than a misleading zero.
  const km::PairStats s = m.pair_rows(1, 0);
  EXPECT_EQ(s.n_eff, 0.0);
  EXPECT_TRUE(std::isnan(s.n_kish));
  EXPECT_EQ(s.mean_x, 0.0);
  EXPECT_EQ(s.cov, 0.0);
  EXPECT_TRUE(std::isnan(s.corr) && std::isnan(s.beta) && std::isnan(s.t));
  // A weight-0 row only decays and does not count.
  c.decay = kc::Decay::lam(0.5);
  km::Marginal d = build(c);
  d.learn(std::vector<double>{1, 2}, Y{3.0, 1.0}, 1.0, 1.0, values);
  d.learn(std::vector<double>{5, 5}, Y{9.0, 9.0}, 1.0, 0.0, values);
  EXPECT_EQ(d.rows_t, (std::vector<std::uint64_t>{1, 1}));
  // One step at 0.5 halves the weight, and the sum of squared weights shrinks by the square, 0.25.
  // The mean stays 3 because the values 5 and 9 came with weight 0.
  EXPECT_EQ(d.wt[0], 0.5);
  EXPECT_EQ(d.qt[0], 0.25);
  EXPECT_EQ(d.my[0], 3.0);
}

// ---- window ----------------------------------------------------------------------

TEST(Marginal, WindowRingAndWeight) {
  km::MarginalCfg c = cfg_of(1, 1);
  c.window = 10.0;
  km::Marginal m = build(c);
  std::vector<double> values;
  // The clock moves first, then the snapshot is taken, then the row is added, so row r arrives at
  // clock r + 1 and its snapshot holds the r rows before it.
  for (int r = 0; r < 20; ++r) m.learn(std::vector<double>{static_cast<double>(r % 3)}, Y{1.0 * r}, 1.0, 1.0, values);
  const auto& ring = m.win->snaps.ring;
  // At clock 20 the window reaches back to clock 10, and the snapshot on that boundary must be
  // kept since it is what gets subtracted. Clocks 10 to 20 make 11 snapshots; dropping the oldest
  // would shorten the window.
  ASSERT_EQ(ring.size(), 11u);
  EXPECT_EQ(ring.front().first, 10.0);
  EXPECT_EQ(ring.back().first, 20.0);
  // Snapshot at clock 10 holds 9 rows; 11 rows lie in the window.
  EXPECT_EQ(m.window_weight(), 11.0);
  const km::PairStats s = m.pair_rows(0, 0);
  EXPECT_EQ(s.n_eff, 11.0);
  EXPECT_NEAR(s.mean_y, 14.0, 1e-12);  // rows 9..19
  // A refuse budget smaller than one snapshot: nothing is kept, the weight is all of it.
  km::Marginal r = build(c);
  // After a refusal the model still learns and marks the budget as exceeded. With no snapshot to
  // subtract, the window's weight is that of all five rows.
  r.set_window_budget(kc::BudgetMode::refuse, 1e-6);
  for (int k = 0; k < 5; ++k) r.learn(std::vector<double>{1.0}, Y{1.0}, 1.0, 1.0, values);
  EXPECT_TRUE(r.win->snaps.ring.empty());
  EXPECT_TRUE(r.window_held()->ring.snaps.budget.over);
  EXPECT_EQ(r.window_weight(), 5.0);
}

TEST(Marginal, WindowConstantFeatureHasNoSpread) {
  km::MarginalCfg c = cfg_of(2, 1);
  c.window = 5.0;
  km::Marginal m = build(c);
  std::vector<double> values;
  for (int r = 0; r < 30; ++r) {
    // The feature varies for ten rows and is then constant, so the window of 5 holds only the
    // constant while the running sums still carry the older spread.
    const double x1 = r < 10 ? static_cast<double>(r) : 7.0;
    m.learn(std::vector<double>{x1, std::sin(r)}, Y{std::cos(r)}, 1.0, 1.0, values);
  }
  const km::PairStats s = m.pair_rows(0, 0);
  // Exact equality matters here: windowed moments come from subtracting a snapshot, and a rounding
  // residue would give a constant feature a tiny variance. The other feature is checked for a
  // positive variance so that zeros everywhere cannot pass.
  EXPECT_EQ(s.var_x, 0.0);
  EXPECT_EQ(s.mean_x, 7.0);
  EXPECT_EQ(s.cov, 0.0);
  EXPECT_GT(m.pair_rows(0, 1).var_x, 0.0);
}

// ---- the sharded flush --------------------------------------------------------------

// Every bit of a model's learned state, for comparisons that NaN cannot fool.
std::vector<std::uint64_t> state_bits(const km::Marginal& m0) {
  // to_state refuses while rows are held, so a sharded model has to be flushed before it gets
  // here.
  const km::Marginal m = m0.to_state();
  std::vector<std::uint64_t> out;
  // Comparing bit patterns lets equal NaNs match and tells 0.0 from -0.0, which a comparison of
  // doubles would not.
  auto add = [&](double v) { out.push_back(std::bit_cast<std::uint64_t>(v)); };
  auto addv = [&](const std::vector<double>& v) {
    // The length goes in first, so that a value moving from the end of one list to the start of
    // the next does not go unnoticed.
    out.push_back(v.size());
    for (double x : v) add(x);
  };
  auto addvv = [&](const std::vector<std::vector<double>>& v) {
    for (const auto& l : v) addv(l);
  };
  add(m.w_sum);
  for (const auto* v : {&m.wt, &m.qt, &m.my, &m.syy, &m.mx, &m.sxx, &m.sxy, &m.mx_lo, &m.my_lo, &m.x_runs.x}) addv(*v);
  for (auto r : m.rows_t) out.push_back(r);
  for (auto r : m.x_runs.start) out.push_back(r);
  if (m.lag) {
    for (const auto* v : {&m.lag->cyy, &m.lag->cxx, &m.lag->cxy, &m.lag->cyx, &m.lag->ring_x}) addvv(*v);
    // A missing target in the lag ring is written as -7, so that it still takes up a place in the
    // output.
    for (const auto& r : m.lag->ring_y)
      for (const auto& v : r) add(v.value_or(-7.0));
  }
  if (m.bins && m.bins->hist) {
    const auto& h = *m.bins->hist;
    for (const auto* v : {&h.w, &h.mean, &h.m2, &h.mean_lo}) addv(*v);
    add(h.scale);
  }
  if (m.win) {
    add(m.win->clock);
    out.push_back(m.win->snaps.every);
    for (const auto& [clock, s] : m.win->snaps.ring) {
      add(clock);
      add(s.w_sum);
      for (const auto* v : {&s.wt, &s.qt, &s.my, &s.syy, &s.mx, &s.sxx, &s.sxy}) addv(*v);
      if (s.lag) addvv(s.lag->cxx);
    }
  }
  return out;
}

// Covers what is read out rather than what is stored: every statistic and list of each target and
// feature pair, as bits. Two models can thus be held to equal results as well as equal state.
std::vector<std::uint64_t> pair_bits(const km::Marginal& m) {
  std::vector<std::uint64_t> out;
  auto add = [&](double v) { out.push_back(std::bit_cast<std::uint64_t>(v)); };
  for (std::size_t j = 0; j < m.cfg.n_targets; ++j)
    for (std::size_t i = 0; i < m.cfg.n_features; ++i) {
      const km::PairStats s = m.pair_rows(j, i);
      for (double v : {s.n_eff, s.n_kish, s.mean_x, s.var_x, s.mean_y, s.var_y, s.cov, s.corr, s.beta, s.t,
                       s.n_serial, s.t_serial, s.phi_x, s.phi_y, s.split_gain, s.split_at, s.split_gain_t})
        add(v);
      for (const auto* v : {&s.lagcorr_xx, &s.lagcorr_yy, &s.lagcorr_xy, &s.lagcorr_yx, &s.bin_n, &s.bin_mean_y,
                            &s.bin_var_y, &s.bin_edges})
        for (double x : *v) add(x);
    }
  return out;
}

// Jobs on their own threads, started in reverse order.
const km::JobRunner kThreads = [](std::size_t n, const std::function<void(std::size_t)>& job) {
  std::vector<std::thread> threads;
  // Counting down with the test before the decrement works for an unsigned index and starts
  // nothing when n is 0.
  for (std::size_t s = n; s-- > 0;) threads.emplace_back([&job, s] { job(s); });
  // All jobs must end before the runner returns, since the threads use `job` by reference and the
  // caller goes on to use their results.
  for (auto& t : threads) t.join();
};

// One made-up input: the clock step dt, the weight w, and brk, which asks for a clock break just
// before the row is learned.
struct Row {
  std::vector<double> x;
  Y y;
  double dt, w;
  bool brk;
};

// Makes irregular input that is the same for a given seed, so every model in a comparison can be
// fed identical rows. It needs at least two features, because the targets are built on feature 1.
std::vector<Row> rough_rows(std::size_t n, std::size_t p, std::size_t t, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> nd;
  std::uniform_real_distribution<double> ud;
  std::vector<Row> rows;
  for (std::size_t r = 0; r < n; ++r) {
    Row row;
    for (std::size_t i = 0; i < p; ++i) row.x.push_back(ud(rng) < 0.01 ? kNaN : nd(rng) + (i % 3 == 0 ? 0.0 : 1.5));
    // Rows 31 to 36 of every 37 repeat the value 4, giving runs of six equal values. This also
    // overwrites a NaN drawn for feature 0.
    if (r % 37 > 30) row.x[0] = 4.0;  // short constant runs
    // About 15 in 100 targets are missing. The rest follow feature 1 plus noise, so a NaN in that
    // feature makes the target NaN as well, which is a different case from a missing one.
    for (std::size_t j = 0; j < t; ++j) row.y.push_back(ud(rng) < 0.15 ? std::nullopt : std::optional(nd(rng) + row.x[1]));
    const double u = ud(rng);
    // A single draw picks the kind of weight: about 5% are 0, 2% are -1, and the rest lie between
    // 0 and 2. Zero steps, drawn about one time in ten, put several rows on the same clock.
    row.w = u < 0.05 ? 0.0 : u < 0.07 ? -1.0 : ud(rng) * 2;
    row.dt = ud(rng) < 0.1 ? 0.0 : ud(rng) * 1.5;
    row.brk = ud(rng) < 0.01;
    rows.push_back(row);
  }
  return rows;
}

// Learns `rows` in blocks (flushing at each block end, as the stream does).
void learn_blocks(km::Marginal& m, const std::vector<Row>& rows, std::uint64_t shards,
                  const std::vector<std::size_t>& cuts) {
  std::vector<double> values;
  std::size_t r = 0;
  // Each cut is the row index where a block ends, exclusive, so cuts must rise and the last must
  // equal the row count for every row to be learned. r carries over from block to block.
  for (std::size_t cut : cuts) {
    for (; r < cut; ++r) {
      // The break has to come before its own row is learned, in both the plain and the sharded
      // path, or the two would see different histories.
      if (rows[r].brk) m.clock_break();
      const auto step = kc::DecayStep::of(m.cfg.decay, rows[r].dt);
      if (shards < 2)
        m.learn(rows[r].x, rows[r].y, step, rows[r].w, values);
      else
        m.learn_sharded(rows[r].x, rows[r].y, step, rows[r].w, shards, kThreads);
    }
    // Nothing is left held after a block, so the state and the pairs can be read once this
    // returns.
    m.flush_held(shards, &kThreads, false);
  }
}

TEST(MarginalShards, ShardCountsGiveTheSameBits) {
  struct Setup {
    const char* what;
    std::function<void(km::MarginalCfg&)> edit;
  };
  // Three setups are needed because build refuses a window together with bins or with the shared
  // layout.
  const std::vector<Setup> setups = {
      {"per_target lags bins", [](auto& c) {
         c.lags = {1, 2, 5};
         c.cross_lags = {{2, 5}};
         c.serial_rule = km::SerialRule::truncated;
         km::BinCfg b;
         b.n_bins = 5;
         b.warm_rows = 40;
         c.bins = b;
       }},
      {"shared lags fixed bins", [](auto& c) {
         c.feature_moments = km::FeatureMomentLayout::shared;
         c.lags = {1, 3};
         km::BinCfg b;
         b.edges = std::vector<std::vector<double>>(11, std::vector<double>{-0.5, 0.5, 1.5});
         c.bins = b;
       }},
      {"per_target window lags", [](auto& c) {
         c.lags = {2};
         c.window = 30.0;
         c.window_every = 7;
       }},
  };
  const std::vector<Row> rows = rough_rows(1500, 11, 3, 17);
  // The cuts make blocks of 1, 299, 1, 599 and 600 rows, so a flush is tried on a single row as
  // well as on long stretches.
  const std::vector<std::size_t> cuts = {1, 300, 301, 900, 1500};
  for (const Setup& s : setups) {
    km::MarginalCfg c = cfg_of(11, 3);
    c.decay = kc::Decay::halflife(40.0);
    s.edit(c);
    km::Marginal one = build(c);
    learn_blocks(one, rows, 1, cuts);
    const auto want_state = state_bits(one);
    const auto want_pairs = pair_bits(one);
    // 64 shards is more than the 11 features and the 33 pairs, so shards with nothing to do are
    // covered too.
    for (std::uint64_t shards : {2, 4, 8, 64}) {
      km::Marginal m = build(c);
      if (m.win) m.set_window_budget(kc::BudgetMode::thin, 0.005);
      // Thinning is compared once, at two shards, against a row-by-row model under the same
      // budget; `one` has no budget set and would hold a different ring.
      if (one.win && shards == 2) {
        // The budget changes the ring; compare like with like.
        km::Marginal o = build(c);
        o.set_window_budget(kc::BudgetMode::thin, 0.005);
        learn_blocks(o, rows, 1, cuts);
        learn_blocks(m, rows, shards, cuts);
        EXPECT_EQ(state_bits(m), state_bits(o)) << s.what << " thin";
        // Without this the comparison would also pass if the budget never took effect: the spacing
        // starts at 7 and has to have grown.
        EXPECT_GT(o.win->snaps.every, 7u) << "the budget thinned the ring";
        continue;
      }
      // Takes back the thin budget set above, so that the ring can match that of `one`.
      if (m.win) m.set_window_budget(kc::BudgetMode::none, 0.0);
      learn_blocks(m, rows, shards, cuts);
      EXPECT_EQ(state_bits(m), want_state) << s.what << " shards " << shards;
      EXPECT_EQ(pair_bits(m), want_pairs) << s.what << " shards " << shards;
    }
  }
}

TEST(MarginalShards, SplitCapAndAutoCount) {
  km::MarginalCfg c = cfg_of(1000, 10);
  km::Marginal m = build(c);
  // The cap on rows per chunk falls as features grow: 256 at 1000 features, 26 at 40,000, and 1 at
  // 2,000,000, since a chunk must hold at least a row.
  EXPECT_EQ(m.chunk_cap(), 256u);
  EXPECT_EQ(m.auto_shards(8), 15u);
  EXPECT_EQ(m.auto_shards(1), 1u);
  EXPECT_EQ(m.auto_shards(4), 8u);
  c.window = 10.0;
  EXPECT_EQ(build(c).auto_shards(8), 1u);  // one row between snapshots
  // Two pairs are too little work to split, so the answer is one shard even when asked with 8.
  EXPECT_EQ(build(cfg_of(2, 1)).auto_shards(8), 1u);
  EXPECT_EQ(build(cfg_of(2'000'000, 1)).chunk_cap(), 1u);
  EXPECT_EQ(build(cfg_of(40'000, 1)).chunk_cap(), 26u);
}

TEST(MarginalShards, StateAndPairsRefuseWhileRowsAreHeld) {
  km::MarginalCfg c = cfg_of(4, 1);
  km::Marginal m = build(c);
  // The row is only stored at this point; no moments change until the flush.
  m.learn_sharded(std::vector<double>{1, 2, 3, 4}, Y{1.0}, kc::DecayStep::of(c.decay, 1.0), 1.0, 2, kThreads);
  EXPECT_TRUE(m.has_held());
  try {
    (void)m.to_state();
    ADD_FAILURE() << "no refusal";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(km::kHeldBeforeState), std::string::npos);
  }
  m.flush_held(2, &kThreads, false);
  EXPECT_FALSE(m.has_held());
  // Feature 2 had the value 3 in the single row, so this mean shows that the flush applied the
  // held row rather than dropping it.
  EXPECT_EQ(m.pair_rows(0, 2).mean_x, 3.0);
}

TEST(MarginalShards, WarmRowsAllocateNothing) {
  km::MarginalCfg c = cfg_of(40, 3);
  c.decay = kc::Decay::halflife(50.0);
  c.lags = {1, 5};
  c.cross_lags = {{5}};
  km::BinCfg b;
  b.n_bins = 6;
  b.warm_rows = 20;
  c.bins = b;
  const std::vector<Row> rows = rough_rows(900, 40, 3, 9);
  // Runs the jobs one after another on the calling thread, because starting threads allocates and
  // would spoil the count.
  const km::JobRunner serial = [](std::size_t n, const std::function<void(std::size_t)>& job) {
    for (std::size_t s = 0; s < n; ++s) job(s);
  };
  for (std::uint64_t shards : {1, 4}) {
    km::Marginal m = build(c);
    std::vector<double> values;
    auto feed = [&](std::size_t from, std::size_t to) {
      for (std::size_t r = from; r < to; ++r) {
        const auto step = kc::DecayStep::of(c.decay, rows[r].dt);
        if (shards < 2)
          m.learn(rows[r].x, rows[r].y, step, rows[r].w, values);
        else
          m.learn_sharded(rows[r].x, rows[r].y, step, rows[r].w, shards, serial);
      }
    };
    feed(0, 600);  // warm-up done, ring full, buffers sized by several flushes
    // The counter covers the whole program, so the rows are made beforehand and the span between
    // the two readings may hold nothing but learning. The final flush comes after the second
    // reading.
    const std::uint64_t before = allocations();
    feed(600, 900);
    EXPECT_EQ(allocations(), before) << "shards " << shards;
    m.flush_held(shards, &serial, false);
  }
}

// ---- restore ----------------------------------------------------------------------

TEST(MarginalState, RestoreContinuesBitForBit) {
  km::MarginalCfg c = cfg_of(5, 2);
  c.decay = kc::Decay::halflife(25.0);
  c.lags = {1, 4};
  c.window = 20.0;
  c.window_every = 3;
  const std::vector<Row> rows = rough_rows(400, 5, 2, 5);
  km::Marginal a = build(c);
  learn_blocks(a, std::vector<Row>(rows.begin(), rows.begin() + 200), 1, {200});
  auto restored = km::Marginal::from_state(kc::kModelStateSchema, a.to_state());
  ASSERT_TRUE(restored.ok());
  km::Marginal b = std::move(restored).value();
  km::Marginal copy = a;  // a deep copy learns on its own
  const std::vector<Row> rest(rows.begin() + 200, rows.end());
  // The restored model takes the remaining rows with three shards and an extra cut at 50, so
  // equality at the end shows that neither the restore nor the way rows are grouped changes a bit.
  // Cuts count from the start of `rest`.
  learn_blocks(a, rest, 1, {200});
  learn_blocks(b, rest, 3, {50, 200});
  learn_blocks(copy, rest, 1, {200});
  EXPECT_EQ(state_bits(a), state_bits(b));
  EXPECT_EQ(state_bits(a), state_bits(copy));
  // An older layout without the compensation lists and row counts restores.
  km::Marginal old = a.to_state();
  old.mx_lo.clear();
  old.my_lo.clear();
  old.rows_t.clear();
  // Version 14 is accepted with these lists empty. They must be given their full size before
  // learning goes on, which the sizes after one more row confirm.
  km::Marginal o = km::Marginal::from_state(14, old).value();
  std::vector<double> values;
  o.learn(rows[0].x, rows[0].y, 1.0, 1.0, values);
  EXPECT_EQ(o.mx_lo.size(), o.mx.size());
  EXPECT_EQ(o.rows_t.size(), 2u);
}

TEST(MarginalState, RestoreRefusals) {
  km::MarginalCfg c = cfg_of(3, 2);
  c.lags = {1, 2};
  km::BinCfg b;
  b.edges = std::vector<std::vector<double>>(3, std::vector<double>{0.0});
  c.bins = b;
  km::Marginal base = build(c);
  std::vector<double> values;
  for (int r = 0; r < 5; ++r) base.learn(std::vector<double>{1.0 * r, 2, 3}, Y{1.0, 2.0}, 1.0, 1.0, values);
  km::MarginalCfg wc = cfg_of(3, 2);
  // A second model is needed for the window cases because bins and a window cannot be combined.
  wc.window = 3.0;
  km::Marginal windowed = build(wc);
  // One row is enough to put a snapshot in the ring, which the snapshot shape case edits through
  // front().
  windowed.learn(std::vector<double>{1, 2, 3}, Y{1.0, 2.0}, 1.0, 1.0, values);
  const std::string shape = "invalid state: marginal: the state has the wrong shape";
  struct Case {
    const char* what;
    std::uint32_t version;
    std::function<void(km::Marginal&)> edit;
    const km::Marginal* from;
    std::string message;
  };
  // Each edit damages one thing in an otherwise valid state. The ring case adds a row of the right
  // width to both ring lists, so only the length is wrong: lags 1 and 2 allow two rows. The saved
  // lag 0 case changes the configuration and the lag record alike, so their agreement cannot hide
  // the zero.
  const std::vector<Case> cases = {
      {"version 13", 13, [](auto&) {}, &base, "state schema version 13 not supported (current: 20)"},
      {"version 21", 21, [](auto&) {}, &base, "state schema version 21 not supported (current: 20)"},
      {"sxy short", 20, [](auto& m) { m.sxy.pop_back(); }, &base, shape},
      {"wt long", 20, [](auto& m) { m.wt.push_back(1); }, &base, shape},
      {"min_periods", 20, [](auto& m) { m.cfg.min_periods.pop_back(); }, &base, shape},
      {"ring too long", 20, [](auto& m) {
         m.lag->ring_x.push_back({1, 2, 3});
         m.lag->ring_y.push_back({1.0, 2.0});
       }, &base, shape},
      {"ring row width", 20, [](auto& m) { m.lag->ring_x[0].pop_back(); }, &base, shape},
      {"lag list count", 20, [](auto& m) { m.lag->cxy.pop_back(); }, &base, shape},
      {"lags differ", 20, [](auto& m) { m.lag->lags = {1, 3}; }, &base, shape},
      {"no lag record", 20, [](auto& m) { m.lag.reset(); }, &base, shape},
      {"lag 0 saved", 20, [](auto& m) { m.cfg.lags = {0, 2}; m.lag->lags = {0, 2}; }, &base, shape},
      {"no bins", 20, [](auto& m) { m.bins.reset(); }, &base, shape},
      {"bin offsets", 20, [](auto& m) { m.bins->hist->off[2] += 1; }, &base, shape},
      {"bin weights", 20, [](auto& m) { m.bins->hist->w.pop_back(); }, &base, shape},
      {"window without win", 20, [](auto& m) { m.win.reset(); }, &windowed, shape},
      {"win without window", 20, [&](auto& m) { m.win = windowed.win; }, &base, shape},
      {"snapshot shape", 20, [](auto& m) { m.win->snaps.ring.front().second.sxy.pop_back(); }, &windowed, shape},
      // What fits its lists but no build would take.
      {"window of no snapshots", 20, [](auto& m) { m.cfg.window_every = 0; }, &windowed,
       "invalid state: window_every must be >= 1"},
      {"readiness below 0", 20, [](auto& m) { m.cfg.min_periods[1] = -1; }, &base,
       "invalid state: marginal: min_periods must be >= 0, got -1"},
  };
  for (const Case& k : cases) {
    // A fresh state is taken for every case, so one edit cannot leak into the next.
    km::Marginal s = k.from->to_state();
    k.edit(s);
    auto r = km::Marginal::from_state(k.version, s);
    ASSERT_FALSE(r.ok()) << k.what;
    EXPECT_EQ(r.error().message, k.message) << k.what;
  }
  // Older bins without mean_lo restore.
  km::Marginal s = base.to_state();
  // The compensation list may be absent even at the current version, which matches the readers'
  // treatment of a record without mean_lo.
  s.bins->hist->mean_lo.clear();
  EXPECT_TRUE(km::Marginal::from_state(20, s).ok());
}

}  // namespace
