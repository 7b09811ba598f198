// Saving a stream and restoring it from its spec: what comes back, and the
// saved states that do not fit their spec.
#include "bank/kinds/live_kinds.h"
#include "bank/stream/stream_record.h"
#include "codec/msgpack_reader.h"
#include "core/kernels/thread_scratch.h"
#include "stream_test_support.h"

namespace kestrune::bank::testing {
namespace {

// Two half-lives make two instances and the single target gives each one output slot. With
// label_delay 3, rows one clock unit apart leave three waiting. The counts expected below follow
// from these numbers, so a change here moves them too.
const char* const kSpec =
    "{'name':'s','model':{'type':'ew_ridge','window':12},'features':['a','b'],'targets':['y'],"
    "'clock':'t','max_dclock':5,'halflife':[20,60],'emit_sigma':true,'emit_metrics':true,"
    "'emit_autocorr':true,'resid_autocorr_lag':2,'emit_drift':true,'resid_quantiles':[0.5,0.9],"
    "'conformal':0.8,'label_delay':3}";

// The spec stays with the state because a restore needs both: the state is checked against the
// spec's shape.
struct Saved {
  Prepared p;
  stream::StreamState state;
};

// Learns the first rows of a generated table with as many features as the spec names and one
// target, then keeps only the snapshot; the stream itself ends with the call. The table has a
// single target column, and each spec passed in names just y.
Saved saved_after(std::size_t rows, const char* json = kSpec) {
  Saved s{prepare(json), {}};
  stream::Stream stream = make_stream(s.p.spec);
  learn(stream, s.p, regression_table(rows, s.p.spec.features.size(), 1), 0, rows);
  s.state = stream.state();
  return s;
}

// Returns the error text of a restore, or the marker "(restored)" when the state was accepted. A
// corruption that slips through then fails as a plain text mismatch, and no error is read from a
// result that holds none.
std::string refusal(const Saved& s, const stream::StreamState& st) {
  auto r = stream::Stream::restore(s.p.spec, prepared_for(s.p.spec), st);
  return r.ok() ? "(restored)" : r.error().message;
}

TEST(StreamRestore, ARecordThatStateWroteComesBackWhole) {
  Saved s = saved_after(40);
  ASSERT_EQ(s.state.models.size(), 2u);
  ASSERT_EQ(s.state.pending.size(), 3u);  // rows one clock unit apart wait 3
  // Each held prediction keeps the conformal radius it was made with.
  ASSERT_EQ(s.state.score_pred[0].size(), 3u);
  // Indexed by instance, then by pending row. One target's prediction plus its radius makes two
  // numbers.
  EXPECT_EQ(s.state.score_pred[0][0].size(), 2u);
  const stream::Stream back = restore_stream(s.p.spec, s.state);
  EXPECT_EQ(state_diff(back.state(), s.state), "");
  // The labels are built from the half-life list in its order, 20 then 60, so this also checks
  // that the instances keep their places.
  EXPECT_EQ(back.instances[0].name, "@h20");
  EXPECT_EQ(back.instances[1].name, "@h60");
}

// The saved layout keeps one list per instance for each tracker the spec
// keeps, one entry per output slot, and no list at all for the others.
TEST(StreamState, TrackerListsFollowTheSpec) {
  // Five rows are enough, since the list counts come from the spec and not from how much was
  // learned.
  const Saved every = saved_after(5);
  const Saved none = saved_after(
      5, "{'name':'s','model':{'type':'ew_ridge'},'features':['a','b'],'targets':['y'],"
         "'halflife':[20,60]}");
  // Outer counts only, one per instance, in a fixed order: drift, quantiles, autocorrelation,
  // metrics, conformal. The position that differs in a failure names the tracker.
  auto counts = [](const stream::StreamState& st) {
    return std::vector<std::size_t>{st.drift.size(), st.resid_q.size(), st.autocorr.size(),
                                    st.metrics.size(), st.conformal.size()};
  };
  EXPECT_EQ(counts(every.state), (std::vector<std::size_t>{2, 2, 2, 2, 2}));
  EXPECT_EQ(counts(none.state), (std::vector<std::size_t>{0, 0, 0, 0, 0}));
  // These three lists have an entry for each instance whatever the spec switches on: the second
  // spec has neither a window nor a label delay and still saves two entries in each.
  for (const Saved* s : {&every, &none}) {
    EXPECT_EQ(s->state.resid_var.size(), 2u);
    EXPECT_EQ(s->state.resid_win.size(), 2u);
    EXPECT_EQ(s->state.score_pred.size(), 2u);
  }
  // The outer index is the instance and the inner one the output slot, of which one target gives
  // one.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(every.state.drift[i].size(), 1u);
    ASSERT_EQ(every.state.resid_q[i].size(), 1u);
    EXPECT_EQ(every.state.resid_q[i][0].size(), 2u);  // one per level
    EXPECT_EQ(every.state.conformal[i].size(), 1u);
  }
  // A list of the other count is not the spec's: the fresh values stay.
  stream::StreamState extra = none.state;
  // Two drift lists are put where this spec keeps none. The restore still succeeds and passes them
  // over.
  extra.drift = every.state.drift;
  EXPECT_TRUE(restore_stream(none.p.spec, extra).state().drift.empty());
}

// Each case damages one part of a good state and expects the exact message for that part. The
// tracker cases keep two outer entries and spoil an inner one, because an outer list of another
// count would be passed over and the state accepted.
TEST(StreamRestore, CorruptedStatesAreRefusedWithTheirPart) {
  const Saved s = saved_after(40);
  // Has kSpec's model type, window and half-lives with one feature more, so the borrowed model is
  // refused for its width. One of the cases below holds this state by reference.
  const Saved other = saved_after(10,
      "{'name':'s','model':{'type':'ew_ridge','window':12},'features':['a','b','c'],'targets':['y'],"
      "'clock':'t','max_dclock':5,'halflife':[20,60]}");
  // The corruption edits the state in place. std::function gives the lambdas one type, including
  // the one that captures.
  struct Case {
    const char* what;
    std::function<void(stream::StreamState&)> corrupt;
    std::string message;
  };
  // Only the opening words of the tracker messages; each case appends its part's name and the rest
  // of the sentence.
  const std::string no_fit = "saved state's ";
  const std::vector<Case> cases = {
      {"one model more", [](stream::StreamState& st) { st.models.push_back(st.models[0]); },
       "saved state has a different number of model instances"},
      {"schema 13", [](stream::StreamState& st) { st.models[0].schema_version = 13; },
       "state schema version 13 not supported (current: 20)"},
      {"bare accumulator", [](stream::StreamState& st) { st.models[1].model = core::EwCov::make(2); },
       "state is for a different model: expected a bank-supported model, found ew_cov_accumulator"},
      {"a model of three features", [&](stream::StreamState& st) { st.models[1] = other.state.models[1]; },
       "saved state's model \"@h60\" is not this spec's shape"},
      // Any configuration field the spec fixes, not only the counts and the decay.
      {"a model of another ridge",
       [](stream::StreamState& st) { std::get<core::EwRidge>(st.models[0].model).cfg.ridge = {2.0}; },
       "saved state's model \"@h20\" is not this spec's shape"},
      {"a model of another window",
       [](stream::StreamState& st) { std::get<core::EwRidge>(st.models[1].model).cfg.window = 13.0; },
       "saved state's model \"@h60\" is not this spec's shape"},
      {"resid_w missing", [](stream::StreamState& st) { st.resid_w.clear(); },
       "saved state's residual variances do not fit this spec"},
      {"resid_var slot short", [](stream::StreamState& st) { st.resid_var[1].clear(); },
       "saved state's residual variances do not fit this spec"},
      {"a later window snapshot short",
       [](stream::StreamState& st) { st.resid_win[0]->snaps.ring.back().second.var.push_back(1.0); },
       "saved state's residual window does not fit this spec"},
      {"drift slot missing", [](stream::StreamState& st) { st.drift[0].clear(); },
       no_fit + "drift detectors do not fit this spec"},
      {"quantile level missing", [](stream::StreamState& st) { st.resid_q[1][0].pop_back(); },
       no_fit + "residual quantiles do not fit this spec"},
      {"autocorrelation buffer too long",
       [](stream::StreamState& st) { st.autocorr[0][0].buf.assign(4, 1.0); },
       no_fit + "autocorrelations do not fit this spec"},
      {"autocorrelation lag changed", [](stream::StreamState& st) { st.autocorr[1][0].lag = 1; },
       no_fit + "autocorrelations do not fit this spec"},
      {"metrics of three columns",
       [](stream::StreamState& st) { st.metrics[0][0].joint = core::EwCov::make(3); },
       no_fit + "metrics do not fit this spec"},
      {"conformal slot added", [](stream::StreamState& st) { st.conformal[1].push_back(st.conformal[1][0]); },
       no_fit + "conformal intervals do not fit this spec"},
      {"pending row short of a target", [](stream::StreamState& st) { st.pending[0].ys.clear(); },
       "saved state's pending rows do not fit this spec"},
      {"pending row with a feature more", [](stream::StreamState& st) { st.pending[1].xs.push_back(0.0); },
       "saved state's pending rows do not fit this spec"},
      {"last row with metrics missing", [](stream::StreamState& st) { st.last_row->metrics.clear(); },
       "saved last row of spec \"s\" has the wrong shape for its spec"},
      {"summary fed fewer rows", [](stream::StreamState& st) { st.summary->rows_fed = 3; },
       "saved data summary of spec \"s\" is not its spec's (fewer rows fed than processed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new copy for each case, so damage never adds up and the message belongs to this corruption
    // alone.
    stream::StreamState st = s.state;
    c.corrupt(st);
    EXPECT_EQ(refusal(s, st), c.message);
  }
}

// A model that is not its spec's is named as the spec names it: by its
// instance label in a halflife list, by its type word when it is the only one.
TEST(StreamRestore, AModelOfAnotherShapeIsNamedAsItsSpecNamesIt) {
  struct Case {
    std::string spec;  // with a placeholder for the feature list
    std::string message;
  };
  // A list of one half-life still makes a single instance, so [30] is named by the type word.
  // [30,90] makes two, both of the wrong width, and the message names the first, "@h30".
  const std::vector<Case> cases = {
      {"{'name':'s','model':{'type':'ew_ridge'},'features':%,'targets':['y'],'halflife':30}",
       "saved state's model \"ew_ridge\" is not this spec's shape"},
      {"{'name':'s','model':{'type':'rls'},'features':%,'targets':['y'],'lam':0.99}",
       "saved state's model \"rls\" is not this spec's shape"},
      {"{'name':'s','model':{'type':'ew_ridge'},'features':%,'targets':['y'],'halflife':[30]}",
       "saved state's model \"ew_ridge\" is not this spec's shape"},
      {"{'name':'s','model':{'type':'ew_ridge'},'features':%,'targets':['y'],'halflife':[30,90]}",
       "saved state's model \"@h30\" is not this spec's shape"},
  };
  // Takes the template by value, so the case keeps its placeholder for the second call. Each spec
  // must contain a '%': without one, find gives npos and replace throws.
  auto with = [](std::string spec, const char* features) { return spec.replace(spec.find('%'), 1, features); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    const std::string two = with(c.spec, "['a','b']");
    const std::string three = with(c.spec, "['a','b','c']");
    // Both states come from the same template, so the feature count is the only difference in
    // shape between the wide models and the narrow spec.
    const Saved wide = saved_after(10, three.c_str());
    const Saved narrow = saved_after(10, two.c_str());
    EXPECT_EQ(refusal(narrow, wide.state), c.message);
  }
}

TEST(StreamRestore, ListsOfAnotherCountKeepTheFreshValues) {
  const Saved s = saved_after(40);
  stream::StreamState st = s.state;
  st.drift.clear();
  st.resid_q.clear();
  st.autocorr.clear();
  st.metrics.clear();
  st.conformal.clear();
  st.decay_time.clear();
  st.notified.clear();
  // Cleared together with resid_w. With resid_w alone missing, the two would disagree and the
  // restore would be refused.
  st.resid_var.clear();
  st.resid_w.clear();
  const stream::Stream back = restore_stream(s.p.spec, st);
  // A stream that has learned nothing supplies the expected values for each list left out above.
  const stream::Stream fresh = make_stream(s.p.spec);
  ASSERT_EQ(back.instance_count(), fresh.instance_count());
  for (std::size_t i = 0; i < fresh.instance_count(); ++i) {
    const stream::InstanceLoop& a = back.instances[i].loop;
    const stream::InstanceLoop& b = fresh.instances[i].loop;
    EXPECT_EQ(a.drift, b.drift);
    EXPECT_EQ(a.autocorr, b.autocorr);
    EXPECT_EQ(a.decay_time, b.decay_time);
    EXPECT_EQ(a.resid_var, b.resid_var);
  }
  // Only the emptied lists fall back to fresh values; the row count still comes from the saved
  // state.
  EXPECT_EQ(back.rows_seen, s.state.rows_seen);
}

TEST(StreamRestore, PendingClocksAndHeldPredictionsFollowThePendingRows) {
  const Saved s = saved_after(40);
  stream::PendingRow row;
  // Two features and one target, as kSpec requires. A missing label still takes its place in ys,
  // since an empty ys would be refused as a row short of a target.
  row.xs = {1.0, 2.0};
  row.ys = {std::nullopt};
  row.d_clock = 2.0;
  {
    // Three pending rows, one saved prediction: two empty ones before it.
    stream::StreamState st = s.state;
    st.pending = {row, row, row};
    // With no saved clocks, the restore adds up the pending rows' steps: 2 + 2 + 2 = 6 for both
    // instances.
    st.pending_clock.clear();
    // Held predictions are matched to the pending rows from the newest end. The first instance has
    // one for three rows and is padded in front; the second has five, so the oldest two, 8 and 9,
    // are dropped.
    st.score_pred = {{{7.0}}, {{8.0}, {9.0}, {10.0}, {11.0}, {12.0}}};
    const stream::Stream back = restore_stream(s.p.spec, st);
    EXPECT_EQ(back.instances[0].loop.pending_clock, 6.0);
    EXPECT_EQ(back.instances[1].loop.pending_clock, 6.0);
    const auto& ring0 = back.instances[0].loop.score_pred;
    const auto& ring1 = back.instances[1].loop.score_pred;
    EXPECT_EQ(std::vector<std::vector<double>>(ring0.begin(), ring0.end()),
              (std::vector<std::vector<double>>{{}, {}, {7.0}}));
    EXPECT_EQ(std::vector<std::vector<double>>(ring1.begin(), ring1.end()),
              (std::vector<std::vector<double>>{{10.0}, {11.0}, {12.0}}));
  }
  {
    // No pending rows: the held predictions go, and the pending clock is -0.
    stream::StreamState st = s.state;
    st.pending.clear();
    st.pending_clock.clear();
    const stream::Stream back = restore_stream(s.p.spec, st);
    EXPECT_TRUE(back.instances[0].loop.score_pred.empty());
    ASSERT_EQ(back.instance_count(), 2u);
    EXPECT_EQ(back.instances[0].loop.pending_clock, 0.0);
    // The equality above cannot tell -0 from 0, so the sign is checked separately.
    EXPECT_TRUE(std::signbit(back.instances[0].loop.pending_clock));
  }
  // A stream without a label delay never writes its pending clocks.
  Saved plain = saved_after(10,
      "{'name':'s','model':{'type':'rls'},'features':['a','b'],'targets':['y'],'lam':0.9}");
  EXPECT_TRUE(plain.state.pending_clock.empty());
  const stream::Stream back = restore_stream(plain.p.spec, plain.state);
  EXPECT_TRUE(back.state().pending_clock.empty());
}

TEST(StreamRestore, NoticesFlagsSummariesAndBudgets) {
  Saved s = saved_after(40);
  stream::Stream live = restore_stream(s.p.spec, s.state);
  // Waiting notices are not saved but the flags of those already given are, so a restored stream
  // starts with no notices and still knows what it has reported.
  live.instances[0].loop.notices.push_back("waiting");
  live.instances[0].loop.notified.support = true;
  stream::StreamState st = live.state();
  // A state without a summary is accepted and comes back without one, unlike a summary that
  // contradicts the row count, which is refused.
  st.summary.reset();
  const stream::Stream back = restore_stream(s.p.spec, st);
  EXPECT_TRUE(back.instances[0].loop.notices.empty());
  EXPECT_TRUE(back.instances[0].loop.notified.support);
  EXPECT_FALSE(back.summary.has_value());
  // A window without window_budget comes back under "refuse" with 256 MiB,
  // on the model's ring and on the residual window alike.
  for (const core::WindowForecast& h : back.window_holdings()) {
    EXPECT_EQ(h.ring.snaps.budget.mode, core::BudgetMode::refuse);
    EXPECT_EQ(h.ring.snaps.budget.mib, 256.0);
    EXPECT_FALSE(h.ring.snaps.budget.over);
  }
  // Two instances with two windows each, the model's and the residuals'. The count also shows that
  // the loop above had something to check.
  EXPECT_EQ(back.window_holdings().size(), 4u);
}

// A load reads each stream's last row into the lists the thread kept from
// the stream before: a row read after a fuller, longer one keeps nothing of
// it, whether its lists are shorter or left out (an older layout's array that
// ends before the defaulted fields).
TEST(StreamRestore, LastRowReadAfterAnotherKeepsNothingOfIt) {
  using Tagged = stream::state_form::TaggedList;
  // The first argument only carries the form's type; its value is not used. EXPECT stands here
  // because ASSERT returns void and cannot be used in a lambda that returns a string.
  const auto bytes = [](const auto& form_of, const auto& v) {
    using Form = std::remove_cvref_t<decltype(form_of)>;
    Result<std::string> out = codec::form_to_msgpack<Form>(v);
    EXPECT_TRUE(out.ok());
    return out.ok() ? out.value() : std::string();
  };
  // Reads through the form under test and requires every byte to be consumed, so a shorter array
  // has to end at its own count.
  const auto read = [](const std::string& b) {
    codec::MsgpackReader r(b);
    std::optional<stream::LastRow> row;
    codec::form::Opt<stream::LastRowIn>::read_into(r, row);
    EXPECT_EQ(r.bytes_left(), 0u);
    return row;
  };
  // Fuller than the second row in each list set here, so a leftover element would break the final
  // comparison.
  stream::LastRow full;
  full.pred = {1, 2, 3, 4, 5};
  full.resid = {0.5, 0.25};
  full.drift = {true, false, true};
  full.coef = {std::vector<double>{1, 2}, std::nullopt};
  full.settled = {7, 8};
  full.reason = {1, 2, 3};
  full.inflation = {9};
  full.support_coef = {std::vector<double>{0.5}};
  stream::LastRow shorter;
  shorter.pred = {6};
  shorter.coef = {std::nullopt};

  // As a record (a map with every key), then as an array of the twelve
  // required fields only.
  const std::string full_bytes = bytes(codec::form::Record<stream::LastRow>{}, full);
  std::string tuple = bytes(codec::form::AsTuple<stream::LastRow>{}, shorter);
  // The last four of the sixteen fields, encoded on their own with the same values. Its size tells
  // how many bytes to cut so that twelve fields remain.
  const std::string tail = bytes(Tagged{}, shorter.settled) + bytes(codec::form::Vec<codec::form::U8>{}, shorter.reason) +
                           bytes(Tagged{}, shorter.inflation) + bytes(codec::form::TaggedF64OptRows{}, shorter.support_coef);
  // A one-byte msgpack array header counts to 15 at most, so sixteen fields need this three-byte
  // one. The substr below relies on that length.
  ASSERT_EQ(static_cast<unsigned char>(tuple[0]), 0xdcu);  // an array of 16, its count in two bytes
  // 0x9c is the one-byte header of an array of 12. It replaces the three header bytes, and the
  // tail's bytes are cut from the end.
  const std::string short_array = "\x9c" + tuple.substr(3, tuple.size() - 3 - tail.size());
  const std::string short_map = bytes(codec::form::Record<stream::LastRow>{}, shorter);

  for (const std::string* second : {&short_array, &short_map}) {
    std::optional<stream::LastRow> first = read(full_bytes);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, full);
    stream::StreamState st;
    st.last_row = std::move(first);
    // Hands the full row's lists back to the thread, so that the next read starts from used lists.
    stream::give_back_last_row(st);
    // Room for five predictions shows that the full row's lists did reach the scratch; otherwise
    // the next read would start from new lists and prove nothing.
    EXPECT_GE(core::thread_scratch<stream::LastRow>().pred.capacity(), 5u);
    const std::optional<stream::LastRow> next = read(*second);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, shorter) << (second == &short_array ? "array form" : "map form");
  }
  // An absent row must also read as absent after other rows have been read on this thread.
  EXPECT_FALSE(read(bytes(codec::form::Opt<codec::form::Record<stream::LastRow>>{}, std::optional<stream::LastRow>{}))
                   .has_value());
}

}  // namespace
}  // namespace kestrune::bank::testing
