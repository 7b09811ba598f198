// Closed-group rows of a stream and the Gram records behind them.
#include <stdexcept>

#include "bank/kinds/live_kinds.h"
#include "bank/run/closed.h"
#include "stream_test_support.h"

namespace kestrune::bank::testing {
namespace {

// A ridge over three targets; NaN targets on some rows make the targets keep
// accumulators of their own.
Prepared ridge_spec(const std::string& extra = "") {
  // The extra text is spliced in just before the closing brace, so a non-empty one must start with
  // a comma, as in ",'group':'g'".
  return prepare(
      "{'name':'r','model':{'type':'ew_ridge'},'features':['a','b'],'targets':['y','z','w'],"
      "'clock':'t','max_dclock':5,'halflife':20" +
      extra + "}");
}

stream::Stream learned(const Prepared& p, Table t) {
  stream::Stream s = make_stream(p.spec);
  learn(s, p, t, 0, t.rows());
  return s;
}

// Joins the chosen targets' coefficient vectors end to end in the order of `which`, the flat
// layout that ClosedRow::coef is compared against.
std::vector<double> concat(const std::vector<std::vector<double>>& v, std::vector<std::size_t> which) {
  std::vector<double> out;
  for (std::size_t i : which) out.insert(out.end(), v[i].begin(), v[i].end());
  return out;
}

TEST(ClosedRows, SharedAccumulatorGivesOneRowWithEveryTarget) {
  const Prepared p = ridge_spec();
  const stream::Stream s = learned(p, regression_table(30, 2, 3));
  // The spec index 4 and the close row 17 are arbitrary values handed in by the caller; the checks
  // below expect them back unchanged in the row.
  const auto rows = run::closed_rows(4, p.spec, group::GroupKey::text("g1"), s, 17);
  ASSERT_EQ(rows.size(), 1u);
  const run::ClosedRow& r = rows[0];
  EXPECT_EQ(r.spec, 4u);
  EXPECT_EQ(r.group, std::optional<std::string>("g1"));
  EXPECT_EQ(r.close_row, 17u);
  EXPECT_FALSE(r.session.has_value());
  ASSERT_TRUE(r.gram.has_value());
  EXPECT_EQ(r.gram->targets, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(r.gram->group, r.group);
  EXPECT_EQ(r.n_eff, r.gram->n_eff);
  EXPECT_EQ(r.n_kish, r.gram->n_kish);
  // The comoments are the full k by k matrix, not one triangle of it.
  EXPECT_EQ(r.gram->comoments.size(), r.gram->k * r.gram->k);
  const auto coef = s.instances[0].model.coef();
  ASSERT_TRUE(coef.has_value());
  ASSERT_EQ(coef->size(), 3u);
  // All three targets share one gram, so the row's flat coefficients are target 0's, then target
  // 1's, then target 2's.
  EXPECT_EQ(r.coef, concat(*coef, {0, 1, 2}));
  ASSERT_TRUE(s.summary.has_value());
  // The counts and the clock maximum come from the stream's summary, not from the model.
  EXPECT_EQ(r.rows_fed, s.summary->rows_fed);
  EXPECT_EQ(r.rows_learned, s.summary->rows_learned);
  EXPECT_EQ(r.clock_max, s.summary->clock_max);
}

TEST(ClosedRows, EachAccumulatorGetsItsOwnRowAndCoefficients) {
  const Prepared p = ridge_spec();
  Table t = regression_table(30, 2, 3);
  // Target w misses every third row: it reads a Gram of its own.
  for (std::size_t r = 0; r < t.rows(); r += 3) t.y[2][r] = std::numeric_limits<double>::quiet_NaN();
  const stream::Stream s = learned(p, t);
  // Ten of the thirty rows (0, 3, ... 27) lack target w, so its weights differ from those of y and
  // z. The stream therefore closes with two rows: one for targets 0 and 1, one for target 2.
  const auto rows = run::closed_rows(0, p.spec, group::GroupKey::null(), s, 0);
  ASSERT_EQ(rows.size(), 2u);
  const auto coef = *s.instances[0].model.coef();
  for (const run::ClosedRow& r : rows) {
    ASSERT_TRUE(r.gram.has_value());
    EXPECT_FALSE(r.group.has_value());
    EXPECT_FALSE(r.gram->group.has_value());
    // The gram's target indices select which of the model's coefficients belong to this row, so
    // the grams and the coefficients must agree on the numbering of targets.
    std::vector<std::size_t> which(r.gram->targets.begin(), r.gram->targets.end());
    EXPECT_EQ(r.coef, concat(coef, which));
    EXPECT_EQ(r.n_eff, r.gram->n_eff);
    ASSERT_TRUE(r.gram->target_n_kish.has_value());
    EXPECT_EQ(r.gram->target_n_kish->size(), r.gram->targets.size());
  }
  EXPECT_EQ(rows[0].gram->targets, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(rows[1].gram->targets, (std::vector<std::uint64_t>{2}));
}

TEST(ClosedRows, KindWithoutGram) {
  const Prepared p = prepare(
      "{'name':'k','model':{'type':'kalman','coef_halflife':50},'features':['a','b'],'targets':['y'],'halflife':20}");
  const stream::Stream s = learned(p, regression_table(20, 2, 1));
  // An empty text key is a real group and must come back as "", whereas the null key in the test
  // above comes back as no group.
  const auto rows = run::closed_rows(1, p.spec, group::GroupKey::text(""), s, 3);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].gram.has_value());
  EXPECT_FALSE(rows[0].n_kish.has_value());
  // With no gram to read from, n_eff is taken from the model's effective weight and n_kish stays
  // unset.
  EXPECT_EQ(rows[0].n_eff, s.instances[0].model.effective_weight());
  EXPECT_EQ(rows[0].group, std::optional<std::string>(""));
  EXPECT_TRUE(rows[0].coef.has_value());
  EXPECT_TRUE(rows[0].pairs.empty());
  EXPECT_FALSE(rows[0].rcov.has_value());
}

TEST(ClosedRows, SessionLabelOnlyUnderSessionClosing) {
  const Prepared monotone = ridge_spec(",'group':'g','group_close':'monotone'");
  stream::Stream a = learned(monotone, regression_table(10, 2, 3));
  // The label is set by hand on both streams, so only the closing mode can explain why it is
  // missing here and present in the second half.
  a.last_session = "s1";
  EXPECT_FALSE(run::closed_rows(0, monotone.spec, group::GroupKey::text("1"), a, 0)[0].session.has_value());

  const Prepared by_session =
      ridge_spec(",'group':'g','group_close':'session','session':'sess'");
  stream::Stream b = learned(by_session, regression_table(10, 2, 3));
  b.last_session = "s1";
  EXPECT_EQ(run::closed_rows(0, by_session.spec, group::GroupKey::text("1"), b, 0)[0].session,
            std::optional<std::string>("s1"));
}

TEST(ClosedRows, EwCovGramFlushesPendingRowsInACopy) {
  const Prepared p = prepare(
      "{'name':'c','model':{'type':'ew_cov','lags':[1,2],'stats':['mean','lagcorr']},"
      "'features':['a','b','c'],'halflife':20}");
  stream::Stream s = learned(p, regression_table(25, 3, 0));
  auto* model = s.instances[0].model.get_if<core::EwCovModel>();
  ASSERT_NE(model, nullptr);
  // Hold two rows back in the accumulator.
  model->cov.pending.block_rows = 8;
  const std::vector<double> r1 = {0.1, 0.2, 0.3}, r2 = {-0.4, 0.5, 0.25};
  model->cov.push(r1, 0.9, 1.0);
  model->cov.push(r2, 0.9, 1.0);
  ASSERT_EQ(model->cov.pending.w.size(), 2u);
  // The expected numbers come from flushing a separate copy. Both sides do the same arithmetic, so
  // the comparisons below can be exact.
  core::EwCov flushed = model->cov;
  flushed.flush_pending();

  const auto grams = run::gram_rows(std::string("g"), "inst", s.instances[0].model);
  ASSERT_EQ(grams.size(), 1u);
  const run::Gram& g = grams[0];
  EXPECT_EQ(g.k, 3u);
  EXPECT_EQ(g.n_eff, flushed.w_sum);
  EXPECT_EQ(g.means, flushed.m);
  EXPECT_EQ(g.comoments, flushed.c);
  EXPECT_EQ(model->cov.pending.w.size(), 2u);  // still held
  EXPECT_TRUE(g.targets.empty());
  // The model has no targets, yet target_means is present and empty, which is different from being
  // absent.
  ASSERT_TRUE(g.target_means.has_value());
  EXPECT_TRUE(g.target_means->empty());
  ASSERT_TRUE(g.lags.has_value());
  EXPECT_EQ(*g.lags, (std::vector<std::uint64_t>{1, 2}));
  // Two lags, each with a full 3 by 3 matrix, stored one after the other: 18 values.
  EXPECT_EQ(g.lag_comoments->size(), 2u * 9u);
}

TEST(ClosedRows, EwCovWithoutLags) {
  const Prepared p = prepare("{'name':'c','model':{'type':'ew_cov'},'features':['a','b'],'halflife':20}");
  const stream::Stream s = learned(p, regression_table(10, 2, 0));
  const auto rows = run::closed_rows(0, p.spec, group::GroupKey::text("x"), s, 0);
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].gram.has_value());
  // Without lags in the spec both lag fields are absent, not empty lists.
  EXPECT_FALSE(rows[0].gram->lags.has_value());
  EXPECT_FALSE(rows[0].gram->lag_comoments.has_value());
  EXPECT_FALSE(rows[0].coef.has_value());
  EXPECT_FALSE(rows[0].eig_vals.has_value());
}

TEST(ClosedRows, PackingHelpers) {
  const std::vector<double> m = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The matrix is read row by row, each row from its diagonal on: 1 2 3, then 5 6, then 9.
  EXPECT_EQ(run::upper_triangle(m, 3), (std::vector<double>{1, 2, 3, 5, 6, 9}));
  EXPECT_EQ(run::upper_triangle(m, 0), std::vector<double>{});
  // Size 4 would need 16 values and only 9 are given, so the mismatch throws instead of reading
  // past the end.
  EXPECT_THROW(run::upper_triangle(m, 4), std::logic_error);
  const std::vector<double> v = {10, 20, 30};
  const std::vector<std::uint64_t> idx = {2, 0, 2};
  // Indices may repeat and need not ascend; 2, 0, 2 picks 30, 10, 30. Index 3 is one past the last
  // of the three values and throws.
  EXPECT_EQ(run::gather_by_index(idx, v), (std::vector<double>{30, 10, 30}));
  const std::vector<std::uint64_t> bad = {3};
  EXPECT_THROW(run::gather_by_index(bad, v), std::logic_error);
  // An empty slice adds nothing and leaves no gap between its neighbours.
  EXPECT_EQ(run::collect_target_slices({{1, 2}, {}, {3}}), (std::vector<double>{1, 2, 3}));
}

}  // namespace
}  // namespace kestrune::bank::testing
