#include "core/kernels/window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "core/kernels/ewcov.h"
#include "core/kernels/gaps.h"
#include "core/kernels/gram.h"
#include "weighted_reference.h"

namespace kc = kestrune::core;
using Opt = std::optional<double>;

namespace ringtest {
// A snapshot type of the tests' own: the ring knows it only through held_bytes.
struct Snap {
  int id = 0;
  std::uint64_t bytes = 100;
  bool operator==(const Snap&) const = default;
};
std::uint64_t held_bytes(const Snap& s) { return s.bytes; }
}  // namespace ringtest

namespace {

using ringtest::Snap;
constexpr double kMiB = 1024.0 * 1024.0;

std::vector<int> ids(const kc::Windowed<Snap>& w) {
  std::vector<int> out;
  for (const auto& e : w.snaps.ring) out.push_back(e.second.id);
  return out;
}

// Steps the ring once per row; snapshot ids are the row numbers.
void run(kc::Windowed<Snap>& w, const std::vector<double>& dts, int first_id = 0,
         std::uint64_t bytes = 100) {
  int id = first_id;
  for (double dt : dts) {
    kc::ring_step(w, dt, [&] { return Snap{id, bytes}; });
    ++id;
  }
}

void near_rel(double got, double want, double tol, const char* what) {
  EXPECT_NEAR(got, want, tol * (1 + std::fabs(want))) << what;
}

// ---- rows for the window views ----

struct Rows {
  std::vector<std::vector<double>> x;
  std::vector<std::vector<Opt>> y;
  std::vector<double> a, w;
};

// Two targets; target 1 goes missing on odd rows from row 30 (its matrix
// splits inside the window) and on every row from 70; feature 1 holds 4.0
// from row 45 on.
Rows window_rows(unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> nd(0.0, 1.0);
  std::uniform_real_distribution<double> ud(0.0, 1.0);
  Rows r;
  for (std::size_t t = 0; t < 90; ++t) {
    const double x0 = 5 + nd(rng);
    const double x1 = t >= 45 ? 4.0 : 1 + nd(rng);
    r.x.push_back({x0, x1});
    std::vector<Opt> y(2);
    y[0] = 3 * x0 + nd(rng);
    if (!(t >= 30 && t % 2 == 1) && t < 70) y[1] = -x0 + 2 * nd(rng);
    r.y.push_back(y);
    r.a.push_back(0.95 + 0.05 * ud(rng));
    r.w.push_back(0.5 + ud(rng));
  }
  return r;
}

testref::Weighted target_ref(const Rows& r, std::size_t j, std::size_t from) {
  std::vector<std::vector<double>> cols;
  std::vector<bool> use;
  for (std::size_t t = 0; t < r.x.size(); ++t) {
    cols.push_back({r.x[t][0], r.x[t][1], r.y[t][j].value_or(0.0)});
    use.push_back(r.y[t][j].has_value());
  }
  return testref::weighted(cols, r.a, r.w, from, use);
}

// An accumulator that learned every row, a snapshot of it taken before row
// S, and the decay of the rows after S (what the view scales the snapshot by).
struct Windowed {
  kc::Acc acc = kc::Acc::make(2, 2, 0, true);
  kc::AccSnap snap;
  double x = 1;
};
Windowed windowed(const Rows& r, std::size_t S, bool pairwise) {
  Windowed w;
  for (std::size_t t = 0; t < r.x.size(); ++t) {
    if (t == S) w.snap = w.acc.snapshot(r.a[t]);
    w.acc.push(r.x[t], r.y[t], pairwise, r.a[t], r.w[t]);
  }
  for (std::size_t t = S + 1; t < r.x.size(); ++t) w.x *= r.a[t];
  return w;
}

}  // namespace

// The view against a snapshot taken before row S equals the moments of the
// rows S.. still in the window, per target over its present rows.
TEST(AccWindow, ViewMatchesRowsStillInWindow) {
  const Rows r = window_rows(21);
  const std::size_t S = 25;
  for (bool pairwise : {false, true}) {
    SCOPED_TRACE(pairwise);
    auto [acc, snap, x] = windowed(r, S, pairwise);
    EXPECT_EQ(acc.grams.grams.size(), pairwise ? 1u : 2u);
    const auto view = acc.window_difference(snap, x);
    ASSERT_TRUE(view.has_value());
    ASSERT_EQ(view->grams.size(), acc.grams.grams.size());

    const testref::Weighted all = testref::weighted(r.x, r.a, r.w, S);
    near_rel(view->cross.w, static_cast<double>(all.w), 1e-9, "cross w");
    near_rel(view->cross.m[0], all.mean(0), 1e-9, "cross m");
    const auto weights = kc::window_target_weights(acc, snap, x);
    ASSERT_TRUE(weights.has_value());
    EXPECT_EQ(weights->first, view->cross.w);
    EXPECT_EQ(weights->second, view->wj);

    for (std::size_t j = 0; j < 2; ++j) {
      SCOPED_TRACE(j);
      const testref::Weighted ref = target_ref(r, j, S);
      near_rel(view->wj[j], static_cast<double>(ref.w), 1e-9, "wj");
      near_rel(view->cross.my[j], ref.mean(2), 1e-9, "my");
      near_rel(view->cross.mj[j][0], ref.mean(0), 1e-9, "mj");
      near_rel(view->cross.c[j][0], ref.cov(0, 2), 1e-7, "cross c");
      near_rel(view->tm->mean[j], ref.mean(2), 1e-9, "tm mean");
      near_rel(view->tm->var[j], ref.cov(2, 2), 1e-7, "tm var");
      near_rel(view->tm->q[j], static_cast<double>(ref.q), 1e-9, "tm q");
      // Feature 1 was not constant through the window (it changed at row 45).
      const testref::Weighted gref = pairwise ? all : ref;
      const kc::EwCov& g = view->grams[acc.grams.of[j]];
      near_rel(g.w_sum, static_cast<double>(gref.w), 1e-9, "gram w");
      near_rel(g.m[0], gref.mean(0), 1e-9, "gram mean");
      near_rel(g.c[0], gref.cov(0, 0), 1e-7, "gram var");
      near_rel(g.c[1], gref.cov(0, 1), 1e-7, "gram cov");
      near_rel(g.c[3], gref.cov(1, 1), 1e-7, "gram var 1");
    }
  }
}

TEST(AccWindow, ConstantFeatureAndVanishedTarget) {
  const Rows r = window_rows(4);
  const std::size_t S = 72;  // after target 1's last row, after feature 1 froze
  auto [acc, snap, x] = windowed(r, S, false);
  const auto view = acc.window_difference(snap, x);
  ASSERT_TRUE(view.has_value());
  const kc::EwCov& g = view->grams[acc.grams.of[0]];
  // Feature 1 held 4.0 through the window: that mean, no spread, no cross moment.
  EXPECT_EQ(g.m[1], 4.0);
  EXPECT_EQ(g.c[1], 0.0);
  EXPECT_EQ(g.c[2], 0.0);
  EXPECT_EQ(g.c[3], 0.0);
  EXPECT_GT(g.c[0], 0.0);
  EXPECT_EQ(view->cross.c[0][1], 0.0);
  EXPECT_NE(view->cross.c[0][0], 0.0);
  // Target 1 has no row in the window.
  EXPECT_EQ(view->wj[1], 0.0);
  EXPECT_TRUE(std::isnan(view->tm->mean[1]) && std::isnan(view->tm->var[1]));
  EXPECT_EQ(view->tm->q[1], 0.0);
  EXPECT_EQ(view->cross.c[1], (std::vector<double>{0, 0}));
  EXPECT_GT(view->wj[0], 0.0);
  EXPECT_FALSE(std::isnan(view->tm->mean[0]));
}

TEST(AccWindow, EmptyAndAbsentViews) {
  const Rows r = window_rows(8);
  kc::Acc acc = kc::Acc::make(2, 2, 0, true);
  // A snapshot with no weight at all gives no view.
  const kc::AccSnap first = acc.snapshot(1.0);
  for (std::size_t t = 0; t < 40; ++t) acc.push(r.x[t], r.y[t], false, r.a[t], r.w[t]);
  EXPECT_FALSE(acc.window_difference(first, 0.5).has_value());
  EXPECT_FALSE(kc::window_target_weights(acc, first, 0.5).has_value());

  // A snapshot equal to the live store leaves an empty view.
  const auto view = acc.window_difference(acc.snapshot(1.0), 1.0);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->cross.w, 0.0);
  EXPECT_EQ(view->wj, (std::vector<double>{0, 0}));
  ASSERT_EQ(view->grams.size(), acc.grams.grams.size());
  for (const kc::EwCov& g : view->grams) {
    EXPECT_EQ(g.w_sum, 0.0);
    EXPECT_EQ(g.c, std::vector<double>(4, 0.0));
  }
  for (std::size_t j = 0; j < 2; ++j) EXPECT_TRUE(std::isnan(view->tm->mean[j]) && std::isnan(view->tm->var[j]));
  // A snapshot from an older layout has no target moments: none in the view either.
  kc::AccSnap old = acc.snapshot(1.0);
  old.tm.reset();
  EXPECT_FALSE(acc.window_difference(old, 1.0)->tm.has_value());

  // A target whose remaining weight is positive but below 1e-12 of its live weight is empty.
  kc::AccSnap close = acc.snapshot(1.0);
  close.wj[0] = acc.wj[0] * (1 - 1e-14);
  close.cross.w = acc.cross.w * 0.5;
  const auto w = kc::window_target_weights(acc, close, 1.0);
  ASSERT_TRUE(w.has_value());
  EXPECT_GT(w->first, 0.0);
  EXPECT_EQ(w->second[0], 0.0);
  const auto v2 = acc.window_difference(close, 1.0);
  EXPECT_EQ(v2->wj[0], 0.0);
  EXPECT_TRUE(std::isnan(v2->tm->mean[0]));
}

TEST(AccWindow, ResidualVariances) {
  // Live group: weight 4, variance 2; snapshot: weight 2 (x 0.5 = 1), variance 5.
  const std::vector<double> wsig{4, 1}, sig2{2, 3}, swsig{2, 2}, ssig2{5, 3};
  const auto v = kc::window_residual_variances(1.0, wsig, sig2, swsig, ssig2, 0.5, 2);
  EXPECT_DOUBLE_EQ(v[0], (4 * 2 - 1 * 5) / 3.0);
  EXPECT_EQ(v[1], 0.0);  // h - l = 0: nothing left
  EXPECT_EQ(kc::window_residual_variances(0.0, wsig, sig2, swsig, ssig2, 0.5, 2), (std::vector<double>{0, 0}));
}

TEST(GramRows, WindowedExportFallsBackToLive) {
  const Rows r = window_rows(2);
  kc::Acc acc = kc::Acc::make(2, 2, 0, true);
  for (std::size_t t = 0; t < 50; ++t) acc.push(r.x[t], r.y[t], false, r.a[t], r.w[t]);
  const kc::GramExport live = kc::gram_rows_windowed(acc, nullptr, 1.0, false);
  ASSERT_EQ(live.parts.size(), 2u);
  EXPECT_EQ(live.tm, std::optional<kc::TargetMoments>(acc.tm));
  // A window that weighs nothing: empty matrices, zero weights, NaN target moments.
  const kc::AccSnap same = acc.snapshot(1.0);
  const kc::GramExport empty = kc::gram_rows_windowed(acc, &same, 1.0, false);
  ASSERT_EQ(empty.parts.size(), 2u);
  EXPECT_EQ(empty.parts[0].matrix.w_sum, 0.0);
  EXPECT_EQ(empty.parts[0].target_weights, std::vector<double>{0.0});
  EXPECT_TRUE(std::isnan(empty.tm->mean[0]));
}

// ---- the ring ----

TEST(Ring, SnapshotCadence) {
  auto w = kc::Windowed<Snap>::make(100.0, 3);
  run(w, std::vector<double>(10, 1.0));
  EXPECT_EQ(ids(w), (std::vector<int>{0, 3, 6, 9}));
  // A row whose newest snapshot is older than the window takes one at once
  // and restarts the count.
  auto v = kc::Windowed<Snap>::make(4.5, 3);
  run(v, {0, 1, 1, 1, 1, 1, 1, 1});  // clocks 0..7; snapshots at 0, 3, 6
  EXPECT_EQ(ids(v), (std::vector<int>{3, 6}));
  run(v, {2.0}, 8);  // clock 9: newest (6) is within the window: not due by age
  run(v, {2.0}, 9);  // clock 11: newest (6) < 11 - 4.5
  EXPECT_EQ(ids(v), (std::vector<int>{9}));
  EXPECT_EQ(v.snaps.since, 0u);
  run(v, {0.1, 0.1, 0.1}, 10);
  EXPECT_EQ(ids(v), (std::vector<int>{9, 12}));
}

TEST(Ring, LongStepLeavesOnlyTheNewRowsSnapshot) {
  auto w = kc::Windowed<Snap>::make(5.0, 1);
  run(w, {1, 1, 1, 1});
  EXPECT_EQ(ids(w).size(), 4u);
  EXPECT_EQ(w.snaps.budget.held, 400u);
  run(w, {50.0}, 4);
  EXPECT_EQ(ids(w), (std::vector<int>{4}));
  EXPECT_EQ(w.snaps.budget.held, 100u);
  const auto origin = kc::window_origin(w, kc::Decay::halflife(2.0));
  ASSERT_TRUE(origin.has_value());
  EXPECT_EQ(origin->snap->id, 4);
  EXPECT_EQ(origin->x, 1.0);
  run(w, {2.0}, 5);
  EXPECT_EQ(kc::window_origin(w, kc::Decay::halflife(2.0))->x, 0.5);
  EXPECT_DOUBLE_EQ(kc::window_origin(w, kc::Decay::lam(0.9))->x, 0.81);
  EXPECT_EQ(kc::window_origin(w, kc::Decay::halflife(INFINITY))->x, 1.0);
  EXPECT_FALSE(kc::window_origin(kc::Windowed<Snap>::make(1, 1), kc::Decay::lam(0.9)).has_value());
}

TEST(Ring, SinceSaturates) {
  auto w = kc::Windowed<Snap>::make(1e300, std::numeric_limits<std::uint64_t>::max());
  run(w, {1.0});
  EXPECT_EQ(w.snaps.since, 0u);
  run(w, {1.0, 1.0}, 1);
  EXPECT_EQ(w.snaps.since, 2u);
  w.snaps.since = std::numeric_limits<std::uint64_t>::max() - 1;
  run(w, {1.0}, 3);
  EXPECT_EQ(w.snaps.since, 0u);  // reached every == max: one more snapshot
  EXPECT_EQ(ids(w), (std::vector<int>{0, 3}));
  w.snaps.every = 1;
  w.snaps.budget.over = true;
  w.snaps.since = std::numeric_limits<std::uint64_t>::max();
  run(w, {1.0});
  EXPECT_EQ(w.snaps.since, std::numeric_limits<std::uint64_t>::max());
}

TEST(Budget, Thinning) {
  struct Case {
    std::size_t snaps;
    double mib_bytes;  // budget in bytes
    std::vector<int> kept;
    std::uint64_t every;
  };
  const Case cases[] = {
      {4, 350, {1, 3}, 2},
      {3, 250, {0, 2}, 2},
      {5, 350, {0, 2, 4}, 2},
      {8, 250, {3, 7}, 4},
      {4, 50, {3}, 4},  // smaller than one snapshot: the newest stays, no refusal
      {4, INFINITY, {0, 1, 2, 3}, 1},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.snaps);
    auto w = kc::Windowed<Snap>::make(1e9, 1);
    run(w, std::vector<double>(cs.snaps, 1.0));
    kc::set_window_budget(w.snaps, kc::BudgetMode::thin, cs.mib_bytes / kMiB);
    EXPECT_EQ(ids(w), cs.kept);
    EXPECT_EQ(w.snaps.every, cs.every);
    EXPECT_EQ(w.snaps.budget.held, 100u * cs.kept.size());
    EXPECT_FALSE(w.snaps.budget.over);
  }
  // Thinning while learning: the ring stays within its budget, the rate halves.
  auto w = kc::Windowed<Snap>::make(1e9, 1);
  kc::set_window_budget(w.snaps, kc::BudgetMode::thin, 450 / kMiB);
  run(w, std::vector<double>(20, 1.0));
  EXPECT_LE(w.snaps.budget.held, 450u);
  EXPECT_GT(w.snaps.every, 1u);
  EXPECT_EQ(w.snaps.budget.held, kc::window_ring_bytes(w.snaps));
  auto big = kc::Windowed<Snap>::make(1e9, std::uint64_t{1} << 63);
  run(big, {1, 1});
  big.snaps.ring.emplace_back(2.0, Snap{9});
  kc::set_window_budget(big.snaps, kc::BudgetMode::thin, 150 / kMiB);
  EXPECT_EQ(big.snaps.every, std::numeric_limits<std::uint64_t>::max());
}

TEST(Budget, RefuseStopsTakingSnapshots) {
  auto w = kc::Windowed<Snap>::make(5.5, 1);
  kc::set_window_budget(w.snaps, kc::BudgetMode::refuse, 350 / kMiB);
  run(w, {1, 1, 1});
  EXPECT_FALSE(w.snaps.budget.over);
  run(w, {1}, 3);  // the fourth would hold 400 > 350: not kept
  EXPECT_TRUE(w.snaps.budget.over);
  EXPECT_EQ(w.snaps.budget.held_at_refusal, 400u);
  EXPECT_EQ(ids(w), (std::vector<int>{0, 1, 2}));
  // Over budget: old snapshots still leave, no new one comes; the last one stays.
  run(w, {1, 1, 1}, 4);
  EXPECT_EQ(ids(w), (std::vector<int>{1, 2}));
  run(w, {10}, 7);
  EXPECT_EQ(ids(w), (std::vector<int>{2}));
  EXPECT_EQ(w.snaps.budget.held, 100u);
  // A new budget makes the ring active again and applies at once.
  kc::set_window_budget(w.snaps, kc::BudgetMode::refuse, INFINITY);
  EXPECT_FALSE(w.snaps.budget.over);
  run(w, {1}, 9);
  EXPECT_EQ(ids(w), (std::vector<int>{9}));
  run(w, std::vector<double>(5, 0.5), 10);
  EXPECT_EQ(ids(w).size(), 6u);
  kc::set_window_budget(w.snaps, kc::BudgetMode::thin, 250 / kMiB);
  EXPECT_EQ(ids(w), (std::vector<int>{10, 14}));  // 6 -> 3 -> 2 snapshots
  EXPECT_EQ(w.snaps.every, 4u);
  kc::set_window_budget(w.snaps, kc::BudgetMode::refuse, 150 / kMiB);
  EXPECT_TRUE(w.snaps.budget.over);
  EXPECT_EQ(w.snaps.budget.held_at_refusal, 200u);
}

// The forecast with byte counts follows the real ring row for row.
TEST(Forecast, FollowsTheRing) {
  kc::Windowed<kc::Moments> ring = kc::Windowed<kc::Moments>::make(7.0, 2);
  kc::EwCov cov = kc::EwCov::make(3);
  const std::uint64_t bytes = kc::held_bytes(cov.snapshot(1.0));
  kc::set_window_budget(ring.snaps, kc::BudgetMode::refuse, 9.5 * bytes / kMiB);
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> ud(0.0, 2.0);
  std::vector<double> dts;
  for (int i = 0; i < 40; ++i) dts.push_back(i % 9 == 0 ? 0.0 : ud(rng));
  kc::WindowForecast f = kc::window_forecast(ring, bytes);
  EXPECT_TRUE(kc::forecast_may_refuse(f, 40));
  EXPECT_FALSE(kc::forecast_may_refuse(f, 9));  // one snapshot per row still fits
  for (double dt : dts) {
    kc::push_budgeted(f, dt);
    kc::ring_step(ring, dt, [&] { return cov.snapshot(0.9); });
    cov.push(std::vector<double>{dt, 1.0, -dt}, 0.9, 1.0);
    ASSERT_EQ(f.ring.snaps.ring.size(), ring.snaps.ring.size());
    EXPECT_EQ(f.ring.snaps.budget, ring.snaps.budget);
    EXPECT_EQ(f.ring.snaps.since, ring.snaps.since);
    EXPECT_EQ(f.ring.clock, ring.clock);
  }
  EXPECT_EQ(kc::forecast_over_budget(f), ring.snaps.budget.over);
}

// Under own_rows a Gram can split inside a chunk and make later snapshots
// larger; a forecast from the split bound never calls safe a chunk that then
// overruns a refuse budget.
TEST(Forecast, SplitGramsAreForeseen) {
  const std::size_t n = 3;
  auto learn_chunk = [&](kc::Acc& acc, kc::Windowed<kc::AccSnap>& ring) {
    for (int t = 0; t < 6; ++t) {
      std::vector<Opt> y(n, 1.0 * t);
      if (t >= 2) y[t % n].reset();  // targets separate from row 2 on
      kc::ring_step(ring, 1.0, [&] { return acc.snapshot(1.0); });
      acc.push(std::vector<double>{1.0 * t, 2.0 - t}, y, false, 1.0, 1.0);
    }
  };
  kc::Acc acc = kc::Acc::make(n, 2, 0, true);
  auto ring = kc::Windowed<kc::AccSnap>::make(1e9, 1);
  const kc::AccSnap now = acc.snapshot(1.0);
  const std::uint64_t exact = kc::held_bytes(now), bound = kc::held_bytes_when_split(now);
  ASSERT_GT(bound, exact);
  // A budget that six unsplit snapshots fit in, but the grown ones do not.
  const double budget = 6.0 * exact + 1;
  kc::set_window_budget(ring.snaps, kc::BudgetMode::refuse, budget / kMiB);

  kc::WindowForecast naive = kc::window_forecast(ring, exact);
  kc::WindowForecast safe = kc::window_forecast(ring, bound);
  for (int t = 0; t < 6; ++t) {
    kc::push_budgeted(naive, 1.0);
    kc::push_budgeted(safe, 1.0);
  }
  EXPECT_FALSE(kc::forecast_over_budget(naive));
  EXPECT_TRUE(kc::forecast_over_budget(safe));
  learn_chunk(acc, ring);
  EXPECT_TRUE(ring.snaps.budget.over);  // what the naive forecast missed
  EXPECT_GT(acc.grams.grams.size(), 1u);
}
