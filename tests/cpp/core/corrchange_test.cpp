/*
 * Tests for the correlation change detector, from its refusal messages and statistic kernels up to
 * whole runs of the monitor, window and sequential kinds. Expected values come from the reference
 * tables in refs/corrchange.inc, from a slower pair-by-pair calculation, or from row counts worked
 * out by hand. Most runs go from cfg_of to build to run, which returns one five-slot row per
 * learned row: statistic, critical value, flag, rows since the last flag, and how far back the
 * change lies. Slots without a value hold NaN, so many tests read the NaN pattern to learn when
 * the detector reports. The later tests cover saved state, clock breaks and allocations.
 */
#include "core/detectors/corrchange.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"  // every allocation of this test program is counted
#include "core/kernels/model_state.h"

namespace kc = kestrune::core;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::vector<std::optional<double>> kNoY;

#include "refs/corrchange.inc"

using Table = std::vector<std::vector<double>>;

// For the sequential kind the monitored stretch starts as long as the history. A test that edits
// span_rows afterwards leaves monitor_rows at the old value unless it sets that too.
kc::CorrChangeCfg cfg_of(kc::CorrChangeKind kind, std::uint64_t n, std::uint64_t span) {
  kc::CorrChangeCfg c;
  c.n_features = n;
  c.kind = kind;
  c.span_rows = span;
  if (kind == kc::CorrChangeKind::sequential) c.monitor_rows = span;
  return c;
}

kc::CorrChange build(const kc::CorrChangeCfg& c) {
  auto r = kc::CorrChange::build(c);
  if (!r.ok()) ADD_FAILURE() << r.error().message;
  return std::move(r).value();
}

// The five slots of every row, learned in order with dt 1 and weight 1.
Table run(kc::CorrChange& m, const Table& x, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  Table out;
  std::vector<double> v;
  for (std::size_t r = from; r < std::min(to, x.size()); ++r) {
    m.learn(x[r], kNoY, 1.0, 1.0, v);
    out.push_back(v);
  }
  return out;
}

// Compares representations instead of values: two NaNs with the same bits match, which == would
// deny, while 0.0 and -0.0 differ. The size test comes first so that memcmp stays within both
// buffers.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// The standard fixes the output of mt19937_64 but not that of normal_distribution, so these
// numbers may differ between standard libraries. Tests therefore compare results on them with
// values computed in the same run or with row counts, not with stored figures.
Table gaussian(std::size_t rows, std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> z;
  Table x(rows, std::vector<double>(n));
  for (auto& r : x)
    for (double& v : r) v = z(gen);
  return x;
}

// Lays the rows end to end, so value j of row r sits at r * n + j, the layout CorrRows::flat is
// given together with the column count.
std::vector<double> flat(const Table& t) {
  std::vector<double> out;
  for (const auto& r : t) out.insert(out.end(), r.begin(), r.end());
  return out;
}

// ---- configuration -------------------------------------------------------------

TEST(CorrChangeCfg, CheckRefusesInRuleOrder) {
  using K = kc::CorrChangeKind;
  // One edit to a valid configuration and the outcome expected from it. Without a msg the edited
  // configuration must build. Several edits break two rules at once, and the message then shows
  // which rule is examined first.
  struct Case {
    const char* what;
    K kind;
    std::function<void(kc::CorrChangeCfg&)> edit;
    std::optional<std::string> msg;
  };
  // The limits 1..=8 in the perm_block messages come from the span of 8 set in the loop below. In
  // the 2^62 case, two spans of three 8-byte columns make 24 * 2^63 bytes, which wraps to 0 in 64
  // bits, so a plain product would slip under the memory limit. A perm_block of 1 is set there so
  // that the span is the value refused.
  const std::vector<Case> cases = {
      {"monitor", K::monitor, [](auto&) {}, std::nullopt},
      {"window", K::window, [](auto&) {}, std::nullopt},
      {"sequential", K::sequential, [](auto&) {}, std::nullopt},
      {"crit before n_features", K::window, [](auto& c) { c.crit = kInf; c.n_features = 1; },
       "corrchange: crit is the critical value the statistic is compared with and must be finite and > 0 "
       "(got inf); leave it out for the tabulated one"},
      {"crit 0", K::sequential, [](auto& c) { c.crit = 0.0; },
       "corrchange: crit is the critical value the statistic is compared with and must be finite and > 0 "
       "(got 0); leave it out for the tabulated one"},
      {"one column before alpha", K::monitor, [](auto& c) { c.n_features = 1; c.alpha = 2; },
       "corrchange: at least two columns are needed; a correlation is between two things"},
      {"alpha NaN", K::monitor, [](auto& c) { c.alpha = kNaN; },
       "corrchange: alpha must be strictly between 0 and 1"},
      {"alpha 1", K::window, [](auto& c) { c.alpha = 1.0; }, "corrchange: alpha must be strictly between 0 and 1"},
      {"alpha_adjust", K::monitor, [](auto& c) { c.alpha_adjust = "holm"; c.span_rows = 1; },
       "corrchange: unknown alpha_adjust \"holm\"; expected \"bonferroni\" or \"none\""},
      {"monitor span", K::monitor, [](auto& c) { c.span_rows = 7; c.bandwidth = 0; },
       "corrchange: kind = \"monitor\" needs span_rows of at least 8; the statistic is a maximum over the span"},
      {"monitor bandwidth", K::monitor, [](auto& c) { c.bandwidth = 0; }, "corrchange: bandwidth must be >= 1"},
      {"window span", K::window, [](auto& c) { c.span_rows = 2; c.n_perm = 0; },
       "corrchange: kind = \"window\" needs span_rows of at least 3"},
      {"window n_perm 19", K::window, [](auto& c) { c.n_perm = 19; c.perm_block = 0; },
       "corrchange: a permutation critical value needs n_perm >= 20 draws"},
      {"window n_perm 20", K::window, [](auto& c) { c.n_perm = 20; }, std::nullopt},
      {"window crit, no draws", K::window, [](auto& c) { c.crit = 1.5; c.n_perm = 0; }, std::nullopt},
      {"perm_block 0", K::window, [](auto& c) { c.perm_block = 0; c.permute_every = 0; },
       "corrchange: perm_block must be 1..=8 (span_rows)"},
      {"perm_block span + 1", K::window, [](auto& c) { c.perm_block = 9; },
       "corrchange: perm_block must be 1..=8 (span_rows)"},
      {"perm_block span", K::window, [](auto& c) { c.perm_block = 8; }, std::nullopt},
      {"permute_every", K::window, [](auto& c) { c.permute_every = 0; c.scalar = true; },
       "corrchange: permute_every must be >= 1"},
      {"window scalar", K::window, [](auto& c) { c.scalar = true; c.bandwidth = 0; },
       "corrchange: scalar applies to kind = \"monitor\"; the window statistic is already one number"},
      {"sequential span", K::sequential, [](auto& c) { c.span_rows = 7; c.monitor_rows = 1; },
       "corrchange: kind = \"sequential\" needs span_rows of at least 8; the history's long-run variance is "
       "read from them"},
      {"monitor_rows", K::sequential, [](auto& c) { c.monitor_rows = 1; c.boundary_gamma = 1; },
       "corrchange: kind = \"sequential\" needs monitor_rows of at least 2; a correlation over the monitored "
       "rows needs two"},
      {"gamma 0.5", K::sequential, [](auto& c) { c.boundary_gamma = 0.5; c.bandwidth = 0; },
       "corrchange: boundary_gamma must be in [0, 0.5) (got 0.5); at 1/2 the boundary is crossed with "
       "probability 1 whatever the data"},
      {"gamma NaN", K::sequential, [](auto& c) { c.boundary_gamma = kNaN; },
       "corrchange: boundary_gamma must be in [0, 0.5) (got NaN); at 1/2 the boundary is crossed with "
       "probability 1 whatever the data"},
      {"gamma 0.4999", K::sequential, [](auto& c) { c.boundary_gamma = 0.4999; }, std::nullopt},
      {"sequential bandwidth", K::sequential, [](auto& c) { c.bandwidth = 0; },
       "corrchange: bandwidth must be >= 1"},
      {"window ring past memory", K::window, [](auto& c) { c.span_rows = std::uint64_t{1} << 62; c.perm_block = 1; },
       "corrchange: span_rows = 4611686018427387904 needs more than 4 GiB of model state (that many "
       "observations, twice for a window); reduce span_rows"},
      {"draws past memory", K::window, [](auto& c) { c.n_perm = std::uint64_t{1} << 40; },
       "corrchange: n_perm = 1099511627776 needs more than 4 GiB of model state (one statistic per "
       "permutation); reduce n_perm"},
  };
  for (const auto& c : cases) {
    kc::CorrChangeCfg cfg = cfg_of(c.kind, 3, 8);
    c.edit(cfg);
    const auto built = kc::CorrChange::build(cfg);
    // A fatal assertion guards the read of error(), which has a meaning only when the build was
    // refused.
    if (c.msg) {
      ASSERT_FALSE(built.ok()) << c.what;
      EXPECT_EQ(built.error().message, *c.msg) << c.what;
    } else {
      EXPECT_TRUE(built.ok()) << c.what << ": " << built.error().message;
    }
  }
}

// ---- statistics ----------------------------------------------------------------

TEST(CorrChangeStats, KernelsMatchNumpy) {
  const std::vector<double> x = flat(kCcKernelX);
  const kc::CorrRows rows = kc::CorrRows::flat(x, 3);
  // p numbers the pairs in the order (0,1), (0,2), (1,2). The long-run table holds three pairs per
  // bandwidth, so bandwidth 2 (b = 1) and pair (0,2) (p = 1) read entry 1 * 3 + 1 = 4.
  std::size_t p = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = i + 1; j < 3; ++j, ++p) {
      EXPECT_NEAR(kc::rows_corr(rows, 5, i, j), kCcCorr5[p], 1e-13);
      EXPECT_NEAR(kc::rows_corr(rows, 12, i, j), kCcCorr12[p], 1e-13);
      const std::uint64_t bws[] = {1, 2, 5};
      for (std::size_t b = 0; b < 3; ++b)
        EXPECT_NEAR(kc::pair_long_run_sd(rows, i, j, bws[b]), kCcPairLrSd[b * 3 + p], 1e-12) << b;
    }
  }
  const std::uint64_t bws[] = {1, 2, 5};
  for (std::size_t b = 0; b < 3; ++b)
    EXPECT_NEAR(kc::long_run_sd(rows, 0, bws[b]), kCcSeriesLrSd[b], 1e-12);
}

// The sweeps over all pairs give each pair's correlation to the bit of
// rows_corr over the same rows, and each pair's long-run deviation to the bit
// of pair_long_run_sd: every prefix length k (odd and even, so both
// the paired rows and the last single one), lists read with an extra row and
// with rows skipped, a stretch where a column is constant (NaN until it
// moves) and a NaN value (NaN from its row on). The window statistic is the
// sum of the halves' differences taken pair by pair.
TEST(CorrChangeStats, AllPairSweepsAreRowsCorrToTheBit) {
  // Integers are compared in place of doubles so that NaN results can be equal and a difference in
  // the last bit still fails.
  auto bits = [](double v) {
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
  };
  Table base = gaussian(23, 5, 3);
  for (std::size_t r = 0; r < 6; ++r) base[r][4] = 2.5;  // constant at first
  for (auto& row : base) row[3] = row[2];  // correlation one: no long-run deviation
  Table with_nan = base;
  // Row 17 is late enough to leave defined prefixes before it, and it stays inside the list that
  // skips three rows, where it becomes row 14.
  with_nan[17][1] = kNaN;
  for (const Table* t : {&base, &with_nan}) {
    const std::vector<double> x = flat(*t);
    const std::vector<double> extra = {0.3, -1.2, 0.7, 2.0, -0.4};
    // The three lists hold 23, 23 and 21 rows: the plain table, the table less its last row plus
    // the extra one, and the table plus the extra row with the first three skipped. They share the
    // storage of x and extra, which must outlive them.
    const kc::CorrRows lists[] = {
        kc::CorrRows::flat(x, 5),
        kc::CorrRows{x.data(), t->size() - 1, extra.data(), 5, 0},
        kc::CorrRows{x.data(), t->size(), extra.data(), 5, 3},
    };
    for (const kc::CorrRows& rows : lists) {
      std::vector<double> sweep;
      kc::prefix_pair_corrs(rows, sweep);
      const std::size_t L = rows.size();
      // Five columns give 10 pairs, and prefixes start at two rows, so there are L - 1 groups of
      // 10. Prefix k = 3 with pair (0,2), p = 1, is found at (3 - 2) * 10 + 1 = 11.
      ASSERT_EQ(sweep.size(), (L - 1) * 10);
      for (std::size_t k = 2; k <= L; ++k) {
        std::size_t p = 0;
        for (std::size_t i = 0; i < 5; ++i)
          for (std::size_t j = i + 1; j < 5; ++j, ++p)
            ASSERT_EQ(bits(sweep[(k - 2) * 10 + p]), bits(kc::rows_corr(rows, k, i, j)))
                << "k " << k << " pair " << i << "," << j;
      }
      // Bandwidth 40 is longer than each of the lists, so lags beyond the available rows are
      // covered as well.
      for (std::uint64_t b : {1u, 3u, 40u}) {
        std::vector<double> sds;
        kc::all_pair_long_run_sds(rows, b, sds);
        ASSERT_EQ(sds.size(), 10u);
        std::size_t p = 0;
        for (std::size_t i = 0; i < 5; ++i)
          for (std::size_t j = i + 1; j < 5; ++j, ++p)
            EXPECT_EQ(bits(sds[p]), bits(kc::pair_long_run_sd(rows, i, j, b))) << "b " << b << " pair " << p;
      }
      for (std::uint64_t span : {5u, 8u}) {
        kc::CorrChangeCfg cfg = cfg_of(kc::CorrChangeKind::window, 5, span);
        // Keeps the last 2 * span rows, the older half first. With 21 rows and span 8 the first 5
        // are dropped.
        const kc::CorrRows window = rows.drop(rows.size() - 2 * span);
        double want = 0.0;
        for (std::size_t i = 0; i < 5; ++i)
          for (std::size_t j = i + 1; j < 5; ++j) {
            const double r1 = kc::rows_corr(window, span, i, j);
            const double r2 = kc::rows_corr(window.drop(span), span, i, j);
            // One undefined pair makes the total NaN, and the isfinite test on want keeps it NaN
            // for the pairs that follow. The comparison below is by bits, so window_stat has to
            // return this same quiet NaN. Summing also means the configuration's default norm is
            // l1.
            want = std::isfinite(r1) && std::isfinite(r2) && std::isfinite(want) ? want + std::fabs(r1 - r2)
                                                                                  : kNaN;
          }
        EXPECT_EQ(bits(kc::window_stat(cfg, window)), bits(want)) << "span " << span;
      }
    }
  }
}

// Pins where the kernels answer NaN instead of a number: fewer than two rows, a constant column,
// or two identical columns whose correlation has no long-run deviation. Taking the first 9 or 12
// values gives three or four rows, all within the stretch where column 2 stays at 5. By row six
// that column has moved, so the same pair has a correlation.
TEST(CorrChangeStats, UndefinedCasesAndBandwidths) {
  // Column 1 copies column 0; column 2 is constant for four rows.
  const std::vector<double> x = {1, 1, 5, 2, 2, 5, 4, 4, 5, 3, 3, 5, 7, 7, 6, 1, 1, 2};
  const kc::CorrRows rows = kc::CorrRows::flat(x, 3);
  EXPECT_TRUE(std::isnan(kc::rows_corr(rows, 1, 0, 1)));
  EXPECT_TRUE(std::isnan(kc::rows_corr(rows, 4, 0, 2)));
  EXPECT_FALSE(std::isnan(kc::rows_corr(rows, 6, 0, 2)));
  EXPECT_TRUE(std::isnan(kc::pair_long_run_sd(rows, 0, 1, 2)));  // correlation one
  EXPECT_TRUE(std::isnan(kc::pair_long_run_sd(kc::CorrRows::flat(std::span(x).first(9), 3), 0, 2, 1)));
  EXPECT_TRUE(std::isnan(kc::long_run_sd(kc::CorrRows::flat(std::span(x).first(12), 3), 2, 3)));
  // Bandwidth 1: the plain deviation with divisor L.
  const std::vector<double> s = {1, 2, 4, 9};
  // The mean is 4 and the squared deviations are 9, 4, 0 and 25. Their sum 38 over 4 rows gives
  // 9.5; a divisor of L - 1 would give 38 / 3.
  EXPECT_DOUBLE_EQ(kc::long_run_sd(kc::CorrRows::flat(s, 1), 0, 1), std::sqrt(9.5));
  EXPECT_EQ(kc::auto_bandwidth(8), 2u);
  // Very short spans still get 1, the smallest bandwidth the configuration check accepts.
  EXPECT_EQ(kc::auto_bandwidth(2), 1u);
  EXPECT_EQ(kc::auto_bandwidth(1), 1u);
}

// Checks the window statistic at its edges and relates the two norms. Fifteen values are five
// rows, one short of the two spans of three it needs, so the result is NaN. A column that is
// constant in just one half is enough to leave the statistic undefined.
TEST(CorrChangeStats, WindowStatisticNorms) {
  kc::CorrChangeCfg cfg = cfg_of(kc::CorrChangeKind::window, 3, 3);
  // The same three rows twice: every difference is 0.
  const std::vector<double> same = {1, 2, 0, 2, 1, 1, 4, 4, 3, 1, 2, 0, 2, 1, 1, 4, 4, 3};
  cfg.norm = kc::ChangeNorm::l_inf;
  EXPECT_EQ(kc::window_stat(cfg, kc::CorrRows::flat(same, 3)), 0.0);
  EXPECT_TRUE(std::isnan(kc::window_stat(cfg, kc::CorrRows::flat(std::span(same).first(15), 3))));
  std::vector<double> flat_half = same;
  // In rows of three values, indices 11, 14 and 17 are column 2 of rows 3, 4 and 5, which make up
  // the whole second half.
  flat_half[11] = flat_half[14] = flat_half[17] = 7;  // column 2 constant in the second half
  EXPECT_TRUE(std::isnan(kc::window_stat(cfg, kc::CorrRows::flat(flat_half, 3))));
  // l1 sums what l_inf takes the largest of.
  const std::vector<double> g = flat(gaussian(6, 3, 5));
  const double linf = kc::window_stat(cfg, kc::CorrRows::flat(g, 3));
  cfg.norm = kc::ChangeNorm::l1;
  const double l1 = kc::window_stat(cfg, kc::CorrRows::flat(g, 3));
  EXPECT_GT(l1, linf);
  // Three columns make three pairs, so the sum cannot exceed three times the largest difference.
  EXPECT_LE(l1, 3 * linf);
}

// A block as long as the window, 2 x 4 = 8 rows, can be arranged in one way only, so each
// permutation is the window itself and the critical value equals the statistic. The generator must
// then be left untouched, because an extra draw would shift all later ones. perm_crit is called
// directly here, since build accepts blocks no longer than span_rows.
TEST(CorrChangeStats, OneBlockDrawsNothing) {
  kc::CorrChangeCfg cfg = cfg_of(kc::CorrChangeKind::window, 3, 4);
  cfg.perm_block = 8;
  const std::vector<double> g = flat(gaussian(8, 3, 9));
  kc::SplitMix64 rng{77};
  kc::PermScratch scratch;
  const auto crit = kc::perm_crit(cfg, kc::CorrRows::flat(g, 3), rng, scratch);
  EXPECT_EQ(rng.state, 77u);
  ASSERT_TRUE(crit.has_value());
  EXPECT_EQ(*crit, kc::window_stat(cfg, kc::CorrRows::flat(g, 3)));
}

// ---- the three kinds -------------------------------------------------------------

TEST(CorrChange, MonitorSpansMatchNumpyAndTheKolmogorovQuantile) {
  kc::CorrChange m = build(cfg_of(kc::CorrChangeKind::monitor, 4, 16));
  const Table out = run(m, kCcMonX);
  for (std::size_t r = 0; r < out.size(); ++r) {
    // Spans of 16 rows do not overlap, so the detector reports on rows 16 and 32 alone, and r / 16
    // gives reference entry 0 or 1.
    if (r != 15 && r != 31) {
      for (double v : out[r]) EXPECT_TRUE(std::isnan(v)) << "row " << r + 1;
      continue;
    }
    const std::size_t s = r / 16;
    EXPECT_NEAR(out[r][0], kCcMonStat[s], 1e-10) << r;
    EXPECT_NEAR(out[r][1], kCcMonCrit, 1e-10);
    const bool flag = kCcMonStat[s] > kCcMonCrit;
    EXPECT_EQ(out[r][2], flag ? 1.0 : 0.0);
    if (flag) {
      EXPECT_EQ(out[r][4], kCcMonSince[s]);
    } else {
      EXPECT_TRUE(std::isnan(out[r][4]));
    }
  }
  EXPECT_EQ(out[15][3], 16.0);
  // The count starts again after a flag. If row 16 flagged, row 32 is 16 rows on; if not, it is 32
  // rows from the start.
  EXPECT_EQ(out[31][3], out[15][2] == 1.0 ? 16.0 : 32.0);
  // The ring is emptied once a span has been evaluated, so nothing carries over into the next one.
  EXPECT_TRUE(m.to_state().ring.empty());
}

// Runs the window kind against reference critical values that must agree to the bit, which holds
// only if the shuffles draw the same numbers in the same order. Changing how many draws a
// permutation takes, or their order, breaks this test even when the statistics stay right.
TEST(CorrChange, WindowPermutationCriticalValuesMatchTheExactPort) {
  kc::CorrChangeCfg cfg = cfg_of(kc::CorrChangeKind::window, 3, 5);
  cfg.perm_block = 2;
  cfg.n_perm = 25;
  cfg.permute_every = 3;
  cfg.alpha = 0.1;
  cfg.seed = 42;
  kc::CorrChange m = build(cfg);
  const Table out = run(m, kCcWinX);
  for (std::size_t r = 0; r < out.size(); ++r) {
    EXPECT_TRUE(same_bits({out[r][1]}, {kCcWinCrit[r]})) << "row " << r + 1;
    // Two spans of five rows fill the window at row 10, index 9; before that there is no
    // statistic.
    if (r < 9) {
      EXPECT_TRUE(std::isnan(out[r][0]));
    } else {
      EXPECT_FALSE(std::isnan(out[r][0]));
      EXPECT_EQ(out[r][2], out[r][0] > out[r][1] ? 1.0 : 0.0);
      if (out[r][2] == 1.0) {
        // A flagged window places the change at the border between its halves, span_rows = 5 rows
        // back.
        EXPECT_EQ(out[r][4], 5.0);
      } else {
        EXPECT_TRUE(std::isnan(out[r][4]));
      }
    }
  }
  // Comparing with a NaN critical value is false, so the flag slot holds 0 rather than NaN.
  EXPECT_EQ(out[9][2], 0.0);  // the first full window has no critical value yet
  // The final generator state shows that the total number of draws agrees too, including any made
  // after the last critical value was reported.
  EXPECT_EQ(m.to_state().rng, kCcWinRng);
}

// With reset on, a flag discards all 8 rows of the window, so the next report needs 8 fresh ones:
// rows 8, 16 and 24. If the window merely slid along, row 9 would report as well. The
// rows-since-flag slot reads 8 each time because the count restarts with each flag.
TEST(CorrChange, WindowResetEmptiesTheWindowAfterAFlag) {
  kc::CorrChangeCfg cfg = cfg_of(kc::CorrChangeKind::window, 3, 4);
  cfg.crit = 1e-9;  // every defined statistic flags
  cfg.reset = true;
  kc::CorrChange m = build(cfg);
  const Table out = run(m, gaussian(24, 3, 3));
  for (std::size_t r = 0; r < out.size(); ++r) {
    const bool reports = r == 7 || r == 15 || r == 23;
    EXPECT_EQ(!std::isnan(out[r][0]), reports) << "row " << r + 1;
    if (reports) {
      EXPECT_EQ(out[r][2], 1.0);
      EXPECT_EQ(out[r][3], 8.0);
      EXPECT_EQ(out[r][4], 4.0);
    }
  }
}

// Follows a cycle that ends without a flag. Rows 1 to 10 are the history and rows 11 to 16 are
// monitored. Row 11 reports nothing, since a correlation over the monitored rows needs two of
// them, so values appear for indices 11 to 15. Ten more rows then complete a second history, and
// monitoring is under way again at the end.
TEST(CorrChange, SequentialCycleMatchesNumpy) {
  kc::CorrChangeCfg cfg = cfg_of(kc::CorrChangeKind::sequential, 3, 10);
  cfg.monitor_rows = 6;
  cfg.boundary_gamma = 0.25;
  kc::CorrChange m = build(cfg);
  ASSERT_TRUE(std::isfinite(m.sequential_crit()));
  Table x = kCcSeqX;
  const Table more = gaussian(10, 3, 1);
  x.insert(x.end(), more.begin(), more.end());
  const Table out = run(m, x);
  for (std::size_t r = 0; r < out.size(); ++r) {
    const bool reports = r >= 11 && r < 16;
    EXPECT_EQ(!std::isnan(out[r][0]), reports) << "row " << r + 1;
    if (!reports) continue;
    // The reference counts from the first monitored row, index 10, so its entry 0 is the row
    // without a statistic.
    EXPECT_NEAR(out[r][0], kCcSeqStat[r - 10], 1e-10) << "row " << r + 1;
    EXPECT_EQ(out[r][1], m.sequential_crit());
    ASSERT_EQ(out[r][2], 0.0) << "the reference assumes no flag";
    EXPECT_EQ(out[r][3], static_cast<double>(r + 1));
  }
  // Rows 17 to 26 gather the next history.
  EXPECT_EQ(m.to_state().monitoring.has_value(), true);
}

// With a tiny critical value the first defined statistic flags. The history takes rows 1 to 8, row
// 9 is a single monitored row, and row 10 is the second, where the flag is raised. The flag ends
// the cycle at once, two rows before monitor_rows would, and the next row opens a new history.
TEST(CorrChange, SequentialFlagEndsTheCycleAndPlacesTheChange) {
  kc::CorrChangeCfg cfg = cfg_of(kc::CorrChangeKind::sequential, 2, 8);
  cfg.monitor_rows = 4;
  cfg.crit = 1e-9;
  kc::CorrChange m = build(cfg);
  const Table out = run(m, gaussian(12, 2, 8));
  for (std::size_t r = 0; r < out.size(); ++r)
    EXPECT_EQ(!std::isnan(out[r][0]), r == 9) << "row " << r + 1;
  EXPECT_EQ(out[9][2], 1.0);
  // One stored row: its correlation is undefined, so no place.
  EXPECT_TRUE(std::isnan(out[9][4]));
  // Rows 11 and 12 gather the next history.
  EXPECT_FALSE(m.to_state().monitoring.has_value());
  EXPECT_EQ(m.to_state().ring.size(), 2u);
  EXPECT_EQ(m.to_state().since_flag, 2u);
}

// In scalar mode the ring stores one number per row, computed from values standardised by the
// scaler as it was before that row. That is why the second row still yields nothing: the scaler
// has seen only one row by then. Rows without an observation enter neither the ring nor the count
// since the last flag.
TEST(CorrChange, ScalarObservationsAndZeroWeightRows) {
  kc::CorrChangeCfg cfg = cfg_of(kc::CorrChangeKind::monitor, 3, 8);
  cfg.scalar = true;
  kc::CorrChange m = build(cfg);
  std::vector<double> v;
  // No variance yet on the first two rows: no observation.
  m.learn(std::vector<double>{0, 0, 0}, kNoY, 1, 1, v);
  m.learn(std::vector<double>{2, 2, 2}, kNoY, 1, 1, v);
  EXPECT_TRUE(m.to_state().ring.empty());
  EXPECT_FALSE(m.to_state().since_flag.has_value());
  // Equal standardised values: the ratio is one.
  m.learn(std::vector<double>{3, 3, 3}, kNoY, 1, 1, v);
  EXPECT_EQ(m.to_state().ring, (Table{{1.0}}));
  EXPECT_EQ(m.to_state().since_flag, 1u);
  // A zero-weight row answers as scoring does and moves only n_eff and the scaler.
  const kc::CorrChangeState before = m.to_state();
  std::vector<double> scored;
  // score must run before learn, because the learned row moves the scaler even at weight 0 and the
  // two answers would then differ. learn returns the n_eff that held before the row.
  m.score(std::vector<double>{1, 5, 2}, 1, scored);
  EXPECT_EQ(m.learn(std::vector<double>{1, 5, 2}, kNoY, 1, 0, v), before.n_eff);
  EXPECT_TRUE(same_bits(v, scored));
  const kc::CorrChangeState after = m.to_state();
  EXPECT_EQ(after.ring, before.ring);
  EXPECT_EQ(after.since_flag, before.since_flag);
}

// A clock break drops whatever depends on consecutive rows: the ring, the permutation critical
// value with its refresh counter, and the running cycle. Eleven rows put each kind in the middle
// of its work first: the window is past its 8 rows, the sequential kind is three rows into
// monitoring, and the monitor is three rows into its second span.
TEST(CorrChange, ClockBreakStartsAFreshHistoryAndKeepsTheRest) {
  auto window = cfg_of(kc::CorrChangeKind::window, 3, 4);
  window.seed = 5;
  auto seq = cfg_of(kc::CorrChangeKind::sequential, 3, 8);
  seq.crit = 1e6;
  const Table x = gaussian(30, 3, 12);
  for (const auto& cfg : {window, seq, cfg_of(kc::CorrChangeKind::monitor, 3, 8)}) {
    kc::CorrChange m = build(cfg);
    run(m, x, 0, 11);
    const kc::CorrChangeState before = m.to_state();
    m.clock_break();
    kc::CorrChangeState s = m.to_state();
    EXPECT_TRUE(s.ring.empty());
    EXPECT_FALSE(s.perm_crit.has_value());
    EXPECT_EQ(s.since_perm, 0u);
    EXPECT_FALSE(s.monitoring.has_value());
    // What is kept equals the state before; the rest is as built.
    s.ring = before.ring;
    s.perm_crit = before.perm_crit;
    s.since_perm = before.since_perm;
    s.monitoring = before.monitoring;
    EXPECT_EQ(s, before);
  }
  // After the break a window reports again only once 2 x span_rows rows are in.
  kc::CorrChange m = build(window);
  run(m, x, 0, 11);
  m.clock_break();
  const Table out = run(m, x, 11, 19);
  // The eight rows learned after the break fill the window only at index 7, as in a new model.
  for (std::size_t r = 0; r < out.size(); ++r) EXPECT_EQ(std::isnan(out[r][0]), r < 7) << r;
}

// ---- saved state -------------------------------------------------------------------

TEST(CorrChange, SavedAndRestoredContinuesBitForBit) {
  struct Case {
    const char* what;
    kc::CorrChangeCfg cfg;
    // Number of rows learned before saving, chosen to land in the middle of a span, a refresh
    // interval, a cycle or a history.
    std::size_t cut;
  };
  auto window = cfg_of(kc::CorrChangeKind::window, 3, 4);
  window.n_perm = 30;
  window.permute_every = 2;
  window.perm_block = 3;
  window.seed = 9;
  auto seq = cfg_of(kc::CorrChangeKind::sequential, 3, 8);
  seq.monitor_rows = 6;
  seq.boundary_gamma = 0.1;
  auto scalar = cfg_of(kc::CorrChangeKind::sequential, 3, 8);
  scalar.scalar = true;
  scalar.decay = kc::Decay::halflife(20);
  auto mon = cfg_of(kc::CorrChangeKind::monitor, 3, 8);
  const std::vector<Case> cases = {
      {"monitor mid-span", mon, 12},
      {"window mid-refresh", window, 14},
      {"sequential mid-cycle", seq, 11},
      {"sequential scalar mid-history", scalar, 5},
  };
  const Table x = gaussian(40, 3, 21);
  for (const auto& c : cases) {
    kc::CorrChange whole = build(c.cfg);
    const Table expect = run(whole, x);
    // A second model learns only the first rows and is saved; the restored copy learns the rest.
    // Its outputs are lined up with the uninterrupted run at c.cut + r, and the final states must
    // match as well, so a difference that has not reached an output yet is still caught.
    kc::CorrChange first = build(c.cfg);
    run(first, x, 0, c.cut);
    auto restored = kc::CorrChange::from_state(kc::kModelStateSchema, first.to_state());
    ASSERT_TRUE(restored.ok()) << c.what;
    const Table rest = run(*restored, x, c.cut);
    for (std::size_t r = 0; r < rest.size(); ++r)
      EXPECT_TRUE(same_bits(rest[r], expect[c.cut + r])) << c.what << " row " << c.cut + r + 1;
    EXPECT_EQ(restored->to_state(), whole.to_state()) << c.what;
    EXPECT_TRUE(same_bits({restored->sequential_crit()}, {whole.sequential_crit()})) << c.what;
  }
}

// Damages a valid saved state one piece at a time and expects each restore to be refused with a
// message. Ten rows with a span of 8 leave two monitored rows, so the cycle's own lists exist and
// can be given wrong lengths. A refusal on shape matters because those lists are later indexed by
// column or by pair.
TEST(CorrChange, RestoreRefusals) {
  auto cfg = cfg_of(kc::CorrChangeKind::sequential, 3, 8);
  cfg.crit = 1e6;  // no flag ends the cycle early
  kc::CorrChange m = build(cfg);
  run(m, gaussian(10, 3, 4));
  const kc::CorrChangeState good = m.to_state();
  ASSERT_TRUE(good.monitoring.has_value());
  struct Case {
    const char* what;
    std::function<void(kc::CorrChangeState&)> edit;
  };
  const std::vector<Case> cases = {
      {"extra cross entry", [](auto& s) { s.monitoring->cross.push_back(0); }},
      {"short level", [](auto& s) { s.monitoring->level.pop_back(); }},
      {"scale", [](auto& s) { s.monitoring->scale.push_back(1); }},
      {"mean", [](auto& s) { s.monitoring->mean.pop_back(); }},
      {"m2", [](auto& s) { s.monitoring->m2.push_back(0); }},
      {"cycle row", [](auto& s) { s.monitoring->rows.push_back({1, 2}); }},
      {"ring row", [](auto& s) { s.ring.push_back({1, 2, 3, 4}); }},
      {"scaler columns", [](auto& s) { s.diag = kc::EwDiag::make(2).to_wire(); }},
      {"scaler lists", [](auto& s) { s.diag.c.pop_back(); }},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so a single wrong length is all that can cause the
    // refusal.
    kc::CorrChangeState s = good;
    c.edit(s);
    const auto r = kc::CorrChange::from_state(kc::kModelStateSchema, s);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message, "invalid state: corrchange: the state has the wrong shape") << c.what;
  }
  // A configuration no spec builds is refused with its own message before
  // anything is sized from it: a permutation count of 2^40 would otherwise
  // ask for that many statistics at the next evaluation.
  auto window = cfg_of(kc::CorrChangeKind::window, 3, 6);
  kc::CorrChange w = build(window);
  run(w, gaussian(10, 3, 5));
  const std::vector<std::pair<std::function<void(kc::CorrChangeState&)>, std::string>> configs = {
      {[](auto& s) {
         // The scaler and the ring are made to fit zero columns as well, so the state is
         // consistent in itself and the refusal has to come from the configuration rule, not from
         // the shape check.
         s.cfg.n_features = 0;
         s.diag = kc::EwDiag::make(0).to_wire();
         s.ring.clear();
       },
       "invalid state: corrchange: at least two columns are needed; a correlation is between two things"},
      {[](auto& s) { s.cfg.n_perm = std::uint64_t{1} << 40; },
       "invalid state: corrchange: n_perm = 1099511627776 needs more than 4 GiB of model state (one statistic "
       "per permutation); reduce n_perm"},
      {[](auto& s) { s.cfg.n_perm = 19; },
       "invalid state: corrchange: a permutation critical value needs n_perm >= 20 draws"},
  };
  for (const auto& [edit, text] : configs) {
    kc::CorrChangeState s = w.to_state();
    edit(s);
    const auto r = kc::CorrChange::from_state(kc::kModelStateSchema, s);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message, text);
  }
  // A cycle not started is not examined; the schema version is checked first.
  kc::CorrChangeState idle = good;
  idle.monitoring.reset();
  EXPECT_TRUE(kc::CorrChange::from_state(kc::kModelStateSchema, idle).ok());
  const auto old = kc::CorrChange::from_state(13, good);
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().message, "state schema version 13 not supported (current: 20)");
}

// After 40 warm-up rows the buffers must have reached their final size: the 12-row window has been
// full for many refreshes, the sequential kind has finished two cycles of 16 rows, and the monitor
// five spans. The remaining 80 rows are then learned and scored without a single allocation. A
// buffer that is released and rebuilt per span or cycle would fail here.
TEST(CorrChange, LearnAndScoreAllocateNothingAfterWarmUp) {
  auto window = cfg_of(kc::CorrChangeKind::window, 4, 6);
  window.permute_every = 3;
  auto seq = cfg_of(kc::CorrChangeKind::sequential, 4, 8);
  seq.monitor_rows = 8;
  seq.crit = 1e6;  // full cycles, so the cycle buffer reaches its size while warming up
  auto scalar = cfg_of(kc::CorrChangeKind::monitor, 4, 8);
  scalar.scalar = true;
  const Table x = gaussian(120, 4, 2);
  for (const auto& cfg : {cfg_of(kc::CorrChangeKind::monitor, 4, 8), window, seq, scalar}) {
    kc::CorrChange m = build(cfg);
    run(m, x, 0, 40);
    std::vector<double> v;
    // Space for the five output slots is taken before counting starts, so growth of the caller's
    // vector is not charged to the model.
    v.reserve(5);
    const std::uint64_t before = allocations();
    for (std::size_t r = 40; r < x.size(); ++r) {
      m.learn(x[r], kNoY, 1.0, 1.0, v);
      m.score(x[r], 1.0, v);
    }
    EXPECT_EQ(allocations(), before) << static_cast<int>(cfg.kind);
  }
}

}  // namespace
