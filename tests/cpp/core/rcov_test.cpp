/*
 * Checks a realised-covariance model that takes one row of returns at a time. A configuration goes
 * through build, rows go in through learn with clock_break between segments, and readout gives the
 * estimate, which is compared with reference tables or small sums done by hand. feed drives the
 * shared reference returns and can stop and resume at any row, which the save and restore test
 * relies on. Other tests pin the order and wording of configuration refusals, the shape checks on
 * a restored state, and that learning makes no allocation.
 */
#include "core/detectors/rcov.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "alloc_counter.h"  // every allocation of this test program is counted
#include "core/kernels/checked.h"
#include "core/kernels/model_state.h"

namespace kc = kestrune::core;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The model learns from the returns alone, so every call passes this empty target list.
const std::vector<std::optional<double>> kNoY;

#include "refs/rcov_refs.inc"

constexpr std::uint64_t kCols = 3;

kc::RcovCfg cfg_of(kc::RcovKind kind) {
  kc::RcovCfg c;
  c.n_features = kCols;
  c.kind = kind;
  return c;
}

// For configurations that build must accept; refusals are tested by calling build directly. The
// check is an EXPECT because gtest's ASSERT macros need a function that returns void.
kc::Rcov built(const kc::RcovCfg& c) {
  auto r = kc::Rcov::build(c);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return std::move(r).value();
}

// Feeds the reference rows [from, to), breaking before each segment's first
// row.
void feed(kc::Rcov& m, std::size_t from, std::size_t to) {
  // learn empties this list and adds nothing to it, so it never takes heap memory. The allocation
  // test counts what happens in here too and depends on that.
  std::vector<double> values;
  // Counts through all segments, including rows outside the range, so that a row keeps its own
  // place in its segment wherever feeding starts.
  std::size_t row = 0;
  for (std::size_t s = 0; s < kSegments.size(); ++s) {
    for (std::uint64_t i = 0; i < kSegments[s]; ++i, ++row) {
      if (row < from || row >= to) continue;
      // The break belongs to the row that opens a segment, not to the one that closes the last. A
      // cut exactly at a boundary therefore leaves the break to the second call, and feeding [0,
      // cut) and then [cut, end) makes the same calls as feeding everything at once. Row 0 has
      // nothing before it to break from.
      if (i == 0 && row > 0) m.clock_break();
      m.learn({kReturns.data() + row * kCols, kCols}, kNoY, 1.0, 1.0, values);
    }
  }
}
std::size_t total_rows() { return kReturns.size() / kCols; }

void expect_close(const std::vector<double>& got, const std::vector<double>& want,
                  const char* what) {
  // The loop below indexes got by want's length, so a size mismatch has to stop here. It ends only
  // this helper, not the calling test.
  ASSERT_EQ(got.size(), want.size()) << what;
  double scale = 0;
  // A NaN in want does not spoil the scale: std::max(scale, NaN) compares false and returns its
  // first argument.
  for (double v : want) scale = std::max(scale, std::abs(v));
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << what << " [" << i << "]";
      continue;
    }
    // The tolerance follows the largest wanted entry, so a small covariance beside large variances
    // is not held to 1e-12 of itself. If want is all zeros the tolerance is 0 and the match must
    // be exact.
    EXPECT_NEAR(got[i], want[i], 1e-12 * scale) << what << " [" << i << "]";
  }
}

TEST(Rcov, EstimatorsMatchTextbookReferences) {
  // corr is null where there is no reference correlation to compare with; n is the count that
  // readout must report, which is the number of rows only for the plain kind.
  struct Case {
    const char* name;
    kc::RcovCfg cfg;
    const std::vector<double>* want;
    const std::vector<double>* corr;
    std::uint64_t n;
  };
  // Bandwidth is given outright, so no block_rows is needed to size the lag sums. The psd flag is
  // the only thing that varies, and both settings must give the same numbers.
  auto kernel = [](bool psd) {
    auto c = cfg_of(kc::RcovKind::kernel);
    c.bandwidth = 3;
    c.jitter = 2;
    c.psd = psd;
    return c;
  };
  // Unlike the kernel, the psd flag here selects between two different reference estimates, so
  // each setting has its own table.
  auto preavg = [](bool psd) {
    auto c = cfg_of(kc::RcovKind::preavg);
    c.preavg_rows = 4;
    c.psd = psd;
    return c;
  };
  auto plain = cfg_of(kc::RcovKind::plain);
  plain.psd = false;
  const std::vector<Case> cases = {
      {"plain", plain, &kPlain, &kPlainCorr, total_rows()},
      {"kernel", kernel(false), &kKernel, &kKernelCorr, kKernelReturns},
      // A positive-semidefinite estimate is left as it is.
      {"kernel psd", kernel(true), &kKernel, &kKernelCorr, kKernelReturns},
      {"preavg bias", preavg(false), &kPreavgBias, nullptr, kPreavgCount},
      {"preavg psd", preavg(true), &kPreavgPsd, nullptr, kPreavgCount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kc::Rcov m = built(c.cfg);
    feed(m, 0, total_rows());
    const kc::RcovRow row = m.readout();
    // An ASSERT, because the optional is dereferenced on the next line.
    ASSERT_TRUE(row.rcov.has_value());
    expect_close(*row.rcov, *c.want, "rcov");
    if (c.corr) expect_close(*row.rcorr, *c.corr, "rcorr");
    EXPECT_EQ(row.n, c.n);
    EXPECT_FALSE(row.psd_repaired);
    // A bandwidth is reported by the kernel kind alone; for the others the field stays unset
    // rather than 0.
    EXPECT_EQ(row.bandwidth_used.has_value(), c.cfg.kind == kc::RcovKind::kernel);
  }
}

TEST(Rcov, PsdRepairMatchesEigh) {
  // The repair works in place, so it gets a copy and the shared reference stays as it was.
  std::vector<double> a = kIndefinite;
  EXPECT_TRUE(kc::rcov_repair_psd(a, 4));
  expect_close(a, kIndefiniteRepaired, "repaired");
  // A positive-semidefinite matrix is left bit for bit.
  std::vector<double> b = kIndefiniteRepaired;
  // In a 4 x 4 row-major matrix i * 5 is the diagonal (0, 5, 10, 15). Adding 1e-3 there raises
  // every eigenvalue by 1e-3, which lifts those at zero clear of rounding; otherwise one could
  // come out slightly negative and set off a repair.
  for (std::size_t i = 0; i < 4; ++i) b[i * 5] += 1e-3;
  const std::vector<double> b0 = b;
  EXPECT_FALSE(kc::rcov_repair_psd(b, 4));
  EXPECT_EQ(b, b0);

  // Through the readout: without psd a rank-deficient sum is never touched,
  // and with it a non-finite entry blocks the repair.
  for (bool psd : {false, true}) {
    auto c = cfg_of(kc::RcovKind::plain);
    c.n_features = 4;
    c.psd = psd;
    kc::Rcov m = built(c);
    std::vector<double> v;
    // Two rows in four columns give a sum of rank 2 at most, so at least two eigenvalues are zero
    // in exact arithmetic and rounding alone decides their computed sign. That is why nothing is
    // asserted about the repair at this point when psd is on.
    for (std::size_t r = 0; r < 2; ++r) m.learn({kTwoRows.data() + 4 * r, 4}, kNoY, 0, 1, v);
    if (!psd) {
      const kc::RcovRow row = m.readout();
      EXPECT_FALSE(row.psd_repaired);
      EXPECT_EQ(*row.rcov, m.raw);
    }
    // The NaN enters the products of the first column, so the sum is no longer finite. The flag
    // must then stay false under both settings of psd.
    const double bad[4] = {kNaN, 1, 2, 3};
    m.learn(bad, kNoY, 0, 1, v);
    EXPECT_FALSE(m.readout().psd_repaired);
  }
}

TEST(Rcov, SubsampledSumsMatchReferences) {
  auto c = cfg_of(kc::RcovKind::plain);
  // The two strides differ so that a mix-up would show: omega2 has to follow noise_stride, and
  // iv_sparse and iq have to follow iv_stride.
  c.noise_stride = 2;
  c.iv_stride = 3;
  kc::Rcov m = built(c);
  feed(m, 0, total_rows());
  const kc::RcovRow row = m.readout();
  expect_close(row.omega2, kOmega2Stride2, "omega2");
  expect_close(row.iv_sparse, kIvStride3, "iv_sparse");
  expect_close(row.iq, kIqStride3, "iq");
}

TEST(Rcov, StridedPhasesCompleteInTurn) {
  // Stride 3: phase 0 completes at the third row, phase 2 at the fifth.
  auto s = kc::StridedRv::make(1, 3);
  // One line per pushed row, one count per phase. Phase p starts p rows late and needs three rows,
  // so it completes first at row index p + 2: indices 2, 3 and 4.
  const std::vector<std::vector<std::uint64_t>> counts = {
      {0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {1, 1, 1}};
  for (std::size_t t = 0; t < counts.size(); ++t) {
    const double x = 1.0;
    s.push({&x, 1});
    EXPECT_EQ(s.counts, counts[t]) << "row " << t;
  }
  // Nothing has been pushed, so no phase has completed and the variance is NaN, not 0.
  EXPECT_TRUE(std::isnan(kc::StridedRv::make(2, 4).noise_variance()[1]));
}

TEST(Rcov, KernelEmitsAroundBreaks) {
  // jitter 1: every return is emitted, the last of a segment at the break.
  auto c = cfg_of(kc::RcovKind::kernel);
  c.n_features = 1;
  c.jitter = 1;
  // With bandwidth 0 only the lag-0 sum counts, so the estimate is a plain sum of squares: 1 + 4 +
  // 9 = 14.
  c.bandwidth = 0;
  c.psd = false;
  kc::Rcov m = built(c);
  std::vector<double> v;
  for (double x : {1.0, 2.0, 3.0}) m.learn({&x, 1}, kNoY, 0, 1, v);
  // The return 3 is held back, since it may turn out to be the segment's last and only a break can
  // tell.
  EXPECT_EQ(m.emitted, 2u);
  // The readout adds the pending last return to a copy only.
  kc::RcovRow row = m.readout();
  EXPECT_EQ(row.n, 3u);
  EXPECT_EQ((*row.rcov)[0], 14.0);
  EXPECT_EQ(row.bandwidth_used, std::optional<std::uint64_t>(0));
  // Still 2: reading must not emit the held return in the model itself, or the break below would
  // count it twice.
  EXPECT_EQ(m.emitted, 2u);
  m.clock_break();
  EXPECT_EQ(m.emitted, 3u);
  // The break makes final what the readout had previewed, so the estimate is the same before and
  // after it.
  EXPECT_EQ(m.readout().rcov, row.rcov);

  // jitter 2, a segment of exactly 2 returns: only its jittered first.
  c.jitter = 2;
  kc::Rcov j = built(c);
  for (double x : {2.0, 4.0}) j.learn({&x, 1}, kNoY, 0, 1, v);
  j.clock_break();
  EXPECT_EQ(j.emitted, 1u);
  // The halved first return is what averaging the first two prices leaves: p2 - (p0 + p1) / 2 =
  // 0.5 * 2 + 4 = 5, squared 25.
  EXPECT_EQ(j.gamma[0], 25.0);  // (0.5*2 + 1*4)^2
}

TEST(Rcov, NotReadyRows) {
  std::vector<double> v;
  const double x[kCols] = {1, 2, 3};
  auto pre = cfg_of(kc::RcovKind::preavg);
  pre.preavg_rows = 4;
  kc::Rcov p = built(pre);
  // Three rows are one short of the window of 4, so no block has accumulated. The readout still
  // names its kind but leaves the matrix unset instead of giving zeros.
  for (int i = 0; i < 3; ++i) p.learn(x, kNoY, 0, 1, v);
  kc::RcovRow row = p.readout();
  EXPECT_FALSE(row.rcov.has_value());
  EXPECT_EQ(row.n, 0u);
  EXPECT_EQ(row.kind, "preavg");
  auto ker = cfg_of(kc::RcovKind::kernel);
  ker.bandwidth = 2;
  kc::Rcov k = built(ker);
  for (int i = 0; i < 3; ++i) k.learn(x, kNoY, 0, 1, v);
  row = k.readout();
  // Too few rows for this kernel setup leave all three optionals unset, the bandwidth included.
  EXPECT_FALSE(row.rcov || row.rcorr || row.bandwidth_used);
  EXPECT_EQ(row.n, 0u);
  EXPECT_EQ(built(cfg_of(kc::RcovKind::plain)).readout().n, 0u);
}

TEST(Rcov, WeightZeroChangesNothing) {
  auto m = built(cfg_of(kc::RcovKind::plain));
  // Starts non-empty so that the check below shows learn clearing it.
  std::vector<double> v{1.0};
  const double x[kCols] = {1, 2, 3};
  EXPECT_EQ(m.learn(x, kNoY, 0, 1, v), 0.0);
  EXPECT_TRUE(v.empty());
  const kc::RcovState before = m.to_state();
  // The returned 1 matches the one row taken so far; the first call returned 0. A weight of 0 or
  // NaN gives the same answer but must leave the saved state as it was.
  EXPECT_EQ(m.learn(x, kNoY, 0, 0, v), 1.0);
  EXPECT_EQ(m.learn(x, kNoY, 0, kNaN, v), 1.0);
  EXPECT_EQ(m.to_state(), before);
  EXPECT_EQ(m.score(x, 0, v), 1.0);
}

TEST(Rcov, CorrelationOfOneRow) {
  auto c = cfg_of(kc::RcovKind::plain);
  c.psd = false;
  kc::Rcov m = built(c);
  std::vector<double> v;
  // One row makes the sum its outer product: entry (0, 1) is -2 / sqrt(4 * 1) = -1. The zero
  // column has no variance, so its correlations are 0 / 0, and even its own diagonal entry is NaN
  // rather than 1.
  const double x[kCols] = {2, -1, 0};
  m.learn(x, kNoY, 0, 1, v);
  const auto corr = *m.readout().rcorr;
  EXPECT_EQ(corr[0 * 3 + 1], -1.0);
  EXPECT_EQ(corr[0 * 3 + 0], 1.0);
  EXPECT_TRUE(std::isnan(corr[0 * 3 + 2]));
  EXPECT_TRUE(std::isnan(corr[2 * 3 + 2]));
}

TEST(Rcov, ConfigurationChecksInOrder) {
  // Starts from a kernel configuration that build accepts and lets f spoil it, so each refusal
  // comes from f's changes alone.
  auto with = [](auto f) {
    kc::RcovCfg c = cfg_of(kc::RcovKind::kernel);
    c.bandwidth = 2;
    f(c);
    return c;
  };
  using C = kc::RcovCfg&;
  // Several entries break two rules at once, and the wanted message shows which check runs first:
  // no columns together with jitter 0 must report the columns. Moving a check in build changes
  // these answers.
  const std::vector<std::pair<kc::RcovCfg, std::string>> cases = {
      {with([](C c) { c.n_features = 0; c.jitter = 0; }), "rcov: at least one column is required"},
      {with([](C c) { c.kernel = "bartlett"; c.jitter = 0; }),
       "rcov: unknown kernel bartlett; only \"parzen\" is offered -- the Bartlett kernel is not "
       "consistent for this estimator, and Parzen beats the quadratic spectral on efficiency "
       "(VARKO 2011)"},
      {with([](C c) { c.jitter = 0; c.theta = 0; }), "rcov: jitter must be >= 1 (1 is no jitter at all)"},
      {with([](C c) { c.theta = kNaN; c.iv_stride = 0; }), "rcov: theta must be finite and > 0"},
      {with([](C c) { c.noise_stride = 0; c.kind = kc::RcovKind::plain; }),
       "rcov: noise_stride and iv_stride must be >= 1"},
      {with([](C c) { c.kind = kc::RcovKind::preavg; c.preavg_rows = 1; }),
       "rcov: bandwidth applies to kind = \"kernel\", not preavg"},
      {with([](C c) { c.bandwidth.reset(); c.preavg_rows = 3; c.block_rows = 9; }),
       "rcov: window applies to kind = \"preavg\", not kernel"},
      {with([](C c) { c.bandwidth.reset(); }),
       "rcov: an automatic bandwidth needs `block_rows` (the block's expected length): the ring "
       "has to be sized before the first row, and `n` is known only at the close"},
      {with([](C c) { c.bandwidth.reset(); c.kind = kc::RcovKind::preavg; }),
       "rcov: pre-averaging needs `block_rows` or an explicit `window`: the window has to be fixed "
       "before the first row"},
      {with([](C c) { c.bandwidth.reset(); c.kind = kc::RcovKind::preavg; c.preavg_rows = 1; c.block_rows = 0; }),
       "rcov: window must be >= 2 (got 1); the pre-averaged return is a weighted sum over "
       "`window \u2212 1` returns, so below 2 there is nothing to average and no block ever "
       "accumulates"},
      // block_rows = 0 passes the window step (its window is raised to 2).
      {with([](C c) { c.bandwidth.reset(); c.kind = kc::RcovKind::preavg; c.block_rows = 0; }),
       "rcov: block_rows is the block's expected length in returns and must be >= 1; the ring and "
       "the window are sized from it"},
      {with([](C c) { c.bandwidth = 5; c.max_bandwidth = 3; }),
       "rcov: max_bandwidth = 3 caps the ring below bandwidth = 5, so the lags the bandwidth asks "
       "for are not there and it is silently reduced to 3; raise max_bandwidth or lower the "
       "bandwidth"},
      // Sizes past what the model may hold, each named by its option.
      {with([](C c) { c.bandwidth = kc::kU64Max; }),
       "rcov: bandwidth = 18446744073709551615 needs more than 4 GiB of model state (a k x k lag "
       "sum per lag and a ring of that many returns); reduce bandwidth"},
      {with([](C c) { c.kind = kc::RcovKind::plain; c.bandwidth.reset(); c.max_bandwidth = 1ull << 40; }),
       "rcov: max_bandwidth = 1099511627776 needs more than 4 GiB of model state (a k x k lag sum "
       "per lag and a ring of that many returns); reduce max_bandwidth"},
      {with([](C c) { c.bandwidth.reset(); c.block_rows = kc::kU64Max; }),
       "rcov: block_rows = 18446744073709551615 needs more than 4 GiB of model state (a k x k lag "
       "sum per lag and a ring of that many returns); reduce block_rows"},
      {with([](C c) { c.jitter = 1ull << 62; }),
       "rcov: jitter = 4611686018427387904 needs more than 4 GiB of model state (two rings of "
       "jitter returns of k values); reduce jitter"},
      {with([](C c) { c.bandwidth.reset(); c.kind = kc::RcovKind::preavg; c.preavg_rows = kc::kU64Max; }),
       "rcov: preavg_rows = 18446744073709551615 needs more than 4 GiB of model state (a ring of "
       "window returns of k values); reduce preavg_rows"},
      {with([](C c) { c.noise_stride = 1ull << 35; }),
       "rcov: noise_stride = 34359738368 needs more than 4 GiB of model state (three sums of k "
       "values per phase); reduce noise_stride"},
      {with([](C c) { c.iv_stride = kc::kU64Max; }),
       "rcov: iv_stride = 18446744073709551615 needs more than 4 GiB of model state (three sums of "
       "k values per phase); reduce iv_stride"},
  };
  for (const auto& [cfg, want] : cases) {
    auto r = kc::Rcov::build(cfg);
    // Stops the test if the configuration is accepted, because the next line reads the error.
    ASSERT_FALSE(r.ok()) << want;
    EXPECT_EQ(r.error().message, want);
  }
  // Accepted: max_bandwidth with an automatic bandwidth sets the lag room.
  auto ok = with([](C c) { c.bandwidth.reset(); c.block_rows = 50; c.max_bandwidth = 7; });
  // Room for lags 0 to 7, so eight 3 x 3 matrices: 72 values.
  EXPECT_EQ(built(ok).gamma.size(), 8u * kCols * kCols);
}

TEST(Rcov, SaveRestoreContinuesBitForBit) {
  auto ker = cfg_of(kc::RcovKind::kernel);
  // No bandwidth is set, so it is automatic, and block_rows sizes the lag room before the first
  // row. The pre-averaging case below takes its window from block_rows in the same way.
  ker.block_rows = 40;
  ker.noise_stride = 3;
  auto pre = cfg_of(kc::RcovKind::preavg);
  pre.block_rows = 30;
  pre.psd = false;
  const std::vector<kc::RcovCfg> cfgs = {cfg_of(kc::RcovKind::plain), ker, pre};
  // Cuts inside a segment, at a segment's end, and in the short segments.
  for (const kc::RcovCfg& c : cfgs)
    for (std::size_t cut : {10u, 25u, 27u, 40u}) {
      SCOPED_TRACE(std::string(kc::rcov_kind_word(c.kind)) + " cut " + std::to_string(cut));
      // The uninterrupted run is the reference. The split run must equal it exactly, first in the
      // saved state and then in the readout, with no tolerance.
      kc::Rcov whole = built(c);
      feed(whole, 0, total_rows());
      kc::Rcov first = built(c);
      feed(first, 0, cut);
      auto restored = kc::Rcov::from_state(kc::kModelStateSchema, first.to_state());
      ASSERT_TRUE(restored.ok());
      kc::Rcov second = std::move(restored).value();
      feed(second, cut, total_rows());
      EXPECT_EQ(second.to_state(), whole.to_state());
      EXPECT_EQ(second.readout(), whole.readout());
    }
}

TEST(Rcov, RestoreRefusesWrongShapes) {
  auto c = cfg_of(kc::RcovKind::kernel);
  c.bandwidth = 2;
  kc::Rcov m = built(c);
  feed(m, 0, 20);
  const kc::RcovState good = m.to_state();
  using S = kc::RcovState&;
  // Each entry spoils one list, stride or option of a good state so that the lists and the
  // configuration disagree. The gamma entry adds 9 values, a whole extra 3 x 3 lag, so a check for
  // full matrices alone would let it pass.
  const std::vector<std::function<void(S)>> breaks = {
      [](S s) { s.raw.pop_back(); },
      [](S s) { s.pre_sum.push_back(0); },
      [](S s) { s.gamma.resize(s.gamma.size() + 9); },
      [](S s) { s.cfg.bandwidth = 5; },  // gamma no longer fits the lag room
      [](S s) { s.fin[0].pop_back(); },
      [](S s) { s.head.push_back({1.0}); },
      [](S s) { s.dense.counts.push_back(0); },
      [](S s) { s.sparse.stride = 3; },
      [](S s) { s.cfg.noise_stride = 2; },
  };
  for (std::size_t i = 0; i < breaks.size(); ++i) {
    kc::RcovState s = good;
    breaks[i](s);
    auto r = kc::Rcov::from_state(kc::kModelStateSchema, s);
    ASSERT_FALSE(r.ok()) << i;
    EXPECT_EQ(r.error().message, "invalid state: rcov: the state has the wrong shape") << i;
  }
  // A configuration that fits the saved lists but no build would take.
  kc::RcovState no_jitter = good;
  // The shapes still agree, so this shows that restoring also applies build's own checks, with
  // their message behind the "invalid state: " prefix.
  no_jitter.cfg.jitter = 0;
  auto j = kc::Rcov::from_state(kc::kModelStateSchema, no_jitter);
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().message, "invalid state: rcov: jitter must be >= 1 (1 is no jitter at all)");
  auto old = kc::Rcov::from_state(13, good);
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().message, "state schema version 13 not supported (current: 20)");

  // A tail longer than the jitter keeps its newest returns.
  kc::RcovState longer = good;
  // The front of the tail is its oldest end, so the added row of 9s is the one dropped, and saving
  // again gives the good state back.
  longer.tail.insert(longer.tail.begin(), std::vector<double>(kCols, 9.0));
  auto r = kc::Rcov::from_state(kc::kModelStateSchema, longer);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().to_state(), good);
}

TEST(Rcov, LearningAllocatesNothing) {
  auto ker = cfg_of(kc::RcovKind::kernel);
  ker.block_rows = 40;
  auto pre = cfg_of(kc::RcovKind::preavg);
  pre.preavg_rows = 5;
  for (const kc::RcovCfg& c : {ker, pre}) {
    kc::Rcov m = built(c);
    std::vector<double> v;
    v.reserve(1);
    // Taken after build, which may allocate the rings and sums; only the rows and breaks that feed
    // passes on are counted.
    const std::uint64_t before = allocations();
    feed(m, 0, total_rows());
    EXPECT_EQ(allocations() - before, 0u);
  }
}

}  // namespace
