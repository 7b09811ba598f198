/*
 * Checks an exponentially weighted ridge model against slow, plainly written references and pins
 * its behaviour at the edges. Most tests make random rows with make_data, change one or two
 * settings of base_cfg, stream the rows in with feed, and compare the coefficients, weights or
 * error inflation with a long double solution of the same normal equations. Learning updates
 * moments and, when the cadence says so, solves; a solve leaves pending readiness jobs, shared
 * between copies, which are computed on first exact reading or on settling. Several tests
 * therefore depend on call order: a gate reading must precede the exact one, and models are
 * settled before their whole state is compared. The later tests cover allocation counts, the
 * sliding window, the blend with a slower twin, and saving and restoring.
 */
#include "core/regression/ewridge.h"
#include "core/regression/ewridge_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"  // learning and reading a row between solves must not allocate
#include "core/kernels/clock_step.h"
#include "core/regression/rls.h"
#include "model_test_support.h"
#include "weighted_reference.h"

namespace kc = kestrune::core;
using Opt = std::optional<double>;
using LD = long double;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- fixtures ----

struct Data {
  // Row r is x[r], y[r], dt[r] and w[r], so the four lists must keep the same length; tests that
  // edit a copy change values in place and leave the number of rows alone.
  std::vector<std::vector<double>> x;
  // An empty optional marks a target missing in that row, which is different from a row of weight
  // 0: the other targets of the row still count.
  std::vector<std::vector<Opt>> y;
  // dt is the clock time passed since the row before, which sets the decay applied when the row
  // arrives; w is the row's own weight.
  std::vector<double> dt, w;
};

// Rows of nf features and nt targets; target t is missing with probability
// miss[t]. Features have offsets and unequal spreads so that centring and
// scaling matter.
Data make_data(std::size_t rows, std::size_t nf, std::size_t nt, unsigned seed,
               std::vector<double> miss = {}) {
  // The generator is seeded per call and shared by both distributions, so the order of the draws
  // is part of the data: adding or moving a draw changes all the values after it.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> nd;
  std::uniform_real_distribution<double> ud(0.0, 1.0);
  Data d;
  for (std::size_t r = 0; r < rows; ++r) {
    std::vector<double> x(nf);
    // Feature f has mean 3f - 1 and standard deviation 1 + f, so feature 2 is centred on 5 with
    // spread 3.
    for (std::size_t f = 0; f < nf; ++f) x[f] = 3.0 * static_cast<double>(f) - 1 + (1 + f) * nd(rng);
    std::vector<Opt> y(nt);
    for (std::size_t t = 0; t < nt; ++t) {
      // A missing target skips its noise draw, and a target beyond the end of miss makes no
      // uniform draw at all. Two data sets with the same seed but different miss lists thus differ
      // in more than their gaps.
      if (t < miss.size() && ud(rng) < miss[t]) continue;
      double v = 2.0 + static_cast<double>(t);
      // The true slope of feature f for target t is 0.5 - 0.3f + 0.2t, for example 0.4 for f = 1
      // and t = 1, so targets have different coefficients and a mix-up between them shows.
      for (std::size_t f = 0; f < nf; ++f) v += (0.5 - 0.3 * f + 0.2 * t) * x[f];
      y[t] = v + 0.5 * nd(rng);
    }
    d.x.push_back(x);
    d.y.push_back(y);
    // Steps after the first row lie in [0.5, 1.5), as do the weights, so about one clock unit
    // passes per row and no generated row has weight 0. Tests that need zero weights set them
    // themselves.
    d.dt.push_back(r == 0 ? 0.0 : 0.5 + ud(rng));
    d.w.push_back(0.5 + ud(rng));
  }
  return d;
}

// The smallest setup that solves on every row (solve_every = 0) and withholds nothing for lack of
// weight (min_periods = 0). With the intercept, coefficient vectors have nf + 1 entries and slot 0
// is the intercept.
kc::EwRidgeCfg base_cfg(std::size_t nf, std::size_t nt) {
  kc::EwRidgeCfg c;
  c.n_features = nf;
  c.n_targets = nt;
  c.add_intercept = true;
  c.decay = kc::Decay::halflife(15.0);
  c.ridge = {0.3};
  c.min_periods = 0.0;
  c.solve_every = 0.0;
  return c;
}

// Keeping the factor is a switch on the built model, not part of the configuration. It is on by
// default here because score_grid reports infinity without the kept systems.
kc::EwRidge build(const kc::EwRidgeCfg& cfg, bool keep_factor = true) {
  kc::EwRidge m = model_tests::build_or_fail<kc::EwRidge>(cfg);
  m.set_keep_factor(keep_factor);
  return m;
}

// Learns the half-open range [from, to), so feeding 0 to 50 and then 50 to 90 is the same stream
// as feeding 0 to 90. The predictions are thrown away.
void feed(kc::EwRidge& m, const Data& d, std::size_t from, std::size_t to) {
  std::vector<double> out;
  for (std::size_t r = from; r < to; ++r) m.learn(d.x[r], d.y[r], d.dt[r], d.w[r], out);
}

// Decay factor of every row under the model's decay.
std::vector<double> factors(const Data& d, const kc::Decay& decay) {
  // Entry r is the factor applied when row r arrives, to the rows before it; row r itself is
  // decayed only by the entries after r. The references rely on that alignment.
  std::vector<double> a;
  for (double dt : d.dt) a.push_back(kc::decay_factor(decay, dt));
  return a;
}

// ---- a small exact reference ----

// Solves A X = B (k x k, c right-hand sides of k) by Gaussian elimination
// with partial pivoting in long double.
std::vector<LD> solve_ref(std::vector<LD> A, std::vector<LD> B, std::size_t k, std::size_t c) {
  // A is stored by rows, while B holds one right-hand side after another: row r of side s is B[s *
  // k + r]. Both are copies, so the caller's matrices survive the elimination. A singular A is not
  // detected and ends in a division by zero.
  for (std::size_t col = 0; col < k; ++col) {
    std::size_t piv = col;
    for (std::size_t r = col + 1; r < k; ++r)
      if (std::fabs(A[r * k + col]) > std::fabs(A[piv * k + col])) piv = r;
    // The row swap must reach every right-hand side as well, or the equations would no longer
    // belong to their results.
    if (piv != col) {
      for (std::size_t j = 0; j < k; ++j) std::swap(A[col * k + j], A[piv * k + j]);
      for (std::size_t s = 0; s < c; ++s) std::swap(B[s * k + col], B[s * k + piv]);
    }
    for (std::size_t r = col + 1; r < k; ++r) {
      const LD f = A[r * k + col] / A[col * k + col];
      for (std::size_t j = col; j < k; ++j) A[r * k + j] -= f * A[col * k + j];
      for (std::size_t s = 0; s < c; ++s) B[s * k + r] -= f * B[s * k + col];
    }
  }
  // Back substitution runs from the last row up and overwrites B in place, so the entries j > r
  // read below are already solved. The unsigned counter is tested before it is decremented, which
  // ends the loop after row 0.
  for (std::size_t s = 0; s < c; ++s)
    for (std::size_t r = k; r-- > 0;) {
      LD v = B[s * k + r];
      for (std::size_t j = r + 1; j < k; ++j) v -= A[r * k + j] * B[s * k + j];
      B[s * k + r] = v / A[r * k + r];
    }
  return B;
}

std::vector<LD> inverse_diag_ref(const std::vector<LD>& A, std::size_t k) {
  std::vector<LD> I(k * k, 0);
  for (std::size_t i = 0; i < k; ++i) I[i * k + i] = 1;
  const std::vector<LD> X = solve_ref(A, I, k, k);
  std::vector<LD> d(k);
  for (std::size_t i = 0; i < k; ++i) d[i] = X[i * k + i];
  return d;
}

// Rows [x..., y_t] and the flags of the rows where target t is present.
void rows_of_target(const Data& d, std::size_t t, std::vector<std::vector<double>>& rows,
                    std::vector<bool>& use) {
  // The output lists are cleared first so that a caller can reuse them. They keep one entry per
  // data row, gaps included, because the decay factors are matched to rows by index.
  rows.clear();
  use.clear();
  for (std::size_t r = 0; r < d.x.size(); ++r) {
    std::vector<double> row = d.x[r];
    // The 0.0 for a missing target only fills the column. A caller whose data has gaps must pass
    // `use` along, or the zeros would count as observed values.
    row.push_back(d.y[r][t] ? *d.y[r][t] : 0.0);
    rows.push_back(row);
    use.push_back(d.y[r][t].has_value());
  }
}

// What the reference yields for one target. The system is kept as well as its solution, because
// the row-dependent inflation needs another solve with the same matrix.
struct CentredRef {
  std::vector<double> beta;  // intercept first
  // Effective degrees of freedom: 1 for the unpenalised intercept plus each feature's data share,
  // so it lies between 1 and the number of features plus 1.
  double edf = 0;
  // Kish's effective sample size, the squared sum of the weights over the sum of their squares.
  // Weights 1 and 3 give 16 / 10 = 1.6 rows, while n equal weights give n.
  double n_kish = 0;
  std::vector<double> feat_mean;  // the gram's feature means
  std::vector<LD> a;              // k x k system (C + lambda I)
};

// Centred ridge of target t over the rows from `from` on: feature moments
// over the rows the target's gram holds (its own rows under own_rows, every
// row under pairwise), cross moments over the target's rows.
CentredRef centred_ref(const Data& d, const std::vector<double>& a, std::size_t t, double lambda,
                       bool pairwise, std::size_t from = 0, const std::vector<double>* prior = nullptr) {
  std::vector<std::vector<double>> rows;
  std::vector<bool> use;
  rows_of_target(d, t, rows, use);
  const std::size_t nf = d.x[0].size();
  // The target's value is the extra last column, index nf, so one weighted pass yields both the
  // feature moments and the cross moments.
  const testref::Weighted tgt = testref::weighted(rows, a, d.w, from, use);
  const testref::Weighted gram =
      pairwise ? testref::weighted(d.x, a, d.w, from) : testref::weighted(rows, a, d.w, from, use);
  CentredRef ref;
  ref.a.assign(nf * nf, 0);
  std::vector<LD> rhs(nf);
  for (std::size_t i = 0; i < nf; ++i) {
    // The stride has to come from the reference itself: the gram is nf wide under pairwise but nf
    // + 1 wide under own_rows, where the target column comes along.
    for (std::size_t j = 0; j < nf; ++j) ref.a[i * nf + j] = gram.c[i * gram.m.size() + j];
    ref.a[i * nf + i] += lambda;
    // The ridge pulls towards the prior, which adds lambda times the prior to the right-hand side.
    // Slot 0 of the prior belongs to the intercept, which is not penalised here, hence the 1 + i.
    rhs[i] = tgt.c[i * (nf + 1) + nf] + (prior ? lambda * (*prior)[1 + i] : 0.0);
  }
  const std::vector<LD> b = solve_ref(ref.a, rhs, nf, 1);
  // The fit passes through the means of the rows where the target is present. Under pairwise the
  // gram's means cover other rows too, so the target's own feature means must be used.
  LD icpt = tgt.m[nf];
  for (std::size_t i = 0; i < nf; ++i) icpt -= b[i] * (pairwise ? tgt.m[i] : gram.m[i]);
  ref.beta.push_back(static_cast<double>(icpt));
  for (LD v : b) ref.beta.push_back(static_cast<double>(v));
  const std::vector<LD> dd = inverse_diag_ref(ref.a, nf);
  // Adds 1 - lambda (A^-1)_ii per feature. With one feature of variance 0.7 and lambda 0.3 the
  // inverse is 1, so the feature adds 0.7 and edf is 1.7; with lambda 0 each feature adds a full
  // 1.
  LD edf = 1;
  for (LD v : dd) edf += 1 - lambda * v;
  ref.edf = static_cast<double>(edf);
  ref.n_kish = static_cast<double>(gram.w * gram.w / gram.q);
  for (std::size_t i = 0; i < nf; ++i) ref.feat_mean.push_back(gram.mean(i));
  return ref;
}

void expect_close(const std::vector<double>& got, const std::vector<double>& want, double tol,
                  const char* what) {
  // A fatal assertion leaves only this helper, not the test that called it. It is still needed,
  // because the loop below reads both lists by one index.
  ASSERT_EQ(got.size(), want.size()) << what;
  // The tolerance is absolute near zero and relative for large values: with tol 1e-9 a wanted 0
  // allows 1e-9 and a wanted 99 allows 1e-7. A NaN on either side fails.
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], tol * (1 + std::fabs(want[i]))) << what << " [" << i << "]";
}

// Equality that takes NaN as equal to NaN (unsolved slots, intercept support).
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }
// Lists of different lengths are unequal; the length test also keeps the loop from reading past
// the end of b.
bool same(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same(a[i], b[i])) return false;
  return true;
}
bool same(const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same(a[i], b[i])) return false;
  return true;
}
// Pending jobs are not compared, only what has been folded into the record. Two models with the
// same history can differ here until both are settled, so settle first when comparing full states.
bool same(const kc::Readiness& a, const kc::Readiness& b) {
  return same(a.edf, b.edf) && same(a.support, b.support) && a.systems == b.systems &&
         a.system_of == b.system_of;
}
// Every saved field, NaN-aware where NaN is a legal value.
bool same(const kc::EwRidge& a, const kc::EwRidge& b) {
  // An unsolved model equals only another unsolved one. The presence test comes first so that b's
  // coefficients are read only when both models have them.
  const bool beta = a.beta.has_value() == b.beta.has_value() && (!a.beta || same(*a.beta, *b.beta));
  return a.cfg == b.cfg && a.acc == b.acc && a.wsig == b.wsig && a.sig2 == b.sig2 && beta &&
         a.slow == b.slow && a.clock_since_solve == b.clock_since_solve &&
         a.rows_since_solve == b.rows_since_solve && a.weight_since_solve == b.weight_since_solve &&
         a.solve_failures == b.solve_failures && same(a.ready, b.ready) &&
         a.keep_factor == b.keep_factor && a.win == b.win;
}

// ---- configuration ----

TEST(EwRidgeCfg, CheckRefusalsInOrder) {
  // Three features plus the intercept make 4 columns, and 8388608 rows of them are 2^25 doubles,
  // exactly 256 MiB. One more row is 32 bytes over, which the message rounds from just above 0.25
  // to 0.3 GiB.
  const std::string huge_block =
      "ewridge: gram_block_rows = 8388609 would hold 0.3 GiB of rows (8388609 \u00d7 4 features), "
      "over the 256 MiB budget; reduce it, or narrow the features";
  // Passing configurations are not built: the largest held block takes 256 MiB.
  const std::vector<model_tests::CfgRule<kc::EwRidgeCfg>> cases = {
      {"defaults", [](auto&) {}, std::nullopt},
      {"solve_share 0 before anything else",
       [](auto& c) {
         // Two rules are broken at once on purpose; the message that comes back shows which check
         // runs first.
         c.solve_share = 0.0;
         c.n_features = 0;
       },
       "solve_share must be finite and > 0"},
      {"no targets", [](auto& c) { c.n_targets = 0; }, "n_features and n_targets must be >= 1"},
      {"no ridge values", [](auto& c) { c.ridge.clear(); }, "ridge grid must have at least one value"},
      {"infinite window", [](auto& c) { c.window = kInf; },
       "ewridge: window must be finite and > 0 (got inf); it is clock units of history to keep"},
      {"zero window", [](auto& c) { c.window = 0.0; },
       "ewridge: window must be finite and > 0 (got 0); it is clock units of history to keep"},
      {"window without window_every", [](auto& c) { c.window = 10.0; }, std::nullopt},
      {"window_every 0",
       [](auto& c) {
         c.window = 10.0;
         c.window_every = 0;
       },
       "ewridge: window_every must be >= 1"},
      {"window and ridge_decay",
       [](auto& c) {
         c.window = 10.0;
         c.ridge_decay = true;
       },
       "ewridge: window and ridge_decay do not combine; the decaying prior's scale is the product "
       "of every decay factor the stream has applied, which a window truncates the data of but not "
       "the prior"},
      {"window and session_shrink",
       [](auto& c) {
         c.window = 10.0;
         c.session_shrink = 0.5;
       },
       "ewridge: window and session_shrink do not combine; the slow twin is a second accumulator "
       "under a longer halflife, and truncating one and not the other would blend two different "
       "histories"},
      {"window and gram_block_rows",
       [](auto& c) {
         c.window = 10.0;
         c.gram_block_rows = 4;
       },
       "ewridge: gram_block_rows and window do not combine; the window snapshots the Gram on every "
       "row, so there would be nothing to hold back"},
      {"window_every without window", [](auto& c) { c.window_every = 2; },
       "ewridge: window_every needs `window`"},
      {"gram_block_rows with the default cadence of a half-life",
       [](auto& c) {
         // A small positive solve_every is enough of a cadence for holding rows back; the next two
         // cases show that either bound on the cadence alone can take it away.
         c.gram_block_rows = 1;
         c.solve_every = 0.3;
       },
       std::nullopt},
      {"gram_block_rows without a cadence", [](auto& c) { c.gram_block_rows = 1; },
       "ewridge: gram_block_rows needs a solve cadence; the Gram is brought up to date before "
       "every solve, and with solve_every = 0 and max_rows_between_solves = 4294967295 that is "
       "every row, so a block would never hold more than one. Set solve_every > 0 (the default is "
       "by weight under a finite halflife, and 0 for `lam` and an infinite halflife) and "
       "max_rows_between_solves > 1"},
      {"gram_block_rows with one row between solves",
       [](auto& c) {
         // solve_every is positive here, so the refusal comes from the row limit alone: a solve
         // forced after every row would empty the block each time.
         c.gram_block_rows = 1;
         c.solve_every = 1.0;
         c.max_rows_between_solves = 1;
       },
       "ewridge: gram_block_rows needs a solve cadence; the Gram is brought up to date before "
       "every solve, and with solve_every = 1 and max_rows_between_solves = 1 that is every row, "
       "so a block would never hold more than one. Set solve_every > 0 (the default is by weight "
       "under a finite halflife, and 0 for `lam` and an infinite halflife) and "
       "max_rows_between_solves > 1"},
      {"held block exactly at the limit",
       [](auto& c) {
         // The held-block cases need a cadence first. With solve_every at 0 from the base
         // configuration the cadence rule would refuse them before the size is looked at.
         c.solve_every = 1.0;
         c.gram_block_rows = 8388608;  // x 4 columns = 2^25
       },
       std::nullopt},
      {"held block one row over",
       [](auto& c) {
         c.solve_every = 1.0;
         c.gram_block_rows = 8388609;
       },
       huge_block},
      {"held block halves with the slow twin",
       [](auto& c) {
         // The slow twin holds its own copy of the rows, so 4194305 x 4 x 2 values come to 8 more
         // than 2^25, although the same block without the twin takes only half the budget.
         c.solve_every = 1.0;
         c.gram_block_rows = 4194305;
         c.session_shrink = 0.5;
         c.long_halflife = 100.0;
       },
       "ewridge: gram_block_rows = 4194305 would hold 0.3 GiB of rows (4194305 \u00d7 4 features, "
       "twice for the slow twin), over the 256 MiB budget; reduce it, or narrow the features"},
      {"ridge_decay alone", [](auto& c) { c.ridge_decay = true; }, std::nullopt},
      {"ridge_decay with one feature set",
       [](auto& c) {
         // A single feature set with a single ridge value is still one system, so it does not
         // count as a grid.
         c.ridge_decay = true;
         c.feature_sets = {{"a", {0, 1}}};
       },
       std::nullopt},
      {"ridge_decay with a grid",
       [](auto& c) {
         c.ridge_decay = true;
         c.ridge = {0.1, 1.0};
       },
       "ridge_decay is incompatible with standardize and grids"},
      {"ridge_decay with standardize",
       [](auto& c) {
         c.ridge_decay = true;
         c.standardize = true;
       },
       "ridge_decay is incompatible with standardize and grids"},
      {"session_shrink 0",
       [](auto& c) {
         // The allowed range includes 0, which switches the blend off without removing the
         // setting.
         c.session_shrink = 0.0;
         c.long_halflife = 50.0;
       },
       std::nullopt},
      {"session_shrink NaN",
       [](auto& c) {
         // NaN compares false with both ends of the range, so a check written as "below 0 or above
         // 1" would let it through. This case keeps the check in the form that refuses it.
         c.session_shrink = kNaN;
         c.long_halflife = 50.0;
       },
       "session_shrink must be in [0, 1]"},
      {"session_shrink without long_halflife", [](auto& c) { c.session_shrink = 0.5; },
       "session_shrink needs long_halflife (the slow twin's decay)"},
      {"long_halflife 0",
       [](auto& c) {
         c.session_shrink = 0.5;
         c.long_halflife = 0.0;
       },
       "long_halflife must be > 0"},
      {"long_halflife alone", [](auto& c) { c.long_halflife = 50.0; },
       "long_halflife has no effect without session_shrink"},
      {"coef_prior of the wrong length",
       [](auto& c) {
         // The right length is 4, the intercept and three features; these vectors leave the
         // intercept out. The two cases together also pin the plural in the message.
         c.n_targets = 2;
         c.coef_prior = std::vector<std::vector<double>>{{1, 2, 3}, {1, 2, 3}};
       },
       "coef_prior must be 2 vectors of length 4"},
      {"coef_prior, one target", [](auto& c) { c.coef_prior = std::vector<std::vector<double>>{}; },
       "coef_prior must be 1 vector of length 4"},
      {"coef_prior not finite",
       [](auto& c) { c.coef_prior = std::vector<std::vector<double>>{{0, 0, kNaN, 0}}; },
       "coef_prior values must be finite"},
      {"empty set before an out-of-range one",
       [](auto& c) { c.feature_sets = {{"e", {}}, {"far", {3}}}; }, "feature set e is empty"},
      {"index n_features", [](auto& c) { c.feature_sets = {{"ok", {0}}, {"far", {3}}}; },
       "feature set far has out-of-range indices"},
  };
  // All cases are edits of a passing configuration with three features, one target and an
  // intercept, so a refusal comes from the edit. A change to base_cfg can shift which rule answers
  // first.
  model_tests::expect_cfg_rules<kc::EwRidge>(base_cfg(3, 1), cases, model_tests::BuildPassing::no);
}

TEST(EwRidge, FreshModel) {
  kc::EwRidgeCfg cfg = base_cfg(3, 2);
  cfg.window = 5.0;
  kc::EwRidge m = build(cfg);
  EXPECT_FALSE(m.beta);
  EXPECT_TRUE(m.ready.edf.empty());
  EXPECT_EQ(m.effective_weight(), 0.0);
  EXPECT_FALSE(m.slow);
  ASSERT_TRUE(m.win);
  EXPECT_FALSE(m.acc.grams.grams[0].runs.off);  // a window needs the run tracker
  std::vector<double> out;
  m.error_inflation_exact(out);
  // Without coefficients each target's inflation is infinite, so a gate that compares it with any
  // finite level withholds the output.
  EXPECT_EQ(out, std::vector<double>(2, kInf));
  // With a window and no snapshot yet the weight is the all-row weight.
  kc::EwRidge m2 = build(base_cfg(3, 1));
  // This second model has no window, so its effective weight must be exactly the weight that the
  // cross moments hold, with no rounding allowed.
  const Data d = make_data(3, 3, 1, 1);
  feed(m2, d, 0, 3);
  EXPECT_GT(m2.effective_weight(), 0.0);
  EXPECT_EQ(m2.effective_weight(), m2.acc.cross.w);
}

// ---- the solve against closed forms ----

TEST(EwRidge, CentredSolveMatchesClosedForm) {
  for (bool pairwise : {false, true}) {
    SCOPED_TRACE(pairwise ? "pairwise" : "own_rows");
    // Target 0 is complete and target 1 misses about 30 percent of its rows. The gaps make the two
    // ways of treating them give different answers, so a mix-up would show.
    const Data d = make_data(120, 3, 2, 11, {0.0, 0.3});
    kc::EwRidgeCfg cfg = base_cfg(3, 2);
    cfg.target_gaps = pairwise ? kc::TargetGaps::pairwise : kc::TargetGaps::own_rows;
    // Only target 0 gets a prior that is not zero, which would expose a prior applied to the wrong
    // target.
    cfg.coef_prior = std::vector<std::vector<double>>{{0, 0.5, -0.5, 1}, {0, 0, 0, 0}};
    kc::EwRidge m = build(cfg);
    feed(m, d, 0, d.x.size());
    const std::vector<double> a = factors(d, cfg.decay);
    ASSERT_TRUE(m.beta);
    std::vector<double> infl;
    m.error_inflation_exact(infl);
    for (std::size_t t = 0; t < 2; ++t) {
      const CentredRef ref = centred_ref(d, a, t, 0.3, pairwise, 0, &(*cfg.coef_prior)[t]);
      expect_close((*m.beta)[t], ref.beta, 1e-9, "beta");
      // The inflation is sqrt(edf / n + 1) with n the Kish size: an edf of 4 on 20 effective rows
      // gives sqrt(1.2), about 1.095. The added 1 stands for the noise of the new row itself.
      EXPECT_NEAR(infl[t], std::sqrt(ref.edf / ref.n_kish + 1), 1e-10);
    }
    if (!pairwise) {
      // Targets can share one gram only while they have seen the same rows. The first gap of
      // target 1 forces a gram of its own under own_rows.
      EXPECT_EQ(m.acc.grams.grams.size(), 2u);  // target 1 split off
    }
  }
}

// Standardised and raw variants against their own closed forms.
TEST(EwRidge, VariantsMatchClosedForms) {
  const Data d = make_data(80, 3, 1, 5);
  const double lambda = 0.7;
  const std::vector<double> prior = {0.2, 0.1, -0.3};  // raw: no intercept
  struct Case {
    const char* what;
    bool intercept, standardize;
  } const cases[] = {{"centred, standardised", true, true},
                     {"raw", false, false},
                     {"raw, standardised", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kc::EwRidgeCfg cfg = base_cfg(3, 1);
    cfg.add_intercept = c.intercept;
    cfg.standardize = c.standardize;
    cfg.ridge = {lambda};
    // Only the variants without an intercept get a prior here, three entries long because there is
    // no intercept slot. The expected right-hand side below adds the prior under the same
    // condition.
    if (!c.intercept) cfg.coef_prior = std::vector<std::vector<double>>{prior};
    kc::EwRidge m = build(cfg);
    feed(m, d, 0, d.x.size());
    const std::vector<double> a = factors(d, cfg.decay);
    std::vector<std::vector<double>> rows;
    std::vector<bool> use;
    rows_of_target(d, 0, rows, use);
    // The reference rows are the three features followed by the target, so its covariance has
    // stride 4 and the target is column 3.
    const testref::Weighted ref = testref::weighted(rows, a, d.w, 0);
    const std::size_t k = 3;
    // Second moments about the means (centred) or about zero (raw).
    auto mom = [&](std::size_t i, std::size_t j) -> LD {
      LD v = ref.c[i * 4 + j];
      // Turns a covariance into a moment about zero by adding the product of the means: covariance
      // 1 with means 2 and 3 gives 7.
      if (!c.intercept) v += ref.m[i] * ref.m[j];
      return v;
    };
    std::vector<LD> s(k), A(k * k), rhs(k);
    // Without an intercept the scale is the root mean square, not the standard deviation, because
    // the moments are taken about zero.
    for (std::size_t i = 0; i < k; ++i) s[i] = c.standardize ? std::sqrt(mom(i, i)) : 1;
    for (std::size_t i = 0; i < k; ++i) {
      for (std::size_t j = 0; j < k; ++j) A[i * k + j] = mom(i, j) / (s[i] * s[j]);
      A[i * k + i] += lambda;
      // The solve is for x = s times the coefficient, so the prior must be scaled the same way.
      // With s = 2 a prior of 0.1 becomes 0.2 here, and the division by s further down brings it
      // back to 0.1.
      rhs[i] = mom(i, 3) / s[i] + (c.intercept ? 0 : lambda * prior[i] * s[i]);
    }
    std::vector<LD> x = solve_ref(A, rhs, k, 1);
    std::vector<double> want;
    if (c.intercept) {
      LD icpt = ref.m[3];
      for (std::size_t i = 0; i < k; ++i) icpt -= x[i] / s[i] * ref.m[i];
      want.push_back(static_cast<double>(icpt));
    }
    for (std::size_t i = 0; i < k; ++i) want.push_back(static_cast<double>(x[i] / s[i]));
    expect_close((*m.beta)[0], want, 1e-9, "beta");
    // Support: each coefficient's data share 1 - lambda (A^-1)_ii.
    const std::vector<LD> dd = inverse_diag_ref(A, k);
    const auto sup = m.grid_support();
    ASSERT_TRUE(sup);
    // With an intercept the support list has an extra first slot, so feature i sits at i + 1. That
    // first slot is NaN, as the intercept is not penalised and has no data share.
    for (std::size_t i = 0; i < k; ++i)
      EXPECT_NEAR((*sup)[0][i + (c.intercept ? 1 : 0)], static_cast<double>(1 - lambda * dd[i]), 1e-10);
    if (c.intercept) { EXPECT_TRUE(std::isnan((*sup)[0][0])); }
  }
}

// With ridge_decay the penalty is a prior that fades with the data:
// (sum of decayed w x x' + pi lambda I) beta = sum of decayed w x y + pi lambda prior.
TEST(EwRidge, DecayingPriorMatchesClosedForm) {
  const Data d = make_data(60, 2, 1, 9);
  kc::EwRidgeCfg cfg = base_cfg(2, 1);
  cfg.ridge_decay = true;
  cfg.ridge = {5.0};
  // The prior has an entry for the intercept, and unlike in the centred solve it counts: the
  // penalty below goes on all three diagonal entries.
  cfg.coef_prior = std::vector<std::vector<double>>{{1.0, 0.5, -0.5}};
  kc::EwRidge m = build(cfg);
  const std::vector<double> a = factors(d, cfg.decay);
  // One row leaves the system almost wholly to the prior, four rows mix the two, and sixty let the
  // data dominate. Each length starts from a copy of the same untrained model.
  for (std::size_t upto : {1u, 4u, 60u}) {
    kc::EwRidge mm = m;
    feed(mm, d, 0, upto);
    const std::size_t k = 3;
    std::vector<LD> A(k * k, 0), rhs(k, 0);
    LD pi = 1;
    for (std::size_t r = 0; r < upto; ++r) {
      // The decay comes before the new row is added, so a row enters at full weight. The prior's
      // scale takes the same factors: after 15 clock units at this half-life the penalty of 5.0
      // has faded to 2.5.
      pi *= a[r];
      for (auto& v : A) v *= a[r];
      for (auto& v : rhs) v *= a[r];
      const LD row[3] = {1, d.x[r][0], d.x[r][1]};
      for (std::size_t i = 0; i < k; ++i) {
        // These are plain weighted sums, not averages. The penalty is therefore set against the
        // total weight, which is what lets it fade as data comes in.
        for (std::size_t j = 0; j < k; ++j) A[i * k + j] += d.w[r] * row[i] * row[j];
        rhs[i] += d.w[r] * row[i] * *d.y[r][0];
      }
    }
    for (std::size_t i = 0; i < k; ++i) {
      A[i * k + i] += pi * 5.0;
      rhs[i] += pi * 5.0 * (*cfg.coef_prior)[0][i];
    }
    const std::vector<LD> x = solve_ref(A, rhs, k, 1);
    expect_close((*mm.beta)[0], {double(x[0]), double(x[1]), double(x[2])}, 1e-9, "beta");
  }
}

// The decaying-prior ridge and recursive least squares solve the same problem.
TEST(EwRidge, DecayingPriorEqualsRls) {
  const Data d = make_data(150, 3, 2, 21);
  kc::EwRidgeCfg cfg = base_cfg(3, 2);
  cfg.ridge_decay = true;
  cfg.ridge = {2.0};
  cfg.coef_prior = std::vector<std::vector<double>>{{0.5, 0, 0, 0}, {0, 1, -1, 0}};
  kc::EwRidge m = build(cfg);
  kc::RlsCfg rc;
  rc.n_features = 3;
  rc.n_targets = 2;
  rc.add_intercept = true;
  rc.decay = cfg.decay;
  rc.ridge = 2.0;
  rc.coef_prior = cfg.coef_prior;
  auto built = kc::Rls::build(rc);
  // value() is taken only after the build is known to have succeeded.
  ASSERT_TRUE(built.ok());
  kc::Rls rls = std::move(built).value();
  std::vector<double> out_e, out_r;
  for (std::size_t r = 0; r < d.x.size(); ++r) {
    m.learn(d.x[r], d.y[r], d.dt[r], d.w[r], out_e);
    rls.learn(d.x[r], d.y[r], d.dt[r], d.w[r], out_r);
    // Compares on every tenth row. One model updates recursively and the other solves afresh from
    // its moments, so their rounding drifts apart and the tolerance is wider than against the
    // closed forms.
    if (r % 10 != 9) continue;
    for (std::size_t t = 0; t < 2; ++t) expect_close((*m.beta)[t], rls.beta[t], 1e-8, "beta");
  }
}

TEST(EwRidge, FeatureSetInstancesSolveTheirSubproblemAndPredict) {
  const Data d = make_data(100, 3, 1, 17);
  kc::EwRidgeCfg cfg = base_cfg(3, 1);
  cfg.ridge = {0.1, 2.0};
  // The second set lists its features out of order. Coefficients are still reported by feature
  // position, so b[1] belongs to feature 0 and b[3] to feature 2.
  cfg.feature_sets = {{"all", {0, 1, 2}}, {"two", {2, 0}}};
  kc::EwRidge m = build(cfg);
  feed(m, d, 0, d.x.size());
  // Two sets times two ridge values for one target. The ridge value runs fastest, so the slot is
  // set x 2 + ridge, and the second set with the second ridge is 1 x 2 + 1 = 3.
  ASSERT_EQ(m.beta->size(), 4u);
  // Instance 3: set "two", ridge 2.0. Reference on features 0 and 2 only.
  Data sub = d;
  for (auto& x : sub.x) x = {x[0], x[2]};
  const CentredRef ref = centred_ref(sub, factors(d, cfg.decay), 0, 2.0, false);
  const std::vector<double>& b = (*m.beta)[3];
  EXPECT_TRUE(std::isnan(b[2]));  // feature 1 is outside the set
  expect_close({b[0], b[1], b[3]}, ref.beta, 1e-9, "subset beta");
  // The prediction uses the set's coefficients only.
  std::vector<double> out;
  m.score(d.x[5], out);
  ASSERT_EQ(out.size(), 4u);
  for (double v : out) { EXPECT_TRUE(std::isfinite(v)); }
  // Feature 1 has a NaN coefficient in this slot. Including it in the sum, even with a feature
  // value of 0, would turn the whole prediction into NaN.
  EXPECT_NEAR(out[3], b[0] + b[1] * d.x[5][0] + b[3] * d.x[5][2], 1e-12);
  const auto sup = m.grid_support();
  EXPECT_TRUE(std::isnan((*sup)[3][2]));
  EXPECT_TRUE(std::isnan((*sup)[3][0]));
  EXPECT_GT((*sup)[3][1], 0.0);
}

TEST(EwRidge, SolveEdgeCases) {
  // Before any data, lambda > 0 under standardize: no column has spread, the
  // system is empty, the intercept is the target mean (0) and the set's
  // coefficients 0.
  {
    kc::EwRidgeCfg cfg = base_cfg(2, 1);
    cfg.standardize = true;
    kc::EwRidge m = build(cfg);
    // Solves at once, without a learned row, to reach the state where all moments are zero.
    m.update();
    EXPECT_EQ((*m.beta)[0], (std::vector<double>{0, 0, 0}));
  }
  // lambda = 0 with no weight skips the instance.
  {
    kc::EwRidgeCfg cfg = base_cfg(2, 1);
    cfg.ridge = {0.0, 1.0};
    kc::EwRidge m = build(cfg);
    m.update();
    // The skip applies to one slot, not to the whole solve: the slot with lambda 0 stays NaN while
    // the slot with lambda 1 has a regular system and gets finite values.
    for (double v : (*m.beta)[0]) { EXPECT_TRUE(std::isnan(v)); }
    for (double v : (*m.beta)[1]) { EXPECT_FALSE(std::isnan(v)); }
  }
  // A constant feature: under standardize it weighs 0; without, the ridge
  // holds it at its prior.
  {
    Data d = make_data(40, 2, 1, 3);
    for (auto& x : d.x) x[1] = 4.0;
    for (bool st : {true, false}) {
      kc::EwRidgeCfg cfg = base_cfg(2, 1);
      cfg.standardize = st;
      cfg.coef_prior = std::vector<std::vector<double>>{{0, 0, 0.25}};
      kc::EwRidge m = build(cfg);
      feed(m, d, 0, 40);
      // A constant column has no variance and no covariance with the target. Without scaling its
      // equation is 0.3 b = 0.3 x 0.25, which returns the prior; with scaling the column is left
      // out and its coefficient is an exact 0.
      EXPECT_NEAR((*m.beta)[0][2], st ? 0.0 : 0.25, 1e-12);
      if (st) { EXPECT_EQ((*m.beta)[0][2], 0.0); }
    }
  }
  // A huge ridge pulls every coefficient to the prior, scaled systems too.
  for (bool st : {false, true}) {
    const Data d = make_data(50, 2, 1, 4);
    kc::EwRidgeCfg cfg = base_cfg(2, 1);
    cfg.standardize = st;
    // With lambda this large the data moves a coefficient by far less than the tolerance. The
    // scaled run also proves that the prior is converted into scaled units and back.
    cfg.ridge = {1e12};
    cfg.coef_prior = std::vector<std::vector<double>>{{0, 0.7, -0.2}};
    kc::EwRidge m = build(cfg);
    feed(m, d, 0, 50);
    EXPECT_NEAR((*m.beta)[0][1], 0.7, 1e-6);
    EXPECT_NEAR((*m.beta)[0][2], -0.2, 1e-6);
  }
}

TEST(EwRidge, CadenceDecidesWhenToSolve) {
  const Data d = make_data(30, 2, 1, 8);
  {  // first solve once the weight reaches min_periods, then only by cadence
    kc::EwRidgeCfg cfg = base_cfg(2, 1);
    // A cadence that 30 rows cannot reach, so a solve in this block can only come from the
    // first-solve rule.
    cfg.solve_every = 1e9;
    cfg.min_periods = 3.0;
    kc::EwRidge m = build(cfg);
    std::vector<double> out;
    std::size_t r = 0;
    // The loop ends after the row that produced the first coefficients, and r then points at the
    // next row not yet learned, which the code below uses.
    for (; r < d.x.size() && !m.beta; ++r) {
      m.learn(d.x[r], d.y[r], d.dt[r], d.w[r], out);
      if (!m.beta) { EXPECT_LT(m.effective_weight(), 3.0); }
    }
    EXPECT_GE(m.effective_weight(), 3.0);
    const auto beta = m.beta;
    m.learn(d.x[r], d.y[r], d.dt[r], d.w[r], out);
    // The weight still satisfies min_periods, so the unchanged coefficients show that the rule is
    // for the first solve only.
    EXPECT_EQ(m.beta, beta);
    EXPECT_EQ(m.rows_since_solve, 1u);
  }
  {  // a solve is forced after max_rows_between_solves rows
    kc::EwRidgeCfg cfg = base_cfg(2, 1);
    cfg.solve_every = 1e9;
    cfg.min_periods = 1e9;  // no first-solve rule
    cfg.max_rows_between_solves = 4;
    kc::EwRidge m = build(cfg);
    std::vector<double> out;
    for (std::size_t r = 0; r < 12; ++r) {
      m.learn(d.x[r], d.y[r], d.dt[r], d.w[r], out);
      // The counter runs 1, 2, 3 and is back at 0 on the fourth row, because the solve happens
      // inside the learn call that reaches the limit.
      EXPECT_EQ(m.rows_since_solve, (r + 1) % 4) << r;
    }
  }
  {  // solve_every <= 0: every row, also before min_periods, yet no prediction
    kc::EwRidgeCfg cfg = base_cfg(2, 1);
    cfg.min_periods = 1e9;
    kc::EwRidge m = build(cfg);
    std::vector<double> out;
    m.learn(d.x[0], d.y[0], d.dt[0], d.w[0], out);
    EXPECT_TRUE(m.beta);
    m.learn(d.x[1], d.y[1], d.dt[1], d.w[1], out);
    // Coefficients exist after the first row, yet predictions stay NaN until the weight reaches
    // min_periods. Solving and predicting are guarded separately.
    EXPECT_TRUE(std::isnan(out[0]));
  }
  {  // by weight share
    kc::EwRidgeCfg cfg = base_cfg(2, 1);
    cfg.solve_share = 0.25;
    cfg.solve_every = 1e9;
    kc::EwRidge m = build(cfg);
    std::vector<double> out;
    for (std::size_t r = 0; r < 20; ++r) {
      // Must be read before learning, since a solve inside learn sets it back to 0.
      const double before = m.weight_since_solve;
      m.learn(d.x[r], d.y[r], d.dt[r], d.w[r], out);
      // A row that did not solve must have left the new weight below a quarter of the effective
      // weight. With an effective weight of 12, for instance, a solve is due once 3 units have
      // come in.
      if (m.rows_since_solve != 0) { EXPECT_LT(before + d.w[r], 0.25 * m.effective_weight()); }
    }
  }
}

TEST(EwRidge, LearnScoresBeforeLearningAndTracksResiduals) {
  const Data d = make_data(40, 2, 2, 12, {0.0, 0.5});
  kc::EwRidgeCfg cfg = base_cfg(2, 2);
  cfg.ridge = {0.1, 1.0};
  kc::EwRidge m = build(cfg);
  std::vector<double> scored, learned;
  std::vector<LD> ref_w(2, 0), ref_s(2, 0);
  for (std::size_t r = 0; r < d.x.size(); ++r) {
    // Every fifth row gets weight 0. Such a row still moves the clock, so the trackers decay, but
    // its residual must not enter the variance.
    const double w = r % 5 == 3 ? 0.0 : d.w[r];
    const double T = m.score(d.x[r], scored);
    const double f = kc::decay_factor(cfg.decay, d.dt[r]);
    // learn must return the same number as score and give the same predictions, which shows that a
    // row is predicted before it can influence its own coefficients.
    EXPECT_EQ(m.learn(d.x[r], d.y[r], d.dt[r], w, learned), T);
    ASSERT_EQ(scored.size(), learned.size());
    for (std::size_t i = 0; i < scored.size(); ++i)
      EXPECT_TRUE(scored[i] == learned[i] || (std::isnan(scored[i]) && std::isnan(learned[i])));
    // Only each target's first instance feeds its residual variance.
    for (std::size_t t = 0; t < 2; ++t) {
      const LD a = ref_w[t] * f;
      // Predictions are laid out by target and then by ridge value. With two ridge values the
      // first slot of target t is 2t.
      const double p = learned[t * 2];
      if (w > 0 && d.y[r][t] && std::isfinite(p)) {
        const LD e = *d.y[r][t] - p;
        // Weighted running mean of squared residuals. With old weight 3, old variance 0, row
        // weight 1 and residual 2 the new value is 4 / 4 = 1.
        ref_s[t] = (w * e * e + a * ref_s[t]) / (w + a);
        ref_w[t] = w + a;
      } else {
        // When the row has no weight, no target value or no finite prediction, only the weight
        // decays and the variance keeps its value.
        ref_w[t] = a;
      }
      // The tiny constant keeps the tolerance above zero while the reference weight is still 0.
      EXPECT_NEAR(m.wsig[t], double(ref_w[t]), 1e-12 * double(ref_w[t]) + 1e-300);
      EXPECT_NEAR(m.sig2[t], double(ref_s[t]), 1e-10 * (1 + double(ref_s[t])));
    }
  }
  // A target without weight predicts NaN while the other predicts.
  kc::EwRidge m2 = build(base_cfg(2, 2));
  Data d2 = make_data(10, 2, 2, 2);
  // Target 1 is missing in every row, so it collects no weight and must not borrow a prediction
  // from target 0.
  for (auto& y : d2.y) y[1].reset();
  feed(m2, d2, 0, 10);
  m2.score(d2.x[0], scored);
  EXPECT_TRUE(std::isfinite(scored[0]));
  EXPECT_TRUE(std::isnan(scored[1]));
}

TEST(EwRidge, RowsBetweenSolvesAllocateNothing) {
  const Data d = make_data(80, 4, 2, 3, {0.0, 0.2});
  for (bool pairwise : {false, true}) {
    kc::EwRidgeCfg cfg = base_cfg(4, 2);
    cfg.ridge = {0.1, 1.0};
    cfg.feature_sets = {{"a", {0, 1, 2, 3}}, {"b", {1, 3}}};
    cfg.target_gaps = pairwise ? kc::TargetGaps::pairwise : kc::TargetGaps::own_rows;
    cfg.session_shrink = 0.3;
    cfg.long_halflife = 60.0;
    // Keeps solves out of the measured rows. The first row still solves, because min_periods is 0,
    // so all readouts have coefficients to work with.
    cfg.solve_every = 1e9;
    kc::EwRidge m = build(cfg);
    std::vector<double> out, infl, grid, weights;
    feed(m, d, 0, 40);
    // Calls each reader once before counting, and learns one row into `out`, so that the buffers
    // have reached their final size. Leaving one out would charge its first growth to the measured
    // loop.
    m.error_inflation_exact(infl);
    m.score_grid(d.x[0], grid);
    m.target_weights_into(weights);
    m.learn(d.x[40], d.y[40], d.dt[40], d.w[40], out);
    const std::uint64_t before = allocations();
    for (std::size_t r = 41; r < 80; ++r) {
      m.error_inflation(1.4, infl);
      m.error_inflation_exact(infl);
      m.score_grid(d.x[r], grid);
      m.target_weights_into(weights);
      m.learn(d.x[r], d.y[r], d.dt[r], d.w[r], out);
    }
    EXPECT_EQ(allocations() - before, 0u) << (pairwise ? "pairwise" : "own_rows");
    // 80 rows were learned and row 0 was the only one that solved. A different count would mean
    // that solves had leaked into the measurement.
    EXPECT_EQ(m.rows_since_solve, 79u);  // one solve, at the first row
  }
}

// A solve reuses its system, factor, coefficient lists and readiness jobs:
// once warm, rows that solve every time allocate nothing, readiness results
// included; a copy still holding the jobs keeps reading its own values.
TEST(EwRidge, SolvesAllocateNothingOnceWarm) {
  const Data d = make_data(120, 4, 2, 7, {0.0, 0.2});
  for (bool pairwise : {false, true}) {
    for (bool keep : {false, true}) {
      SCOPED_TRACE(std::string(pairwise ? "pairwise" : "own_rows") + (keep ? ", factor kept" : ""));
      kc::EwRidgeCfg cfg = base_cfg(4, 2);
      cfg.ridge = {0.1, 1.0};
      cfg.feature_sets = {{"a", {0, 1, 2, 3}}, {"b", {1, 3}}};
      cfg.target_gaps = pairwise ? kc::TargetGaps::pairwise : kc::TargetGaps::own_rows;
      cfg.solve_every = 0.0;  // a solve on every row
      kc::EwRidge m = build(cfg, keep);
      std::vector<double> out, infl, grid;
      feed(m, d, 0, 40);
      // The warm-up runs each reader and one settle, since each has buffers of its own to grow
      // before the count starts.
      m.error_inflation_exact(infl);
      m.score_grid(d.x[0], grid);
      m.score(d.x[0], out);
      m.settle_readiness();
      const std::uint64_t before = allocations();
      for (std::size_t r = 40; r < 80; ++r) {
        m.learn(d.x[r], d.y[r], d.dt[r], d.w[r], out);
        m.error_inflation(1.4, infl);
        m.error_inflation_exact(infl);
        m.score_grid(d.x[r], grid);
        // Settling only now and then covers both cases: a solve that follows folded jobs and one
        // that follows jobs still pending.
        if (r % 7 == 0) m.settle_readiness();
      }
      EXPECT_EQ(allocations() - before, 0u);
      EXPECT_EQ(m.rows_since_solve, 0u);

      // A copy shares the pending jobs: the original's next solves must not
      // overwrite what the copy reads.
      const kc::EwRidge copy = m;
      std::vector<double> want, got;
      copy.error_inflation_exact(want);
      const auto support = copy.grid_support();
      // Ten more solves by the original. If it reused the job objects while the copy still held
      // them, the copy's second reading would change.
      feed(m, d, 80, 90);
      copy.error_inflation_exact(got);
      EXPECT_EQ(got, want);
      // Bit for bit: the lists hold NaN where a column is not in the set.
      auto bits = [](const std::optional<std::vector<std::vector<double>>>& lists) {
        std::vector<std::uint64_t> b;
        if (lists)
          for (const auto& l : *lists)
            for (double v : l) b.push_back(std::bit_cast<std::uint64_t>(v));
        return b;
      };
      EXPECT_EQ(bits(copy.grid_support()), bits(support));
      m.error_inflation_exact(got);
      // The original has to have moved on, otherwise the copy's unchanged values would prove
      // nothing.
      EXPECT_NE(got, want);
    }
  }
}

// Bit patterns of lists of doubles, end to end (0 and -0 differ, NaN equal).
std::vector<std::uint64_t> bits_of(const std::vector<double>& v) {
  std::vector<std::uint64_t> b;
  for (double x : v) b.push_back(std::bit_cast<std::uint64_t>(x));
  return b;
}
std::vector<std::uint64_t> bits_of(const std::optional<std::vector<std::vector<double>>>& lists) {
  // The lists are joined into one, so a missing value and an empty one look alike, and so do lists
  // cut at different places. NaN matches only when its bit pattern is the same.
  std::vector<std::uint64_t> b;
  if (lists)
    for (const auto& l : *lists)
      for (double x : l) b.push_back(std::bit_cast<std::uint64_t>(x));
  return b;
}

// The usual model (no window, no sets, one ridge value, a few targets and
// columns, its systems not kept) solves on a path of its own; one feature set
// listing every feature in order asks for the same fit and sends it down the
// general one. Both must give the same bits everywhere: predictions,
// coefficients, readiness, gate readings and failure counts.
TEST(EwRidge, DirectSolveGivesTheBitsOfTheGeneralOne) {
  struct Case {
    const char* name;
    std::size_t nf, nt;
    // An empty function leaves the base configuration as it is, which is why it is tested before
    // the call further down.
    std::function<void(kc::EwRidgeCfg&)> set;
    // Sets feature 0 to the same value in all rows, for the cases where a column without spread
    // must be dropped or makes the system singular.
    bool constant_column = false;
    std::vector<double> miss = {};
  };
  const std::vector<Case> cases = {
      {"plain", 3, 1, {}},
      {"no intercept", 3, 1, [](kc::EwRidgeCfg& c) { c.add_intercept = false; }},
      {"standardised, a constant column", 3, 1, [](kc::EwRidgeCfg& c) { c.standardize = true; }, true},
      {"standardised, no intercept", 3, 1,
       [](kc::EwRidgeCfg& c) {
         c.standardize = true;
         c.add_intercept = false;
       },
       true},
      {"ridge_decay", 3, 1, [](kc::EwRidgeCfg& c) { c.ridge_decay = true; }},
      {"priors, two targets with gaps", 3, 2,
       [](kc::EwRidgeCfg& c) { c.coef_prior = std::vector<std::vector<double>>{{1, 0.5, -0.5, 0}, {0, 0.2, 0, -1}}; },
       false, {0.1, 0.3}},
      {"pairwise, two targets with gaps", 3, 2,
       [](kc::EwRidgeCfg& c) { c.target_gaps = kc::TargetGaps::pairwise; }, false, {0.1, 0.3}},
      {"no ridge, a constant column (jitter)", 3, 1, [](kc::EwRidgeCfg& c) { c.ridge = {0.0}; }, true},
      {"four targets", 2, 4, {}, false, {0.0, 0.2, 0.5, 0.9}},
      {"standardised, its one column constant (an empty system)", 1, 1,
       [](kc::EwRidgeCfg& c) { c.standardize = true; }, true},
      {"one column", 1, 1, {}},
      {"twelve columns", 12, 1, {}},
      {"thirteen columns (general on both sides)", 13, 1, {}},
  };
  for (const Case& cs : cases) {
    for (bool keep : {false, true}) {
      SCOPED_TRACE(std::string(cs.name) + (keep ? ", systems kept (general on both sides)" : ""));
      Data d = make_data(130, cs.nf, cs.nt, 21, cs.miss);
      if (cs.constant_column)
        for (auto& x : d.x) x[0] = 2.0;
      kc::EwRidgeCfg cfg = base_cfg(cs.nf, cs.nt);
      if (cs.set) cs.set(cfg);
      kc::EwRidgeCfg all_set = cfg;
      all_set.feature_sets = {{"all", {}}};
      // Lists all features in ascending order. The order matters: it keeps the arithmetic in the
      // same sequence, without which equality to the last bit could not be expected.
      for (std::uint64_t f = 0; f < cs.nf; ++f) all_set.feature_sets[0].indices.push_back(f);
      kc::EwRidge general = build(all_set, keep);
      kc::EwRidge direct = build(cfg, keep);
      general.update();  // before any data: lambda = 0 skips, empty systems
      direct.update();
      ASSERT_EQ(bits_of(direct.beta), bits_of(general.beta));
      std::vector<double> out_g, out_d, infl_g, infl_d;
      std::optional<kc::EwRidge> copy;
      std::vector<std::uint64_t> copy_support;
      for (std::size_t r = 0; r < d.x.size(); ++r) {
        general.learn(d.x[r], d.y[r], d.dt[r], d.w[r], out_g);
        direct.learn(d.x[r], d.y[r], d.dt[r], d.w[r], out_d);
        ASSERT_EQ(bits_of(out_d), bits_of(out_g)) << "row " << r;
        ASSERT_EQ(bits_of(direct.beta), bits_of(general.beta)) << "row " << r;
        // Reads readiness on every fifth row only, so solves are also compared when the jobs of
        // the solve before were not forced. Both models get the same calls in the same order, as a
        // reading can change what is pending.
        if (r % 5 == 0) {
          general.error_inflation(1.05, infl_g);
          direct.error_inflation(1.05, infl_d);
          ASSERT_EQ(bits_of(infl_d), bits_of(infl_g)) << "row " << r;
          general.error_inflation_exact(infl_g);
          direct.error_inflation_exact(infl_d);
          ASSERT_EQ(bits_of(infl_d), bits_of(infl_g)) << "row " << r;
          ASSERT_EQ(kc::inflation_clear_below(direct, 1.05), kc::inflation_clear_below(general, 1.05));
          general.score_grid(d.x[r], infl_g);
          direct.score_grid(d.x[r], infl_d);
          ASSERT_EQ(bits_of(infl_d), bits_of(infl_g)) << "row " << r;
        }
        if (r % 17 == 0) {
          general.settle_readiness();
          direct.settle_readiness();
        }
        if (r == 60) {
          // A copy shares the pending job: later solves must not touch it.
          copy.emplace(direct);
          copy_support = bits_of(copy->grid_support());
        }
        if (r > 60) {
          ASSERT_EQ(bits_of(copy->grid_support()), copy_support);
        }
      }
      EXPECT_EQ(bits_of(direct.grid_support()), bits_of(general.grid_support()));
      general.settle_readiness();
      direct.settle_readiness();
      EXPECT_EQ(bits_of(direct.ready.edf), bits_of(general.ready.edf));
      // The settled support is a plain list of lists; wrapping it in an optional lets it use the
      // same conversion as grid_support.
      EXPECT_EQ(bits_of(std::optional(direct.ready.support)), bits_of(std::optional(general.ready.support)));
      EXPECT_EQ(direct.ready.system_of, general.ready.system_of);
      EXPECT_EQ(direct.ready.systems, general.ready.systems);
      EXPECT_EQ(direct.cache.size(), general.cache.size());
      EXPECT_EQ(direct.solve_failures, general.solve_failures);
      // Finds the singular case by a word in its name, so renaming that case would silently drop
      // this check. It makes sure that failing solves did occur and the two paths were compared on
      // them.
      if (std::string(cs.name).find("jitter") != std::string::npos) {
        EXPECT_GT(direct.solve_failures, 0u);
      }
    }
  }
}

// The direct path allocates nothing per solve once warm, settling included:
// a settled job goes back to the thread for the next solve.
TEST(EwRidge, DirectSolvesAllocateNothingOnceWarm) {
  const Data d = make_data(120, 4, 2, 7, {0.0, 0.2});
  kc::EwRidgeCfg cfg = base_cfg(4, 2);
  cfg.solve_every = 0.0;
  // The factor is not kept, because the direct path serves only models that do not keep their
  // systems.
  kc::EwRidge m = build(cfg, false);
  std::vector<double> out, infl;
  feed(m, d, 0, 40);
  m.error_inflation_exact(infl);
  m.settle_readiness();
  // The warm-up settles, solves five more rows and settles again, so that a settled job has
  // already gone through reuse once before the count starts.
  feed(m, d, 40, 45);
  m.score(d.x[0], out);
  m.settle_readiness();
  const std::uint64_t before = allocations();
  for (std::size_t r = 45; r < 100; ++r) {
    m.learn(d.x[r], d.y[r], d.dt[r], d.w[r], out);
    m.error_inflation(1.4, infl);
    m.error_inflation_exact(infl);
    if (r % 7 == 0) m.settle_readiness();
  }
  EXPECT_EQ(allocations() - before, 0u);
  EXPECT_EQ(m.rows_since_solve, 0u);
}

// With a window, a row between solves allocates only when it takes a
// snapshot (the ring grows by one); the window's weights and readouts read
// the ring in place.
TEST(EwRidge, WindowedRowsBetweenSolvesAllocateOnlyForSnapshots) {
  const Data d = make_data(120, 4, 2, 5, {0.0, 0.2});
  for (bool pairwise : {false, true}) {
    SCOPED_TRACE(pairwise ? "pairwise" : "own_rows");
    kc::EwRidgeCfg cfg = base_cfg(4, 2);
    cfg.ridge = {0.1, 1.0};
    cfg.target_gaps = pairwise ? kc::TargetGaps::pairwise : kc::TargetGaps::own_rows;
    cfg.solve_every = 1e9;
    cfg.window = 10.0;
    // One row in four takes a snapshot, so about 75 of the 100 measured rows are quiet and about
    // 25 are not. The lower limits after the loop leave room around these numbers.
    cfg.window_every = 4;
    kc::EwRidge m = build(cfg);
    std::vector<double> out, infl, grid, weights;
    feed(m, d, 0, 20);
    m.error_inflation_exact(infl);
    m.score_grid(d.x[0], grid);
    m.target_weights_into(weights);
    std::size_t quiet = 0, snaps = 0;
    for (std::size_t r = 20; r < d.x.size(); ++r) {
      // Counted per row rather than over the loop, since the snapshot rows in between are allowed
      // to allocate.
      const std::uint64_t before = allocations();
      m.learn(d.x[r], d.y[r], d.dt[r], d.w[r], out);
      m.error_inflation(1.4, infl);
      m.error_inflation_exact(infl);
      m.score_grid(d.x[r], grid);
      m.target_weights_into(weights);
      // The counter of rows since the last snapshot is 0 right after learn only when this row took
      // one.
      if (m.win->snaps.since == 0) {
        ++snaps;
        continue;
      }
      ++quiet;
      EXPECT_EQ(allocations() - before, 0u) << "row " << r;
      EXPECT_LT(m.effective_weight(), m.acc.cross.w);  // the window is what is read
    }
    EXPECT_GT(quiet, 50u);
    EXPECT_GT(snaps, 15u);
    // Old snapshots must be dropped. Four rows span at least 2 clock units, so a window of 10
    // needs only a handful of them, however long the stream.
    EXPECT_LT(m.win->snaps.ring.size(), 10u);
    EXPECT_EQ(m.rows_since_solve, d.x.size() - 1);  // one solve, at the first row
  }
}

// ---- readiness ----

TEST(EwRidge, ErrorInflationFromEffectiveDegreesOfFreedom) {
  const Data d = make_data(60, 3, 1, 31);
  const std::vector<double> a = factors(d, kc::Decay::halflife(15.0));
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "keep_factor" : "no factor kept");
    kc::EwRidgeCfg cfg = base_cfg(3, 1);
    cfg.ridge = {0.0, 0.3};
    kc::EwRidge m = build(cfg, keep);
    feed(m, d, 0, d.x.size());
    std::vector<double> infl, grid;
    m.error_inflation_exact(infl);
    const CentredRef r0 = centred_ref(d, a, 0, 0.0, false);
    const CentredRef r1 = centred_ref(d, a, 0, 0.3, false);
    // lambda 0: every column adds 1, so edf = k + 1: the bound itself.
    EXPECT_NEAR(infl[0], std::sqrt(4.0 / r0.n_kish + 1), 1e-12);
    EXPECT_NEAR(infl[1], std::sqrt(r1.edf / r1.n_kish + 1), 1e-10);
    // The row-dependent inflation needs the kept factors.
    m.score_grid(d.x[0], grid);
    if (!keep) {
      // The exact inflation works from the edf alone and needs no factor, but the row-dependent
      // one solves with the system matrix and reports infinity when that was not kept.
      EXPECT_EQ(grid, std::vector<double>(2, kInf));
      continue;
    }
    // The row's distance from the gram's means, not from zero, enters the quadratic form q' A^-1
    // q. With a value of 3 on 20 effective rows the inflation is sqrt(4 / 20 + 1); a row at the
    // means has only the intercept's share.
    std::vector<LD> q(3);
    for (std::size_t i = 0; i < 3; ++i) q[i] = d.x[0][i] - r1.feat_mean[i];
    const std::vector<LD> sol = solve_ref(r1.a, q, 3, 1);
    LD dq = 0;
    for (std::size_t i = 0; i < 3; ++i) dq += q[i] * sol[i];
    EXPECT_NEAR(grid[1], std::sqrt(double((dq + 1) / r1.n_kish + 1)), 1e-10);
  }
}

TEST(EwRidge, ErrorInflationIsInfiniteUntilReady) {
  const Data d = make_data(20, 2, 1, 2);
  kc::EwRidgeCfg cfg = base_cfg(2, 1);
  cfg.min_periods = 1e9;
  kc::EwRidge m = build(cfg);
  feed(m, d, 0, 20);
  ASSERT_TRUE(m.beta);  // solved on every row, but below min_periods
  std::vector<double> out;
  m.error_inflation_exact(out);
  EXPECT_EQ(out, std::vector<double>{kInf});
  m.score_grid(d.x[0], out);
  EXPECT_EQ(out, std::vector<double>{kInf});
  // A gram without squared weights has no Kish size: +inf, job left alone.
  kc::EwRidge m2 = build(base_cfg(2, 1));
  feed(m2, d, 0, 20);
  // Removes the squared weights by hand after the solve, so a job is pending while the size it
  // would be divided by is unknown.
  m2.acc.grams.grams[0].q_sum.reset();
  // No bound can lie below minus infinity, so this level would normally force the exact value. The
  // job must still stay uncomputed, because infinity is the answer whatever its result.
  m2.error_inflation(-kInf, out);
  EXPECT_EQ(out, std::vector<double>{kInf});
  ASSERT_TRUE(m2.ready.pending[0]);
  EXPECT_FALSE(m2.ready.pending[0]->computed());
}

TEST(EwRidge, CheapBoundOnlyDecidesTheGate) {
  const Data d = make_data(200, 3, 1, 41);
  kc::EwRidge m = build(base_cfg(3, 1));
  feed(m, d, 0, d.x.size());
  ASSERT_TRUE(m.ready.pending[0]);
  ASSERT_FALSE(m.ready.pending[0]->computed());
  std::vector<double> gate, exact;
  // The bound replaces the edf by its largest possible value and costs no matrix work. When even
  // that is below the level, the exact value must be too, so the job can wait.
  m.error_inflation(10.0, gate);  // far above the bound: the job stays pending
  EXPECT_FALSE(m.ready.pending[0]->computed());
  m.error_inflation_exact(exact);
  EXPECT_TRUE(m.ready.pending[0]->computed());
  // The gate list may hold the bound instead of the exact value, so it is fit only for comparison
  // with the level it was asked for, not for output.
  EXPECT_GE(gate[0], exact[0]);
  EXPECT_LT(gate[0], 10.0);
}

// At levels around the bound and around the exact value the gate passes a
// slot exactly when its exact inflation is below the level, whichever of the
// shortcut, the bound or the exact value decides it.
TEST(EwRidge, GateAtLevelsAroundTheBoundFollowsTheExactValue) {
  const Data d = make_data(200, 3, 1, 41);
  // A new model for each level, because a gate reading may compute the job and the next level
  // would then no longer meet a pending one.
  auto fed = [&] {
    kc::EwRidge m = build(base_cfg(3, 1));
    feed(m, d, 0, d.x.size());
    return m;
  };
  // The probe is only looked at; the exact value below comes from another model so that the
  // probe's job stays untouched.
  const kc::EwRidge probe = fed();
  ASSERT_TRUE(probe.ready.pending[0]);
  const kc::ReadinessJob& job = *probe.ready.pending[0];
  const kc::EwCov& g = probe.acc.grams.grams[probe.acc.grams.of[0]];
  const double nk = (g.w_sum * g.w_sum) / *g.q_sum;
  // The same formula the gate uses, with the number of columns plus the base share in place of the
  // edf. Three columns and a base of 1 on 20 effective rows give sqrt(4 / 20 + 1).
  const double bound = std::sqrt((static_cast<double>(job.k) + job.base) / nk + 1.0);
  std::vector<double> exact;
  fed().error_inflation_exact(exact);
  // The two must differ, or the levels around the bound and around the exact value would test the
  // same place.
  ASSERT_LT(exact[0], bound);
  for (double at : {bound, exact[0]}) {
    // The factors go from a relative distance of 1e-9 down to about the rounding of a double,
    // where a bound without a margin could decide differently from the exact value.
    for (double f : {1 - 1e-9, 1 - 1e-12, 1 - 1e-15, 1.0, 1 + 1e-15, 1 + 1e-12, 1 + 1e-11, 1 + 1e-9, 1.01}) {
      // Also tries the neighbouring doubles on both sides, so a level equal to the value and one a
      // single step away are both covered.
      for (double level : {at * f, std::nextafter(at * f, 0.0), std::nextafter(at * f, 9.0)}) {
        kc::EwRidge m = fed();
        // The row loop's short reading clears a slot only below the level,
        // and does whenever the bound leaves the margin.
        const bool clear = kc::inflation_clear_below(m, level);
        if (clear) {
          EXPECT_LT(exact[0], level) << std::hexfloat << "level " << level;
        }
        std::vector<double> gate;
        m.error_inflation(level, gate);
        // Only the decision is compared. The values may differ, since the gate may hold the bound.
        EXPECT_EQ(gate[0] < level, exact[0] < level) << std::hexfloat << "level " << level;
        if (level > bound * (1 + 1e-9)) {
          EXPECT_TRUE(clear) << "level " << level;
          EXPECT_FALSE(m.ready.pending[0]->computed()) << "level " << level;
        }
      }
    }
  }
}

// The short reading stands aside (false) wherever the quick test cannot
// settle every slot, whatever the level: the full reading then decides.
TEST(EwRidge, ShortGateReadingLeavesTheRestToTheFullOne) {
  const Data d = make_data(200, 3, 2, 43);
  kc::EwRidgeCfg cfg = base_cfg(3, 2);
  cfg.ridge = {0.1, 1.0};
  auto fed = [&](const kc::EwRidgeCfg& c, std::size_t rows) {
    kc::EwRidge m = build(c);
    feed(m, d, 0, rows);
    return m;
  };
  // The unchanged model passes at this level, so each refusal below is due to the one change its
  // case makes.
  ASSERT_TRUE(kc::inflation_clear_below(fed(cfg, 200), 10.0));
  struct Case {
    const char* what;
    std::function<void(kc::EwRidge&)> change;
    kc::EwRidgeCfg cfg;
  };
  kc::EwRidgeCfg windowed = cfg;
  windowed.window = 50.0;
  kc::EwRidgeCfg unready = cfg;
  unready.min_periods = 1e9;
  const std::vector<Case> cases = {
      {"a job already computed", [](kc::EwRidge& m) { m.ready.pending[3]->result(); }, cfg},
      {"readiness settled", [](kc::EwRidge& m) { m.settle_readiness(); }, cfg},
      {"a gram without squared weights", [](kc::EwRidge& m) { m.acc.grams.grams.back().q_sum.reset(); }, cfg},
      {"not solved yet", [](kc::EwRidge& m) { m.beta.reset(); }, cfg},
      {"a window", [](kc::EwRidge&) {}, windowed},
      {"below min_periods", [](kc::EwRidge&) {}, unready},
  };
  for (const Case& c : cases) {
    kc::EwRidge m = fed(c.cfg, 200);
    c.change(m);
    EXPECT_FALSE(kc::inflation_clear_below(m, 10.0)) << c.what;
  }
  // A level the bound cannot clear, and one that leaves no room at all.
  EXPECT_FALSE(kc::inflation_clear_below(fed(cfg, 200), 1.0 + 1e-6));
  // The inflation is the square root of 1 plus something that is not negative, so nothing can be
  // below 1. A NaN level must refuse as well, although comparisons with it are false whichever way
  // they are written.
  EXPECT_FALSE(kc::inflation_clear_below(fed(cfg, 200), 1.0));
  EXPECT_FALSE(kc::inflation_clear_below(fed(cfg, 200), std::nan("")));
}

TEST(EwRidge, SettleFoldsResultsAndIsIdempotent) {
  const Data d = make_data(50, 3, 2, 6);
  kc::EwRidgeCfg cfg = base_cfg(3, 2);
  cfg.ridge = {0.1, 1.0};
  kc::EwRidge m = build(cfg);
  feed(m, d, 0, 50);
  // Taken before settling: the support is then read from the jobs, and must match what settling
  // writes into the record.
  const auto support = m.grid_support();
  std::vector<double> before;
  m.error_inflation_exact(before);
  m.ready.settle();
  for (const auto& j : m.ready.pending) { EXPECT_FALSE(j); }
  EXPECT_TRUE(same(m.ready.support, *support));
  const kc::Readiness once = m.ready;
  // The second call finds no pending job and must leave the record alone. Callers can settle at a
  // block end without knowing whether it was done before.
  m.ready.settle();
  EXPECT_TRUE(same(m.ready, once));
  std::vector<double> after;
  m.error_inflation_exact(after);
  EXPECT_TRUE(same(after, before));
}

TEST(EwRidge, SetKeepFactorFalseDropsSystemsOnly) {
  const Data d = make_data(30, 2, 1, 6);
  kc::EwRidge m = build(base_cfg(2, 1));
  feed(m, d, 0, 30);
  // Folds the jobs first, so that the edf and support lists hold final values to compare once the
  // systems are gone.
  m.ready.settle();
  ASSERT_FALSE(m.ready.systems.empty());
  const auto edf = m.ready.edf;
  const auto support = m.ready.support;
  const auto system_of = m.ready.system_of;
  m.set_keep_factor(false);
  EXPECT_TRUE(m.ready.systems.empty());
  EXPECT_TRUE(m.cache.empty());
  EXPECT_TRUE(same(m.ready.edf, edf));
  EXPECT_TRUE(same(m.ready.support, support));
  EXPECT_EQ(m.ready.system_of, system_of);
}

// Copies share their pending jobs; forcing one from several threads at once
// computes it once and every reader sees the same result.
TEST(EwRidge, SharedJobsAreForcedOnceAcrossThreads) {
  const Data d = make_data(80, 6, 1, 13);
  kc::EwRidge live = build(base_cfg(6, 1));
  feed(live, d, 0, 80);
  std::vector<kc::EwRidge> copies(6, live);
  // Confirms that the copies hold the same job object; with separate jobs the threads below would
  // not contend for anything.
  ASSERT_EQ(copies[0].ready.pending[0].get(), live.ready.pending[0].get());
  std::atomic<int> go{0};
  std::vector<std::vector<double>> results(copies.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < copies.size(); ++i)
    threads.emplace_back([&, i] {
      go.fetch_add(1);
      // Spins until all threads have arrived, so they force the job as close together as possible
      // instead of one after another.
      while (go.load() < int(copies.size())) {
      }
      // Odd threads come in through the inflation, even ones through the support and a saved
      // state, so different readers race for the same job.
      if (i % 2) {
        copies[i].error_inflation_exact(results[i]);
      } else {
        results[i] = (*copies[i].grid_support())[0];
        results[i].push_back(copies[i].to_state().ready.edf[0]);
      }
    });
  // All threads must have ended before their results, which are written without a lock, are read
  // here.
  for (auto& t : threads) t.join();
  EXPECT_TRUE(live.ready.pending[0]->computed());
  const kc::EdfResult& r = live.ready.pending[0]->result();
  std::vector<double> want_support = r.support;
  want_support.push_back(r.edf);
  std::vector<double> want_infl;
  live.error_inflation_exact(want_infl);
  for (std::size_t i = 0; i < copies.size(); ++i) { EXPECT_TRUE(same(results[i], i % 2 ? want_infl : want_support)); }
}

// Everything a stream emits for a row is the same however the rows are cut
// into blocks (the blocks settle at their ends) and whether the model was
// saved and restored in between.
TEST(EwRidge, EmittedValuesDoNotDependOnBlocksOrSaves) {
  const Data d = make_data(160, 3, 2, 77, {0.0, 0.2});
  kc::EwRidgeCfg cfg = base_cfg(3, 2);
  cfg.ridge = {0.05, 1.0};
  cfg.solve_every = 2.5;
  cfg.min_periods = 2.0;
  const double level = 1.4142135623730951;

  // Everything the stream emits, one entry per row except for the support, which adds nothing
  // before the first solve and several lists per row after it.
  struct Trace {
    std::vector<std::vector<double>> pred, exact, grid, support;
    std::vector<std::vector<bool>> withheld;
    std::size_t bounded = 0;  // rows whose gate list held a cheap bound
  };
  auto run = [&](std::size_t block, std::size_t save_at) {
    kc::EwRidge m = build(cfg);
    Trace tr;
    std::vector<double> out, v;
    for (std::size_t r = 0; r < d.x.size(); ++r) {
      // With SIZE_MAX the row is never reached, which means a run without a save.
      if (r == save_at) {
        auto restored = kc::EwRidge::from_state(20, m.to_state());
        m = std::move(restored).value();
        // The restored model must hold its factors, otherwise score_grid would answer infinity and
        // the grid lists could not match.
        m.set_keep_factor(true);
      }
      // The gate reading has to come before the exact one. Once the exact reading has computed the
      // jobs, no cheap bound would be left to observe.
      m.error_inflation(level, v);
      std::vector<bool> held;
      for (double x : v) held.push_back(x >= level);
      tr.withheld.push_back(held);
      std::vector<double> gate = v;
      m.error_inflation_exact(v);
      tr.exact.push_back(v);
      // A difference between the two lists means that at least one slot of the gate list was a
      // bound.
      if (!same(gate, v)) ++tr.bounded;
      m.score_grid(d.x[r], v);
      tr.grid.push_back(v);
      if (auto s = m.grid_support())
        for (const auto& l : *s) tr.support.push_back(l);
      m.learn(d.x[r], d.y[r], d.dt[r], d.w[r], out);
      tr.pred.push_back(out);
      if ((r + 1) % block == 0) m.ready.settle();
    }
    return tr;
  };
  // Blocks of one row settle after each row, so the gate finds finished values only. That is why
  // the reference run counts no bounds at the end.
  const Trace ref = run(1, SIZE_MAX);
  for (auto [block, save] : std::vector<std::pair<std::size_t, std::size_t>>{
           {7, SIZE_MAX}, {1000, SIZE_MAX}, {13, 61}, {1000, 90}}) {
    SCOPED_TRACE(::testing::Message() << "block " << block << " save " << save);
    const Trace tr = run(block, save);
    EXPECT_TRUE(same(tr.pred, ref.pred));
    EXPECT_TRUE(same(tr.exact, ref.exact));
    EXPECT_TRUE(same(tr.grid, ref.grid));
    EXPECT_TRUE(same(tr.support, ref.support));
    EXPECT_EQ(tr.withheld, ref.withheld);
    // A block of 1000 is longer than the stream, so nothing is settled and the first gate reading
    // after a solve meets pending jobs.
    if (block == 1000 && save == SIZE_MAX) {
      EXPECT_GT(tr.bounded, 0u);  // the cheap bound did stand in for values
    }
  }
  EXPECT_EQ(ref.bounded, 0u);
}

// ---- window ----

TEST(EwRidge, WindowSolvesOnTheRowsAfterTheOldestSnapshot) {
  const Data d = make_data(60, 2, 1, 19);
  kc::EwRidgeCfg cfg = base_cfg(2, 1);
  // The half-life is much longer than the window, so rows outside the window would still carry
  // real weight if they were not cut off.
  cfg.decay = kc::Decay::halflife(30.0);
  cfg.window = 8.0;
  kc::EwRidge m = build(cfg);
  Data unit = d;
  for (auto& dt : unit.dt) dt = 1.0;
  feed(m, unit, 0, unit.x.size());
  // Snapshots at every row; the oldest kept is 8 clock units back, taken
  // before its row was learned: the window holds the last 9 rows.
  ASSERT_EQ(m.win->snaps.ring.front().first, m.win->clock - 8.0);
  const std::vector<double> a = factors(unit, cfg.decay);
  // The last row's predecessors at distances 1 to 8 plus the row itself: with the clock at 60
  // these are the rows at 52 to 60, nine in all.
  const std::size_t from = unit.x.size() - 9;
  const CentredRef ref = centred_ref(unit, a, 0, 0.3, false, from);
  expect_close((*m.beta)[0], ref.beta, 1e-7, "window beta");
  std::vector<std::vector<double>> rows;
  std::vector<bool> use;
  rows_of_target(unit, 0, rows, use);
  EXPECT_NEAR(m.effective_weight(), double(testref::weighted(rows, a, unit.w, from).w), 1e-9);
  // The model reads its weights by the same rule as the window kernel.
  const auto& front = m.win->snaps.ring.front();
  // The snapshot has to be decayed by the time passed since it was taken before it can be set
  // against the live moments. The equality further down is exact, so both readers must do the same
  // arithmetic.
  const auto kw = kc::window_target_weights(
      m.acc, front.second.acc, kc::decay_factor(cfg.decay, m.win->clock - front.first));
  ASSERT_TRUE(kw);
  std::vector<double> weights;
  m.target_weights_into(weights);
  EXPECT_EQ(m.effective_weight(), kw->first);
  EXPECT_EQ(weights, kw->second);
  std::vector<double> infl;
  m.error_inflation_exact(infl);
  EXPECT_NEAR(infl[0], std::sqrt(ref.edf / ref.n_kish + 1), 1e-7);
  // The window forecast reports the ring without its payloads.
  const auto held = m.window_held();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->ring.snaps.ring.size(), m.win->snaps.ring.size());
  EXPECT_EQ(held->snapshot_bytes, kc::held_bytes_when_split(m.win->snaps.ring.back().second.acc) + 16);
}

TEST(EwRidge, EmptyWindowLeavesNaNCoefficients) {
  kc::EwRidgeCfg cfg = base_cfg(2, 1);
  // With one clock unit per row the window spans only the newest rows, so five rows of weight 0
  // are enough to push out everything that had weight.
  cfg.window = 2.0;
  kc::EwRidge m = build(cfg);
  Data d = make_data(10, 2, 1, 1);
  for (auto& dt : d.dt) dt = 1.0;
  feed(m, d, 0, 10);
  ASSERT_TRUE(m.beta);
  // Rows of zero weight until the window holds no weight at all.
  Data z = d;
  for (auto& w : z.w) w = 0.0;
  feed(m, z, 0, 5);
  // Set by hand so that the final check can tell whether update resets the counter even when there
  // was nothing to solve.
  m.rows_since_solve = 3;
  m.update();
  EXPECT_EQ(m.effective_weight(), 0.0);
  // The old coefficients must not survive: an empty window has no fit, and keeping them would
  // present stale values as current.
  for (double v : (*m.beta)[0]) { EXPECT_TRUE(std::isnan(v)); }
  EXPECT_EQ(m.rows_since_solve, 0u);
}

// ---- session blend ----

TEST(EwRidge, SessionShrinkPoolsLiveAndSlowMoments) {
  const Data d = make_data(70, 2, 1, 23);
  for (double s : {0.0, 0.4, 1.0}) {
    SCOPED_TRACE(s);
    kc::EwRidgeCfg cfg = base_cfg(2, 1);
    cfg.session_shrink = s;
    cfg.long_halflife = 200.0;
    cfg.solve_every = 1e9;
    kc::EwRidge m = build(cfg);
    feed(m, d, 0, d.x.size());
    // Copied before the blend, to show that a share of 0 changes no part of the state, counters
    // included.
    const kc::EwRidge before = m;
    m.session_shrink();
    if (s == 0) {
      EXPECT_TRUE(same(m, before));
      continue;
    }
    // Reference: the live rows weighted (1 - s), the slow rows weighted s,
    // pooled into one set.
    const std::vector<double> af = factors(d, cfg.decay);
    const std::vector<double> as = factors(d, kc::Decay::halflife(200.0));
    std::vector<std::vector<double>> rows;
    std::vector<double> w;
    LD tail_f = 1, tail_s = 1;
    // Goes from the newest row back. The tails are multiplied after use, because a row's own
    // factor decays only the rows before it.
    for (std::size_t r = d.x.size(); r-- > 0;) {
      // The leading 1 puts the features at columns 1 and 2, as in the gram with its intercept, and
      // the target at column 3.
      std::vector<double> row = {1.0, d.x[r][0], d.x[r][1], *d.y[r][0]};
      rows.push_back(row);
      w.push_back(double((1 - s) * d.w[r] * tail_f));
      rows.push_back(row);
      w.push_back(double(s * d.w[r] * tail_s));
      tail_f *= af[r];
      tail_s *= as[r];
    }
    // The weights already contain all the decay, so the factors are all 1.
    const testref::Weighted ref = testref::weighted(rows, std::vector<double>(rows.size(), 1.0), w, 0);
    const kc::EwCov& g = m.acc.grams.grams[0];
    EXPECT_NEAR(g.w_sum, double(ref.w), 1e-10 * double(ref.w));
    for (std::size_t i = 1; i < 3; ++i) {
      EXPECT_NEAR(g.m[i], ref.mean(i), 1e-10);
      for (std::size_t j = 1; j < 3; ++j) { EXPECT_NEAR(g.c[i * 3 + j], ref.cov(i, j), 1e-9); }
      EXPECT_NEAR(m.acc.cross.c[0][i], ref.cov(i, 3), 1e-9);
    }
    EXPECT_NEAR(m.acc.cross.my[0], ref.mean(3), 1e-10);
    EXPECT_EQ(m.rows_since_solve, 0u);  // re-solved at once
    if (s == 1) {
      // At s = 1 the live side has no share left, so the result must be the slow twin's numbers
      // exactly, without rounding from a pooled sum.
      EXPECT_EQ(g.w_sum, m.slow->grams.grams[0].w_sum);
      EXPECT_EQ(m.acc.wj, m.slow->wj);
    }
  }
  // Squared weights are tracked only when both grams track them.
  kc::EwRidgeCfg cfg = base_cfg(2, 1);
  cfg.session_shrink = 0.5;
  cfg.long_halflife = 100.0;
  kc::EwRidge m = build(cfg);
  feed(m, d, 0, 20);
  // With the squared weights missing on one side, a pooled sum would be too small and the sample
  // size too large. The blend must drop the figure, and the gram then reports no Kish size.
  m.slow->grams.grams[0].q_sum.reset();
  m.session_shrink();
  EXPECT_FALSE(m.acc.grams.grams[0].q_sum);
  EXPECT_FALSE(m.gram_n_kish()[0]);
}

// ---- restore ----

TEST(EwRidge, RestoreContinuesExactly) {
  const Data d = make_data(90, 3, 2, 5, {0.0, 0.3});
  kc::EwRidgeCfg cfg = base_cfg(3, 2);
  cfg.window = 20.0;
  // A snapshot every third row means that the save falls between snapshots at some point of the
  // cycle, so the ring's counter has to be restored too.
  cfg.window_every = 3;
  kc::EwRidge a = build(cfg);
  feed(a, d, 0, 50);
  auto r = kc::EwRidge::from_state(20, a.to_state());
  ASSERT_TRUE(r.ok());
  kc::EwRidge b = std::move(r).value();
  feed(a, d, 50, 90);
  feed(b, d, 50, 90);
  // Both sides are settled because the comparison does not look at pending jobs, and the two may
  // have different ones open.
  a.ready.settle();
  b.ready.settle();
  EXPECT_TRUE(same(a, b));
}

TEST(EwRidge, RestoreOfOldLayoutAddsMeansIntoTargetRows) {
  const Data d = make_data(20, 2, 1, 5);
  kc::EwRidge a = build(base_cfg(2, 1));
  feed(a, d, 0, 20);
  kc::EwRidge old = a.to_state();
  // Rebuilds the earlier layout, in which a target's row holds its distance from the common means:
  // a mean of 5 beside a common mean of 2 is stored as 3. Restoring under schema 16 must add the 2
  // back.
  for (std::size_t k = 0; k < 3; ++k) old.acc.cross.mj[0][k] -= old.acc.cross.m[k];
  auto r = kc::EwRidge::from_state(16, old);
  ASSERT_TRUE(r.ok());
  const kc::EwRidge& b = r.value();
  for (std::size_t k = 0; k < 3; ++k) { EXPECT_NEAR(b.acc.cross.mj[0][k], a.acc.cross.mj[0][k], 1e-12); }
}

TEST(EwRidge, RestoreRefusesMalformedStates) {
  const Data d = make_data(40, 3, 2, 29, {0.0, 0.3});
  // Two saved models are needed, since a window and the slow twin exclude each other. Two targets
  // times two ridge values give the windowed one four slots.
  kc::EwRidgeCfg wcfg = base_cfg(3, 2);
  wcfg.window = 10.0;
  wcfg.ridge = {0.1, 1.0};
  kc::EwRidge windowed = build(wcfg);
  feed(windowed, d, 0, 40);
  kc::EwRidgeCfg scfg = base_cfg(3, 2);
  scfg.session_shrink = 0.5;
  scfg.long_halflife = 100.0;
  kc::EwRidge shrinking = build(scfg);
  feed(shrinking, d, 0, 40);

  // The expected messages name the group at fault, not the field, so many different defects share
  // one error.
  const auto acc = kc::StateError::invalid("ew_ridge: the accumulators have the wrong shape");
  const auto coef = kc::StateError::invalid("ew_ridge: the coefficients have the wrong shape");
  const auto ready = kc::StateError::invalid("ew_ridge: the readiness record has the wrong shape");
  // The base is whether the saved model is the windowed one (else the shrinking one).
  const std::vector<model_tests::RestoreCase<kc::EwRidge>> cases = {
      {"schema 13", true, 13, [](auto&) {}, kc::StateError::schema(13)},
      {"schema 21", true, 21, [](auto&) {}, kc::StateError::schema(21)},
      {"untouched", true, 20, [](auto&) {}, std::nullopt},
      {"a system matrix of the wrong size restores without a factor", true, 20,
       [](auto& m) { m.ready.systems[0]->a.pop_back(); }, std::nullopt},
      {"configuration no longer passes its check", true, 20, [](auto& m) { m.cfg.ridge.clear(); },
       kc::StateError::invalid("ridge grid must have at least one value")},
      {"gram of another dimension", true, 20, [](auto& m) { m.acc.grams.grams[0].m.pop_back(); }, acc},
      {"target reads no gram", true, 20, [](auto& m) { m.acc.grams.of[1] = 7; }, acc},
      {"target moments short", true, 20, [](auto& m) { m.acc.tm.q.pop_back(); }, acc},
      {"cross row short", true, 20, [](auto& m) { m.acc.cross.c[1].pop_back(); }, acc},
      {"wsig short", true, 20, [](auto& m) { m.wsig.pop_back(); }, acc},
      {"sig2 long", true, 20, [](auto& m) { m.sig2.push_back(0); }, acc},
      {"window ring missing", true, 20, [](auto& m) { m.win.reset(); }, acc},
      {"window ring without a window", false, 20, [](auto& m) {
         // The configuration of this base has no window, so a ring in the state contradicts it
         // even though the ring itself is well formed.
         m.win = kc::Windowed<kc::RidgeMoments>::make(5.0, 1);
       }, acc},
      {"newest snapshot's gram short", true, 20,
       [](auto& m) { m.win->snaps.ring.back().second.acc.grams.grams[0].c.pop_back(); }, acc},
      {"a middle snapshot's target map out of range", true, 20,
       [](auto& m) { m.win->snaps.ring[m.win->snaps.ring.size() / 2].second.acc.grams.of[0] = 9; }, acc},
      {"oldest snapshot's weights short", true, 20,
       [](auto& m) { m.win->snaps.ring.front().second.acc.wj.pop_back(); }, acc},
      {"snapshot target moments short", true, 20,
       [](auto& m) { m.win->snaps.ring.back().second.acc.tm->mean.pop_back(); }, acc},
      {"snapshot residual trackers short", true, 20,
       [](auto& m) { m.win->snaps.ring.back().second.sig2.pop_back(); }, acc},
      {"slow twin of another width", false, 20,
       [](auto& m) { m.slow->cross.m.push_back(0); }, acc},
      {"one coefficient vector too few", true, 20, [](auto& m) { m.beta->pop_back(); }, coef},
      {"a coefficient vector short", true, 20, [](auto& m) { (*m.beta)[3].pop_back(); }, coef},
      {"edf short", true, 20, [](auto& m) { m.ready.edf.pop_back(); }, ready},
      {"support list short", true, 20, [](auto& m) { m.ready.support[2].pop_back(); }, ready},
      {"system_of long", true, 20, [](auto& m) { m.ready.system_of.push_back(0); }, ready},
      {"system column beyond the row", true, 20, [](auto& m) { m.ready.systems[0]->z[0] = 4; }, ready},
      {"system scales short", true, 20, [](auto& m) { m.ready.systems[1]->s.pop_back(); }, ready},
      {"system means long", true, 20, [](auto& m) { m.ready.systems[1]->mean.push_back(0); }, ready},
      {"windowed state whose runs are off", true, 20,
       [](auto& m) { m.acc.grams.grams[0].disable_runs(); },
       kc::StateError::invalid("ew_ridge: a windowed state whose runs are off")},
  };
  model_tests::expect_restore_table<kc::EwRidge>(
      cases, [&](bool use_windowed) { return (use_windowed ? windowed : shrinking).to_state(); },
      [](const kc::EwRidge&, const kc::EwRidge&) {});
  // A restored model without a window tracks no runs; its broken system has no factor.
  kc::EwRidge s = shrinking.to_state();
  // The factor can be left out without losing the fit, so a broken system matrix is not a reason
  // to refuse the state. Only that slot goes without a factor; the other keeps its own.
  s.ready.systems[0]->a.clear();
  // 14 is the oldest schema accepted in these tests; 13 is refused in the table above.
  auto r = kc::EwRidge::from_state(14, s);
  ASSERT_TRUE(r.ok());
  const kc::EwRidge& m = r.value();
  // Run tracking serves the window only, so both the live gram and the slow twin's have it off
  // here. For a windowed model the same condition is an error.
  EXPECT_TRUE(m.acc.grams.grams[0].runs.off);
  EXPECT_TRUE(m.slow->grams.grams[0].runs.off);
  EXPECT_FALSE(m.cache[0]);
  EXPECT_TRUE(m.cache[1]);
}

}  // namespace
