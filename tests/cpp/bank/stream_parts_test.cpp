// The pieces a stream is made of: output buffers and block sizes, the last
// row, the residual window, the data summary, drift detectors, clock steps
// and the window-budget dry run.
#include <bit>
#include <cmath>
#include <limits>

#include "bank/kinds/live_kinds.h"
#include "stream_test_support.h"

namespace kestrune::bank::testing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The row counts are all odd multiples of 16 with a floor of 80. 2 MiB holds 262144 doubles; at
// 2340 values a row that is 112.03 rows, seven whole sixteens, so 112. One more value a row gives
// 111.98 rows, six whole sixteens, and the count drops to the next odd multiple, 80. Below that
// the floor holds, even for the largest 64-bit size, and a size of 0 counts as 1.
TEST(OutputRowsLayout, BlockRowsKeepsBlocksNearTwoMiB) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 262128}, {1, 262128}, {10, 26192}, {100, 2608}, {1000, 240},
      {2340, 112}, {2341, 80},  {16385, 80}, {std::numeric_limits<std::uint64_t>::max(), 80}};
  for (auto [t, rows] : cases) EXPECT_EQ(stream::block_rows_for_size(t), rows) << t;
  // ew_ridge, 8 features, one target, defaults: 1 x (1 + 2) + 1 (residuals) values a row.
  Prepared p = prepare("{'name':'s','model':{'type':'ew_ridge'},'features':['a','b','c','d','e','f','g','h'],"
                       "'targets':['y'],'halflife':10}");
  EXPECT_EQ(stream::block_rows(p.spec, 1, 1), stream::block_rows_for_size(4));
}

// The buffers are built for a single row, so each size checked is the number of values one row
// carries: instances times width, times 3 for metrics or times the number of quantiles for
// resid_q. In the last case that is 2 x 1 x 3 = 6 for both. A column the spec does not ask for
// must stay empty.
TEST(OutputRowsLayout, ColumnsFollowWhatTheSpecAsksFor) {
  struct Case {
    const char* json;
    std::uint64_t instances, width;
    std::size_t pred, resid, sigma, lam_selected, metrics, resid_q;
  };
  const Case cases[] = {
      {"{'name':'s','model':{'type':'ew_cov'},'features':['a','b'],'halflife':10}", 1, 5, 5, 0, 0, 0, 0, 0},
      {"{'name':'s','model':{'type':'lasso','lasso_path':[1]},'features':['a'],'targets':['y','z'],"
       "'halflife':10}",
       1, 2, 2, 2, 0, 2, 0, 0},
      {"{'name':'s','model':{'type':'ew_ridge'},'features':['a'],'targets':['y'],'halflife':[10,20],"
       "'emit_resid_z':true,'emit_metrics':true,'resid_quantiles':[0.1,0.5,0.9]}",
       2, 1, 2, 2, 2, 0, 6, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Prepared p = prepare(c.json);
    stream::OutputRows o = stream::output_state(p.spec, c.instances, c.width, 1);
    EXPECT_EQ(o.pred.size(), c.pred);
    EXPECT_EQ(o.resid.size(), c.resid);
    EXPECT_EQ(o.sigma.size(), c.sigma);
    // Shares the expected count of sigma: the last spec asks for emit_resid_z alone and gets both
    // columns.
    EXPECT_EQ(o.resid_z.size(), c.sigma);
    EXPECT_EQ(o.lam_selected.size(), c.lam_selected);
    EXPECT_EQ(o.metrics.size(), c.metrics);
    EXPECT_EQ(o.resid_q.size(), c.resid_q);
    EXPECT_EQ(o.n_eff.size(), c.instances);
    EXPECT_EQ(o.coef.size(), c.instances);
    // A fresh buffer reads as "no prediction": NaN, not 0, so a row that is never written cannot
    // pass for a real value.
    EXPECT_TRUE(std::isnan(o.pred[0]));
    EXPECT_EQ(o.reason[0], 0);
  }
}

TEST(OutputRowsLayout, SplittingGivesEachInstanceItsOwnRange) {
  Prepared p = prepare("{'name':'s','model':{'type':'ew_ridge'},'features':['a'],'targets':['y','z'],"
                       "'halflife':[10,20,30],'emit_metrics':true}");
  // Three instances of width 2 over 4 rows: 24 predictions, 8 for each instance, and three times
  // as many metrics, 24 for each.
  stream::OutputRows o = stream::output_state(p.spec, 3, 2, 4);
  auto ranges = split_output(o, 3);
  ASSERT_EQ(ranges.size(), 3u);
  // The ranges are views into the buffer, not copies, so the check is on addresses: instance 1
  // starts at 1 x 8 predictions, instance 2 at 2 x 24 = 48 metrics.
  EXPECT_EQ(ranges[1].pred.data(), o.pred.data() + 8);
  EXPECT_EQ(ranges[2].metrics.data(), o.metrics.data() + 48);
  EXPECT_TRUE(ranges[0].sigma.empty() && ranges[2].sigma.empty());  // an empty column splits into empties
  // 23 predictions no longer divide by 3 instances. The split must throw here, since rounding down
  // would hand out ranges that do not line up with the instances.
  o.pred.pop_back();
  EXPECT_THROW(split_output(o, 3), std::logic_error);
}

TEST(LastRowCarry, TakesOneRowAndChecksItsShapeOnTheWayBack) {
  Prepared p = prepare("{'name':'s','model':{'type':'ew_ridge'},'features':['a'],'targets':['y'],"
                       "'halflife':[10,20],'emit_drift':true}");
  // Values lie slot by slot, with the rows of a slot side by side: value index = slot x 3 + row.
  // Numbering pred 0 to 5 makes the layout visible, so row 1 must come out as {1, 4}, and drift[4]
  // is row 1 of the second instance.
  stream::OutputRows o = stream::output_state(p.spec, 2, 1, 3);
  for (std::size_t i = 0; i < o.pred.size(); ++i) o.pred[i] = static_cast<double>(i);
  o.drift[4] = 1;
  o.coef[1].set(1, std::vector<double>{1.5, 2.5});
  stream::LastRow last;
  take_last_row(last, o, 1);
  EXPECT_EQ(last.pred, (std::vector<double>{1, 4}));
  EXPECT_EQ(last.drift, (std::vector<bool>{false, true}));
  // Instance 0 never had coefficients set at this row, which must come back as an absent list, not
  // an empty one.
  EXPECT_FALSE(last.coef[0].has_value());
  EXPECT_EQ(*last.coef[1], (std::vector<double>{1.5, 2.5}));

  // The way back builds a buffer of one row, numbered 7 by the last argument. The carried
  // coefficients, taken from row 1, therefore sit at row 0 of the new buffer.
  auto back = restore_last_row(last, p.spec, 2, 1, 7);
  ASSERT_TRUE(back.ok());
  const stream::OutputRows& one = *back;
  EXPECT_EQ(std::vector<std::uint64_t>(one.rows.begin(), one.rows.end()), (std::vector<std::uint64_t>{7}));
  EXPECT_EQ(one.emitted[0], 1);
  EXPECT_EQ(std::vector<double>(one.pred.begin(), one.pred.end()), last.pred);
  ASSERT_TRUE(one.coef[1].at(0).has_value());
  EXPECT_EQ(std::vector<double>(one.coef[1].at(0)->begin(), one.coef[1].at(0)->end()),
            (std::vector<double>{1.5, 2.5}));

  stream::LastRow wrong = last;
  // Six values would be the right size if the spec had emit_metrics (3 x 2 instances). The shape
  // is judged against the spec, so a column with a plausible length is still refused.
  wrong.metrics.assign(3 * 2, 0.0);  // metrics the spec does not ask for
  EXPECT_EQ(failure_of(restore_last_row(wrong, p.spec, 2, 1, 0)),
            "saved last row of spec \"s\" has the wrong shape for its spec");
}

// Comparing doubles with == would fail on equal NaNs and pass -0.0 against +0.0; comparing their
// bit patterns does neither.
std::vector<std::uint64_t> bits_of(const std::vector<double>& v) {
  std::vector<std::uint64_t> out;
  for (double x : v) out.push_back(std::bit_cast<std::uint64_t>(x));
  return out;
}

// Equal to the bit, NaN payloads and signs included.
void expect_same_bits(const stream::LastRow& a, const stream::LastRow& b) {
  EXPECT_EQ(bits_of(a.pred), bits_of(b.pred));
  EXPECT_EQ(bits_of(a.resid), bits_of(b.resid));
  EXPECT_EQ(bits_of(a.sigma), bits_of(b.sigma));
  EXPECT_EQ(bits_of(a.resid_z), bits_of(b.resid_z));
  EXPECT_EQ(bits_of(a.autocorr), bits_of(b.autocorr));
  EXPECT_EQ(bits_of(a.metrics), bits_of(b.metrics));
  EXPECT_EQ(bits_of(a.conformal), bits_of(b.conformal));
  EXPECT_EQ(bits_of(a.resid_q), bits_of(b.resid_q));
  EXPECT_EQ(a.drift, b.drift);
  EXPECT_EQ(bits_of(a.n_eff), bits_of(b.n_eff));
  EXPECT_EQ(bits_of(a.lam_selected), bits_of(b.lam_selected));
  EXPECT_EQ(bits_of(a.settled), bits_of(b.settled));
  EXPECT_EQ(a.reason, b.reason);
  EXPECT_EQ(bits_of(a.inflation), bits_of(b.inflation));
  // An ASSERT returns from the function it stands in, here the lambda, so a mismatch in coef ends
  // that comparison but support_coef is still checked.
  auto lists = [](const stream::CoefList& x, const stream::CoefList& y) {
    ASSERT_EQ(x.size(), y.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      // Presence is compared before content, because an absent list and a list of no values are
      // different states and both must survive packing.
      ASSERT_EQ(x[i].has_value(), y[i].has_value()) << i;
      if (x[i]) {
        EXPECT_EQ(bits_of(*x[i]), bits_of(*y[i])) << i;
      }
    }
  };
  lists(a.coef, b.coef);
  lists(a.support_coef, b.support_coef);
}

TEST(LastRowCarry, APackedRowGivesBackEveryBitOfItsRow) {
  // Every column a buffer can carry.
  stream::OutputShape shape{.instances = 2, .width = 2, .n_quantiles = 2, .n_targets = 2, .resid = true,
                    .sigma = true, .autocorr = true, .metrics = true, .conformal = true, .drift = true,
                    .lam_selected = true, .inflation = true};
  const std::uint64_t rows = 3;
  stream::OutputRows o = output_state(shape, rows);
  // Values that an ordinary copy through arithmetic or a comparison could alter: a negative zero,
  // both infinities, a NaN with its sign bit set, a NaN carrying a payload, and the smallest
  // subnormal.
  const double odd[] = {-0.0, kInf, -kInf, std::bit_cast<double>(0xFFF8000000000000ull),
                        std::bit_cast<double>(0x7FF0000000000123ull), 5e-324, 1.5};
  // The counter runs on from column to column, so the seven values start at a different place in
  // each. pred takes 12 (2 x 2 x 3 rows), so resid starts at odd[12 % 7], the sixth value. Two
  // columns swapped by the packing would then show.
  std::size_t at = 0;
  for (auto* col : {&o.pred, &o.resid, &o.sigma, &o.resid_z, &o.autocorr, &o.metrics, &o.conformal,
                    &o.resid_q, &o.n_eff, &o.lam_selected, &o.settled, &o.inflation})
    for (double& v : *col) v = odd[at++ % std::size(odd)];
  // With three rows to a slot this flags row 0 and leaves rows 1 and 2 clear, so a flag left
  // behind by the row packed before would be seen.
  for (std::size_t i = 0; i < o.drift.size(); ++i) o.drift[i] = static_cast<std::uint8_t>(i % 3 == 0);
  for (std::size_t i = 0; i < o.reason.size(); ++i) o.reason[i] = static_cast<std::uint8_t>(i % 4);
  // The lists differ in presence and length from row to row: row 0 has one of three values and an
  // empty one, row 1 has none, row 2 has one in each of the two columns.
  o.coef[0].set(0, std::vector<double>{1.0, -0.0, odd[3]});
  o.coef[1].set(0, std::vector<double>{});
  o.coef[1].set(2, std::vector<double>{2.0});
  o.support_coef[0].set(2, std::vector<double>{0.25, odd[4]});

  stream::PackedRow packed;
  for (std::uint64_t r = 0; r < rows; ++r) {
    SCOPED_TRACE(r);
    stream::LastRow want;
    take_last_row(want, o, r);
    // Taken over the row before: nothing of that one stays.
    take_last_row(packed, o, r);
    expect_same_bits(packed.unpack(), want);
    // The second road into a packed row: from an unpacked LastRow, where the call above packs
    // straight from the buffers. Both must unpack to the same bits.
    stream::PackedRow again;
    again.pack(want);
    expect_same_bits(again.unpack(), want);
  }

  // A slot starts without a row, and its unpack gives an empty optional. After emplace it holds a
  // default row, which is not the same as holding none: it unpacks to a LastRow with its default
  // contents. Assigning an empty optional takes the row away again.
  stream::LastRowSlot slot;
  EXPECT_FALSE(slot);
  EXPECT_FALSE(slot.unpack().has_value());
  slot.emplace();
  ASSERT_TRUE(slot);
  expect_same_bits(*slot.unpack(), stream::LastRow{});
  take_last_row(*slot, o, 1);
  stream::LastRow want;
  take_last_row(want, o, 1);
  expect_same_bits(*slot.unpack(), want);
  slot = std::optional<stream::LastRow>();
  EXPECT_FALSE(slot.has_value());
}

// A header keeps its lengths in one byte while all fit: the longest list at
// the edge of that, just past it and well past it, beside an absent list and
// an empty one.
TEST(LastRowCarry, ListLengthsOnBothSidesOfTheNarrowHeader) {
  stream::OutputShape shape{.instances = 3, .width = 1, .n_targets = 1};
  for (const std::size_t len : {std::size_t{254}, std::size_t{255}, std::size_t{256}, std::size_t{1000}}) {
    SCOPED_TRACE(len);
    // Two rows: the lists are set at row 1, while row 0 keeps them all absent. That makes row 0
    // the narrow one for the reuse check at the end of the loop.
    stream::OutputRows o = output_state(shape, 2);
    std::vector<double> list(len);
    // Each element has its own value, so a list that is shifted or cut short cannot compare equal.
    for (std::size_t i = 0; i < len; ++i) list[i] = 0.5 * static_cast<double>(i) - 7.0;
    o.coef[0].set(1, list);
    o.coef[2].set(1, std::vector<double>{});
    o.support_coef[1].set(1, std::vector<double>{3.0});
    stream::LastRow want;
    take_last_row(want, o, 1);
    // Checks the reference itself first: if taking the row lost or shortened the list, both sides
    // could agree and the comparisons below would prove nothing.
    ASSERT_TRUE(want.coef[0].has_value());
    ASSERT_EQ(want.coef[0]->size(), len);
    stream::PackedRow packed;
    take_last_row(packed, o, 1);
    expect_same_bits(packed.unpack(), want);
    stream::PackedRow again;
    again.pack(want);
    expect_same_bits(again.unpack(), want);
    // A narrow row after a wide one, and back.
    take_last_row(packed, o, 0);
    stream::LastRow first;
    take_last_row(first, o, 0);
    expect_same_bits(packed.unpack(), first);
    take_last_row(packed, o, 1);
    expect_same_bits(packed.unpack(), want);
  }
}

TEST(ResidualWindow, BadSettingsAreRefused) {
  // Infinity is greater than 0 and still refused with the same message, so the rule is finite and
  // positive. NaN fails every comparison, so it must be refused without relying on w <= 0 being
  // true.
  const std::pair<double, const char*> windows[] = {{0.0, "window must be > 0 (got 0)"},
                                                    {-1.0, "window must be > 0 (got -1)"},
                                                    {kNaN, "window must be > 0 (got NaN)"},
                                                    {kInf, "window must be > 0 (got inf)"}};
  for (auto [w, msg] : windows) {
    EXPECT_EQ(failure_of(stream::make_resid_window(1, stream::kBudgetRefuse, w, 256.0)), msg);
  }
  // The window is valid here, so the refusal can come from the interval of 0 alone.
  EXPECT_EQ(failure_of(stream::make_resid_window(0, stream::kBudgetRefuse, 5.0, 256.0)), "window_every must be >= 1");
}

// The clock at which each held snapshot was taken, oldest first.
std::vector<double> ring_clocks(const stream::ResidWindow& w) {
  std::vector<double> out;
  for (const auto& e : w.snaps.ring) out.push_back(e.first);
  return out;
}

// The window of 1e9 is far longer than the clocks these tests reach, so a snapshot leaves through
// the budget and not through age. The budget is taken in MiB, hence the division; tests can then
// speak in bytes.
stream::ResidWindow window_with(std::uint64_t every, std::uint64_t mode, double bytes) {
  return stream::make_resid_window(every, mode, 1e9, bytes / (1024.0 * 1024.0)).value();
}

TEST(ResidualWindow, SnapshotsThinningAndRefusal) {
  // One weight and one variance are two doubles, so a snapshot holds 16 bytes. Each push below
  // advances the clock by its fourth argument, 1, so clocks equal the number of pushes.
  const std::vector<double> w{2.0}, var{0.5};
  // One snapshot per 3 learned rows, the first at once.
  stream::ResidWindow every3 = window_with(3, stream::kBudgetNone, 0.0);
  for (int i = 0; i < 7; ++i) resid_window_push(every3, w, var, 1.0, 0.5);
  EXPECT_EQ(ring_clocks(every3), (std::vector<double>{1, 4, 7}));
  EXPECT_EQ(every3.snaps.ring.front().second.w, (std::vector<double>{1.0}));  // decayed by the factor
  // Thinning keeps the newest and every second one before it; `every` doubles.
  stream::ResidWindow five = window_with(1, stream::kBudgetThin, 70);  // 16 bytes a snapshot
  // Four snapshots take 64 of the 70 bytes; the fifth would make 80. Counting back from the
  // newest, 5, 3 and 1 stay, which is 48 bytes.
  for (int i = 0; i < 5; ++i) resid_window_push(five, w, var, 1.0, 1.0);
  EXPECT_EQ(ring_clocks(five), (std::vector<double>{1, 3, 5}));
  EXPECT_EQ(five.snaps.every, 2u);
  EXPECT_EQ(five.snaps.budget.held, 48u);
  stream::ResidWindow four = window_with(1, stream::kBudgetThin, 60);
  // Here 48 of 60 bytes are held when the fourth arrives and would make 64. Counting back from 4
  // keeps 4 and 2, so the oldest goes: whether it stays depends on how many are held, since
  // thinning counts from the newest end.
  for (int i = 0; i < 4; ++i) resid_window_push(four, w, var, 1.0, 1.0);
  EXPECT_EQ(ring_clocks(four), (std::vector<double>{2, 4}));
  // Under refuse the snapshot that would cross the budget is dropped and marks the window.
  stream::ResidWindow refuse = window_with(1, stream::kBudgetRefuse, 40);
  // Two snapshots take 32 of the 40 bytes. The third would make 48, and that total, the refused
  // one included, is what held_at_refusal records. The pushes after it add no snapshot either, but
  // the clock still advances to 5.
  for (int i = 0; i < 5; ++i) resid_window_push(refuse, w, var, 1.0, 1.0);
  EXPECT_EQ(ring_clocks(refuse), (std::vector<double>{1, 2}));
  EXPECT_TRUE(refuse.snaps.budget.over);
  EXPECT_EQ(refuse.snaps.budget.held_at_refusal, 48u);
  EXPECT_EQ(refuse.clock, 5.0);
  // Old snapshots leave the window while two or more are held.
  stream::ResidWindow short_window = stream::make_resid_window(1, stream::kBudgetNone, 2.5, 0.0).value();
  // At clock 6 the snapshot of clock 3 is 3 old, past the window of 2.5, and has left; the one of
  // clock 4 is 2 old and stays.
  for (int i = 0; i < 6; ++i) resid_window_push(short_window, w, var, 1.0, 1.0);
  EXPECT_EQ(ring_clocks(short_window), (std::vector<double>{4, 5, 6}));
}

// A residual window is built if the spec has both a window and an output that needs residual
// statistics. The two specs at the top differ in emit_sigma alone: without it the call succeeds
// and gives no window.
TEST(ResidualWindow, FollowsTheSpec) {
  Prepared no_stat = prepare("{'name':'s','model':{'type':'ew_ridge','window':50},'features':['a'],"
                             "'targets':['y'],'halflife':10}");
  EXPECT_FALSE(stream::resid_window_for_spec(no_stat.spec).value().has_value());
  Prepared sigma = prepare("{'name':'s','model':{'type':'ew_ridge','window':50},'features':['a'],"
                           "'targets':['y'],'halflife':10,'emit_sigma':true}");
  auto w = stream::resid_window_for_spec(sigma.spec).value();
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->snaps.every, 1u);
  EXPECT_EQ(w->snaps.window, 50.0);
  // The spec names no window_budget, so these are the defaults: refuse, at 256 MiB.
  EXPECT_EQ(w->snaps.budget.mode, core::BudgetMode::refuse);
  EXPECT_EQ(w->snaps.budget.mib, 256.0);
  // Here conformal is the residual output asked for, and the window is a duration: '10m' becomes
  // 600 clock units, that is seconds.
  Prepared minutes = prepare("{'name':'s','model':{'type':'lasso','lasso_path':[1],'window':'10m',"
                             "'window_budget':{'thin':4}},'features':['a'],'targets':['y'],"
                             "'halflife':'1h','clock':'t','max_dclock':'1h','conformal':0.9}");
  auto m = stream::resid_window_for_spec(minutes.spec).value();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->snaps.window, 600.0);
  EXPECT_EQ(m->snaps.budget.mode, core::BudgetMode::thin);
  EXPECT_EQ(m->snaps.budget.mib, 4.0);
}

// A block folds its rows into the summary as adding them one by one does,
// bit for bit, wherever the block is cut: rows without nulls first, then
// nulls, infinities and values past 1e100 in features, targets and weights;
// released pending rows are left to the row that brought them.
TEST(DataSummary, ABlockAddsWhatItsRowsAdd) {
  Prepared p = prepare("{'name':'s','model':{'type':'ew_ridge'},'features':['a','b','c'],"
                       "'targets':['y','z'],'halflife':10,'weight':'w'}");
  Table t = regression_table(300, 3, 2);
  t.w.assign(300, 1.5);
  t.x[3 * 150 + 1] = kNaN;
  t.x[3 * 151 + 2] = kInf;
  t.x[3 * 220] = -2e100;
  t.y[1][160] = kNaN;
  t.w[200] = kNaN;
  const stream::ChunkColumns cols = t.columns();
  std::vector<stream::RowEvent> events(300);
  for (std::size_t r = 0; r < 300; ++r) {
    events[r].x_row = r;
    events[r].w = t.w[r];
    // These flags are set by hand to match the values planted above. Row 160 keeps its flag: it
    // lacks one target, while its features and weight are usable.
    events[r].has_row = r != 150 && r != 151 && r != 200 && r != 220;  // an invalid feature or weight
    // Rows 5, 102, 199 and 296, none of them among the planted ones. Four of 300 rows are left
    // out, which gives the 296 rows fed below.
    if (r % 97 == 5) events[r].pending = 0;  // a released row
  }
  stream::DataSummary by_row = stream::fresh_summary(p.spec);
  // Here the loop itself passes over released rows. The block call is given them among the others
  // and has to leave them out on its own.
  for (const stream::RowEvent& ev : events)
    if (ev.pending == stream::kNoIndex) summary_add_row(by_row, cols, ev, 3, 2);
  // The cuts move the block edges across the planted values: 150 starts a block exactly on the
  // first null, 149 puts that null second in its block, 1 makes each row a block, and 300 takes
  // all rows at once.
  for (std::size_t cut : {1, 7, 149, 150, 300}) {
    stream::DataSummary by_block = stream::fresh_summary(p.spec);
    for (std::size_t from = 0; from < 300; from += cut)
      summary_add_block(by_block, cols, std::span(events).subspan(from, std::min(cut, 300 - from)), 3, 2);
    EXPECT_EQ(by_block, by_row) << "blocks of " << cut;
  }
  EXPECT_EQ(by_row.rows_fed, 296u);
  // Each column on its own, value by value (Welford with 1 / count).
  for (std::size_t j = 0; j < 6; ++j) {
    // Recomputes each column apart from the code under test. Columns are ordered features (0 to
    // 2), targets (3 and 4), then the weight (5).
    stream::ColumnStats want;
    for (const stream::RowEvent& ev : events) {
      if (ev.pending != stream::kNoIndex) continue;
      const std::size_t r = ev.x_row;
      const double v = j < 3 ? t.x[3 * r + j] : j < 5 ? t.y[j - 3][r] : t.w[r];
      if (!stream::is_valid_value(v)) {
        ++want.nulls;
        continue;
      }
      ++want.count;
      // The order matters: delta is from the old mean, while m2 multiplies it by the distance from
      // the new one. The mean is also moved by (1 / count) x delta; delta / count can round
      // differently, and the comparison below is exact.
      const double delta = v - want.mean;
      want.mean += 1.0 / static_cast<double>(want.count) * delta;
      want.m2 += (v - want.mean) * delta;
      want.min = std::min(want.min, v);
      want.max = std::max(want.max, v);
    }
    EXPECT_EQ(by_row.columns[j], want) << "column " << j;
  }
  EXPECT_EQ(by_row.columns[0].nulls, 1u);  // -2e100
}

// Every width of the column pass (one pass up to 10 columns, passes of 8
// beyond; adjacent feature columns two to a lane pair, an odd column beside
// them, columns that are not adjacent one by one) gives what adding row by
// row gives, signed zeros included (the first of -0 and +0 stays the
// minimum), over blocks of one and of several stretches, with a missing
// value part-way.
TEST(DataSummary, EveryWidthAddsWhatItsRowsAdd) {
  for (std::size_t n_features : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 16, 19}) {
    std::string features;
    for (std::size_t j = 0; j < n_features; ++j) features += (j ? ",'f" : "'f") + std::to_string(j) + "'";
    Prepared p = prepare("{'name':'s','model':{'type':'ew_ridge'},'features':[" + features +
                         "],'targets':['y'],'halflife':10}");
    Table t = regression_table(600, n_features, 1);
    for (double& v : t.x) v = std::fabs(v);  // so that a zero is each column's minimum
    // Puts a zero in one feature of each third row, negative on even rows and positive on odd
    // ones. With one feature, -0 comes at row 0 and +0 at row 3, so the minimum must keep the sign
    // of the first.
    for (std::size_t r = 0; r < 600; r += 3) t.x[r * n_features + (r % n_features)] = r % 2 ? 0.0 : -0.0;
    t.y[0][90] = 0.0;
    t.y[0][91] = -0.0;
    t.x[530 * n_features + n_features - 1] = kNaN;
    const stream::ChunkColumns cols = t.columns();
    std::vector<stream::RowEvent> events(600);
    for (std::size_t r = 0; r < 600; ++r) {
      events[r].x_row = r;
      events[r].has_row = r != 530;
    }
    stream::DataSummary by_row = stream::fresh_summary(p.spec);
    for (const stream::RowEvent& ev : events) summary_add_row(by_row, cols, ev, n_features, 1);
    // The missing value at row 530 falls inside a block at each cut: third row of the block from
    // 528 at 16, and nineteenth of the block from 512 at 64.
    for (std::size_t cut : {16, 64, 600}) {
      stream::DataSummary by_block = stream::fresh_summary(p.spec);
      for (std::size_t from = 0; from < 600; from += cut)
        summary_add_block(by_block, cols, std::span(events).subspan(from, std::min(cut, 600 - from)),
                          n_features, 1);
      EXPECT_EQ(by_block, by_row) << n_features << " features, blocks of " << cut;
      // The equality above treats -0 and +0 as the same number, so the sign of the minimum is
      // checked separately. The last index, n_features, is the target column.
      for (std::size_t j = 0; j <= n_features; ++j)
        EXPECT_EQ(std::signbit(by_block.columns[j].min), std::signbit(by_row.columns[j].min)) << j;
    }
  }
}

TEST(DataSummary, CountsRowsColumnsAndEvents) {
  Prepared p = prepare("{'name':'s','model':{'type':'ew_ridge'},'features':['a','b'],'targets':['y'],"
                       "'halflife':10,'weight':'w','clock':'t','max_dclock':10}");
  Table t;
  t.n_features = 2;
  // Row by row: (1, 5), (NaN, 5), (3, 1e101), (1e100, 5). The bound on a valid value is inclusive:
  // 1e100 counts, 1e101 is a null.
  t.x = {1, 5, kNaN, 5, 3, 1e101, 1e100, 5};
  t.y = {{0.5, 0.5, kNaN, 0.5}};
  t.w = {1.0, 2.0, 0.0, 3.0};
  t.clock = {1.5, 2.5, 3.5, 0.5};
  stream::DataSummary s = stream::fresh_summary(p.spec);
  const stream::ChunkColumns cols = t.columns();
  for (std::size_t r = 0; r < 4; ++r) {
    stream::RowEvent ev;
    ev.x_row = r;
    ev.w = t.w[r];
    ev.has_row = r != 1 && r != 2 ? 1 : 0;  // row 1 has a NaN feature, row 2 one of 1e101
    ev.clock_back = r == 3;
    summary_add_row(s, cols, ev, 2, 1);
  }
  EXPECT_EQ(s.rows_fed, 4u);
  EXPECT_EQ(s.columns.size(), 4u);
  const stream::ColumnStats& a = s.columns[0];  // 1, NaN, 3, 1e100
  EXPECT_EQ(a.count, 3u);
  EXPECT_EQ(a.nulls, 1u);
  EXPECT_EQ(a.min, 1.0);
  EXPECT_EQ(a.max, 1e100);
  const stream::ColumnStats& b = s.columns[1];  // 5, 5, 1e101, 5
  EXPECT_EQ(b.count, 3u);
  EXPECT_EQ(b.nulls, 1u);
  // Row 2's 1e101 enters neither mean nor m2; had it done so, neither would be near these values.
  EXPECT_EQ(b.mean, 5.0);
  EXPECT_EQ(b.m2, 0.0);
  EXPECT_EQ(s.columns[2].nulls, 1u);
  EXPECT_EQ(s.columns[3].count, 4u);  // weights read from the column, usable or not
  EXPECT_EQ(s.weight_sum, 4.0);       // rows 0 and 3
  EXPECT_EQ(s.rows_learned, 2u);
  // Row 2 does have weight 0, but an invalid feature makes it unusable, and an unusable row is not
  // counted here.
  EXPECT_EQ(s.rows_zero_weight, 0u);
  // The clock range takes in rows that are not learned and rows that step back: the maximum is
  // from unusable row 2, the minimum from row 3, whose clock went backwards.
  EXPECT_EQ(s.clock_min, 0.5);
  EXPECT_EQ(s.clock_max, 3.5);
  EXPECT_EQ(s.clock_backwards, 1u);

  // Two valid values 1 and 3: count 2, mean 2, m2 2.
  Table two;
  two.n_features = 1;
  two.x = {1, 3};
  two.y = {{kNaN, kNaN}};
  Prepared q = prepare("{'name':'s','model':{'type':'ew_ridge'},'features':['a'],'targets':['y'],'halflife':10}");
  stream::DataSummary s2 = stream::fresh_summary(q.spec);
  for (std::size_t r = 0; r < 2; ++r) {
    stream::RowEvent ev;
    ev.x_row = r;
    // Row 0 is usable with weight 0, so this time it is counted as a zero-weight row. Its feature
    // still enters the column statistics: the mean of 2 needs both 1 and 3.
    ev.w = r == 0 ? 0.0 : 1.0;
    ev.has_row = 1;
    summary_add_row(s2, two.columns(), ev, 1, 1);
  }
  EXPECT_EQ(s2.columns[0].mean, 2.0);
  // Second value: delta = 3 - 1 = 2, the mean moves to 2, and m2 grows by (3 - 2) x 2 = 2.
  EXPECT_EQ(s2.columns[0].m2, 2.0);
  EXPECT_EQ(s2.rows_zero_weight, 1u);
  EXPECT_EQ(s2.rows_learned, 0u);  // no target value
  // Row 1's weight is summed although it has no target to learn from, so the weight sum can be
  // positive with no row learned.
  EXPECT_EQ(s2.weight_sum, 1.0);
  EXPECT_EQ(failure_of(check_data_summary(s2, q.spec, 2)), "(ok)");
}

TEST(DataSummary, CheckRefusesSummariesThatCannotBeTheSpecs) {
  Prepared p = prepare("{'name':'s','model':{'type':'ew_ridge'},'features':['a'],'targets':['y'],'halflife':10}");
  // A summary that agrees with itself for 3 processed rows: each column has 2 values + 1 null = 3,
  // and values 0.5 and 1.5 give mean 1 and m2 0.25 + 0.25 = 0.5. Each case below breaks one
  // relation, so this one must pass first.
  stream::DataSummary good = stream::fresh_summary(p.spec);
  good.rows_fed = 3;
  good.rows_learned = 2;
  good.weight_sum = 2.0;
  for (stream::ColumnStats& c : good.columns) {
    c.count = 2;
    c.nulls = 1;
    c.mean = 1.0;
    c.m2 = 0.5;
    c.min = 0.5;
    c.max = 1.5;
  }
  ASSERT_EQ(failure_of(check_data_summary(good, p.spec, 3)), "(ok)");
  struct Case {
    const char* reason;
    void (*corrupt)(stream::DataSummary&);
  };
  // How some cases break the sums: 2 learned + 2 of zero weight is 4, over 3 rows. With nulls at 0
  // a column accounts for 2 of 3 rows. A mean of 2 lies above the maximum of 1.5. One value with 2
  // nulls adds up to 3, but a single value cannot have different minimum and maximum. In the last,
  // a column without values has a mean other than 0.
  const Case cases[] = {
      {"3 columns where the spec has 2", [](stream::DataSummary& s) { s.columns.push_back(s.columns[0]); }},
      {"fewer rows fed than processed", [](stream::DataSummary& s) { s.rows_fed = 2; }},
      {"more rows learned than processed", [](stream::DataSummary& s) { s.rows_zero_weight = 2; }},
      {"weight sum is not a finite non-negative number", [](stream::DataSummary& s) { s.weight_sum = -1; }},
      {"weight sum is not a finite non-negative number", [](stream::DataSummary& s) { s.weight_sum = kNaN; }},
      {"clock range is not a range", [](stream::DataSummary& s) { s.clock_min = 1.0; }},
      {"clock range is not a range", [](stream::DataSummary& s) { s.clock_min = 2.0, s.clock_max = 1.0; }},
      {"more events than rows", [](stream::DataSummary& s) { s.resets = 4; }},
      {"column 1's statistics do not add up", [](stream::DataSummary& s) { s.columns[1].nulls = 0; }},
      {"column 0's statistics do not add up", [](stream::DataSummary& s) { s.columns[0].mean = 2.0; }},
      {"column 0's statistics do not add up",
       [](stream::DataSummary& s) { s.columns[0].count = 1, s.columns[0].nulls = 2; }},
      {"column 1's statistics do not add up",
       [](stream::DataSummary& s) { s.columns[1] = stream::ColumnStats{0, 3, 0.5, 0.0, kInf, -kInf}; }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so one corruption cannot hide behind another.
    stream::DataSummary s = good;
    c.corrupt(s);
    EXPECT_EQ(failure_of(check_data_summary(s, p.spec, 3)),
              std::string("saved data summary of spec \"s\" is not its spec's (") + c.reason + ")");
  }
  stream::DataSummary neg_zero = good;
  // -0.0 is not less than 0, so it passes as non-negative; a test of the sign bit would wrongly
  // refuse it.
  neg_zero.weight_sum = -0.0;
  EXPECT_EQ(failure_of(check_data_summary(neg_zero, p.spec, 3)), "(ok)");
}

TEST(DriftDetector, FiresWhenTheCumulativeSumLeavesItsMinimum) {
  stream::PageHinkley ph;  // delta 0.5, threshold 20
  // Each push adds value - mean - 0.5 to the sum, with the mean already including the value. Four
  // pushes of 1 take it to -2, which is also its minimum. The push of 31 adds 31 - 7 - 0.5 = 23.5,
  // so the sum stands 23.5 above the minimum, past the threshold of 20.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(ph.push(1.0));
  EXPECT_TRUE(ph.push(31.0));  // mean 7, cum 21.5, min_cum -2
  // Firing starts the detector over, so the next alarm is judged on values after this one.
  EXPECT_EQ(ph.n, 0.0);
  stream::PageHinkley steady;
  // A constant input lowers the sum by 0.5 each time, so the sum is always at its own minimum and
  // the distance stays 0.
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(steady.push(3.0));
}

TEST(ClockSteps, UsableRowsCoefficientRowsAndCarriedSteps) {
  Prepared p = prepare("{'name':'s','model':{'type':'ew_ridge'},'features':['a'],'targets':['y'],"
                       "'halflife':10,'clock':'t','max_dclock':4,'coef_every':3}");
  stream::Stream s = make_stream(p.spec);
  Table t = regression_table(8, 1, 1);
  // Row 6 jumps from 6 to 13, a raw step of 7 that max_dclock caps at 4 and that marks the row as
  // a break.
  t.clock = {1, 2, 3, 4, 5, 6, 13, 14};
  t.x[2] = kNaN;  // unusable: its step waits for the next usable row
  const auto numbers = row_numbers(0, 8);
  auto r = s.row_steps(3, p.rules, t.columns(), numbers, 8, 0, true);
  const auto& ev = std::get<stream::SteppedRows>(r).events;
  std::vector<int> coef, usable;
  std::vector<double> dt;
  for (const stream::RowEvent& e : ev) {
    coef.push_back(e.emit_coef);
    usable.push_back(e.has_row);
    dt.push_back(e.dt);
  }
  EXPECT_EQ(usable, (std::vector<int>{1, 1, 0, 1, 1, 1, 1, 1}));
  // The first row has no row before it and steps 0. Unusable row 2 steps 0 too, and row 3 takes
  // both steps, from 2 to 4. Dropping the waiting step would decay the state too little.
  EXPECT_EQ(dt, (std::vector<double>{0, 1, 0, 2, 1, 1, 4, 1}));
  // coef_every counts usable rows, not table rows: rows 0, 1 and 3 are the first three, then 4, 5
  // and 6.
  EXPECT_EQ(coef, (std::vector<int>{0, 0, 0, 1, 0, 0, 1, 1}));  // usable rows 3 and 6, and the last
  EXPECT_EQ(ev[6].break_kind, 1);
  EXPECT_EQ(std::get<stream::SteppedRows>(r).rows_seen, 7u);
  EXPECT_EQ(s.rows_seen, 0u);  // the stream itself is not stepped

  // A step back refuses under "error", in the pre-check as in learning.
  t.clock[5] = 2.0;
  auto fault = stream::Stream::clock_steps(s.clock, p.rules, t.columns(), numbers, 8, 0);
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->row_index, 5u);
  EXPECT_EQ(fault->raw_step, -3.0);
  EXPECT_FALSE(fault->small_jump);
  stream::OutputRows buf = output_state(s.output_shape(p.spec), 8);
  // A true result means a fault. The five rows before the bad one are good, yet none of them is
  // learned: the chunk is refused as a whole, and the stream's row count and clock stay as they
  // were.
  EXPECT_TRUE(s.learn_chunk(p.spec, p.rules, t.columns(), numbers, 8, 0, buf, true, pool::serial_pool()));
  EXPECT_EQ(s.rows_seen, 0u);
  EXPECT_FALSE(s.clock.started);
}

TEST(WindowBudget, DryRunRefusesWhatLearningWouldOverrun) {
  // An ew_ridge window over 1 feature; tiny refuse budget.
  Prepared p = prepare("{'name':'s','model':{'type':'ew_ridge','window':1000,"
                       "'window_budget':{'refuse':0.001}},'features':['a'],'targets':['y'],"
                       "'halflife':10,'clock':'t','max_dclock':10}");
  stream::Stream s = make_stream(p.spec);
  Table t = regression_table(200, 1, 1);
  const auto numbers = row_numbers(0, 200);
  auto holdings = s.window_holdings();
  ASSERT_EQ(holdings.size(), 1u);
  const std::uint64_t snap = holdings[0].snapshot_bytes;
  // Must hold before going on, since the next line divides by it.
  ASSERT_GT(snap, 0u);
  // The budget is 1048.576 bytes; the number of whole snapshots in 1048 bytes is the most rows
  // that fit at one snapshot a row. Exactly that many must pass, which pins the budget's edge from
  // below.
  const std::uint64_t fits = static_cast<std::uint64_t>(0.001 * 1024 * 1024) / snap;
  EXPECT_FALSE(s.run_group(p.spec, p.rules, t.columns(), numbers, fits, 0).has_value());
  // Starts from row 0 again on the same stream: the dry run before it left the ring as it was.
  auto refused = s.run_group(p.spec, p.rules, t.columns(), numbers, 200, 0);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->every, 1u);
  EXPECT_GT(static_cast<double>(refused->refused_bytes), 0.001 * 1024 * 1024);
  // Learning those rows does take the ring past its budget.
  learn(s, p, t, 0, 200);
  EXPECT_TRUE(s.window_holdings()[0].ring.snaps.budget.over);

  // Thin budgets and specs without windows never refuse.
  Prepared thin = prepare("{'name':'s','model':{'type':'ew_ridge','window':1000,"
                          "'window_budget':{'thin':0.001}},'features':['a'],'targets':['y'],"
                          "'halflife':10,'clock':'t','max_dclock':10}");
  EXPECT_FALSE(make_stream(thin.spec).run_group(thin.spec, thin.rules, t.columns(), numbers, 200, 0));
  Prepared none = prepare("{'name':'s','model':{'type':'ew_ridge'},'features':['a'],'targets':['y'],'halflife':10}");
  // Without a window there is no ring to hold snapshots, so the list of holdings is empty.
  EXPECT_TRUE(make_stream(none.spec).window_holdings().empty());
}

// The settled fraction is 1 - 2^(-t/h) bit for bit, past 60 half-lives too.
TEST(SettledFraction, EqualsItsFormulaBitForBit) {
  for (double h : {0.5, 7.0, 500.0, 1e6}) {
    const core::Decay d = core::Decay::halflife(h);
    // The ratios crowd around the point where the result rounds to 1. At 53 half-lives 1 - 2^-53
    // is still a double of its own; at 54 the exact value lies halfway to 1 and rounds to it. At
    // 1074 the power is the smallest subnormal, and at 1e6 it underflows to 0.
    for (double r : {0.0, 1.0, 30.0, 53.0, 54.0, 55.0, 59.999, 60.0, 60.001, 61.0, 1074.0, 1e6}) {
      // The neighbouring doubles on both sides of each point catch a cutoff that compares the
      // wrong way or is off by one step.
      for (double t : {r * h, std::nextafter(r * h, 0.0), std::nextafter(r * h, 1e300)}) {
        const double want = 1.0 - std::exp2(-t / h);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(stream::settled_fraction(d, t)), std::bit_cast<std::uint64_t>(want))
            << "h " << h << " t " << t;
      }
    }
    EXPECT_EQ(stream::settled_fraction(d, std::numeric_limits<double>::infinity()), 1.0);
    // NaN must come through: a cutoff written so that a failed comparison means "settled" would
    // give 1 here.
    EXPECT_TRUE(std::isnan(stream::settled_fraction(d, std::nan(""))));
  }
}

}  // namespace
}  // namespace kestrune::bank::testing
