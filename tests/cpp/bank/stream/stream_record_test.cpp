// A stream's saved state through its declared records: the five fields left
// out by rule, the group-key pair, the clock reading, the row and summary
// records by example, and a learned stream in all three forms.
#include "bank/stream/stream_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "bank/input/spec_inputs.h"
#include "msgpack_text.h"
#include "stream_test_support.h"
#include "record_text.h"

namespace kestrune::bank::testing {
namespace {

using kestrune::testing::hex;
using kestrune::testing::key;
using kestrune::testing::msgpack_hex;
using kestrune::testing::strip_blanks_outside_strings;

// Form cannot be deduced from the argument, so callers name it. A failed write is recorded as a
// test failure and gives an empty string, which keeps the error result from being dereferenced and
// the caller's comparison running.
template <class Form>
std::string form_hex(const typename Form::type& v) {
  Result<std::string> r = codec::form_to_msgpack<Form>(v);
  EXPECT_TRUE(r.ok());
  return r.ok() ? hex(*r) : std::string();
}

// Every tracker, two instances, a residual window, held rows.
const char* const kFull =
    "{'name':'s','model':{'type':'ew_ridge','window':12},'features':['a','b'],'targets':['y'],"
    "'clock':'t','max_dclock':5,'halflife':[20,60],'emit_sigma':true,'emit_metrics':true,"
    "'emit_autocorr':true,'resid_autocorr_lag':2,'emit_drift':true,'resid_quantiles':[0.5,0.9],"
    "'conformal':0.8,'label_delay':3}";
// One half-life and none of the optional outputs, the counterpart of kFull for seeing which fields
// drop out.
const char* const kPlain =
    "{'name':'s','model':{'type':'ew_ridge'},'features':['a','b'],'targets':['y'],'halflife':20}";

// Builds a stream from the spec, learns rows 0 up to rows from a table with one column per
// feature, and returns the state by value. Tests can therefore edit the result to reach cases that
// learning did not produce.
stream::StreamState learned_state(const char* json, std::size_t rows) {
  const Prepared p = prepare(json);
  stream::Stream stream = make_stream(p.spec);
  learn(stream, p, regression_table(rows, p.spec.features.size(), 1), 0, rows);
  return stream.state();
}

std::vector<std::string> top_keys(const stream::StreamState& st) {
  std::vector<std::string> keys;
  // Fields are visited in declared order, and skipped_in looks at the values in this state, so the
  // same type can give different key lists. The order matters to the tests, which compare whole
  // lists and the last key.
  codec::for_each_field<stream::StreamState>([&](const auto& f) {
    if (!f.skipped_in(st)) keys.emplace_back(f.key);
  });
  return keys;
}

// The record declares 19 fields. A plain stream writes 14 of them, and the full one, once edited,
// writes all 19. The later steps then empty single fields of the full state to find where the rule
// for leaving a field out begins.
TEST(StreamRecord, FieldsLeftOutByRule) {
  stream::StreamState plain = learned_state(kPlain, 10);
  EXPECT_EQ(top_keys(plain),
            (std::vector<std::string>{"clock", "models", "rows_seen", "resid_var", "resid_w", "drift", "resid_q",
                                      "autocorr", "metrics", "conformal", "last_row", "summary", "decay_time",
                                      "notified"}));
  const std::string bytes = msgpack_hex(plain);
  // A small MessagePack map has the header 0x80 plus its count, so 14 keys give 8e.
  EXPECT_EQ(bytes.substr(0, 2), "8e");
  // Ending at notified also shows that last_session, the final field, is absent when unset.
  const std::string json = stream_state_json(plain);
  EXPECT_TRUE(json.ends_with(R"(,"notified":[{"support":false,"unreachable":false}]})")) << json;
  // A spec without drift keeps the key with an empty list.
  EXPECT_NE(bytes.find(key("drift") + " 90"), std::string::npos);

  stream::StreamState full = learned_state(kFull, 40);
  // Set by hand so that the last optional field is written too.
  full.last_session = "s1";
  const std::vector<std::string> keys = top_keys(full);
  EXPECT_EQ(keys.size(), 19u);
  EXPECT_EQ(keys.back(), "last_session");
  // Nineteen keys exceed the 15 that a one-byte map header can count, so the header is de with the
  // two-byte count 00 13. The clock inside has four fields, hence 84, and its reading is a map of
  // one entry keyed by the kind of reading.
  EXPECT_TRUE(msgpack_hex(full).starts_with("de 00 13 " + key("clock") + " 84 " + key("prev_clock") + " 81 " +
                                           key("F64")));

  // Queues: all empty is left out; one non-empty writes every queue.
  full.score_pred = {{}, {}};
  // The outer list has two queues and is not empty itself; the field is left out because both
  // queues are.
  EXPECT_EQ(msgpack_hex(full).find(key("score_pred")), std::string::npos);
  // The second queue now holds one entry that is itself empty. The bytes read as two queues (92),
  // an empty one (90), then one entry (91) that is an empty list (90).
  full.score_pred = {{}, {{}}};
  EXPECT_NE(msgpack_hex(full).find(key("score_pred") + " 92 90 91 90"), std::string::npos);
  // Windows: none present is left out; one present writes the absent one as nil.
  ASSERT_EQ(full.resid_win.size(), 2u);
  // The second window has to be present, or clearing the first would already leave none and the
  // null case below would not be reached.
  ASSERT_TRUE(full.resid_win[1].has_value());
  full.resid_win[0].reset();
  // The null holds the first place, so the remaining window keeps its index.
  EXPECT_NE(stream_state_json(full).find(R"("resid_win":[null,{"clock":)"), std::string::npos);
  full.resid_win[1].reset();
  EXPECT_EQ(msgpack_hex(full).find(key("resid_win")), std::string::npos);
}

// One state is written as compact MessagePack, as readable MessagePack and as JSON, and the forms
// are checked against each other, so no long expected text has to be kept up to date.
TEST(StreamRecord, LearnedStreamInAllForms) {
  for (const char* json : {kPlain, kFull}) {
    SCOPED_TRACE(json);
    stream::StreamState st = learned_state(json, 40);
    // Makes the plain stream write its last optional field as well.
    st.last_session = "s";
    Result<std::string> bytes = stream_state_msgpack(st);
    ASSERT_TRUE(bytes.ok());
    // Writing the same state a second time must give identical bytes.
    EXPECT_EQ(*stream_state_msgpack(st), *bytes);
    ASSERT_TRUE(kestrune::testing::MsgpackText::of(*bytes).has_value());
    const std::string compact = stream_state_json(st);
    // With records as maps and readable values, the MessagePack carries the same content as the
    // JSON, so its text can be compared with the compact export directly.
    Result<std::string> readable = codec::record_to_msgpack(st, {.records_as_maps = true, .human_readable = true});
    ASSERT_TRUE(readable.ok());
    EXPECT_EQ(kestrune::testing::MsgpackText::of(*readable), compact);
    // The pretty layout may differ in blanks between tokens but not in content; blanks inside
    // strings are kept by the comparison.
    EXPECT_EQ(strip_blanks_outside_strings(stream_state_json(st, codec::JsonLayout::pretty)), compact);
    EXPECT_TRUE(compact.starts_with(R"({"clock":{"prev_clock":)"));
  }
}

// A pair is an array of two (92): the key, then the state as its usual map of 14 fields (8e). The
// null group is nil (c0), and the key "x" is a one-byte text (a1 78).
TEST(StreamRecord, GroupKeyPairs) {
  stream::StreamState st = learned_state(kPlain, 3);
  const std::pair<group::GroupKey, stream::StreamState> null_group{group::GroupKey::null(), st};
  EXPECT_TRUE(form_hex<stream::GroupStreamForm>(null_group).starts_with("92 c0 8e"));
  const std::pair<group::GroupKey, stream::StreamState> x{group::GroupKey::text("x"), st};
  EXPECT_TRUE(form_hex<stream::GroupStreamForm>(x).starts_with("92 a1 78 8e"));
  EXPECT_TRUE(codec::form_to_json<stream::GroupStreamForm>(x).starts_with(R"(["x",{"clock":)"));
}

TEST(StreamRecord, ClockReadings) {
  core::ClockState c;
  EXPECT_EQ(codec::record_to_json(c), R"({"prev_clock":null,"prev_session":null,"pending":0.0,"started":false})");
  // The reading is tagged with its kind, Ns or F64, so an integer time and a floating-point time
  // stay distinct. In MessagePack, -5 fits in the single byte fb.
  c.prev_clock = core::ClockInstant::from_ns(-5);
  c.prev_session = 3;
  EXPECT_EQ(codec::record_to_json(c), R"({"prev_clock":{"Ns":-5},"prev_session":3,"pending":0.0,"started":false})");
  EXPECT_TRUE(msgpack_hex(c).starts_with("84 " + key("prev_clock") + " 81 " + key("Ns") + " fb " +
                                         key("prev_session") + " 03"));
  c.prev_clock = core::ClockInstant::from_f64(2.5);
  EXPECT_TRUE(codec::record_to_json(c).starts_with(R"({"prev_clock":{"F64":2.5},)"));
  // The session key of "a" has its top bit set: saved as the unsigned key,
  // in both forms, and read back the same.
  c.prev_clock.reset();
  // The field is signed, so this key is held as a negative number with the same 64 bits. It must
  // be written as 12638187200555641996, which is above the signed maximum and takes the unsigned
  // marker cf.
  c.prev_session = static_cast<std::int64_t>(input::session_key("a"));
  EXPECT_EQ(codec::record_to_json(c),
            R"({"prev_clock":null,"prev_session":12638187200555641996,"pending":0.0,"started":false})");
  Result<std::string> bytes = codec::record_to_msgpack(c);
  ASSERT_TRUE(bytes.ok());
  EXPECT_TRUE(hex(*bytes).starts_with("84 " + key("prev_clock") + " c0 " + key("prev_session") +
                                      " cf af 63 dc 4c 86 01 ec 8c"))
      << hex(*bytes);
  // Equality is checked on the whole clock, so the unsigned number in the file has to return to
  // the same negative value in memory.
  Result<core::ClockState> back = codec::record_from_msgpack<core::ClockState>(*bytes);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, c);
  Result<core::ClockState> from_json = codec::record_from_json<core::ClockState>(codec::record_to_json(c));
  ASSERT_TRUE(from_json.ok()) << from_json.error().message;
  EXPECT_EQ(*from_json, c);
}

TEST(StreamRecord, RowAndSummaryRecords) {
  // The values follow the order of the keys expected below. Counts are written as integers and the
  // rest as eight-byte floats, even when whole: 1.0 is cb 3f f0 and six zero bytes.
  const stream::ColumnStats stats{2, 0, 1.5, 0.5, 1.0, 2.0};
  EXPECT_EQ(msgpack_hex(stats), "86 " + key("count") + " 02 " + key("nulls") + " 00 " + key("mean") +
                                    " cb 3f f8 00 00 00 00 00 00 " + key("m2") + " cb 3f e0 00 00 00 00 00 00 " +
                                    key("min") + " cb 3f f0 00 00 00 00 00 00 " + key("max") +
                                    " cb 40 00 00 00 00 00 00 00");
  // A column with no value yet: infinite bounds, their bits in the file and
  // their texts in JSON.
  const stream::ColumnStats empty;
  EXPECT_NE(msgpack_hex(empty).find(key("min") + " cb 7f f0 00 00 00 00 00 00 " + key("max") +
                                    " cb ff f0 00 00 00 00 00 00"),
            std::string::npos);
  EXPECT_EQ(codec::record_to_json(empty), R"({"count":0,"nulls":0,"mean":0.0,"m2":0.0,"min":"inf","max":"-inf"})");

  stream::DataSummary summary;
  // In JSON a NaN bound comes out as null, just like the unset clock_max next to it. The header 8a
  // counts ten fields, so an unset bound is still written.
  summary.clock_min = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(msgpack_hex(summary).starts_with("8a"));
  EXPECT_NE(codec::record_to_json(summary).find(R"("clock_min":null,"clock_max":null,)"), std::string::npos);

  stream::LastRow row;
  row.pred = {std::numeric_limits<double>::quiet_NaN()};
  row.reason = {0, 3};
  // The same value goes into coef and support_coef, yet JSON writes its infinity as null in the
  // first and as "inf" in the second. The missing first list is null in both.
  row.coef = {std::nullopt, std::vector<double>{std::numeric_limits<double>::infinity()}};
  row.support_coef = row.coef;
  const std::string row_hex = msgpack_hex(row);
  // Sixteen fields are one more than a one-byte header can count, hence de 00 10.
  EXPECT_TRUE(row_hex.starts_with("de 00 10"));
  EXPECT_NE(row_hex.find(key("reason") + " 92 00 03"), std::string::npos);
  const std::string row_json = codec::record_to_json(row);
  EXPECT_TRUE(row_json.starts_with(R"({"pred":["nan"],"resid":[],)"));
  EXPECT_NE(row_json.find(R"("coef":[null,[null]])"), std::string::npos);
  EXPECT_NE(row_json.find(R"("support_coef":[null,["inf"]])"), std::string::npos);

  // The first target is missing and is written as nil (c0), which keeps 3.0 in second place.
  const stream::PendingRow held{1.0, 1.0, 1.0, {2.0}, {std::nullopt, 3.0}};
  EXPECT_NE(msgpack_hex(held).find(key("ys") + " 92 c0 cb 40 08"), std::string::npos);

  // A new conformal tracker's radius is NaN: its bits as held.
  Result<core::Conformal> conf = core::Conformal::make(0.8, 0.05);
  ASSERT_TRUE(conf.ok());
  EXPECT_NE(msgpack_hex(*conf).find(key("q") + " cb 7f f8 00 00 00 00 00 00"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::bank::testing
