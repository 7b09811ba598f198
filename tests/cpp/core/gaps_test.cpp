/*
 * Feeds generated rows with missing targets through kc::Acc, a store of decayed weighted moments,
 * and compares the result with an independent reference or with a second store fed differently. A
 * row enters through push with its decay and weight; the Gram matrices, cross moments and target
 * moments are then read directly, from snapshots, or as the difference between the store and an
 * older snapshot. Further tests cover matrix splitting, shape checks, byte counts, restore helpers
 * and allocation-free learning. Order matters: copies are taken before the push they are compared
 * with, and held rows are flushed before means and covariances are read.
 */
#include "core/kernels/gaps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "alloc_counter.h"  // the per-row kernels must not allocate
#include "core/kernels/gram.h"
#include "weighted_reference.h"

namespace kc = kestrune::core;
using Opt = std::optional<double>;

namespace {

// Parallel per-row lists: x and y hold features and optional targets, a the factor that fades
// everything learned before the row, w the row's own weight. Index t must mean the same row in all
// four.
struct Rows {
  std::vector<std::vector<double>> x;
  std::vector<std::vector<Opt>> y;
  std::vector<double> a, w;
};

// Targets: 0 always present; 1 missing on every fourth row; 2 present only on
// even rows after row 20; every row 10k+7 has no target at all.
Rows make_rows(std::size_t n_rows, unsigned seed) {
  // The noise for a target is drawn only when that target is present, so changing the missing
  // pattern below also changes every number drawn after the first affected row, even with the same
  // seed.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> nd(0.0, 1.0);
  std::uniform_real_distribution<double> ud(0.0, 1.0);
  Rows r;
  for (std::size_t t = 0; t < n_rows; ++t) {
    const double x0 = 10 + nd(rng), x1 = -3 + 2 * nd(rng);
    r.x.push_back({x0, x1});
    // Targetless rows are odd (7, 17, 27), so they never collide with the even rows that carry
    // target 2. Target 2 is missing from row 0 on and target 1 from row 1, so the three targets
    // stop agreeing within two rows.
    const bool none = t % 10 == 7;
    std::vector<Opt> y(3);
    if (!none) y[0] = 1 + 2 * x0 - x1 + 0.5 * nd(rng);
    if (!none && t % 4 != 1) y[1] = -x1 + nd(rng);
    if (!none && t > 20 && t % 2 == 0) y[2] = 50 + x0 * x1 + nd(rng);
    r.y.push_back(y);
    // Decay lies in [0.9, 1) and weight in [0.5, 1.5), so no generated row is weightless. The
    // weightless case is tested by hand in SplitRules.
    r.a.push_back(0.9 + 0.1 * ud(rng));
    r.w.push_back(0.5 + ud(rng));
  }
  return r;
}

// Builds a store for the three targets and two features of make_rows and pushes the rows from
// index from onwards. A nonzero block_rows makes the matrices hold rows back until a block is
// folded in, so read their means and covariances only after flush_pending.
kc::Acc learn(const Rows& r, bool pairwise, std::size_t from = 0, std::uint64_t block_rows = 0) {
  kc::Acc acc = kc::Acc::make(3, 2, block_rows, true);
  for (std::size_t t = from; t < r.x.size(); ++t) acc.push(r.x[t], r.y[t], pairwise, r.a[t], r.w[t]);
  return acc;
}

// Reference columns for target j: x0, x1, y, x0*y, x1*y over its present rows.
testref::Weighted target_ref(const Rows& r, std::size_t j, std::size_t from) {
  // Column order fixes the indices used by the tests: 0 and 1 are the features, 2 is y, 3 and 4
  // are the products. Hence cov(k, 2) is a cross covariance and mean(3 + k) an uncentred cross
  // moment.
  std::vector<std::vector<double>> cols;
  std::vector<bool> use;
  for (std::size_t t = 0; t < r.x.size(); ++t) {
    // The 0.0 only fills the column for a missing target; the flag pushed into use is what marks
    // the row as absent.
    const double y = r.y[t][j].value_or(0.0);
    cols.push_back({r.x[t][0], r.x[t][1], y, r.x[t][0] * y, r.x[t][1] * y});
    use.push_back(r.y[t][j].has_value());
  }
  return testref::weighted(cols, r.a, r.w, from, use);
}

void near_rel(double got, double want, double tol, const char* what) {
  // Adding 1 keeps the bound usable when want is near zero and makes it relative when want is
  // large: with tol 1e-9, a wanted 50 may be off by 5.1e-8.
  EXPECT_NEAR(got, want, tol * (1 + std::fabs(want))) << what;
}

}  // namespace

// Each target's Gram matrix, cross moments and target moments against the
// weighted moments of exactly the rows on which that target is present.
TEST(Acc, OwnRowsMomentsMatchPresentRows) {
  const Rows r = make_rows(150, 5);
  const kc::Acc acc = learn(r, false);
  EXPECT_EQ(acc.grams.grams.size(), 3u);
  EXPECT_TRUE(acc.shape_matches(3, 2));
  for (std::size_t j = 0; j < 3; ++j) {
    SCOPED_TRACE(j);
    const testref::Weighted ref = target_ref(r, j, 0);
    // Targets reach their matrix through of, since several may share one. Indexing grams by j
    // directly would be right only after every target has split off.
    const kc::EwCov& g = acc.grams.grams[acc.grams.of[j]];
    near_rel(g.w_sum, static_cast<double>(ref.w), 1e-12, "gram w");
    near_rel(*g.q_sum, static_cast<double>(ref.q), 1e-12, "gram q");
    for (std::size_t k = 0; k < 2; ++k) {
      // A mean is stored as a main part and a small compensation part; the full value is their
      // sum.
      near_rel(g.m[k] + g.m_lo[k], ref.mean(k), 1e-12, "gram mean");
      // c is a flat row-major 2x2 matrix, so entry (k, l) sits at k * 2 + l.
      for (std::size_t l = 0; l < 2; ++l) near_rel(g.c[k * 2 + l], ref.cov(k, l), 1e-9, "gram cov");
      near_rel(acc.cross.mj[j][k], ref.mean(k), 1e-12, "mj");
      near_rel(acc.cross.c[j][k], ref.cov(k, 2), 1e-9, "cross cov");
      near_rel(acc.rows_combined(j)[k], ref.mean(3 + k), 1e-9, "uncentred");
    }
    near_rel(acc.cross.my[j], ref.mean(2), 1e-12, "my");
    near_rel(acc.wj[j], static_cast<double>(ref.w), 1e-12, "wj");
    near_rel(acc.tm.mean[j], ref.mean(2), 1e-12, "tm mean");
    near_rel(acc.tm.var[j], ref.cov(2, 2), 1e-9, "tm var");
    near_rel(acc.tm.q[j], static_cast<double>(ref.q), 1e-12, "tm q");
  }
  // Feature means and weight over every row.
  const testref::Weighted all = testref::weighted(r.x, r.a, r.w, 0);
  near_rel(acc.cross.w, static_cast<double>(all.w), 1e-12, "cross w");
  near_rel(acc.cross.m[0], all.mean(0), 1e-12, "cross m");

  // Under pairwise one Gram holds every row; the per-target parts are the same.
  const kc::Acc pw = learn(r, true);
  ASSERT_EQ(pw.grams.grams.size(), 1u);
  near_rel(pw.grams.grams[0].c[1], all.cov(0, 1), 1e-9, "pairwise gram");
  for (std::size_t j = 0; j < 3; ++j) {
    // Exact equality, not a tolerance: the pairwise choice may change only which matrix takes the
    // row, not the arithmetic of the per-target parts.
    EXPECT_EQ(pw.cross.c[j], acc.cross.c[j]);
    EXPECT_EQ(pw.tm, acc.tm);
  }
}

// Compares a store that folds rows into its matrices in blocks of four with one that folds each
// row at once. Splits must happen at the same rows in both, so the target-to-matrix maps are
// compared as well.
TEST(Acc, HeldRowBlocksGiveTheSameMoments) {
  const Rows r = make_rows(90, 9);
  const kc::Acc plain = learn(r, false);
  kc::Acc held = learn(r, false, 0, 4);
  ASSERT_EQ(held.grams.grams.size(), plain.grams.grams.size());
  EXPECT_EQ(held.grams.of, plain.grams.of);
  for (std::size_t g = 0; g < plain.grams.grams.size(); ++g) {
    kc::EwCov& h = held.grams.grams[g];
    const kc::EwCov& p = plain.grams.grams[g];
    EXPECT_EQ(h.pending.block_rows, 4u);
    // The weight is checked before the flush because it has to be current even while rows are
    // still held. Means and covariances are current only afterwards.
    EXPECT_DOUBLE_EQ(h.w_sum, p.w_sum);
    h.flush_pending();
    // Folding several rows together rounds differently from folding them one by one, hence a
    // tolerance here.
    for (std::size_t i = 0; i < 4; ++i) near_rel(h.c[i], p.c[i], 1e-9, "held cov");
    near_rel(h.m[0] + h.m_lo[0], p.m[0] + p.m_lo[0], 1e-12, "held mean");
  }
}

// Walks one store through the cases that decide whether targets keep sharing a matrix: equal
// presence, mixed presence without weight, mixed presence with weight, and no target at all.
TEST(Acc, SplitRules) {
  kc::Acc acc = kc::Acc::make(2, 1, 0, true);
  const std::vector<double> x{1.0};
  acc.push(x, std::vector<Opt>{1.0, 2.0}, false, 1.0, 1.0);
  acc.push(std::vector<double>{2.0}, std::vector<Opt>{1.5, 2.5}, false, 1.0, 1.0);
  ASSERT_EQ(acc.grams.grams.size(), 1u);
  // A weightless row with mixed presence does not separate the targets.
  acc.push(x, std::vector<Opt>{1.0, std::nullopt}, false, 0.5, 0.0);
  ASSERT_EQ(acc.grams.grams.size(), 1u);
  // Two rows of weight 1 gave 2; the weightless row still applies its decay: 0.5 * 2 + 0 = 1.
  EXPECT_EQ(acc.grams.grams[0].w_sum, 1.0);
  // The first weighted row that does splits the shared matrix.
  const kc::EwCov before = acc.grams.grams[0];
  acc.push(std::vector<double>{7.0}, std::vector<Opt>{1.0, std::nullopt}, false, 0.5, 1.0);
  ASSERT_EQ(acc.grams.grams.size(), 2u);
  // Target 0, present on the splitting row, keeps matrix 0; target 1 moves to the new matrix 1.
  EXPECT_EQ(acc.grams.of, (std::vector<std::uint64_t>{0, 1}));
  const kc::EwCov& split = acc.grams.grams[1];
  EXPECT_EQ(split.m, before.m);
  EXPECT_EQ(split.c, before.c);
  EXPECT_EQ(split.w_sum, 0.5 * before.w_sum);
  // The sum of squared weights fades with the square of the decay: 0.5 * 0.5 = 0.25. The factors
  // are powers of two, so exact comparison holds.
  EXPECT_EQ(*split.q_sum, 0.25 * *before.q_sum);
  EXPECT_EQ(split.rows_learned, before.rows_learned);
  // Only the matrix of the target that was present counts the row as learned.
  EXPECT_EQ(acc.grams.grams[0].rows_learned, before.rows_learned + 1);
  // A row with no target only decays both.
  const kc::Acc mid = acc;
  // The feature value 99 is far from the earlier 1, 2 and 7, so a matrix that wrongly learned this
  // row would show it in its mean.
  acc.push(std::vector<double>{99.0}, std::vector<Opt>{std::nullopt, std::nullopt}, false, 0.5, 1.0);
  for (std::size_t g = 0; g < 2; ++g) {
    EXPECT_EQ(acc.grams.grams[g].m, mid.grams.grams[g].m);
    EXPECT_EQ(acc.grams.grams[g].w_sum, 0.5 * mid.grams.grams[g].w_sum);
    EXPECT_EQ(acc.grams.grams[g].rows_learned, mid.grams.grams[g].rows_learned);
  }
  EXPECT_EQ(acc.tm.mean, mid.tm.mean);
  EXPECT_EQ(acc.wj[0], 0.5 * mid.wj[0]);
  EXPECT_NE(acc.cross.m, mid.cross.m);  // every row moves the all-row means
}

// Under pairwise the single matrix does not depend on targets, so a row with none still teaches it
// and the all-row means. The per-target parts may only fade. Without pairwise the same row would
// leave the matrix means alone, as SplitRules shows.
TEST(Acc, PairwiseRowWithoutTargets) {
  kc::Acc acc = kc::Acc::make(2, 2, 0, true);
  acc.push(std::vector<double>{1, 2}, std::vector<Opt>{1.0, 3.0}, true, 1.0, 1.0);
  acc.push(std::vector<double>{2, 0}, std::vector<Opt>{2.0, std::nullopt}, true, 0.9, 1.0);
  const kc::Acc before = acc;
  acc.push(std::vector<double>{5, 5}, std::vector<Opt>{std::nullopt, std::nullopt}, true, 0.5, 2.0);
  EXPECT_EQ(acc.grams.grams.size(), 1u);
  EXPECT_EQ(acc.grams.grams[0].rows_learned, before.grams.grams[0].rows_learned + 1);
  EXPECT_NE(acc.cross.m, before.cross.m);
  // With the earlier rows this is 2 + 0.5 * (0.9 * 1 + 1) = 2.95.
  EXPECT_EQ(acc.cross.w, 2.0 + 0.5 * before.cross.w);
  EXPECT_EQ(acc.cross.mj, before.cross.mj);
  EXPECT_EQ(acc.cross.my, before.cross.my);
  EXPECT_EQ(acc.cross.c, before.cross.c);
  EXPECT_EQ(acc.tm.mean, before.tm.mean);
  EXPECT_EQ(acc.tm.var, before.tm.var);
  for (std::size_t j = 0; j < 2; ++j) {
    EXPECT_EQ(acc.wj[j], before.wj[j] * 0.5);
    EXPECT_EQ(acc.tm.q[j], before.tm.q[j] * 0.25);
  }
}

// A store whose compensation vectors are empty must go on learning exactly as one whose
// compensation is zero. Both start from the same learned state, lose their compensation in one of
// the two ways, and then take the same rows again.
TEST(Acc, MissingCompensationLearnsAsZeros) {
  const Rows r = make_rows(60, 3);
  kc::Acc zeros = learn(r, false);
  // Touches the compensation of the cross and target moments only; the matrices keep theirs in
  // both stores. With empty set, mj_lo loses its rows altogether instead of keeping rows of length
  // zero.
  auto zero_all = [](kc::Acc& a, bool empty) {
    auto clear = [empty](std::vector<double>& v) {
      if (empty) v.clear();
      else std::fill(v.begin(), v.end(), 0.0);
    };
    clear(a.cross.m_lo);
    clear(a.cross.my_lo);
    clear(a.tm.mean_lo);
    if (empty) a.cross.mj_lo.clear();
    else for (auto& row : a.cross.mj_lo) clear(row);
  };
  kc::Acc empty = zeros;
  zero_all(zeros, false);
  zero_all(empty, true);
  EXPECT_TRUE(empty.shape_matches(3, 2));
  for (std::size_t t = 0; t < r.x.size(); ++t) {
    zeros.push(r.x[t], r.y[t], false, r.a[t], r.w[t]);
    empty.push(r.x[t], r.y[t], false, r.a[t], r.w[t]);
  }
  EXPECT_EQ(empty.grams, zeros.grams);
  EXPECT_EQ(empty.wj, zeros.wj);
  EXPECT_EQ(empty.cross, zeros.cross);
  EXPECT_EQ(empty.tm, zeros.tm);
}

// Starts from a store of valid shape and damages one part at a time, so a refusal can come only
// from that part. Compensation vectors are the exception to strict lengths: they may be absent,
// but not partly there.
TEST(Acc, ShapeMatches) {
  const kc::Acc fresh = kc::Acc::make(2, 3, 0, false);
  EXPECT_TRUE(fresh.shape_matches(2, 3));
  EXPECT_FALSE(fresh.shape_matches(3, 3));
  EXPECT_FALSE(fresh.shape_matches(2, 2));
  struct Case {
    const char* what;
    void (*spoil)(kc::Acc&);
  };
  // A fresh store has one matrix read by both targets, so index 1 in of is already out of range,
  // and a second matrix has no reader.
  const Case cases[] = {
      {"matrix no target reads", [](kc::Acc& a) { a.grams.grams.push_back(a.grams.grams[0]); }},
      {"of out of range", [](kc::Acc& a) { a.grams.of[1] = 1; }},
      {"no matrix", [](kc::Acc& a) { a.grams.grams.clear(); }},
      {"short wj", [](kc::Acc& a) { a.wj.pop_back(); }},
      {"short var", [](kc::Acc& a) { a.tm.var.pop_back(); }},
      {"short q", [](kc::Acc& a) { a.tm.q.pop_back(); }},
      {"short mj row", [](kc::Acc& a) { a.cross.mj[1].pop_back(); }},
      {"one mj_lo row", [](kc::Acc& a) { a.cross.mj_lo.pop_back(); }},
  };
  for (const Case& cs : cases) {
    kc::Acc a = fresh;
    cs.spoil(a);
    EXPECT_FALSE(a.shape_matches(2, 3)) << cs.what;
  }
  kc::Acc ok = fresh;
  ok.cross.mj_lo.clear();
  // my_lo is left as it was, so the compensation vectors need not be dropped together.
  ok.cross.m_lo.clear();
  ok.tm.mean_lo.clear();
  EXPECT_TRUE(ok.shape_matches(2, 3));
}

// Stores of many targets each with a matrix of its own: every matrix must be
// read, on either side of 64 matrices.
TEST(Acc, ShapeMatchesEveryMatrixReadAtAnyCount) {
  for (std::size_t n : {63u, 64u, 65u, 130u}) {
    SCOPED_TRACE(n);
    kc::Acc a = kc::Acc::make(n, 2, 0, false);
    a.grams.grams.assign(n, a.grams.grams[0]);
    // Gives target t matrix t, so each matrix has exactly one reader.
    for (std::size_t t = 0; t < n; ++t) a.grams.of[t] = t;
    EXPECT_TRUE(a.shape_matches(n, 2));
    for (std::size_t unread : {std::size_t{0}, n / 2, n - 1}) {
      kc::Acc b = a;
      // Sends the one reader of this matrix elsewhere: to matrix 0, or to matrix 1 when matrix 0
      // is the one to be left unread. With n = 65 and unread = 64, the orphan is the first matrix
      // past 64.
      b.grams.of[unread] = unread == 0 ? 1 : 0;
      EXPECT_FALSE(b.shape_matches(n, 2)) << "matrix " << unread << " unread";
    }
    kc::Acc c = a;
    // The last valid index is n - 1, so n is the smallest one out of range.
    c.grams.of[n - 1] = n;
    EXPECT_FALSE(c.shape_matches(n, 2)) << "a target reads past the matrices";
  }
}

// Checks what a snapshot keeps, how its factor scales it, and how many bytes it is counted as.
TEST(Acc, SnapshotAndHeldBytes) {
  const Rows r = make_rows(40, 4);
  const kc::Acc acc = learn(r, false);
  const kc::AccSnap one = acc.snapshot(1.0);
  ASSERT_EQ(one.grams.grams.size(), acc.grams.grams.size());
  for (std::size_t g = 0; g < one.grams.grams.size(); ++g)
    EXPECT_EQ(one.grams.grams[g], acc.grams.grams[g].snapshot(1.0));
  EXPECT_EQ(one.grams.of, acc.grams.of);
  EXPECT_EQ(one.wj, acc.wj);
  // A snapshot drops the compensation parts, so they are cleared from the copy before comparing.
  kc::Cross bare = acc.cross;
  bare.m_lo.clear();
  bare.my_lo.clear();
  bare.mj_lo.clear();
  EXPECT_EQ(one.cross, bare);
  ASSERT_TRUE(one.tm.has_value());
  EXPECT_EQ(one.tm->mean, acc.tm.mean);
  EXPECT_EQ(one.tm->q, acc.tm.q);
  EXPECT_TRUE(one.tm->mean_lo.empty());

  const kc::AccSnap half = acc.snapshot(0.5);
  // The factor scales plain weights once and squared weights twice (0.5 and 0.25). Centred moments
  // are averages and stay unchanged.
  EXPECT_EQ(half.cross.w, acc.cross.w * 0.5);
  EXPECT_EQ(half.wj[1], acc.wj[1] * 0.5);
  EXPECT_EQ(half.tm->q[1], acc.tm.q[1] * 0.25);
  EXPECT_EQ(half.cross.c, acc.cross.c);

  // 2 targets, 3 features, one matrix: 8 + (8*(3+9)+24) + 8*(2+2+3+2) + 8*(6+6) + 8*6.
  const kc::AccSnap s = kc::Acc::make(2, 3, 0, true).snapshot(1.0);
  // The sum is 344 bytes. A second matrix adds 120 for 464, and leaving out the target moments
  // (mean, var and q for two targets, 8 * 6) gives 296.
  EXPECT_EQ(kc::held_bytes(s), 8u + 120 + 72 + 96 + 48);
  // Once each target has its own matrix a snapshot holds one more of them.
  EXPECT_EQ(kc::held_bytes_when_split(s), kc::held_bytes(s) + 120);
  kc::AccSnap old = s;
  old.tm.reset();
  EXPECT_EQ(kc::held_bytes(old), kc::held_bytes(s) - 48);
}

TEST(Acc, RestoreHelpers) {
  kc::Cross c = kc::Cross::zeros(2, 2);
  c.m = {1, 2};
  c.mj = {{0.5, -0.5}, {0, 1}};
  c.mj_lo.clear();
  kc::add_vector_into_rows(c);
  // The vector m is added to each row of mj: {0.5 + 1, -0.5 + 2} and {0 + 1, 1 + 2}. The missing
  // compensation comes back as zeros of matching shape.
  EXPECT_EQ(c.mj, (std::vector<std::vector<double>>{{1.5, 1.5}, {1, 3}}));
  EXPECT_EQ(c.mj_lo, (std::vector<std::vector<double>>{{0, 0}, {0, 0}}));

  std::vector<double> w;
  // An empty list is filled with the given weight, a list of the wrong length is refused, and one
  // of the right length is kept with its own values.
  EXPECT_TRUE(kc::fill_target_weights(w, 3, 2.5));
  EXPECT_EQ(w, (std::vector<double>{2.5, 2.5, 2.5}));
  std::vector<double> w2{1, 2};
  EXPECT_FALSE(kc::fill_target_weights(w2, 3, 2.5));
  EXPECT_TRUE(kc::fill_target_weights(w2, 2, 2.5));
  EXPECT_EQ(w2, (std::vector<double>{1, 2}));
}

TEST(TargetMoments, BlendPoolsTwoGroups) {
  // Group A: values {1, 3} (mean 2, var 1); group B: {10} (mean 10, var 0).
  // Pooled with shares 2/3 and 1/3: mean 14/3, var = E[x^2] - mean^2.
  kc::TargetMoments into{{0, 2}, {0, 1}, {0, 2}, {}};
  const kc::TargetMoments from{{0, 10}, {0, 0}, {0, 1}, {}};
  // Only index 1 is blended; index 0 must stay zero. The returned q is the share-weighted mix 2 *
  // 2/3 + 1 * 1/3 = 5/3.
  const double q = kc::TargetMoments::blend(into, from, 1, 2.0 / 3, 1.0 / 3);
  EXPECT_NEAR(into.mean[1], 14.0 / 3, 1e-14);
  EXPECT_NEAR(into.var[1], (1 + 9 + 100) / 3.0 - (14.0 / 3) * (14.0 / 3), 1e-12);
  EXPECT_DOUBLE_EQ(q, 2.0 * 2 / 3 + 1.0 / 3);
  EXPECT_EQ(into.mean_lo, (std::vector<double>{0, 0}));
  EXPECT_EQ(into.mean[0], 0.0);
}

// Checks the per-matrix parts handed out by gram_rows, once with a matrix per target and once with
// a single pairwise matrix.
TEST(GramRows, PartsPerMatrix) {
  kc::Acc acc = kc::Acc::make(2, 2, 5, true);
  acc.push(std::vector<double>{1, 2}, std::vector<Opt>{1.0, 2.0}, false, 1.0, 1.0);
  acc.push(std::vector<double>{3, 1}, std::vector<Opt>{2.0, std::nullopt}, false, 1.0, 1.0);
  acc.push(std::vector<double>{0, 5}, std::vector<Opt>{3.0, 1.0}, false, 1.0, 1.0);
  ASSERT_EQ(acc.grams.grams.size(), 2u);
  // Three rows in blocks of five leave rows pending. Without them the folding checked below would
  // have nothing to do.
  ASSERT_FALSE(acc.grams.grams[0].pending.lam.empty());
  const kc::Acc before = acc;

  const auto own = kc::gram_rows(acc.grams.grams, acc.grams.of, acc.cross, acc.wj, false);
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(acc, before);  // the store keeps its held rows
  for (std::size_t g = 0; g < 2; ++g) {
    EXPECT_EQ(own[g].targets, std::vector<std::uint64_t>{g});
    // The expected matrix is a flushed copy; flushing the store itself would break the later
    // comparisons with its held state.
    kc::EwCov folded = acc.grams.grams[g];
    folded.flush_pending();
    EXPECT_EQ(own[g].matrix, folded);
    EXPECT_EQ(own[g].means_by_target, std::vector<std::vector<double>>{folded.m});
    EXPECT_EQ(own[g].cross_moments[0], acc.rows_combined(g));
    EXPECT_EQ(own[g].cross_centred[0], acc.cross.c[g]);
    EXPECT_EQ(own[g].target_weights[0], acc.wj[g]);
  }

  kc::Acc pw = kc::Acc::make(2, 2, 0, true);
  pw.push(std::vector<double>{1, 2}, std::vector<Opt>{1.0, 2.0}, true, 1.0, 1.0);
  pw.push(std::vector<double>{3, 1}, std::vector<Opt>{2.0, std::nullopt}, true, 1.0, 1.0);
  const auto pp = kc::gram_rows(pw.grams.grams, pw.grams.of, pw.cross, pw.wj, true);
  ASSERT_EQ(pp.size(), 1u);
  EXPECT_EQ(pp[0].targets, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(pp[0].means_by_target, pw.cross.mj);
  // Target 0 saw both rows, with feature means (2, 1.5), and target 1 only the first, with (1, 2).
  // One matrix therefore still needs separate means per target.
  EXPECT_NE(pp[0].means_by_target[0], pp[0].means_by_target[1]);
}

// After warm-up (scratch sized, matrices split, held-row lists grown once)
// learning a row allocates nothing.
TEST(Acc, RowsDoNotAllocate) {
  const Rows r = make_rows(200, 12);
  for (std::uint64_t block : {0u, 8u}) {
    for (bool pairwise : {false, true}) {
      SCOPED_TRACE(pairwise);
      kc::Acc acc = learn(Rows{{r.x.begin(), r.x.begin() + 100},
                               {r.y.begin(), r.y.begin() + 100},
                               {r.a.begin(), r.a.begin() + 100},
                               {r.w.begin(), r.w.begin() + 100}},
                          pairwise, 0, block);
      // Read only after the store has learned its first 100 rows, so that setup and growth are not
      // counted.
      const std::uint64_t before = allocations();
      for (std::size_t t = 100; t < 200; ++t) acc.push(r.x[t], r.y[t], pairwise, r.a[t], r.w[t]);
      EXPECT_EQ(allocations() - before, 0u) << "block " << block;
    }
  }
}

// Equal to the bit, NaN included.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  // Bytewise comparison tells 0.0 from -0.0. The empty check keeps memcmp from being given the
  // null pointer an empty vector may return.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), 8 * a.size()) == 0);
}

void expect_same_view(const kc::AccView& got, const kc::AccView& want) {
  EXPECT_EQ(got.grams, want.grams);
  EXPECT_EQ(got.wj, want.wj);
  EXPECT_EQ(got.cross, want.cross);
  ASSERT_EQ(got.tm.has_value(), want.tm.has_value());
  if (!got.tm) return;
  // Compared by bits because a NaN entry would make an ordinary vector comparison fail even when
  // both sides agree.
  EXPECT_TRUE(same_bits(got.tm->mean, want.tm->mean));
  EXPECT_TRUE(same_bits(got.tm->var, want.tm->var));
  EXPECT_TRUE(same_bits(got.tm->q, want.tm->q));
  EXPECT_EQ(got.tm->mean_lo, want.tm->mean_lo);
}

// The window kernels' into forms, handed the same output row after row while
// the matrices split, the window empties now and then, a target drops out of
// the window and snapshots of the older layout (no target moments) come and
// go, give what the fresh forms give; once the sizes have settled they
// allocate nothing.
TEST(Acc, WindowIntoFormsReuseTheirOutput) {
  Rows r = make_rows(160, 31);
  for (std::size_t t = 100; t < 125; ++t) r.y[t][1].reset();  // none after the snapshot at 105
  for (bool pairwise : {false, true}) {
    SCOPED_TRACE(pairwise);
    kc::Acc acc = kc::Acc::make(3, 2, 0, true);
    kc::AccSnap snap;
    double x = 1.0;
    kc::AccView view;
    std::vector<double> weights;
    long allocs = 0;
    std::size_t counted = 0;
    for (std::size_t t = 0; t < r.x.size(); ++t) {
      if (t % 25 == 5) {
        // Taken before the row is pushed but already scaled by that row's decay, so x restarts at
        // 1 and gathers only later decays. At row 33, x is a[31] * a[32] * a[33].
        snap = acc.snapshot(r.a[t]);
        // The target moments are missing from this snapshot until the one at row 55 replaces it,
        // which makes view.tm vanish and return. Counting starts at row 60, after that.
        if (t == 30) snap.tm.reset();
        x = 1.0;
      } else {
        x *= r.a[t];
      }
      acc.push(r.x[t], r.y[t], pairwise, r.a[t], r.w[t]);
      if (t <= 5 || t % 25 == 5) continue;  // no snapshot yet, or one that weighs nothing
      // Every seventh row reads a snapshot of the store as it stands: nothing measurable.
      const bool empty = t % 7 == 0;
      const kc::AccSnap now = acc.snapshot(1.0);
      const kc::AccSnap& s = empty ? now : snap;
      const double f = empty ? 1.0 : x;
      // The fresh forms allocate their results, so they run before the counter is read.
      const auto fresh = acc.window_difference(s, f);
      const auto fresh_w = kc::window_target_weights(acc, s, f);
      ASSERT_TRUE(fresh && fresh_w);

      const std::uint64_t before = allocations();
      const bool done = acc.window_difference_into(s, f, view);
      const std::optional<double> W = kc::window_target_weights_into(acc, s, f, weights);
      if (t >= 60) {
        allocs += allocations() - before;
        ++counted;
      }
      ASSERT_TRUE(done && W);
      expect_same_view(view, *fresh);
      EXPECT_EQ(*W, fresh_w->first);
      EXPECT_EQ(weights, fresh_w->second);
      if (empty) {
        EXPECT_EQ(view.cross.w, 0.0);
      }
    }
    EXPECT_EQ(allocs, 0);
    // Rows 60 to 159 are 100, less the four snapshot rows 80, 105, 130 and 155 that are skipped
    // above.
    EXPECT_EQ(counted, 96u);
    EXPECT_EQ(acc.grams.grams.size(), pairwise ? 1u : 3u);

    // A snapshot without weight: no window, the outputs untouched.
    kc::AccSnap none = acc.snapshot(1.0);
    none.cross.w = 0.0;
    const std::vector<double> kept_wj = view.wj;
    const std::vector<double> kept_weights = weights;
    EXPECT_FALSE(acc.window_difference_into(none, 1.0, view));
    EXPECT_FALSE(kc::window_target_weights_into(acc, none, 1.0, weights));
    EXPECT_EQ(view.wj, kept_wj);
    EXPECT_EQ(weights, kept_weights);
  }
}

#ifndef NDEBUG
// Builds with NDEBUG leave this test out. A present target holding NaN is not the same as a
// missing one: nullopt is accepted by push, NaN must stop the program. Each death runs in a child
// process, so acc here is unchanged between the two checks.
TEST(AccDeathTest, NaNNeverReachesPush) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const double nan = std::nan("");
  kc::Acc acc = kc::Acc::make(2, 1, 0, true);
  EXPECT_DEATH(acc.push(std::vector<double>{1}, std::vector<Opt>{1.0, nan}, false, 1.0, 1.0), "");
  EXPECT_DEATH(acc.push(std::vector<double>{nan}, std::vector<Opt>{1.0, 1.0}, true, 1.0, 1.0), "");
}
#endif
