/*
 * Checks an exponentially weighted mean and co-moment accumulator against a reference over the raw
 * rows, hand-worked values, and twin accumulators driven another way. A row brings a decay a for
 * the weight already held and its own weight b, so the total goes from W to aW + b and the squared
 * weights from Q to a²Q + b². The mean is split into m plus a small correction m_lo, so mean
 * checks usually add the two. With a block size set, moment updates wait in pending, and
 * flush_pending must run before m and c are read. A window is the live state minus an earlier
 * snapshot.
 */
#include "core/kernels/ewcov.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "result_support.h"
#include "weighted_reference.h"

namespace kc = kestrune::core;

namespace {

struct Row {
  std::vector<double> x;
  double a;  // decay factor applied before the row
  double b;  // weight
};

using Direct = testref::Weighted;

// Splits the rows into the parallel arrays the reference takes. The full history goes in together
// with the index of the first row wanted, so a window can be checked without slicing the rows.
Direct direct(const std::vector<Row>& rows, std::size_t from, std::size_t) {
  std::vector<std::vector<double>> x;
  std::vector<double> a, b;
  for (const Row& r : rows) {
    x.push_back(r.x);
    a.push_back(r.a);
    b.push_back(r.b);
  }
  return testref::weighted(x, a, b, from);
}

std::vector<Row> random_rows(std::size_t n, std::size_t k, unsigned seed, bool zero_weights) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> nd(0.0, 1.0);
  std::uniform_real_distribution<double> ud(0.0, 1.0);
  std::vector<Row> rows;
  for (std::size_t t = 0; t < n; ++t) {
    Row r;
    // Column i centres on 100(i+1) with spread i+1, which puts large means beside small variances.
    // Column 1 also adds column 0, already pushed by then, so it centres near 300 and gives the
    // pair a real covariance instead of noise around zero.
    for (std::size_t i = 0; i < k; ++i) r.x.push_back(100.0 * (i + 1) + nd(rng) * (i + 1) + (i == 1 ? r.x[0] : 0.0));
    r.a = 0.9 + 0.1 * ud(rng);
    // With zero_weights set, rows 3, 8, 13 and so on carry no weight, which exercises the
    // decay-only path in the middle of a stream.
    r.b = zero_weights && t % 5 == 3 ? 0.0 : 0.5 + ud(rng);
    rows.push_back(r);
  }
  return rows;
}

// The caller must have folded held rows first, since m and c are read as they stand. A failed
// ASSERT leaves only this helper, not the calling test.
void expect_matches(const kc::EwCov& e, const Direct& d, double tol) {
  EXPECT_NEAR(e.w_sum, static_cast<double>(d.w), 1e-12 * static_cast<double>(d.w));
  ASSERT_TRUE(e.q_sum.has_value());
  EXPECT_NEAR(*e.q_sum, static_cast<double>(d.q), 1e-12 * static_cast<double>(d.q));
  const std::size_t k = e.k;
  for (std::size_t i = 0; i < k; ++i)
    EXPECT_NEAR(e.m[i] + e.m_lo[i], static_cast<double>(d.m[i]), tol * std::fabs(static_cast<double>(d.m[i])))
        << "mean " << i;
  // The 1 added to the magnitude turns the bound into an absolute one for entries near zero, where
  // a purely relative tolerance would reject harmless rounding.
  for (std::size_t i = 0; i < k * k; ++i)
    EXPECT_NEAR(e.c[i], static_cast<double>(d.c[i]), tol * (1 + std::fabs(static_cast<double>(d.c[i]))))
        << "cov " << i;
}

}  // namespace

TEST(EwCov, MatchesDirectWeightedMoments) {
  struct Case {
    std::size_t k, n;
    unsigned seed;
    bool zero_weights;
  };
  for (const Case& cs : {Case{1, 50, 1, false}, Case{3, 200, 2, true}, Case{5, 400, 3, true}}) {
    SCOPED_TRACE(cs.k);
    const auto rows = random_rows(cs.n, cs.k, cs.seed, cs.zero_weights);
    kc::EwCov e = kc::EwCov::make(cs.k);
    for (const Row& r : rows) e.push(r.x, r.a, r.b);
    expect_matches(e, direct(rows, 0, cs.k), 1e-10);
    // Covariance stays symmetric bit for bit.
    for (std::size_t i = 0; i < cs.k; ++i)
      for (std::size_t j = 0; j < cs.k; ++j) EXPECT_EQ(e.c[i * cs.k + j], e.c[j * cs.k + i]);
  }
}

TEST(EwCov, BlockFoldEqualsRowByRow) {
  const std::size_t k = 4;
  const auto rows = random_rows(23, k, 7, true);
  // A block of 50 cannot fill from 23 rows, so the closing flush does all of that folding; the
  // smaller sizes also fold along the way.
  for (std::uint64_t block : {1u, 4u, 7u, 50u}) {
    SCOPED_TRACE(block);
    kc::EwCov one = kc::EwCov::make(k), held = kc::EwCov::make(k);
    held.pending.block_rows = block;
    for (const Row& r : rows) {
      one.push(r.x, r.a, r.b);
      held.push(r.x, r.a, r.b);
    }
    // Weight, squared weights and scale factors are updated row by row either way.
    EXPECT_EQ(held.w_sum, one.w_sum);
    EXPECT_EQ(held.q_sum, one.q_sum);
    EXPECT_EQ(held.prior_scale, one.prior_scale);
    // Allows a few units in the last place, unlike the exact checks around it: this product may be
    // rounded differently when rows are held.
    EXPECT_DOUBLE_EQ(held.precision_scale, one.precision_scale);
    EXPECT_EQ(held.rows_learned, one.rows_learned);
    held.flush_pending();
    EXPECT_TRUE(held.pending.lam.empty());
    // Flushing empties the held rows but must keep the block size, or later pushes would stop
    // being grouped.
    EXPECT_EQ(held.pending.block_rows, block);
    for (std::size_t i = 0; i < k; ++i)
      EXPECT_NEAR(held.m[i] + held.m_lo[i], one.m[i] + one.m_lo[i], 1e-12 * std::fabs(one.m[i]));
    for (std::size_t i = 0; i < k * k; ++i) EXPECT_NEAR(held.c[i], one.c[i], 1e-9 * (1 + std::fabs(one.c[i])));
    for (std::size_t i = 0; i < k; ++i)
      for (std::size_t j = 0; j < k; ++j) EXPECT_EQ(held.c[i * k + j], held.c[j * k + i]);
  }
}

TEST(EwCov, FirstRowAndWeightRules) {
  kc::EwCov e = kc::EwCov::make(2);
  e.c = {5, 1, 1, 5};  // anything: the first row replaces it
  // Nothing is held yet, so D = 0.5 * 0 = 0 and the row becomes the whole state: W = 2, Q = 2² =
  // 4, no spread. The prior scale still takes the decay, 1 to 0.5.
  e.push(std::vector<double>{3.25, -7.5}, 0.5, 2.0);
  EXPECT_EQ(e.m, (std::vector<double>{3.25, -7.5}));
  EXPECT_EQ(e.m_lo, (std::vector<double>{0, 0}));
  EXPECT_EQ(e.c, (std::vector<double>{0, 0, 0, 0}));
  EXPECT_EQ(e.w_sum, 2.0);
  EXPECT_EQ(*e.q_sum, 4.0);
  EXPECT_EQ(e.precision_scale, 1.0);
  EXPECT_EQ(e.prior_scale, 0.5);
  EXPECT_EQ(e.rows_learned, 1u);

  // Now W = 2 + 2 = 4 and Q = 4 + 4 = 8. Both shares are 1/2 and each deviation is 1, so the means
  // become 3.75 and -7 and the co-moments 1/4. This nonzero state is the baseline for the rules
  // below.
  e.push(std::vector<double>{4.25, -6.5}, 1.0, 2.0);
  const kc::EwCov before = e;

  // A negative weight changes nothing, not even the decay.
  e.push(std::vector<double>{100, 100}, 0.5, -1.0);
  EXPECT_EQ(e, before);

  // Weight 0 decays W, Q and the prior scale only; not counted, not tracked.
  e.push(std::vector<double>{100, 100}, 0.5, 0.0);
  EXPECT_EQ(e.m, before.m);
  EXPECT_EQ(e.c, before.c);
  EXPECT_EQ(e.precision_scale, before.precision_scale);
  EXPECT_EQ(e.w_sum, 0.5 * before.w_sum);
  EXPECT_EQ(*e.q_sum, 0.25 * *before.q_sum);
  EXPECT_EQ(e.prior_scale, 0.5 * before.prior_scale);
  EXPECT_EQ(e.rows_learned, before.rows_learned);
  EXPECT_EQ(e.runs, before.runs);

  // A weight not above 1e-12 of the decayed weight moves the moments but is not a learned row.
  const kc::EwCov mid = e;
  // W is 2 here, so the weight is 2e-13, a share of about 1e-13. The huge values make the move
  // visible: 1e-13 * 1e6 shifts the means by about 1e-7, far above their rounding step.
  e.push(std::vector<double>{1e6, 1e6}, 1.0, 1e-13 * e.w_sum);
  EXPECT_NE(e.m, mid.m);
  EXPECT_EQ(e.rows_learned, mid.rows_learned);
  EXPECT_EQ(e.runs, mid.runs);
}

TEST(EwCov, PrecisionScaleIsProductOfOldWeightShares) {
  kc::EwCov e = kc::EwCov::make(1);
  // The share of old weight is 0 for this row. Multiplying it in would pin the scale at 0 for
  // good, so an empty accumulator leaves the scale at 1.
  e.push(std::vector<double>{1}, 1.0, 1.0);  // empty: scale 1
  e.push(std::vector<double>{2}, 1.0, 1.0);  // beta 1/2
  e.push(std::vector<double>{3}, 1.0, 2.0);  // beta 2/4
  EXPECT_DOUBLE_EQ(e.precision_scale, 0.25);
}

TEST(EwCov, FullDecayWithoutWeightEmptiesAndNextRowReplaces) {
  for (std::uint64_t block : {0u, 3u}) {
    SCOPED_TRACE(block);
    kc::EwCov e = kc::EwCov::make(2);
    e.pending.block_rows = block;
    e.push(std::vector<double>{1, 2}, 1.0, 1.0);
    e.push(std::vector<double>{3, 5}, 1.0, 1.0);
    // Decay 0 with weight 0 takes W to 0 while the means stay at their last value, (1 + 3) / 2 = 2
    // for column 0. In the run with block 3 only two rows have come before, so the fold is forced
    // by this push and not by a full block.
    e.push(std::vector<double>{0, 0}, 0.0, 0.0);
    EXPECT_TRUE(e.pending.lam.empty());  // held rows were folded first
    EXPECT_EQ(e.w_sum, 0.0);
    EXPECT_DOUBLE_EQ(e.m[0] + e.m_lo[0], 2.0);
    // With W = 0 the old means have no share, so the result must be this row exactly, with zero
    // co-moments and W = 3.
    e.push(std::vector<double>{10, 20}, 1.0, 3.0);
    e.flush_pending();
    EXPECT_EQ(e.m[0] + e.m_lo[0], 10.0);
    EXPECT_EQ(e.m[1] + e.m_lo[1], 20.0);
    for (double v : e.c) EXPECT_EQ(v, 0.0);
    EXPECT_EQ(e.w_sum, 3.0);
  }
}

TEST(EwCov, CompensatedMeanDoesNotDrift) {
  // Many small updates around a large offset: the compensated mean stays on
  // the exact value where a plain running mean wanders.
  kc::EwCov e = kc::EwCov::make(1);
  // Near 1e8 neighbouring doubles are about 1.5e-8 apart, while late updates move the mean by only
  // about 1e-6, so rounding takes a noticeable part of each step unless m_lo keeps it.
  const double base = 1e8;
  double plain = 0, pw = 0;
  for (int t = 0; t < 200000; ++t) {
    const double x = base + ((t % 2) ? 0.1 : -0.1);
    e.push(std::vector<double>{x}, 0.99999, 1.0);
    // Same weight recurrence as the accumulator, W = 1 + 0.99999 W, so the two means differ only
    // in how they round.
    const double D = 0.99999 * pw;
    pw = 1.0 + D;
    plain += (1.0 / pw) * (x - plain);
  }
  // Exact mean of the decayed alternating series.
  const double err = std::fabs(e.m[0] + e.m_lo[0] - base);
  EXPECT_LT(err, 0.1);
  EXPECT_LE(err, std::fabs(plain - base) + 1e-9);
}

TEST(EwCov, WindowDifferenceMatchesRowsAfterSnapshot) {
  const std::size_t k = 3;
  auto rows = random_rows(120, k, 11, true);
  const std::size_t S = 70;
  kc::EwCov e = kc::EwCov::make(k);
  kc::Moments snap;
  for (std::size_t t = 0; t < rows.size(); ++t) {
    // The snapshot is taken before row S is pushed and is given that row's decay, so it already
    // stands as the old rows do once row S has decayed them.
    if (t == S) snap = e.snapshot(rows[t].a);
    e.push(rows[t].x, rows[t].a, rows[t].b);
  }
  // Starts at S + 1 because the decay of row S is already inside the snapshot; including it here
  // would fade the old rows twice and subtract too little.
  double s = 1;
  for (std::size_t t = S + 1; t < rows.size(); ++t) s *= rows[t].a;
  auto win = e.window_difference(snap, s);
  ASSERT_TRUE(win.has_value());
  const Direct d = direct(rows, S, k);
  expect_matches(*win, d, 1e-8);
  EXPECT_EQ(win->m_lo, std::vector<double>(k, 0.0));
  EXPECT_TRUE(win->runs.x.empty());
  EXPECT_EQ(win->rows_learned, e.rows_learned);
}

TEST(EwCov, WindowDifferenceConstantColumnAndEmptyWindow) {
  const std::size_t k = 2;
  kc::EwCov e = kc::EwCov::make(k);
  std::vector<Row> rows;
  for (int t = 0; t < 40; ++t) rows.push_back({{t < 25 ? double(t) : 0.3, double(t * t % 7)}, 0.95, 1.0});
  kc::Moments snap;
  for (std::size_t t = 0; t < rows.size(); ++t) {
    if (t == 25) snap = e.snapshot(rows[t].a);
    e.push(rows[t].x, rows[t].a, rows[t].b);
  }
  // The window is rows 25 to 39. The decay of row 25 sits in the snapshot, which leaves the 14
  // factors of rows 26 to 39.
  double s = std::pow(0.95, 14);
  auto win = e.window_difference(snap, s);
  ASSERT_TRUE(win.has_value());
  // Column 0 held 0.3 on every row of the window: exactly that mean, no spread.
  EXPECT_EQ(win->m[0], 0.3);
  EXPECT_EQ(win->c[0], 0.0);
  EXPECT_EQ(win->c[1], 0.0);
  EXPECT_EQ(win->c[2], 0.0);
  EXPECT_GT(win->c[3], 0.0);

  // A snapshot of the accumulator as it stands leaves nothing measurable.
  EXPECT_FALSE(e.window_difference(e.snapshot(1.0), 1.0).has_value());
  kc::Moments almost = e.snapshot(1.0);
  // The remaining weight is about 1e-13 of the total, which is rounding noise and not data, so the
  // window is refused just like one with zero weight.
  almost.w = e.w_sum * (1 - 1e-13);
  EXPECT_FALSE(e.window_difference(almost, 1.0).has_value());
}

// The into forms leave in a reused output exactly the live accumulator with
// its moments replaced (held block dropped, run lists emptied), whatever the
// output held before; a refused window leaves the output as it was.
TEST(EwCov, IntoFormsOverwriteEveryFieldOfAReusedOutput) {
  const std::size_t k = 3;
  const auto rows = random_rows(62, k, 23, true);
  kc::EwCov stale = kc::EwCov::make(5);  // another width, a held row, no Q
  stale.pending.block_rows = 2;
  stale.push(std::vector<double>{1, 2, 3, 4, 5}, 1.0, 1.0);
  stale.q_sum.reset();
  ASSERT_EQ(stale.pending.lam.size(), 1u);
  for (std::uint64_t block : {0u, 4u}) {
    SCOPED_TRACE(block);
    kc::EwCov e = kc::EwCov::make(k);
    ASSERT_TRUE(e.with_precision_prior(0.5).ok());
    e.pending.block_rows = block;
    kc::Moments snap;
    double s = 1;
    for (std::size_t t = 0; t < rows.size(); ++t) {
      if (t == 30) snap = e.snapshot(rows[t].a);
      if (t > 30) s *= rows[t].a;
      e.push(rows[t].x, rows[t].a, rows[t].b);
    }
    // Confirms the setup: with block 4 the live accumulator must still hold rows here, otherwise
    // the dropping of a held block would go untested.
    ASSERT_EQ(e.pending.lam.empty(), block == 0);

    kc::EwCov out = stale;
    ASSERT_TRUE(e.window_difference_into(snap, s, out));
    // Borrowing the moments from out makes this comparison about the remaining fields, which must
    // come from e and not from stale. The moments themselves are compared with the returning form
    // below.
    kc::EwCov want = e;
    want.set_moments(out.m, out.c, out.q_sum, out.w_sum);
    EXPECT_EQ(out, want);
    EXPECT_EQ(out, *e.window_difference(snap, s));
    EXPECT_GT(out.w_sum, 0.0);

    const kc::EwCov kept = out;
    EXPECT_FALSE(e.window_difference_into(e.snapshot(1.0), 1.0, out));
    EXPECT_EQ(out, kept);

    out = stale;
    e.empty_like_into(out);
    kc::EwCov zero = e;
    zero.set_moments(std::vector<double>(k, 0.0), std::vector<double>(k * k, 0.0), 0.0, 0.0);
    EXPECT_EQ(out, zero);
    EXPECT_EQ(out, e.empty_like());
  }
}

TEST(EwCov, SnapshotAndEmptyLike) {
  kc::EwCov e = kc::EwCov::make(2);
  e.push(std::vector<double>{1, 2}, 1.0, 2.0);
  // Gives W = 0.5 * 2 + 1 = 2 and Q = 0.25 * 4 + 1 = 2, so the snapshot at decay 0.5 holds 1 and
  // 0.5. Q scales with the square of the decay because it sums squared weights.
  e.push(std::vector<double>{2, 0}, 0.5, 1.0);
  const kc::Moments s = e.snapshot(0.5);
  EXPECT_EQ(s.w, 0.5 * e.w_sum);
  EXPECT_EQ(*s.q, 0.25 * *e.q_sum);
  EXPECT_EQ(*s.rows, 2u);
  EXPECT_EQ(s.m, e.m);
  // The 6 doubles are 2 means and 4 co-moments.
  EXPECT_EQ(kc::held_bytes(s), 8u * 6 + 24);

  const kc::EwCov z = e.empty_like();
  EXPECT_EQ(z.w_sum, 0.0);
  EXPECT_EQ(z.q_sum, std::optional<double>(0.0));
  EXPECT_EQ(z.m, (std::vector<double>{0, 0}));
  EXPECT_EQ(z.c, std::vector<double>(4, 0.0));
  EXPECT_EQ(z.rows_learned, e.rows_learned);
  EXPECT_EQ(z.prior_scale, e.prior_scale);
  EXPECT_TRUE(z.runs.x.empty() && !z.runs.off);
  // An absent Q means unknown, which differs from 0, so emptying must not turn it into a known
  // zero.
  kc::EwCov noq = e;
  noq.q_sum.reset();
  EXPECT_FALSE(noq.empty_like().q_sum.has_value());
}

// start holds, per column, the number of the row at which its current unbroken value began; an
// equal value keeps it and a different one moves it to the new row.
TEST(Runs, NoteRow) {
  const double nan = std::nan("");
  kc::Runs r = kc::Runs::make(2);
  r.note_row(std::vector<double>{nan, 1}, 1);
  r.note_row(std::vector<double>{nan, 1}, 2);
  EXPECT_EQ(r.start, (std::vector<std::int64_t>{2, 1}));  // NaN never equals itself
  r.note_row(std::vector<double>{nan, 1, 4}, 3);  // a wider row restarts every run
  EXPECT_EQ(r.start, (std::vector<std::int64_t>{3, 3, 3}));
  r.note_row(std::vector<double>{7, 1, 4}, 4);
  EXPECT_EQ(r.start, (std::vector<std::int64_t>{4, 3, 3}));
  // Once off is set even a row of another width changes nothing, although width alone would
  // otherwise restart the runs.
  r.off = true;
  const kc::Runs frozen = r;
  r.note_row(std::vector<double>{5, 6}, 5);
  EXPECT_EQ(r, frozen);
}

TEST(EwCov, FromMomentsAndPrior) {
  const double inf = INFINITY, nan = NAN;
  struct Case {
    std::size_t k;
    std::vector<double> m, c;
    double w, prior;
    const char* msg;
  };
  // Shapes, weight and prior are each broken with the others valid, so a message can only come
  // from its own check. NaN needs its own cases because it fails ordinary comparisons.
  const std::vector<Case> cases = {
      {2, {1, 2}, {1, 0, 0}, 1, 1, "EwCov::from_moments: 2 columns need 2 means and 4 co-moments, got 2 and 3"},
      {1, {}, {1}, 1, 1, "EwCov::from_moments: 1 columns need 1 means and 1 co-moments, got 0 and 1"},
      {1, {0}, {1}, -1, 1, "EwCov::from_moments: w_sum must be finite and >= 0"},
      {1, {0}, {1}, nan, 1, "EwCov::from_moments: w_sum must be finite and >= 0"},
      {1, {0}, {1}, inf, 1, "EwCov::from_moments: w_sum must be finite and >= 0"},
      {1, {0}, {1}, 1, 0, "EwCov::with_precision_prior: prior must be finite and > 0"},
      {1, {0}, {1}, 1, inf, "EwCov::with_precision_prior: prior must be finite and > 0"},
      {1, {0}, {1}, 1, nan, "EwCov::with_precision_prior: prior must be finite and > 0"},
  };
  for (const Case& cs : cases) {
    auto r = kc::EwCov::from_moments(cs.k, cs.m, cs.c, cs.w, cs.prior);
    EXPECT_EQ(kestrune::testing::failure(r), cs.msg);
  }
  // Negative zero is not below zero, so it passes the weight check. The run start of -1 marks a
  // column for which no row has been noted.
  const auto e = kestrune::testing::ok(
      kc::EwCov::from_moments(1, std::vector<double>{2}, std::vector<double>{3}, -0.0, 0.5));
  EXPECT_EQ(e.m[0], 2);
  EXPECT_EQ(e.c[0], 3);
  EXPECT_EQ(e.precision_prior, 0.5);
  EXPECT_EQ(e.q_sum, std::optional<double>(0.0));
  EXPECT_EQ(e.runs.start, std::vector<std::int64_t>{-1});
}

TEST(EwCov, RestoredOddLengthsAreRepaired) {
  // An m_lo of the wrong length reads as zeros; held lists that do not match
  // are dropped at the next fold.
  kc::EwCov e = kc::EwCov::make(2);
  e.push(std::vector<double>{1, 2}, 1, 1);
  e.m_lo.clear();
  e.push(std::vector<double>{3, 4}, 1, 1);
  EXPECT_EQ(e.m_lo.size(), 2u);
  EXPECT_EQ(e.m[0] + e.m_lo[0], 2.0);
  // Two held rows of two columns would need 4 values, not 3. The fold must discard such a block
  // without touching the means.
  e.pending.x = {1, 2, 3};
  e.pending.lam = {1, 1};
  e.pending.w = {1, 1};
  const auto m = e.m;
  e.flush_pending();
  EXPECT_TRUE(e.pending.x.empty() && e.pending.lam.empty() && e.pending.w.empty());
  EXPECT_EQ(e.m, m);
}

#ifndef NDEBUG
// NaN would poison the moments for good: callers refuse it, the kernels stop
// on it in builds with assertions.
TEST(EwCovDeathTest, NaNNeverReachesPush) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const double nan = std::nan("");
  kc::EwCov e = kc::EwCov::make(2);
  // The empty pattern accepts whatever the dying process prints; only the death itself is checked.
  // The three calls put NaN in the value, the weight and the decay.
  EXPECT_DEATH(e.push(std::vector<double>{1, nan}, 1.0, 1.0), "");
  EXPECT_DEATH(e.push(std::vector<double>{1, 2}, 1.0, nan), "");
  EXPECT_DEATH(e.push(std::vector<double>{1, 2}, nan, 1.0), "");
}
#endif

namespace {

// The co-moment update with both triangles computed, each from its own old
// value: the reference the one-triangle update must meet bit for bit.
void full_update(std::vector<double>& c, std::vector<double>& m, std::vector<double>& lo, double& w,
                 const std::vector<double>& x, double a, double b) {
  const std::size_t k = m.size();
  const double D = a * w;
  const double Wn = b + D;
  std::vector<double> d(k);
  // Deviations are taken from the old mean, so the means may only be updated after the co-moments.
  // For m = 1, w = 1 and a row x = 3 with a = b = 1: d = 2, both shares are 1/2, c becomes 1/4 * 2
  // * 2 = 1 and m becomes 2.
  for (std::size_t i = 0; i < k; ++i) d[i] = (x[i] - m[i]) - lo[i];
  const double alpha = b / Wn;
  const double beta = D / Wn;
  const double ba = beta * alpha;
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j)
      c[i * k + j] = beta * c[i * k + j] + (ba * d[std::max(i, j)]) * d[std::min(i, j)];
  for (std::size_t i = 0; i < k; ++i) kc::compensated_add(m[i], lo[i], alpha * d[i]);
  w = Wn;
}

// Comparing bit patterns also tells 0.0 from -0.0, which == treats as equal.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

void one_triangle_push_equals_full_update(std::size_t k) {
  const auto rows = random_rows(60, k, 11, true);
  std::vector<double> sym(k * k, 0.0), asym;
  for (std::size_t i = 0; i < k; ++i) sym[i * k + i] = 2.0 + static_cast<double>(i);
  if (k > 1) sym[1 * k + 0] = sym[0 * k + 1] = 0.3;
  asym = sym;
  // One step in the last place is the smallest possible mismatch between triangles; an update that
  // copied one triangle over the other would lose it. The entry at (3, 2) adds a plain, large
  // mismatch.
  if (k > 1) asym[0 * k + 1] = std::nextafter(0.3, 1.0);
  if (k > 3) asym[3 * k + 2] = -0.1;
  std::vector<double> means(k);
  for (std::size_t i = 0; i < k; ++i) means[i] = 100.0 * static_cast<double>(i + 1);
  for (const auto* start : {&sym, &asym}) {
    kc::EwCov e = kestrune::testing::ok(kc::EwCov::from_moments(k, means, *start, 3.0, 1.0));
    std::vector<double> c = *start, m = means, lo(k, 0.0);
    double w = 3.0;
    for (std::size_t t = 0; t < rows.size(); ++t) {
      if (t == 20) e = kc::EwCov(e);  // a copy forgets what it knew of its triangles
      if (t == 40) {
        // New moments, one off-diagonal pair a bit apart.
        if (k >= 5)
          c[2 * k + 4] = std::nextafter(c[4 * k + 2], 0.0);
        else if (k > 1)
          c[0 * k + k - 1] = std::nextafter(c[(k - 1) * k + 0], 0.0);
        // set_moments receives means without corrections, so the reference must drop its own as
        // well or the two would differ from this row on.
        lo.assign(k, 0.0);
        e.set_moments(m, c, e.q_sum, w);
      }
      e.push(rows[t].x, rows[t].a, rows[t].b);
      full_update(c, m, lo, w, rows[t].x, rows[t].a, rows[t].b);
      for (std::size_t i = 0; i < k * k; ++i) ASSERT_EQ(bits(e.c[i]), bits(c[i])) << "row " << t << " entry " << i;
      for (std::size_t i = 0; i < k; ++i) ASSERT_EQ(bits(e.m[i]), bits(m[i])) << "row " << t << " mean " << i;
    }
  }
}

}  // namespace

// Symmetric moments, moments from outside whose triangles differ in the last
// bit, a copy and moments set again: each push equals the full update, for
// every column count the update is unrolled for and some beyond.
TEST(EwCov, OneTrianglePushEqualsTheFullUpdateBitForBit) {
  for (std::size_t k = 1; k <= 10; ++k) {
    SCOPED_TRACE(::testing::Message() << k << " columns");
    one_triangle_push_equals_full_update(k);
  }
}
