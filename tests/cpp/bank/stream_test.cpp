// Streams of the regression kinds fed through chunks: outputs against
// scoring, chunking, save and restore, readiness and delayed labels.
#include <functional>
#include <thread>

#include "bank/kinds/live_kinds.h"
#include "bank/tuning.h"
#include "stream_test_support.h"

namespace kestrune::bank::testing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One spec per regression kind, with every residual output switched on.
const char* const kTrackers =
    "'emit_sigma':true,'emit_resid_z':true,'emit_metrics':true,'emit_autocorr':true,"
    "'emit_drift':true,'resid_quantiles':[0.5,0.9],'conformal':0.8";

std::string spec_of(const std::string& model, const std::string& extra = "") {
  return "{'name':'s','model':" + model +
         ",'features':['a','b','c'],'targets':['y','z'],'clock':'t','max_dclock':5," + extra + "}";
}

struct KindCase {
  const char* what;
  std::string json;
};

std::vector<KindCase> regression_kinds() {
  const std::string tr = kTrackers;
  return {
      {"ew_ridge", spec_of("{'type':'ew_ridge','ridge':[0.001,1]}",
                           "'halflife':30,'emit_error_inflation':true," + tr)},
      {"ew_ridge windowed", spec_of("{'type':'ew_ridge','window':15,'window_every':2}",
                                    "'halflife':[20,60],'emit_error_inflation':true," + tr)},
      {"lasso", spec_of("{'type':'lasso','lasso_path':[0.1,0.01]}", "'halflife':30," + tr)},
      {"kalman", spec_of("{'type':'kalman','coef_halflife':50}", "'halflife':30," + tr)},
      {"rls", spec_of("{'type':'rls'}", "'lam':0.98," + tr)},
      {"huber", spec_of("{'type':'huber'}", "'halflife':30," + tr)},
      {"quantile", spec_of("{'type':'quantile','quantile':0.3}", "'halflife':30," + tr)},
      {"ew_cov", "{'name':'s','model':{'type':'ew_cov','stats':['mean','cov','mahal'],"
                 "'precision_prior':0.01},'features':['a','b','c'],'clock':'t','max_dclock':5,"
                 "'halflife':30}"},
  };
}

TEST(StreamLearning, EachRowLearnedGivesWhatScoringGaveJustBefore) {
  for (const KindCase& k : regression_kinds()) {
    SCOPED_TRACE(k.what);
    Prepared p = prepare(k.json);
    stream::Stream s = make_stream(p.spec);
    Table t = regression_table(40, 3, 2);
    bool some_ready = false;
    for (std::size_t r = 0; r < t.rows(); ++r) {
      Outputs scored = score(s, p, t, r, r + 1);
      Outputs learned = learn(s, p, t, r, r + 1);
      // Coefficients differ by design: learning reports them after the row.
      ASSERT_TRUE(same_row(scored[0], learned[0], false)) << "row " << r;
      some_ready = some_ready || !std::isnan(learned[0].pred[0]);
    }
    EXPECT_TRUE(some_ready);
  }
}

TEST(StreamLearning, ChunkingChangesNeitherOutputsNorSavedState) {
  for (const KindCase& k : regression_kinds()) {
    SCOPED_TRACE(k.what);
    Prepared p = prepare(k.json.substr(0, k.json.size() - 1) + ",'label_delay':3}");
    Table t = regression_table(90, 3, 2);
    t.y[1][17] = kNaN;  // a missing target
    t.x[3 * 40] = kNaN;  // an unusable row
    stream::Stream whole = make_stream(p.spec);
    Outputs a = learn(whole, p, t, 0, 90);
    stream::Stream pieces = make_stream(p.spec);
    Outputs b;
    for (std::size_t from = 0; from < 90; from += 13) {
      Outputs part = learn(pieces, p, t, from, std::min<std::size_t>(from + 13, 90), 5);
      b.insert(b.end(), part.begin(), part.end());
    }
    stream::Stream rows = make_stream(p.spec);
    Outputs c = learn(rows, p, t, 0, 90, 1);
    // Coefficients are reported at each chunk's last row, so only they differ.
    expect_same_outputs(a, b, false);
    expect_same_outputs(a, c, false);
    EXPECT_EQ(state_diff(whole.state(), pieces.state()), "");
    EXPECT_EQ(state_diff(whole.state(), rows.state()), "");
  }
}

TEST(StreamLearning, SaveRestoreContinueEqualsOneRun) {
  for (const KindCase& k : regression_kinds()) {
    SCOPED_TRACE(k.what);
    Prepared p = prepare(k.json.substr(0, k.json.size() - 1) + ",'label_delay':4}");
    Table t = regression_table(80, 3, 2);
    stream::Stream straight = make_stream(p.spec);
    Outputs all = learn(straight, p, t, 0, 80);

    stream::Stream first = make_stream(p.spec);
    learn(first, p, t, 0, 37);
    const stream::StreamState saved = first.state();
    stream::Stream second = restore_stream(p.spec, saved);
    Outputs rest = learn(second, p, t, 37, 80);
    expect_same_outputs(Outputs(all.begin() + 37, all.end()), rest);

    EXPECT_EQ(state_diff(straight.state(), second.state()), "");
  }
}

TEST(StreamLearning, ScoringLeavesTheStreamAsItWas) {
  Prepared p = prepare(regression_kinds()[1].json.substr(0, regression_kinds()[1].json.size() - 1) +
                       ",'label_delay':2}");
  Table t = regression_table(60, 3, 2);
  stream::Stream s = make_stream(p.spec);
  learn(s, p, t, 0, 30);
  const stream::StreamState before = s.state();
  Outputs once = score(s, p, t, 30, 60);
  Outputs twice = score(s, p, t, 30, 60);
  expect_same_outputs(once, twice);
  EXPECT_EQ(state_diff(before, s.state()), "");
  // Only the last usable row carries coefficients.
  for (std::size_t r = 0; r + 1 < once.size(); ++r) EXPECT_FALSE(once[r].coef[0].has_value());
  EXPECT_TRUE(once.back().coef[0].has_value());
}

TEST(StreamScoring, RowsAreMeasuredFromTheLastLearnedClock) {
  // A reverting kalman's prediction depends on the row's clock step.
  Prepared p = prepare(spec_of("{'type':'kalman','coef_halflife':50,'revert_halflife':5,'standardize':false}",
                               "'halflife':30,'min_periods':1"));
  Table t = regression_table(30, 3, 2);
  stream::Stream s = make_stream(p.spec);
  learn(s, p, t, 0, 20);  // last learned clock: 20
  Table later = t;
  for (std::size_t r = 21; r < 24; ++r)
    for (std::size_t j = 0; j < 3; ++j) later.x[3 * r + j] = later.x[3 * 20 + j];
  later.clock[20] = 20.0;
  later.clock[21] = 21.0;
  later.clock[22] = 22.0;
  later.clock[23] = 3.0;  // behind the stream's clock: step 0, no failure
  Outputs out = score(s, p, later, 20, 24);
  Outputs alone = score(s, p, later, 22, 23);
  EXPECT_NE(out[1].pred[0], out[2].pred[0]);
  EXPECT_EQ(alone[0].pred[0], out[2].pred[0]);  // not measured from the row before it
  EXPECT_EQ(out[3].pred[0], out[0].pred[0]);    // step 0 like a row at the stream's clock
}

TEST(StreamScoring, SessionChangesScoreAgainstFreshStreamsOrShrunkCopies) {
  const std::string rest = "'features':['a','b','c'],'targets':['y'],'halflife':10,'min_periods':1";
  Table t = regression_table(40, 3, 1);
  t.session.assign(40, 1);
  t.session[30] = t.session[31] = 2;
  t.clock.clear();
  {
    Prepared p = prepare("{'name':'s','model':{'type':'ew_ridge'}," + rest +
                         ",'group':'k','session':'g','group_close':'session'}");
    stream::Stream s = make_stream(p.spec);
    learn(s, p, t, 0, 30);
    Outputs out = score(s, p, t, 30, 32);
    // A new session closes the group: a fresh stream has learned nothing.
    EXPECT_TRUE(std::isnan(out[0].pred[0]));
    EXPECT_EQ(out[0].n_eff[0], 0.0);
  }
  {
    Prepared p = prepare("{'name':'s','model':{'type':'ew_ridge','session_shrink':0.5,'long_halflife':200}," +
                         rest + ",'session':'g','session_gap':1}");
    stream::Stream s = make_stream(p.spec);
    learn(s, p, t, 0, 30);
    Outputs shrunk = score(s, p, t, 30, 32);
    Outputs own = score(s, p, t, 0, 1);  // same session as the stream's last row
    EXPECT_FALSE(std::isnan(shrunk[0].pred[0]));
    EXPECT_FALSE(std::isnan(own[0].pred[0]));
    // The copies were shrunk: the stream itself was not.
    Outputs again = score(s, p, t, 30, 32);
    expect_same_outputs(shrunk, again);
  }
}

TEST(StreamReadiness, SettledFractionWithholdsBelowMinSettledFrac) {
  // Clock steps of 1 from the second row: row 11 is read after 10 units.
  for (double frac : {0.6, 0.4}) {
    SCOPED_TRACE(frac);
    Prepared p = prepare(spec_of("{'type':'ew_ridge'}", "'halflife':10,'min_periods':1,'min_settled_frac':" +
                                                            std::to_string(frac)));
    stream::Stream s = make_stream(p.spec);
    Table t = regression_table(12, 3, 2);
    Outputs out = learn(s, p, t, 0, 12);
    EXPECT_DOUBLE_EQ(out[11].settled[0], 0.5);
    if (frac > 0.5) {
      EXPECT_EQ(out[11].reason[0], 1);
      EXPECT_TRUE(std::isnan(out[11].pred[0]) && std::isnan(out[11].pred[1]));
    } else {
      EXPECT_EQ(out[11].reason[0], 0);
      EXPECT_FALSE(std::isnan(out[11].pred[0]));
    }
  }
  // An infinite half-life never settles.
  Prepared p = prepare(spec_of("{'type':'ew_ridge'}", "'halflife':'inf','min_periods':1"));
  stream::Stream s = make_stream(p.spec);
  Outputs out = learn(s, p, regression_table(12, 3, 2), 0, 12);
  EXPECT_TRUE(std::isnan(out[11].settled[0]));
}

TEST(StreamReadiness, MinPeriodsWithholdsTargetByTarget) {
  Prepared p = prepare(spec_of("{'type':'ew_ridge'}", "'halflife':'inf','min_periods':[4,8]"));
  stream::Stream s = make_stream(p.spec);
  Table t = regression_table(16, 3, 2);
  for (std::size_t r = 0; r < 5; ++r) t.y[1][r] = kNaN;  // z is seen from row 5 on
  Outputs out = learn(s, p, t, 0, 16);
  // Row r is read after r rows: y has weight r, z has r - 5.
  EXPECT_EQ(out[3].reason[0], 2);
  EXPECT_TRUE(std::isnan(out[3].pred[0]));
  EXPECT_EQ(out[12].reason[0], 2);
  EXPECT_FALSE(std::isnan(out[12].pred[0]));
  EXPECT_TRUE(std::isnan(out[12].pred[1]));
  EXPECT_EQ(out[13].reason[0], 0);
  EXPECT_FALSE(std::isnan(out[13].pred[1]));
}

TEST(StreamReadiness, ErrorInflationLimitWithholdsAndNotifiesOnce) {
  Prepared p = prepare(spec_of("{'type':'ew_ridge','solve_every':0}",
                               "'halflife':3,'min_periods':1,'max_error_inflation':1.01"));
  stream::Stream s = make_stream(p.spec);
  Outputs out = learn(s, p, regression_table(60, 3, 2), 0, 60);
  std::size_t withheld = 0;
  for (const stream::LastRow& r : out) withheld += r.reason[0] == 3;
  EXPECT_GT(withheld, 40u);
  ASSERT_EQ(s.instances[0].loop.notices.size(), 1u);
  EXPECT_EQ(s.instances[0].loop.notices[0].rfind("max_error_inflation = 1.010 cannot be met: the stream is ", 0), 0u);
  EXPECT_TRUE(s.instances[0].loop.notified.unreachable);
  // min_periods is found first: reason 2 even where the inflation is above the limit.
  Prepared q = prepare(spec_of("{'type':'ew_ridge','solve_every':0}",
                               "'halflife':3,'min_periods':1000,'max_error_inflation':1.01"));
  stream::Stream s2 = make_stream(q.spec);
  Outputs out2 = learn(s2, q, regression_table(60, 3, 2), 0, 60);
  for (const stream::LastRow& r : out2) EXPECT_EQ(r.reason[0], 2);
  EXPECT_TRUE(s2.instances[0].loop.notices.empty());
}

// Within a block the gate may be read short while a solve's readiness is
// still pending; a block of one row always takes the full reading. Both must
// withhold the same rows, through the limit's crossing.
TEST(StreamReadiness, ErrorInflationGateAlikeInOneBlockAndRowByRow) {
  for (const char* limit : {"1.05", "1.1", "1.2"}) {
    SCOPED_TRACE(limit);
    Prepared p = prepare(spec_of("{'type':'ew_ridge','ridge':[0.001,1]}",
                                 std::string("'halflife':20,'min_periods':1,'max_error_inflation':") + limit));
    const Table t = regression_table(120, 3, 2);
    stream::Stream whole = make_stream(p.spec);
    const Outputs a = learn(whole, p, t, 0, 120);
    stream::Stream rows = make_stream(p.spec);
    const Outputs b = learn(rows, p, t, 0, 120, 1);
    expect_same_outputs(a, b, false);
    std::size_t withheld = 0, ready = 0;
    for (const stream::LastRow& r : a) {
      withheld += r.reason[0] == 3;
      ready += r.reason[0] == 0;
    }
    EXPECT_GT(withheld, 0u);
    EXPECT_GT(ready, 0u);
  }
}

// A block longer than a stretch is learned a stretch at a time; what falls
// on a stretch's edge (a reset and the readiness regained after it, a capped
// gap, an unusable row, a missing target, held rows released, a session
// change) must come out as it does from blocks of one row, with and without
// a clock.
TEST(StreamLearning, StretchEdgesGiveWhatRowByRowBlocksGive) {
  constexpr std::size_t K = kStretchRows;
  constexpr std::size_t n = 2 * K + 300;
  struct EdgeCase {
    const char* what;
    bool clocked;
    const char* extra;  // spec options added to every kind's
    std::function<void(Table&)> edit;
  };
  auto clock_from = [](std::size_t r0, double by) {
    return [=](Table& t) {
      for (std::size_t r = r0; r < t.rows(); ++r) t.clock[r] += by;
    };
  };
  const std::vector<EdgeCase> cases = {
      {"a reset on the edge", true, "'on_clock_reset':'reset_state','min_backwards_jump':1,'min_periods':3",
       clock_from(K, -5000.0)},
      {"a reset readiness regains across the edge", true,
       "'on_clock_reset':'reset_state','min_backwards_jump':1,'min_periods':3", clock_from(K - 2, -5000.0)},
      {"a capped gap on the edge", true, "", clock_from(K, 100.0)},
      {"missing values on the edges", true, "",
       [](Table& t) {
         t.x[3 * K] = kNaN;
         t.y[1][K - 1] = kNaN;
         t.y[0][2 * K] = kNaN;
         t.x[3 * (2 * K - 1) + 2] = kNaN;
       }},
      {"no clock", false, "", [](Table& t) { t.x[3 * K] = kNaN; }},
      {"delayed labels released by a gap on the edge", true, "'label_delay':6", clock_from(K, 100.0)},
      {"delayed labels released across the edge", true, "'label_delay':6", clock_from(K - 3, 0.0)},
      {"a session reset on the edge", true, "'session':'s','session_gap':'reset'",
       [](Table& t) {
         for (std::size_t r = 0; r < t.rows(); ++r) t.session.push_back(r < K ? 1 : r < 2 * K ? 2 : 3);
       }},
      {"a session gap on the edge, no clock", false, "'session':'s','session_gap':2",
       [](Table& t) {
         for (std::size_t r = 0; r < t.rows(); ++r) t.session.push_back(r < K ? 1 : 2);
       }},
  };
  for (const KindCase& k : regression_kinds()) {
    for (const EdgeCase& c : cases) {
      SCOPED_TRACE(std::string(k.what) + ", " + c.what);
      std::string json = k.json;
      if (!c.clocked) json.erase(json.find("'clock':'t',"), std::string("'clock':'t',").size());
      if (*c.extra) json.insert(json.size() - 1, std::string(",") + c.extra);
      Prepared p = prepare(json);
      Table t = regression_table(n, 3, 2);
      if (!c.clocked) t.clock.clear();
      c.edit(t);
      stream::Stream whole = make_stream(p.spec);
      const Outputs a = learn(whole, p, t, 0, n, n);
      stream::Stream rows = make_stream(p.spec);
      const Outputs b = learn(rows, p, t, 0, n, 1);
      expect_same_outputs(a, b, false);
      EXPECT_EQ(state_diff(whole.state(), rows.state()), "");
    }
  }
}

// A refused step leaves the stream as it was, whether it comes at the
// block's first row (a step from the stream's own clock) or in a later
// stretch: no stretch before it is learned.
TEST(StreamLearning, ARefusalInAnyStretchLeavesTheStreamAsItWas) {
  Prepared p = prepare(regression_kinds()[0].json);
  constexpr std::size_t m = 200;  // rows learned before: every statistic under way
  constexpr std::size_t n = m + 2 * kStretchRows + 10;
  for (std::size_t at : {m, m + 1, m + kStretchRows + 7, n - 1}) {
    SCOPED_TRACE(at);
    Table t = regression_table(n, 3, 2);
    stream::Stream s = make_stream(p.spec);
    learn(s, p, t, 0, m);
    const stream::StreamState before = s.state();
    t.clock[at] = 1.0;
    const auto numbers = row_numbers(0, n);
    stream::OutputRows buf = output_state(s.output_shape(p.spec), n - m);
    auto fault = s.learn_chunk(p.spec, p.rules, t.columns(), std::span(numbers).subspan(m), n - m, m,
                               buf, true, pool::serial_pool());
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->row_index, at);
    EXPECT_EQ(state_diff(before, s.state()), "");
  }
}

TEST(StreamLabelDelay, RowsAreScoredOnArrivalAndLearnedWhenDue) {
  Table t = regression_table(8, 1, 1);
  for (std::size_t r = 0; r < 8; ++r) t.clock[r] = 2.0 * static_cast<double>(r);
  stream::ChunkColumns cols = t.columns();
  std::vector<stream::RowEvent> events;
  for (std::size_t r = 0; r < 8; ++r) {
    stream::RowEvent ev;
    ev.out_row = r;
    ev.x_row = r;
    ev.dt = r == 0 ? 0.0 : 2.0;
    ev.has_row = ev.write_output = ev.learn = 1;
    events.push_back(ev);
  }
  stream::SlotRing<stream::PendingRow> pending;
  std::vector<stream::PendingRow> buffer;
  auto released = stream::Stream::apply_label_delay(10.0, pending, events, cols, 1, buffer);
  // Row 0 is due after 10 units: released just before row 5, row 1 before row 6, ...
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;  // (out_row, pending)
  for (const stream::RowEvent& ev : events) seen.emplace_back(ev.out_row, ev.pending);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
      {0, stream::kNoIndex}, {1, stream::kNoIndex}, {2, stream::kNoIndex}, {3, stream::kNoIndex}, {4, stream::kNoIndex},
      {stream::kNoIndex, 0}, {5, stream::kNoIndex}, {stream::kNoIndex, 1}, {6, stream::kNoIndex}, {stream::kNoIndex, 2}, {7, stream::kNoIndex}};
  EXPECT_EQ(seen, expected);
  ASSERT_EQ(released.size(), 3u);
  EXPECT_EQ(released[0].xs[0], t.x[0]);
  EXPECT_EQ(released[1].d_clock, 2.0);
  EXPECT_EQ(pending.size(), 5u);
  for (const stream::RowEvent& ev : events) {
    const bool chunk_row = ev.pending == stream::kNoIndex;
    EXPECT_EQ(ev.hold, chunk_row ? 1 : 0);
    EXPECT_EQ(ev.learn, chunk_row ? 0 : 1);
  }

  // A capped step releases every pending row; a reset drops them unlearned.
  stream::RowEvent last = events.back();
  last.hold = 0;
  last.learn = 1;
  std::vector<stream::RowEvent> brk(1, last);
  brk[0].break_kind = 1;
  stream::SlotRing<stream::PendingRow> copy = pending;
  std::vector<stream::PendingRow> buffer2;
  EXPECT_EQ(stream::Stream::apply_label_delay(10.0, copy, brk, cols, 1, buffer2).size(), 5u);
  std::vector<stream::RowEvent> rst(1, last);
  rst[0].reset = 1;
  copy = pending;
  EXPECT_TRUE(stream::Stream::apply_label_delay(10.0, copy, rst, cols, 1, buffer2).empty());
  EXPECT_EQ(copy.size(), 1u);  // only the resetting row itself waits
}

TEST(StreamLabelDelay, DelayedStreamLearnsTheSameRowsLater) {
  const std::string json = spec_of("{'type':'ew_ridge'}", "'halflife':'inf','min_periods':1");
  Prepared plain = prepare(json);
  Prepared delayed = prepare(json.substr(0, json.size() - 1) + ",'label_delay':3}");
  Table t = regression_table(30, 3, 2);
  stream::Stream a = make_stream(plain.spec);
  stream::Stream b = make_stream(delayed.spec);
  learn(a, plain, t, 0, 27);
  Outputs out = learn(b, delayed, t, 0, 30);
  // Row 29 of the delayed stream is read after rows 0..26 were learned.
  Outputs ref = score(a, plain, t, 29, 30);
  EXPECT_DOUBLE_EQ(out[29].pred[0], ref[0].pred[0]);
  EXPECT_EQ(b.pending.size(), 3u);
  EXPECT_EQ(b.instances[0].loop.pending_clock, 3.0);
  EXPECT_EQ(b.instances[0].loop.score_pred.size(), 3u);
}

TEST(StreamLearning, DriftResetRestartsEveryInstanceInLockstep) {
  Prepared p = prepare(spec_of("{'type':'ew_ridge'}",
                               "'halflife':[5,50],'min_periods':1,'emit_drift':true,"
                               "'drift_threshold':3,'drift_action':'reset'"));
  stream::Stream s = make_stream(p.spec);
  Table t = regression_table(60, 3, 2);
  for (std::size_t r = 30; r < 60; ++r) t.y[0][r] += 50.0;  // a level shift
  Outputs out = learn(s, p, t, 0, 60);
  std::optional<std::size_t> fired;
  for (std::size_t r = 30; r < 60 && !fired; ++r)
    for (bool d : out[r].drift)
      if (d) fired = r;
  ASSERT_TRUE(fired.has_value());
  // Both instances start over at the next row: nothing learned, outputs NaN.
  EXPECT_EQ(out[*fired + 1].n_eff[0], 0.0);
  EXPECT_EQ(out[*fired + 1].n_eff[1], 0.0);
}

TEST(StreamRowLoop, RowsThatAreNotLearnedChangeNoStatistic) {
  const std::string json = regression_kinds()[1].json;  // windowed ew_ridge, every tracker
  Prepared p = prepare(json);
  Table t = regression_table(60, 3, 2);
  stream::Stream s = make_stream(p.spec);
  learn(s, p, t, 0, 40);
  const stream::StreamState before = s.state();
  const double pending_before = s.instances[0].loop.pending_clock;
  stream::OutputRows buf = output_state(s.output_shape(p.spec), 20);
  std::vector<stream::RowEvent> events;
  for (std::size_t r = 0; r < 20; ++r) {
    stream::RowEvent ev;
    ev.out_row = r;
    ev.x_row = 40 + r;
    ev.dt = 1.0;
    ev.has_row = ev.write_output = ev.hold = 1;
    events.push_back(ev);
  }
  auto ranges = split_output(buf, s.instance_count());
  for (std::size_t i = 0; i < s.instance_count(); ++i) {
    stream::InstanceRun run = learning_run(s.instances[i], p.spec, ranges[i], s.max_output_width(), 20,
                                   pool::serial_pool());
    stream::Stream::run_rows(run, events, t.columns(), {}, s.min_periods, false);
  }
  stream::StreamState after = s.state();
  EXPECT_EQ(after.score_pred[0].size(), 20u);
  EXPECT_EQ(s.instances[0].loop.pending_clock, pending_before + 20.0);
  after.score_pred = before.score_pred;
  EXPECT_EQ(state_diff(before, after), "");
  EXPECT_FALSE(std::isnan(buf.pred[19]));  // the rows were scored and written
}

TEST(StreamReadiness, UndeterminedCoefficientIsNoticedOnce) {
  Prepared p = prepare("{'name':'s','model':{'type':'ew_ridge','ridge':0.01},'features':['a','b'],"
                       "'targets':['y'],'halflife':50,'min_periods':1,'coef_every':1}");
  stream::Stream s = make_stream(p.spec);
  Table t = regression_table(40, 2, 1);
  for (std::size_t r = 0; r < 40; ++r) t.x[2 * r + 1] = t.x[2 * r];  // b duplicates a
  t.clock.clear();
  Outputs out = learn(s, p, t, 0, 40);
  ASSERT_EQ(s.instances[0].loop.notices.size(), 1u);
  EXPECT_EQ(s.instances[0].loop.notices[0].rfind("the coefficient of a is ", 0), 0u) << s.instances[0].loop.notices[0];
  EXPECT_TRUE(s.instances[0].loop.notified.support);
  // Every usable row reports coefficients and their support (intercept first).
  ASSERT_TRUE(out[39].coef[0].has_value() && out[39].support_coef[0].has_value());
  EXPECT_EQ(out[39].coef[0]->size(), 3u);
  EXPECT_LT((*out[39].support_coef[0])[1], 0.5);
  // The notice is not given again, and not at all while rows are withheld.
  learn(s, p, t, 0, 40);
  EXPECT_EQ(s.instances[0].loop.notices.size(), 1u);
  Prepared q = prepare("{'name':'s','model':{'type':'ew_ridge','ridge':0.01},'features':['a','b'],"
                       "'targets':['y'],'halflife':50,'min_periods':1000,'coef_every':1}");
  stream::Stream withheld = make_stream(q.spec);
  learn(withheld, q, t, 0, 40);
  EXPECT_TRUE(withheld.instances[0].loop.notices.empty());
}

// Every index on its own thread, started in reverse order.
class ThreadPerIndex final : public pool::Pool {
 public:
  std::size_t thread_count() const override { return 8; }
  void for_each_index(std::size_t n, const std::function<void(std::size_t)>& body) override {
    std::vector<std::thread> threads;
    for (std::size_t i = n; i-- > 0;) threads.emplace_back(body, i);
    for (auto& t : threads) t.join();
  }
};

TEST(StreamLearning, InstancesInParallelGiveTheSerialResults) {
  const std::string json = regression_kinds()[1].json;  // two windowed instances
  Prepared p = prepare(json.substr(0, json.size() - 1) + ",'label_delay':2}");
  Table t = regression_table(70, 3, 2);
  ThreadPerIndex threads;
  stream::Stream a = make_stream(p.spec), b = make_stream(p.spec);
  expect_same_outputs(learn(a, p, t, 0, 50), learn(b, p, t, 0, 50, 16, threads));
  expect_same_outputs(score(a, p, t, 50, 70), score(b, p, t, 50, 70, threads));
  EXPECT_EQ(state_diff(a.state(), b.state()), "");
}

}  // namespace
}  // namespace kestrune::bank::testing
