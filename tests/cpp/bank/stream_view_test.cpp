// A live stream written through its view gives the bytes and text of its
// copied state, for every kind and every rule that leaves a field out.
#include <iterator>
#include <string>
#include <vector>

#include "bank/stream/stream_record.h"
#include "bank/stream/stream_view.h"
#include "codec/msgpack_writer.h"
#include "live_kind_table.h"
#include "stream_test_support.h"

namespace kestrune::bank::testing {
namespace {

std::string reg(const std::string& model, const std::string& rest = "'halflife':30") {
  return "{'name':'s','model':" + model + ",'features':['a','b'],'targets':['y','z']," + rest + "}";
}

// Beside a spec of every kind (the kind table's), specs that fill what those
// leave empty: every per-slot tracker, a residual window, a label delay and
// a clock; feature sets; principal components; a lag ring that has wrapped
// (the saved one starts at its oldest row).
const std::string kForms[] = {
    reg("{'type':'ew_ridge','window':8}",
        "'clock':'t','max_dclock':5,'halflife':[20,60],'emit_sigma':true,'emit_metrics':true,"
        "'emit_autocorr':true,'resid_autocorr_lag':2,'emit_drift':true,'resid_quantiles':[0.5,0.9],"
        "'conformal':0.8,'label_delay':3"),
    reg("{'type':'ew_ridge','feature_sets':[['a',['a']],['ab',['a','b']]]}"),
    "{'name':'s','model':{'type':'ew_cov','stats':['mean','cov'],'pca':1},'features':['a','b'],'halflife':9}",
    "{'name':'s','model':{'type':'marginal','lags':[1,2]},'features':['a','b'],'targets':['c'],'halflife':9}",
};

std::vector<std::string> every_spec() {
  std::vector<std::string> out;
  for (const kestrune::testing::KindRow& row : kestrune::testing::kKindRows)
    if (!kinds::is_placeholder_word(row.live)) out.emplace_back(row.spec);
  out.insert(out.end(), std::begin(kForms), std::end(kForms));
  return out;
}

// The four outputs a stream record is written to, as one text to compare.
template <class Rec>
std::string written(const Rec& rec) {
  std::string out;
  for (const bool maps : {true, false}) {
    auto bytes = codec::msgpack_bytes([&](codec::MsgpackWriter& w) { codec::write_record(w, rec); },
                                      codec::MsgpackSettings{maps, false});
    EXPECT_TRUE(bytes.ok());
    out += bytes.ok() ? bytes.value() : "(failed)";
    out += "\n--\n";
  }
  out += codec::record_to_json(rec, codec::JsonLayout::compact);
  out += "\n--\n";
  out += codec::record_to_json(rec, codec::JsonLayout::pretty, 2);
  return out;
}

void expect_view_writes_state(const stream::Stream& s) {
  EXPECT_EQ(written(stream::StreamView{&s}), written(s.state()));
}

TEST(StreamView, WritesTheCopiedStateOfEveryKind) {
  const std::vector<std::string> specs = every_spec();
  std::size_t kinds_seen = 0;
  for (const std::string& json : specs) {
    SCOPED_TRACE(json);
    const Prepared p = prepare(json);
    stream::Stream s = make_stream(p.spec);
    expect_view_writes_state(s);  // fresh: nothing pending, no last row
    const Table t = regression_table(41, p.spec.features.size(), p.spec.targets.size());
    learn(s, p, t, 0, t.rows());
    EXPECT_GT(s.rows_seen, 0u);
    expect_view_writes_state(s);
    // The parts left out while empty or absent, present.
    s.last_session = "s1";
    expect_view_writes_state(s);
    kinds_seen += s.instances.empty() ? 0 : 1;
  }
  EXPECT_EQ(kinds_seen, specs.size());
}

// The held lists as the label delay leaves them: pending rows and their
// predictions present, then drained; pending clocks only under a delay.
TEST(StreamView, LeavesOutWhatTheStateLeavesOut) {
  const Prepared p = prepare(kForms[0]);
  stream::Stream s = make_stream(p.spec);
  const Table t = regression_table(30, 2, 2);
  learn(s, p, t, 0, t.rows());
  ASSERT_FALSE(s.pending.empty());
  ASSERT_FALSE(s.instances[0].loop.score_pred.empty());
  ASSERT_TRUE(s.instances[0].resid_win.has_value());
  expect_view_writes_state(s);
  s.pending.clear();
  for (stream::Instance& i : s.instances) i.loop.score_pred.clear();
  s.instances[0].resid_win.reset();
  expect_view_writes_state(s);
  for (stream::Instance& i : s.instances) i.resid_win.reset();
  s.label_delay_units.reset();
  expect_view_writes_state(s);
}

}  // namespace
}  // namespace kestrune::bank::testing
