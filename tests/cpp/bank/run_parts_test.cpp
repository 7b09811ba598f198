// The pieces of a run: the refusals of the process phase, session breaks,
// the window pre-pass, kept output blocks, the selected and averaged
// predictions and the comparison sources.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "bank/run/assemble.h"
#include "bank/run/output_blocks.h"
#include "pool/pool.h"
#include "bank/run/run.h"
#include "bank/run/run_tasks.h"
#include "spec/options.h"
#include "spec/spec.h"
#include "bank_fixture.h"

namespace kestrune::bank {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using testing::make_bank;

spec::Spec one_spec(const std::string& json) { return make_bank("[" + json + "]").specs[0].spec; }

const std::string kBackwards =
    " (on_clock_reset = \"error\", the default); the bank was not updated. Sort each group by the "
    "clock; to resume a saved state on input that overlaps it, feed ModelBank.skip_learned(frame); "
    "or, if a step back starts the stream over, set on_clock_reset = \"reset_state\" with a "
    "min_backwards_jump.";

TEST(ProcessRefusals, ClockOrder) {
  const spec::Spec numeric = one_spec(
      "{'name':'n','model':{'type':'ew_ridge'},'features':['a'],'targets':['y'],'clock':'t',"
      "'max_dclock':5,'halflife':20}");
  const spec::Spec temporal = one_spec(
      "{'name':'d','model':{'type':'ew_ridge'},'features':['a'],'targets':['y'],'clock':'ts',"
      "'max_dclock':'10m','halflife':'1h','min_backwards_jump':'5s','on_clock_reset':'reset_state'}");
  const spec::Spec no_clock = one_spec(
      "{'name':'q','model':{'type':'ew_ridge'},'features':['a'],'targets':['y'],'halflife':20}");

  stream::ClockStepFault f;
  f.raw_step = -2.0;
  f.row_index = 4;
  EXPECT_EQ(run::clock_order_refusal(numeric, f, false, 100).message,
            "spec \"n\": clock column \"t\" goes backwards by 2 at row 104" + kBackwards);
  EXPECT_EQ(run::clock_order_refusal(no_clock, f, false, 0).message,
            "spec \"q\": clock column \"<row count>\" goes backwards by 2 at row 4" + kBackwards);

  // Under a temporal clock the exact nanoseconds are written as a duration.
  stream::ClockStepFault t = f;
  t.back_ns = 1500000000;
  t.raw_step = -1.5;
  EXPECT_TRUE(run::clock_order_refusal(temporal, t, true, 0)
                  .message.starts_with("spec \"d\": clock column \"ts\" goes backwards by 1s500ms at "));
  // Without them, a duration-text spec rounds the step to whole nanoseconds.
  stream::ClockStepFault r = f;
  r.raw_step = -1.5e-9;
  EXPECT_TRUE(run::clock_order_refusal(temporal, r, true, 0)
                  .message.starts_with("spec \"d\": clock column \"ts\" goes backwards by 2ns at "));

  stream::ClockStepFault late = t;
  late.small_jump = true;
  late.min_backwards_jump = 5.0;
  EXPECT_EQ(run::clock_order_refusal(temporal, late, true, 7).message,
            "spec \"d\": clock column \"ts\" goes backwards by 1s500ms at row 11, no more than "
            "min_backwards_jump = 5s: a late row, not a new start; the bank was not updated. Sort each "
            "group by the clock, or lower min_backwards_jump if a step back this small starts the "
            "stream over (0 starts over at every one).");
  stream::ClockStepFault late_n = f;
  late_n.small_jump = true;
  late_n.min_backwards_jump = 0.25;
  EXPECT_NE(run::clock_order_refusal(numeric, late_n, false, 0).message.find("min_backwards_jump = 0.25:"),
            std::string::npos);
}

TEST(ProcessRefusals, WindowBudget) {
  const spec::Spec set = one_spec(
      "{'name':'w','model':{'type':'ew_ridge','window':50,'window_budget':{'refuse':1.5}},"
      "'features':['a'],'targets':['y'],'halflife':20,'group':'k'}");
  const spec::Spec unset = one_spec(
      "{'name':'w','model':{'type':'ew_ridge','window':50},'features':['a'],'targets':['y'],"
      "'halflife':20}");
  const std::string tail =
      ". To allow more, set window_budget = {\"refuse\": MiB} with a larger number of MiB, or "
      "{\"refuse\": inf} for no bound (in Python, float(\"inf\")); to keep fewer snapshots, raise "
      "window_every (4 now); or to thin them rather than refuse, set window_budget = {\"thin\": MiB}.";
  EXPECT_EQ(run::window_budget_refusal(set, group::GroupKey::text("g"), 3 * 1048576 / 2 + 1024, 4).message,
            "spec \"w\" group \"g\": the window's snapshots hold 1.501 MiB, past window_budget = "
            "{\"refuse\": 1.5}" + tail);
  EXPECT_EQ(run::window_budget_refusal(set, group::GroupKey::null(), 3 * 1048576 / 2 + 1024, 4).message,
            "spec \"w\": the window's snapshots hold 1.501 MiB, past window_budget = {\"refuse\": 1.5}" + tail);
  // A spec without a group column has one stream, keyed "": no group part.
  EXPECT_EQ(run::window_budget_refusal(unset, group::GroupKey::text(""), 1048576ull * 300, 4).message,
            "spec \"w\": the window's snapshots hold 300.000 MiB, past the default window_budget of 256 "
            "MiB, which a spec gets when it sets none" + tail);
}

// The figure reads past the budget: three decimals where they show it, more
// where the budget's own digits would hide it.
TEST(ProcessRefusals, WindowBudgetFigureReadsPastTheBudget) {
  const auto refused = [](const std::string& budget, std::uint64_t bytes) {
    const spec::Spec s = one_spec("{'name':'w','model':{'type':'ew_ridge','window':50" + budget +
                                  "},'features':['a'],'targets':['y'],'halflife':20}");
    const std::string text = run::window_budget_refusal(s, group::GroupKey::null(), bytes, 4).message;
    const std::size_t from = text.find("hold ") + 5;
    return text.substr(from, text.find(" MiB, past") - from);
  };
  struct Row {
    const char* what;
    std::string budget;
    std::uint64_t bytes;
    const char* figure;
  };
  const std::vector<Row> rows = {
      {"three decimals show it", ",'window_budget':{'refuse':1.5}", 3 * 1048576 / 2 + 1024, "1.501"},
      {"a hundredth of a MiB", ",'window_budget':{'refuse':0.01}", 10921, "0.0104"},
      {"a byte past a hundredth", ",'window_budget':{'refuse':0.01}", 10486, "0.0100002"},
      {"a byte past 1.5", ",'window_budget':{'refuse':1.5}", 3 * 1048576 / 2 + 1, "1.500001"},
      {"past the fourth decimal", ",'window_budget':{'refuse':1.5004}", 1573285, "1.500401"},
      {"the default budget", "", 1048576ull * 300, "300.000"},
      {"a byte past the default", "", 1048576ull * 256 + 1, "256.000001"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(refused(r.budget, r.bytes), r.figure);
  }
}

TEST(ProcessRefusals, WindowPrePassLeavesTheBankAsItWas) {
  run::Bank bank = make_bank(
      "[{'name':'w','model':{'type':'ew_ridge','window':1000,'window_budget':{'refuse':0.0001}},"
      "'features':['a'],'targets':['y'],'halflife':20,'group':'k'}]");
  std::vector<std::string> names = {"a", "y", "k"};
  std::vector<input::ReadColumn> cols;
  auto number = [&](const char* name, std::vector<double> v) {
    auto r = std::make_shared<input::ColumnReading>();
    auto& n = r->value.emplace<input::NumberReading>();
    n.owned.assign(v.begin(), v.end());
    n.values = std::span<const double>(n.owned.data(), n.owned.size());
    cols.push_back({name, r});
  };
  std::vector<double> a, y;
  for (int i = 0; i < 200; ++i) {
    a.push_back(std::sin(i));
    y.push_back(std::cos(i));
  }
  number("a", a);
  number("y", y);
  auto k = std::make_shared<input::ColumnReading>();
  auto& t = k->value.emplace<input::TextReading>();
  t.offsets.push_back(0);
  for (int i = 0; i < 200; ++i) {
    t.chars.push_back(i < 20 ? 'A' : 'B');
    t.offsets.push_back(i + 1);
  }
  cols.push_back({"k", k});
  auto r = run_fit(bank, input::ChunkColumns::make(names, cols, 200, 0), pool::serial_pool());
  ASSERT_TRUE(!r.ok());
  // The larger group comes first in the task list and is the one refused.
  EXPECT_TRUE(r.error().message.starts_with("spec \"w\" group \"B\": the window's snapshots hold "));
  EXPECT_TRUE(bank.specs[0].streams.empty());
  EXPECT_FALSE(bank.stopped.has_value());
}

TEST(SessionBreaks, WhereSessionsChange) {
  const std::vector<std::int64_t> keys = {9, 1, 1, 2, 2, 2, 3};
  const stream::SessionColumn col{keys, {}};
  // The group's rows are positions 1 to 6.
  EXPECT_EQ(run::session_breaks(std::nullopt, col, 6, 1), (std::vector<std::size_t>{2, 5}));
  EXPECT_EQ(run::session_breaks(std::int64_t{1}, col, 6, 1), (std::vector<std::size_t>{2, 5}));
  EXPECT_EQ(run::session_breaks(std::int64_t{7}, col, 6, 1), (std::vector<std::size_t>{0, 2, 5}));
  EXPECT_EQ(run::session_breaks(std::int64_t{7}, col, 0, 1), std::vector<std::size_t>{});
}

// ---- selected and averaged predictions -----------------------------------------------------

struct Grid {
  spec::Spec spec;
  spec::SpecPlan plan;
};
Grid grid_spec() {
  run::Bank b = make_bank(
      "[{'name':'g','model':{'type':'ew_ridge','ridge':[0.1,1]},'features':['a'],'targets':['y'],"
      "'halflife':[10,40],'emit_selected':true,'emit_averaged':true}]");
  return {b.specs[0].spec, b.specs[0].plan};
}

// One row (chunk row 3) of two instances with two grid points each:
// (prediction, sigma) per (instance, grid point).
stream::OutputRows one_row(const Grid& g, const std::vector<std::pair<double, double>>& ps) {
  stream::OutputRows o = stream::output_state(g.spec, 2, 2, 1);
  o.rows = {3};
  o.emitted[0] = 1;
  for (std::size_t k = 0; k < 4; ++k) {
    o.pred[k] = ps[k].first;
    o.sigma[k] = ps[k].second;
  }
  return o;
}

// ---- kept output blocks -------------------------------------------------------------

// Every column of two blocks, compared as bytes (NaN included).
void expect_same_block(const stream::OutputRows& a, const stream::OutputRows& b, const std::string& where) {
  auto same = [&](const auto& x, const auto& y, const char* name) {
    ASSERT_EQ(x.size(), y.size()) << where << " " << name;
    if (!x.empty()) {
      EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(x[0])), 0) << where << " " << name;
    }
  };
  same(a.rows, b.rows, "rows");
  same(a.emitted, b.emitted, "emitted");
  same(a.pred, b.pred, "pred");
  same(a.resid, b.resid, "resid");
  same(a.sigma, b.sigma, "sigma");
  same(a.resid_z, b.resid_z, "resid_z");
  same(a.autocorr, b.autocorr, "autocorr");
  same(a.metrics, b.metrics, "metrics");
  same(a.conformal, b.conformal, "conformal");
  same(a.resid_q, b.resid_q, "resid_q");
  same(a.drift, b.drift, "drift");
  same(a.n_eff, b.n_eff, "n_eff");
  same(a.lam_selected, b.lam_selected, "lam_selected");
  same(a.settled, b.settled, "settled");
  same(a.reason, b.reason, "reason");
  same(a.inflation, b.inflation, "inflation");
  EXPECT_EQ(a.coef, b.coef) << where;
  EXPECT_EQ(a.support_coef, b.support_coef) << where;
  EXPECT_EQ(a.instances, b.instances) << where;
  EXPECT_EQ(a.width, b.width) << where;
  EXPECT_EQ(a.n_quantiles, b.n_quantiles) << where;
}

// One block refilled shape after shape, after being written all over, is
// each time what a fresh block of that shape is.
TEST(KeptBlocks, RefilledBlockIsAFreshOne) {
  auto shape = [](std::uint64_t inst, std::uint64_t width, std::uint64_t q, bool all) {
    stream::OutputShape s;
    s.instances = inst;
    s.width = width;
    s.n_quantiles = q;
    s.n_targets = width;
    s.resid = s.sigma = s.autocorr = s.metrics = s.conformal = s.drift = s.lam_selected = s.inflation = all;
    return s;
  };
  const std::vector<std::pair<stream::OutputShape, std::uint64_t>> table = {
      {shape(1, 1, 0, false), 100}, {shape(2, 3, 2, true), 400}, {shape(1, 1, 0, false), 7},
      {shape(3, 2, 1, true), 50},   {shape(2, 1, 0, false), 0},  {shape(1, 4, 3, true), 1000},
  };
  stream::OutputRows block;
  for (std::size_t t = 0; t < table.size(); ++t) {
    const auto& [s, rows] = table[t];
    refill_output_state(block, s, rows);
    expect_same_block(block, output_state(s, rows), "shape " + std::to_string(t));
    // Written as a run writes it, before the next refill.
    for (std::uint64_t r = 0; r < rows; ++r) block.rows.push_back(r);
    std::fill(block.emitted.begin(), block.emitted.end(), 1);
    for (auto* col : {&block.pred, &block.resid, &block.sigma, &block.metrics, &block.resid_q, &block.n_eff})
      std::fill(col->begin(), col->end(), 1.5);
    std::fill(block.reason.begin(), block.reason.end(), 2);
    std::fill(block.drift.begin(), block.drift.end(), 1);
    for (stream::CoefRows& c : block.coef)
      if (c.size() > 0) c.set(c.size() - 1, std::vector<double>{1.0, 2.0});
  }
}

TEST(KeptBlocks, SupplyHandsEachSpareOnceThenFreshOnes) {
  stream::OutputShape s;
  s.instances = 1;
  s.width = 2;
  std::vector<stream::OutputRows> spares;
  for (std::uint64_t rows : {30u, 20u}) {
    spares.push_back(output_state(s, rows));
    spares.back().pred[0] = 4.0;
  }
  const double* first = spares[0].pred.data();
  run::BlockSupply supply(std::move(spares));
  stream::OutputRows a = supply.get(s, 10), b = supply.get(s, 10), c = supply.get(s, 10);
  EXPECT_EQ(a.pred.data(), first);  // the spare's own storage
  for (const stream::OutputRows* x : {&a, &b, &c}) expect_same_block(*x, output_state(s, 10), "handed out");
  EXPECT_TRUE(supply.leftovers().empty());
}

// A prepared supply gives each request the smallest spare that holds its
// rows, so that no spare is mapped afresh while one that fits sits unused;
// spares too small for every request left go to the largest requests none
// held, and the rest are freed. A spare is told by its list of coefficient
// columns, whose storage no refill moves.
TEST(KeptBlocks, PreparedSupplyGivesEachRequestASpareThatHoldsIt) {
  constexpr int kFresh = -1;
  struct Case {
    std::vector<std::uint64_t> spares, requests;
    std::vector<int> given;  // per request: the spare's index, or kFresh
  };
  const Case cases[] = {
      {{30, 10, 20}, {10, 25, 5}, {2, 0, 1}},
      // The spare of 8 holds none: it goes to the largest request, to grow.
      {{8, 50}, {40, 60, 45}, {1, 0, kFresh}},
      // Two equal requests take the two spares that hold them in turn.
      {{12, 12, 3}, {12, 12}, {0, 1}},
      {{5, 100, 7}, {6}, {2}},
      {{}, {4, 9}, {kFresh, kFresh}},
  };
  stream::OutputShape s;
  s.instances = 1;
  s.width = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.requests));
    std::vector<stream::OutputRows> spares;
    std::vector<const stream::CoefRows*> marks;
    for (const std::uint64_t rows : c.spares) {
      spares.push_back(output_state(s, rows));
      marks.push_back(spares.back().coef.data());
    }
    run::BlockSupply supply(std::move(spares));
    std::vector<run::BlockSupply::Request> requests;
    for (const std::uint64_t rows : c.requests) requests.push_back({&s, rows});
    supply.prepare(requests, pool::serial_pool());
    run::BlockSupply::Job job = supply.job(0, requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      stream::OutputRows b = job.get(s, c.requests[i]);
      expect_same_block(b, output_state(s, c.requests[i]), "request " + std::to_string(i));
      const auto mark = std::find(marks.begin(), marks.end(), b.coef.data());
      const int got = mark == marks.end() ? kFresh : static_cast<int>(mark - marks.begin());
      EXPECT_EQ(got, c.given[i]) << "request " << i;
    }
    EXPECT_TRUE(supply.leftovers().empty());
  }
}

// Every block of a store, in its order, given back as it was.
std::vector<stream::OutputRows> all_of(run::SpareBlocks& store) {
  return store.take(std::numeric_limits<std::size_t>::max());
}

stream::OutputShape one_slot() {
  stream::OutputShape s;
  s.instances = 1;
  s.width = 1;
  return s;
}

// A block whose first prediction names it.
stream::OutputRows named_block(double name, std::uint64_t rows = 1000) {
  stream::OutputRows b = output_state(one_slot(), rows);
  b.pred[0] = name;
  return b;
}

std::vector<double> names_of(const std::vector<stream::OutputRows>& blocks) {
  std::vector<double> out;
  for (const stream::OutputRows& b : blocks) out.push_back(b.pred[0]);
  return out;
}

// Gives `lists` of named blocks to the store in one run's give, the spares
// in `unused` before them.
void give_named(run::SpareBlocks& store, const std::vector<std::vector<double>>& lists,
                std::vector<stream::OutputRows> unused = {}) {
  std::vector<std::vector<stream::OutputRows>> outputs(lists.size());
  for (std::size_t i = 0; i < lists.size(); ++i)
    for (const double name : lists[i]) outputs[i].push_back(named_block(name));
  run::BlockSupply supply(std::move(unused));
  store.give(outputs, supply, pool::serial_pool());
  EXPECT_TRUE(outputs.empty());
}

// The store keeps at most its bound, freeing the oldest blocks first: the
// earliest give's, the supply's unused spares before the run's blocks, each
// list in order. A run takes the newest, as many as it asks for.
TEST(KeptBlocks, StoreFreesTheOldestPastItsBound) {
  // Room for five blocks and the lists' storage, which counts too.
  const std::size_t one = run::block_bytes(named_block(0));
  run::SpareBlocks store(5 * one + 32 * sizeof(stream::OutputRows));
  give_named(store, {{1, 2}, {3}});
  EXPECT_EQ(store.count(), 3u);
  std::vector<stream::OutputRows> unused;
  unused.push_back(named_block(4));
  give_named(store, {{5}, {6, 7}}, std::move(unused));
  EXPECT_EQ(store.count(), 5u);
  EXPECT_LE(store.held_bytes(), store.bound());
  EXPECT_EQ(names_of(store.take(2)), (std::vector<double>{6, 7}));
  EXPECT_EQ(names_of(all_of(store)), (std::vector<double>{3, 4, 5}));
  EXPECT_EQ(store.count(), 0u);

  // Asked for more than it holds, or for none.
  give_named(store, {{8, 9}});
  EXPECT_TRUE(store.take(0).empty());
  EXPECT_EQ(names_of(store.take(7)), (std::vector<double>{8, 9}));

  // Taken from the middle of a batch, then given again: the rest stays the
  // oldest.
  give_named(store, {{10, 11, 12}});
  EXPECT_EQ(names_of(store.take(1)), (std::vector<double>{12}));
  give_named(store, {{13, 14, 15, 16}});
  EXPECT_EQ(names_of(all_of(store)), (std::vector<double>{11, 13, 14, 15, 16}));

  // A block larger than the whole bound is not kept, nor is what it pushes
  // out.
  give_named(store, {{17}});
  std::vector<std::vector<stream::OutputRows>> outputs(1);
  outputs[0].push_back(output_state(one_slot(), 100000));
  run::BlockSupply none;
  store.give(outputs, none, pool::serial_pool());
  EXPECT_EQ(store.count(), 0u);
  EXPECT_LE(store.held_bytes(), store.bound());
}

// Slots for released rows, named by their weight.
std::vector<stream::PendingRow> named_slots(double name) {
  std::vector<stream::PendingRow> slots(1000);
  for (stream::PendingRow& r : slots) {
    r.w = name;
    r.xs.assign(8, 1.0);
    r.ys.assign(1, 2.0);
  }
  return slots;
}

// Lists of release slots are kept newest first within half the bound, the
// oldest freed first; they count in the bound with the blocks, whose oldest
// make room for them.
TEST(KeptBlocks, ReleaseSlotsKeepToHalfTheBound) {
  run::SpareBlocks big;
  big.give_release_slots(named_slots(0));
  const std::size_t one = big.held_bytes();
  ASSERT_GT(one, 1000 * sizeof(stream::PendingRow));
  EXPECT_EQ(big.take_release_slots().size(), 1000u);
  EXPECT_EQ(big.held_bytes(), 0u);
  EXPECT_TRUE(big.take_release_slots().empty());

  const std::size_t block = run::block_bytes(named_block(0));
  run::SpareBlocks store(4 * one + one / 2);  // room for two lists in its half
  std::vector<double> names;
  for (double n = 1; n <= 16; ++n) names.push_back(n);
  give_named(store, {names});
  ASSERT_EQ(store.count(), 16u);
  const std::size_t lists = store.held_bytes() - 16 * block;
  for (double name : {17.0, 18.0, 19.0}) store.give_release_slots(named_slots(name));
  EXPECT_LE(store.held_bytes(), store.bound());
  const std::size_t fit = (store.bound() - 2 * one - lists) / block;
  ASSERT_LT(fit, 16u);
  ASSERT_EQ(store.count(), fit);
  EXPECT_EQ(names_of(all_of(store)).front(), static_cast<double>(17 - fit));  // the newest blocks stay
  EXPECT_EQ(store.take_release_slots()[0].w, 19.0);
  EXPECT_EQ(store.take_release_slots()[0].w, 18.0);
  EXPECT_TRUE(store.take_release_slots().empty());
  store.give_release_slots({});  // nothing to keep
  EXPECT_TRUE(store.take_release_slots().empty());
}

// A supply drained after a run gives its list back whole: the spares no
// task took first, in their order, then the emptied ones; and the store
// hands out the lists it was given back, emptied, as many as asked for,
// within a part of its bound.
TEST(KeptBlocks, DrainedSupplyAndListsKeepTheirStorage) {
  const stream::OutputShape s = one_slot();
  for (std::size_t used = 0; used <= 4; ++used) {
    SCOPED_TRACE(used);
    std::vector<stream::OutputRows> spares;
    for (std::uint64_t rows = 1; rows <= 4; ++rows) spares.push_back(output_state(s, rows));
    run::BlockSupply supply(std::move(spares));
    for (std::size_t k = 0; k < used; ++k) supply.get(s, 9);
    auto [list, left] = supply.drain();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(left, 4 - used);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(list[i].row_count(), i < left ? used + 1 + i : 0u) << i;
    EXPECT_TRUE(supply.leftovers().empty());
  }
  run::SpareBlocks kept;
  std::vector<std::vector<stream::OutputRows>> outputs(2);
  for (std::size_t b = 0; b < 50; ++b) outputs[b % 2].push_back(output_state(s, 3));
  const stream::OutputRows* storage[2] = {outputs[0].data(), outputs[1].data()};
  run::BlockSupply none;
  kept.give(outputs, none, pool::serial_pool());
  std::vector<std::vector<stream::OutputRows>> lists = kept.take_lists(3);
  ASSERT_EQ(lists.size(), 3u);
  for (const auto& l : lists) EXPECT_TRUE(l.empty());
  EXPECT_EQ(lists[0].data(), storage[1]);  // the newest first
  EXPECT_EQ(lists[1].data(), storage[0]);
  EXPECT_GE(lists[1].capacity(), 25u);
  EXPECT_EQ(lists[2].capacity(), 0u);
  EXPECT_EQ(kept.take_lists(1), std::vector<std::vector<stream::OutputRows>>(1));
  EXPECT_EQ(all_of(kept).size(), 50u);

  // Lists past their part of the bound are freed, the oldest first.
  const std::size_t list_bytes = 100 * sizeof(stream::OutputRows);
  run::SpareBlocks small(8 * list_bytes + 8 * run::block_bytes(output_state(s, 3)));
  for (std::size_t round = 0; round < 3; ++round) {
    std::vector<std::vector<stream::OutputRows>> given(1);
    given[0].reserve(100);
    storage[round % 2] = given[0].data();
    given[0].push_back(output_state(s, 3));
    small.give(given, none, pool::serial_pool());
  }
  lists = small.take_lists(2);
  EXPECT_EQ(lists[0].data(), storage[0]);  // the third round's
  EXPECT_EQ(lists[1].capacity(), 0u);
  EXPECT_EQ(small.count(), 3u);
}

// Blocks that all fit are kept whole, in the order offered, with their own
// storage; blocks given later come after them.
TEST(KeptBlocks, EveryBlockThatFitsIsKeptInOrder) {
  const stream::OutputShape s = one_slot();
  pool::Pool& threads = *pool::bank_pool().value();
  for (pool::Pool* pool : {&pool::serial_pool(), &threads}) {
    run::SpareBlocks kept;
    std::vector<const double*> storage;
    for (std::size_t round = 0; round < 2; ++round) {
      std::vector<std::vector<stream::OutputRows>> outputs(3);
      for (std::size_t b = 0; b < 300; ++b) {
        stream::OutputRows block = output_state(s, 1 + b % 7);
        block.pred[0] = static_cast<double>(round * 1000 + b);
        storage.push_back(block.pred.data());
        outputs[b % 3].push_back(std::move(block));
      }
      run::BlockSupply none;
      kept.give(outputs, none, *pool);
      EXPECT_TRUE(outputs.empty());
    }
    std::vector<stream::OutputRows> all = all_of(kept);
    ASSERT_EQ(all.size(), 600u);
    // Round by round, list by list, in each list's order.
    std::size_t i = 0;
    for (std::size_t round = 0; round < 2; ++round)
      for (std::size_t list = 0; list < 3; ++list)
        for (std::size_t b = list; b < 300; b += 3, ++i) {
          EXPECT_EQ(all[i].pred[0], static_cast<double>(round * 1000 + b)) << i;
          EXPECT_EQ(all[i].pred.data(), storage[round * 300 + b]) << i;
          EXPECT_EQ(all[i].row_count(), 1 + b % 7) << i;
        }
  }
}

// A child forked while another thread takes and gives blocks finds the
// process's store whole and unlocked.
TEST(KeptBlocks, ForkedChildFindsTheStoreUsable) {
  run::SpareBlocks& spares = run::process_spares();
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    for (double n = 0; !stop.load(std::memory_order_relaxed); ++n) {
      run::BlockSupply supply(spares.take(3));
      std::vector<std::vector<stream::OutputRows>> outputs = spares.take_lists(2);
      outputs[1].push_back(named_block(n, 200));
      spares.give(outputs, supply, pool::serial_pool());
    }
  });
  bool all_well = true;
  for (int round = 0; round < 40 && all_well; ++round) {
    const pid_t pid = ::fork();
    if (pid < 0) {
      ADD_FAILURE() << "fork failed";
      break;
    }
    if (pid == 0) {
      ::alarm(5);  // a child stuck on the lock dies of the alarm
      run::BlockSupply supply(spares.take(2));
      std::vector<std::vector<stream::OutputRows>> outputs = spares.take_lists(1);
      outputs[0].push_back(named_block(-1));
      spares.give(outputs, supply, pool::serial_pool());
      ::_exit(spares.count() > 0 && spares.held_bytes() <= spares.bound() ? 0 : 1);
    }
    int status = 0;
    all_well = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(all_well) << "round " << round << ", status " << status;
  }
  stop.store(true);
  busy.join();
  all_of(spares);
}

TEST(Choices, SelectedAndAveraged) {
  const Grid g = grid_spec();
  ASSERT_EQ(g.plan.n_decays, 2u);
  ASSERT_EQ(g.plan.n_instances, 2u);
  struct Case {
    std::vector<std::pair<double, double>> ps;
    std::optional<double> selected;
    std::optional<std::size_t> label;
    std::optional<double> averaged;
  };
  const double e = std::exp(-3.0);  // sigma 2 against the smallest, 1: 4/1 - 1 = 3
  const std::vector<Case> cases = {
      // Equal smallest sigma: the first in instance-then-grid order wins.
      {{{1, 2}, {2, 1}, {3, 1}, {4, 2}}, 2.0, 1, (e * 1 + 2 + 3 + e * 4) / (2 + 2 * e)},
      // The smallest sigma's prediction is NaN: nothing selected; the
      // average passes over it.
      {{{1, 2}, {kNaN, 1}, {3, 2}, {4, 2}}, std::nullopt, std::nullopt, (1.0 + 3 + 4) / 3},
      // No finite sigma: neither.
      {{{1, kNaN}, {2, kInf}, {3, kNaN}, {4, kNaN}}, std::nullopt, std::nullopt, std::nullopt},
      // A zero sigma: the average is that slot's prediction alone.
      {{{1, 0}, {2, 1}, {3, 1}, {4, 0}}, 1.0, 0, 2.5},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    const std::vector<stream::OutputRows> outs = {one_row(g, cases[c].ps)};
    const run::ChosenColumns ch = run::choose_predictions(g.spec, g.plan, 5, outs);
    ASSERT_EQ(ch.pred_selected.size(), 1u);
    const arrow::OwnedArray& selected = ch.pred_selected[0];
    ASSERT_EQ(selected.length, 5u);
    EXPECT_FALSE(selected.is_valid(0));
    EXPECT_EQ(selected.is_valid(3) ? std::optional<double>(selected.f64[3]) : std::nullopt, cases[c].selected);
    if (cases[c].label) {
      ASSERT_TRUE(ch.selected[0].is_valid(3));
      EXPECT_EQ(ch.selected[0].str_at(3), g.plan.labels[*cases[c].label]);
    } else {
      EXPECT_FALSE(ch.selected[0].is_valid(3));
    }
    const arrow::OwnedArray& averaged = ch.pred_averaged[0];
    ASSERT_EQ(averaged.is_valid(3), cases[c].averaged.has_value());
    if (cases[c].averaged) {
      EXPECT_NEAR(averaged.f64[3], *cases[c].averaged, 1e-15);
    }
  }
}

TEST(Choices, ColumnsAreTheSameBuiltOneByOneOrInParallel) {
  run::Bank bank = make_bank(
      "[{'name':'g','model':{'type':'ew_ridge','ridge':[0.1,1]},'features':['a'],'targets':['y'],"
      "'halflife':[10,40],'emit_selected':true,'emit_averaged':true,'emit_sigma':true}]");
  // The same 4095 rows, assembled as a chunk of 4095 and of 4096 rows.
  std::vector<stream::OutputRows> outs;
  stream::OutputRows o = stream::output_state(bank.specs[0].spec, 2, 2, 4095);
  for (std::size_t r = 0; r < 4095; ++r) {
    o.rows.push_back(r);
    o.emitted[r] = r % 5 != 0;
    for (std::size_t k = 0; k < 4; ++k) {
      o.pred[k * 4095 + r] = std::sin(static_cast<double>(r + k));
      o.sigma[k * 4095 + r] = 1.0 + 0.1 * static_cast<double>((r + k) % 7);
    }
  }
  outs.push_back(std::move(o));
  pool::BankPool& pool = *pool::bank_pool().value();
  const arrow::OwnedArray small = run::assemble_spec(bank.specs[0].spec, bank.specs[0].plan, 4095, outs, pool);
  const arrow::OwnedArray large = run::assemble_spec(bank.specs[0].spec, bank.specs[0].plan, 4096, outs, pool);
  ASSERT_EQ(small.children.size(), large.children.size());
  for (std::size_t f = 0; f < small.children.size(); ++f) {
    const arrow::OwnedArray& a = small.children[f];
    const arrow::OwnedArray& b = large.children[f];
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(b.length, 4096u);
    EXPECT_FALSE(b.is_valid(4095));
    for (std::size_t r = 0; r < 4095; ++r) {
      ASSERT_EQ(a.is_valid(r), b.is_valid(r)) << small.names[f] << " row " << r;
      if (!a.is_valid(r)) continue;
      if (a.type == arrow::OwnedArray::Type::F64) {
        ASSERT_EQ(std::memcmp(&a.f64[r], &b.f64[r], 8), 0) << small.names[f] << " row " << r;
      } else if (a.type == arrow::OwnedArray::Type::Str) {
        ASSERT_EQ(a.str_at(r), b.str_at(r));
      }
    }
  }
}

// ---- comparison sources -------------------------------------------------------------------

arrow::OwnedArray f64_field(std::vector<std::optional<double>> v) {
  arrow::OwnedArray a;
  a.type = arrow::OwnedArray::Type::F64;
  a.length = v.size();
  std::vector<std::uint8_t> valid;
  for (auto x : v) {
    a.f64.push_back(x.value_or(0.0));
    valid.push_back(x ? 1 : 0);
  }
  arrow::set_validity_from_bytes(a, valid.data(), valid.size());
  return a;
}

TEST(Comparisons, SourcesFromTheSidesResiduals) {
  spec::Spec cmp;
  cmp.name = "c";
  spec::SeqTestOptions o;
  o.a = "p";
  o.b = "q";
  o.b_suffix = "__b";
  cmp.model.options() = o;
  spec::Target t;
  t.column = t.name = "y";
  cmp.targets = {t};

  std::vector<std::optional<arrow::OwnedArray>> slots(3);
  slots[0] = arrow::OwnedArray::struct_of({"pred_y", "resid_y"}, {f64_field({1, 2, 3}), f64_field({-1, 2, std::nullopt})}, 3);
  arrow::OwnedArray flags;
  flags.type = arrow::OwnedArray::Type::Bool;
  flags.length = 3;
  flags.bits = {0};
  slots[1] = arrow::OwnedArray::struct_of({"resid_y__b", "resid_y"}, {f64_field({3, -0.5, 1}), std::move(flags)}, 3);

  auto got = run::comparison_sources(cmp, 0, 1, slots, std::nullopt);
  ASSERT_TRUE(got.ok());
  const auto& d = got.value()[0];
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0], 2.0);
  EXPECT_EQ(d[1], -1.5);
  EXPECT_TRUE(std::isnan(d[2]));

  const std::vector<std::uint64_t> order = {2, 0, 1};
  auto ordered = run::comparison_sources(cmp, 0, 1, slots, std::span<const std::uint64_t>(order));
  const auto& e = ordered.value()[0];
  EXPECT_TRUE(std::isnan(e[0]));
  EXPECT_EQ(e[1], 2.0);
  EXPECT_EQ(e[2], -1.5);

  // Side b's plain resid field is not a float; a missing field is not found.
  auto not_float = run::comparison_sources(cmp, 1, 1, slots, std::nullopt);
  ASSERT_TRUE(!not_float.ok());
  EXPECT_EQ(not_float.error().display(), "spec \"c\": the compared field \"resid_y\" is not a float");
  auto missing = run::comparison_sources(cmp, 0, 0, slots, std::nullopt);
  ASSERT_TRUE(!missing.ok());
  EXPECT_EQ(missing.error().display(),
            "not found: spec \"c\": the compared field \"resid_y__b\" is not in the other spec's output");
  EXPECT_THROW(run::comparison_sources(cmp, 2, 0, slots, std::nullopt), std::logic_error);
}

}  // namespace
}  // namespace kestrune::bank
