// The closed-groups frame over hand-made rows (every column group, the null
// rules), finding rows in the queue and dropping them, and queries on a
// stopped bank.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bank/kinds/live_kinds.h"
#include "bank/query/queries.h"
#include "bank_fixture.h"
#include "core/detectors/bocpd.h"
#include "core/detectors/hmm.h"
#include "core/learners/ew_class.h"
#include "core/regression/ewridge.h"
#include "core/regression/lasso.h"
#include "core/regression/robust.h"
#include "spec_json.h"
#include "stream_test_support.h"

namespace kestrune::bank::testing {
namespace {

using query::ColumnCells;
using query::F64List;
using query::ReportColumn;
using query::ReportFrame;

// Checks the query side of a bank without feeding it rows. The frame tests pair a fixed list of
// specs with hand-made closed rows that refer to them by index, lay both out with closed_frame,
// and compare column names, types and cells. The queue tests fill a bank's closed rows by hand,
// find positions, and then drop by those positions. The last tests query a bank marked as stopped
// and set solve failure counters directly to see them summed.
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Aborts when the name is missing, since there is no column to return a reference to; the recorded
// failure says which name was asked for.
const ReportColumn& column(const ReportFrame& f, const std::string& name) {
  for (const ReportColumn& c : f.columns)
    if (c.name == name) return c;
  ADD_FAILURE() << "no column " << name;
  std::abort();
}
std::vector<std::string> names(const ReportFrame& f) {
  std::vector<std::string> out;
  for (const ReportColumn& c : f.columns) out.push_back(c.name);
  return out;
}
// std::get throws when the column holds another cell type, so reading a cell through this also
// checks the column's type.
template <class T>
const std::vector<std::optional<T>>& cells(const ReportFrame& f, const std::string& name) {
  return std::get<std::vector<std::optional<T>>>(column(f, name).cells);
}
// Null can stand at two levels here: the whole cell of a row, or a single element within its list.
// The tests check the two apart.
const query::ListCells<double>& lists(const ReportFrame& f, const std::string& name) {
  return std::get<query::ListCells<double>>(column(f, name).cells);
}
// One level deeper than lists: a row's cell holds one inner list for each of its pairs, and that
// inner list has nullable elements of its own.
const query::ListCells<F64List>& nested(const ReportFrame& f, const std::string& name) {
  return std::get<query::ListCells<F64List>>(column(f, name).cells);
}

// The columns that come first whatever the specs are. coef is present just as unconditionally, but
// it stands after the gram and lag columns, so the tests add it by hand.
const std::vector<std::string> kLeading = {"spec", "group", "instance", "session", "n_eff", "n_kish",
                                           "rows_fed", "rows_learned", "clock_min", "clock_max"};
const std::vector<std::string> kGram = {"columns", "means", "comoments", "targets", "target_means",
                                        "target_vars", "target_weights", "target_n_kish", "cross_moments",
                                        "means_by_target", "cross_centred"};
const std::vector<std::string> kPairs = {
    "pair_feature", "pair_target", "pair_n_eff", "pair_n_kish", "pair_mean_x", "pair_var_x",
    "pair_mean_y", "pair_var_y", "pair_cov", "pair_corr", "pair_beta", "pair_t"};
// Own lags, cross lags and serial columns are separate lists because an empty cross_lags removes
// the cross columns and leaves the other two.
const std::vector<std::string> kOwnLags = {"pair_lagcorr_xx", "pair_lagcorr_yy"};
const std::vector<std::string> kCrossLags = {"pair_lagcorr_xy", "pair_lagcorr_yx"};
const std::vector<std::string> kSerial = {"pair_n_serial", "pair_t_serial", "pair_phi_x", "pair_phi_y"};
const std::vector<std::string> kBins = {"pair_bin_edges", "pair_bin_n", "pair_bin_mean_y", "pair_bin_var_y",
                                        "pair_split_gain", "pair_split_at", "pair_split_gain_t"};
const std::vector<std::string> kRcov = {"rcov", "rcorr", "rcov_n", "rcov_kind", "bandwidth_used",
                                        "omega2", "iv_sparse", "iq", "psd_repaired"};

// Keeps the order of its parts, which matters because the names are compared as a sequence and not
// as a set.
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Specs of every column group: 0 ridge, 1 ew_cov with lags and pca, 2 marginal
// with lags and bins, 3 marginal without, 4 rcov; all closing their groups.
std::vector<spec::Spec> every_kind() {
  // A closed row's spec field is a position in this list. Inserting or reordering specs means
  // renumbering rows_of_every_kind, and specs[0] must stay the ridge for the column group test.
  return {
      filled_spec("{'name':'r','model':{'type':'ew_ridge'},'features':['a','b'],'targets':['y','z'],"
                  "'halflife':5,'group':'g','group_close':'monotone'}"),
      filled_spec("{'name':'c','model':{'type':'ew_cov','lags':[1],'pca':1},'features':['a','b','c'],"
                  "'halflife':5,'group':'g','group_close':'monotone'}"),
      filled_spec("{'name':'m','model':{'type':'marginal','lags':[1,2],'bins':4},'features':['a','b'],"
                  "'targets':['y'],'halflife':5,'group':'g','group_close':'session','session':'s'}"),
      filled_spec("{'name':'m0','model':{'type':'marginal'},'features':['a'],'targets':['y'],"
                  "'halflife':5,'group':'g','group_close':'monotone'}"),
      filled_spec("{'name':'v','model':{'type':'rcov'},'features':['a','b','c'],'group':'g',"
                  "'group_close':'monotone'}"),
  };
}

// Builds a gram of width k whose comoments hold their own position: entry (i, j) is i * k + j, so
// for k = 3 entry (1, 1) is 4. The matrix is deliberately not symmetric, which lets a test tell
// the upper triangle from the lower. The targets are indices into the spec's target list, and k
// includes the intercept where the model has one.
run::Gram gram_of(std::uint64_t k, std::vector<std::uint64_t> targets) {
  run::Gram g;
  g.instance = "@h5";
  g.k = k;
  g.n_eff = 3.0;
  g.n_kish = 2.5;
  for (std::uint64_t i = 0; i < k; ++i) g.means.push_back(static_cast<double>(i));
  for (std::uint64_t i = 0; i < k * k; ++i) g.comoments.push_back(static_cast<double>(i));
  g.targets = std::move(targets);
  // Each target gets one vector of length k per cross quantity, with a different constant (1, 2,
  // 3) so that swapped columns would show.
  for (std::size_t t = 0; t < g.targets.size(); ++t) {
    g.cross_moments.push_back(std::vector<double>(k, 1.0));
    g.means_by_target.push_back(std::vector<double>(k, 2.0));
    g.cross_centred.push_back(std::vector<double>(k, 3.0));
    g.target_weights.push_back(4.0);
  }
  return g;
}

// The infinite cov and the NaN corr separate the two outcomes for pairs: the first must survive in
// the frame, the second must turn null.
run::PairRow pair(const std::string& f) {
  run::PairRow p;
  p.feature = f;
  p.target = "y";
  p.n_eff = 5.0;
  p.cov = kInf;
  p.corr = kNaN;
  p.lagcorr_xx = {0.5, kNaN};
  p.bin_edges = {-1.0, 0.0, 1.0};
  return p;
}

// Six rows over five specs: the last one uses spec 3 again, this time without pairs, so a null
// pair cell is also tested on a marginal row.
std::vector<run::ClosedRow> rows_of_every_kind() {
  std::vector<run::ClosedRow> rows(6);
  rows[0].spec = 0;  // a ridge row of the null group, gram over target z only
  rows[0].instance = "@h5";
  rows[0].n_eff = kInf;
  // Width 3 is the intercept plus features a and b; target index 1 is z in the ridge spec's list.
  rows[0].gram = gram_of(3, {1});
  rows[0].gram->means = {kNaN, kInf, 1.0};
  rows[0].gram->target_means = std::vector<double>{0.25};
  // A list that is present with a null element, unlike an absent list: the cell must come out as a
  // list holding one null.
  rows[0].gram->target_n_kish = std::vector<std::optional<double>>{std::nullopt};
  rows[0].coef = {1.0, kNaN, 2.0};
  rows[1].spec = 1;  // an ew_cov row with lags and components
  rows[1].group = "7";
  rows[1].gram = gram_of(3, {});
  rows[1].gram->lags = std::vector<std::uint64_t>{1};
  // One lag over three features takes 3 * 3 = 9 values.
  rows[1].gram->lag_comoments = std::vector<double>(9, 0.5);
  rows[1].eig_vals = {2.0};
  rows[1].eig_vecs = {0.6, 0.8, 0.0};
  rows[1].rows_fed = 12;
  rows[1].clock_min = -kInf;
  rows[1].clock_max = 4.0;
  rows[2].spec = 2;  // a marginal row with lags and bins
  rows[2].group = "g";
  rows[2].session = "s1";
  rows[2].pairs = {pair("a"), pair("b")};
  rows[3].spec = 3;  // a marginal row without lags or bins
  rows[3].pairs = {pair("a")};
  rows[4].spec = 4;  // an rcov row
  // Six values are the upper triangle of a 3 x 3 matrix, 3 + 2 + 1. The NaN in the last place must
  // become a null element, and the nullopt after it leaves rcorr absent.
  rows[4].rcov = run::RcovRow{std::vector<double>{1, 2, 3, 4, 5, kNaN}, std::nullopt, 9, "kernel", 3,
                         std::vector<double>{0.1}, std::nullopt, std::nullopt, true};
  rows[5].spec = 3;  // a marginal row without pairs
  return rows;
}

TEST(ClosedFrame, EveryColumnGroupInTableOrder) {
  const auto specs = every_kind();
  const auto rows = rows_of_every_kind();
  // The specs decide which columns exist and the rows fill them, so a column that does not apply
  // to a row still needs a null cell there.
  const ReportFrame f = query::closed_frame(specs, rows);
  EXPECT_EQ(f.height, rows.size());
  EXPECT_EQ(names(f), joined({kLeading, kGram, {"lags", "lag_comoments", "coef", "eig_vals", "eig_vecs"},
                              kPairs, kOwnLags, kCrossLags, kSerial, kBins, kRcov}));
  // The sum of the groups: 10 leading, 11 gram, 5 for lags, coef and components, 12 pair, 2 own
  // lag, 2 cross lag, 4 serial, 7 bin and 9 rcov columns.
  EXPECT_EQ(f.columns.size(), 62u);
  for (const ReportColumn& c : f.columns) EXPECT_EQ(c.size(), rows.size()) << c.name;
  EXPECT_EQ(column(f, "rows_fed").dtype(), query::Dtype::Int64);
  EXPECT_EQ(column(f, "lags").dtype(), query::Dtype::ListInt64);
  // The bin counts are lists of floats per pair, although rows_fed and lags are integer columns.
  EXPECT_EQ(column(f, "pair_bin_n").dtype(), query::Dtype::ListListFloat64);
  EXPECT_EQ(column(f, "pair_split_at").dtype(), query::Dtype::ListFloat64);
  EXPECT_EQ(column(f, "psd_repaired").dtype(), query::Dtype::Boolean);
  EXPECT_EQ(column(f, "rcov_kind").dtype(), query::Dtype::String);
}

TEST(ClosedFrame, CellsAndTheirNullRules) {
  const auto specs = every_kind();
  const auto rows = rows_of_every_kind();
  const ReportFrame f = query::closed_frame(specs, rows);
  using S = std::optional<std::string>;
  // m0 appears twice because rows 3 and 5 both point at spec 3.
  EXPECT_EQ(cells<std::string>(f, "spec"), (std::vector<S>{"r", "c", "m", "m0", "v", "m0"}));
  EXPECT_EQ(cells<std::string>(f, "group"), (std::vector<S>{{}, "7", "g", {}, {}, {}}));
  EXPECT_EQ(cells<std::string>(f, "session")[2], S("s1"));
  // Rule F: every non-finite value is null, in cells and in list elements.
  EXPECT_FALSE(cells<double>(f, "n_eff")[0].has_value());
  EXPECT_FALSE(cells<double>(f, "clock_min")[1].has_value());
  EXPECT_EQ(cells<double>(f, "clock_max")[1], 4.0);
  EXPECT_EQ(cells<std::int64_t>(f, "rows_fed")[1], 12);
  EXPECT_EQ(lists(f, "means")[0], (F64List{std::nullopt, std::nullopt, 1.0}));
  EXPECT_EQ(lists(f, "coef")[0], (F64List{1.0, std::nullopt, 2.0}));
  // Upper triangle of a 3 x 3: (0,0) (0,1) (0,2) (1,1) (1,2) (2,2).
  EXPECT_EQ(lists(f, "comoments")[1], (F64List{0.0, 1.0, 2.0, 4.0, 5.0, 8.0}));
  const auto& cols = std::get<query::ListCells<std::string>>(column(f, "columns").cells);
  // The ridge's gram has an intercept ahead of its features; the ew_cov one, of the same width 3,
  // has the three features alone.
  EXPECT_EQ(cols[0], (std::vector<S>{"intercept", "a", "b"}));
  EXPECT_EQ(cols[1], (std::vector<S>{"a", "b", "c"}));
  EXPECT_FALSE(cols[2].has_value());  // no gram
  const auto& targets = std::get<query::ListCells<std::string>>(column(f, "targets").cells);
  // The gram covers target index 1 alone, so the names are z and not the spec's full y, z.
  EXPECT_EQ(targets[0], (std::vector<S>{"z"}));
  EXPECT_EQ(lists(f, "target_means")[0], (F64List{0.25}));
  EXPECT_FALSE(lists(f, "target_means")[1].has_value());  // absent
  EXPECT_EQ(lists(f, "target_n_kish")[0], (F64List{std::nullopt}));
  EXPECT_EQ(lists(f, "cross_moments")[0], (F64List{1.0, 1.0, 1.0}));
  const auto& lags = std::get<query::ListCells<std::int64_t>>(column(f, "lags").cells);
  EXPECT_FALSE(lags[0].has_value());
  EXPECT_EQ(lags[1], (std::vector<std::optional<std::int64_t>>{1}));
  EXPECT_EQ(lists(f, "eig_vecs")[1], (F64List{0.6, 0.8, 0.0}));
  // Rule N on pairs: NaN is null, infinities stay.
  EXPECT_EQ(lists(f, "pair_cov")[2], (F64List{kInf, kInf}));
  EXPECT_EQ(lists(f, "pair_corr")[2], (F64List{std::nullopt, std::nullopt}));
  // Two pairs in the row give two inner lists, each with its NaN lag turned null while the 0.5
  // beside it stays.
  EXPECT_EQ(nested(f, "pair_lagcorr_xx")[2], (std::vector<std::optional<F64List>>(2, F64List{0.5, std::nullopt})));
  // A row whose spec has no lags or bins: those cells null, the moments kept.
  EXPECT_FALSE(nested(f, "pair_lagcorr_xx")[3].has_value());
  EXPECT_FALSE(lists(f, "pair_n_serial")[3].has_value());
  EXPECT_FALSE(nested(f, "pair_bin_edges")[3].has_value());
  EXPECT_EQ(lists(f, "pair_n_eff")[3], (F64List{5.0}));
  // Rows without pairs have null pair cells, not empty lists.
  for (std::size_t r : {0, 1, 4, 5}) {
    EXPECT_FALSE(lists(f, "pair_n_eff")[r].has_value()) << r;
    EXPECT_FALSE(std::get<query::ListCells<std::string>>(column(f, "pair_feature").cells)[r].has_value());
  }
  // The rcov readout: its row only.
  EXPECT_EQ(lists(f, "rcov")[4], (F64List{1, 2, 3, 4, 5, std::nullopt}));
  // The absent rcorr is a null cell, while the rcov list beside it is present with one null
  // element.
  EXPECT_FALSE(lists(f, "rcorr")[4].has_value());
  EXPECT_EQ(cells<std::int64_t>(f, "rcov_n")[4], 9);
  EXPECT_EQ(cells<std::int64_t>(f, "bandwidth_used")[4], 3);
  EXPECT_EQ(cells<bool>(f, "psd_repaired")[4], true);
  EXPECT_FALSE(cells<bool>(f, "psd_repaired")[0].has_value());
  EXPECT_FALSE(cells<std::string>(f, "rcov_kind")[0].has_value());
}

// The frames here are laid out without rows, so the columns found come from the specs alone.
TEST(ClosedFrame, ColumnGroupsFollowTheClosingSpecsOnly) {
  auto specs = every_kind();
  // Only the closing specs count: without group_close nothing but the eleven.
  for (spec::Spec& s : specs) s.group_close.reset();
  EXPECT_EQ(names(query::closed_frame(specs, {})), joined({kLeading, {"coef"}}));
  // A marginal spec with an empty cross_lags list keeps its own lag columns
  // but gets no cross-lag ones.
  const std::vector<spec::Spec> marginal = {
      filled_spec("{'name':'m','model':{'type':'marginal','lags':[1],'cross_lags':[]},'features':['a'],"
                  "'targets':['y'],'halflife':5,'group':'g','group_close':'monotone'}")};
  // Neither cross-lag nor bin columns appear: cross_lags is empty and the spec asks for no bins.
  // The serial columns come along with the own lags.
  EXPECT_EQ(names(query::closed_frame(marginal, {})), joined({kLeading, {"coef"}, kPairs, kOwnLags, kSerial}));
  // This spec lost its group_close in the loop above. Setting it again on a copy brings back the
  // gram columns, and those for lags, components and pairs stay away.
  const std::vector<spec::Spec> ridge = {specs[0]};
  std::vector<spec::Spec> closing = ridge;
  closing[0].group_close = "session";
  EXPECT_EQ(names(query::closed_frame(closing, {})), joined({kLeading, kGram, {"coef"}}));
}

// Seven rows are queued by hand, with i % 3 == 1 giving rows 1 and 4 to spec 1 and rows 0, 2, 3, 5
// and 6 to spec 0. The instance holds the row's original position, so what remains after a drop
// can be read from the names.
run::Bank bank_with_queue() {
  run::Bank b = make_bank(
      "[{'name':'c0','model':{'type':'ew_cov'},'features':['a','b'],'halflife':5,'group':'g','group_close':'monotone'},"
      "{'name':'c1','model':{'type':'ew_cov'},'features':['a','b'],'halflife':5,'group':'g','group_close':'monotone'}]");
  for (std::uint64_t i = 0; i < 7; ++i) {
    run::ClosedRow r;
    r.spec = i % 3 == 1 ? 1 : 0;
    r.instance = std::to_string(i);
    b.closed.push_back(r);
  }
  return b;
}

std::vector<std::string> instances(std::span<const run::ClosedRow> rows) {
  std::vector<std::string> out;
  for (const run::ClosedRow& r : rows) out.push_back(r.instance);
  return out;
}

TEST(ClosedQueue, ReadingLeavesTheQueueAndDroppingKeepsTheOthersInOrder) {
  run::Bank b = bank_with_queue();
  const std::vector<run::ClosedRow> before = b.closed;
  // Finding a spec's rows and laying out their frame leave the queue alone.
  auto found = query::closed_positions(b, 1);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value(), (std::vector<std::size_t>{1, 4}));
  // The third argument picks the queue positions to lay out, so the frame has two rows although
  // the queue holds seven.
  const ReportFrame f = query::closed_frame(b.spec_list(), b.closed, found.value());
  EXPECT_EQ(cells<std::string>(f, "instance"), (std::vector<std::optional<std::string>>{"1", "4"}));
  EXPECT_EQ(b.closed, before);
  // Dropping them keeps the others in order.
  query::drop_closed(b, found.value());
  EXPECT_EQ(instances(b.closed), (std::vector<std::string>{"0", "2", "3", "5", "6"}));
  // Every row, then none left.
  auto all = query::closed_positions(b, std::nullopt);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value().size(), 5u);
  query::drop_closed(b, all.value());
  EXPECT_TRUE(b.closed.empty());
  // A bad index changes nothing.
  b.closed = before;
  // The bank has two specs, so 2 is the first index past the end.
  auto bad = query::closed_positions(b, 2);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "spec index 2 out of range");
  EXPECT_EQ(b.closed, before);
}

TEST(Queries, AStoppedBankStillAnswers) {
  run::Bank b = bank_with_queue();
  // Set by hand, as no row is fed; the queries below must give answers, not the stop message.
  b.stopped = "spec \"c0\": something broke";
  EXPECT_TRUE(query::coef(b, 0, std::nullopt).ok());
  // No group named "x" was ever fed, and the query must still succeed.
  EXPECT_TRUE(query::gram(b, 1, std::string("x")).ok());
  EXPECT_TRUE(query::summary(b, 0, std::nullopt).ok());
  EXPECT_EQ(query::groups(b).size(), 2u);
  EXPECT_EQ(query::closed_positions(b, std::nullopt).value().size(), 7u);
}

// Every kind that counts its failed solves is summed over a stream's
// instances; a kind whose counter the query missed would read 0.
template <class Model>
void expect_counted(const std::string& model, const std::string& rest) {
  // rest is pasted straight after the features, so it must be empty or start with a comma.
  const Prepared p = prepare("{'name':'m','model':" + model + ",'features':['a','b']" + rest + "}");
  stream::Stream s = make_stream(p.spec);
  const std::size_t n = s.instances.size();
  ASSERT_GE(n, 1u) << model;
  for (std::size_t i = 0; i < n; ++i) {
    // Gives null if the spec built a model of another kind, which would mean the test is trying
    // the wrong counter.
    Model* m = s.instances[i].model.get_if<Model>();
    ASSERT_NE(m, nullptr) << model;
    // Each instance gets a different count, 1 to n, so leaving one out or counting one twice
    // changes the sum. For two instances it is 1 + 2 = 3, the n * (n + 1) / 2 expected below.
    m->solve_failures = i + 1;
  }
  EXPECT_EQ(query::stream_solve_failures(s), n * (n + 1) / 2) << model;
}

TEST(Queries, SolveFailuresSumTheCountersOfEveryKindThatKeepsOne) {
  // Two halflives, for the kinds that can carry several instances, so that the summing is tried
  // and not just one counter read.
  const std::string two = ",'halflife':[5,10],'targets':['y']";
  expect_counted<core::EwRidge>("{'type':'ew_ridge'}", two);
  expect_counted<core::Lasso>("{'type':'lasso','lasso_path':[0.1]}", two);
  expect_counted<core::Robust>("{'type':'huber'}", two);
  // The huber and quantile models share the Robust type, so both spellings of the spec are tried
  // against the same counter.
  expect_counted<core::Robust>("{'type':'quantile','quantile':0.3}", two);
  expect_counted<core::EwClass>("{'type':'ew_class','classes':['u','v'],'precision_prior':1}",
                                ",'halflife':[5,10],'targets':['k']");
  expect_counted<core::Hmm>("{'type':'hmm','k':2,'precision_prior':1}", ",'halflife':[5,10]");
  expect_counted<core::Bocpd>("{'type':'bocpd'}", "");
  // A kalman stream goes without expect_counted: no counter is set on it, and the query must
  // answer 0 for the fresh stream.
  const Prepared p = prepare(
      "{'name':'m','model':{'type':'kalman','coef_halflife':50},'features':['a'],'targets':['y'],'halflife':5}");
  EXPECT_EQ(query::stream_solve_failures(make_stream(p.spec)), 0u);
}

}  // namespace
}  // namespace kestrune::bank::testing
