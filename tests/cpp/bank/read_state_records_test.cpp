// State records of a stream, its models and the refresh-time sampler read
// from MessagePack: the shared record rules (key shapes, unknown keys
// skipped, repeats, missing fields, array and byte forms, lists, the plain
// and tagged number readers) and each record family's particulars. Each row
// is the bytes and what reading them gives: the value (compared through its
// written bytes, so NaN bits count) or the exact failure.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bank/persist/refresh_file.h"
#include "bank/sampler/refresh_record.h"
#include "bank/stream/stream_record.h"
#include "codec/record_reader.h"
#include "core/kernels/kernel_records.h"
#include "core/marginal/marginal_records.h"
#include "core/regression/regression_records.h"
#include "record_text.h"
#include "msgpack_bytes.h"

namespace kestrune::bank {
namespace {

namespace form = codec::form;

using B = testing::MsgpackBytes;

// Writes a value through its form, to serve as the common ground for comparing two values. A
// failed write is recorded by EXPECT and gives an empty string, so the remaining rows still run.
template <class Form>
std::string bytes_of(const typename Form::type& v) {
  const Result<std::string> r = codec::form_to_msgpack<Form>(v);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::string();
}

// What reading gives: "= " and the hex of the value written back, or the failure.
template <class Form>
std::string outcome(const std::string& bytes) {
  // The builder keeps its bytes in a std::string while the reader takes unsigned bytes, hence the
  // cast. The size is passed explicitly, so zero bytes inside the input don't end it early.
  const Result<typename Form::type> r =
      codec::form_from_msgpack<Form>(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  // The message is returned bare. Without the "= " prefix a failure can't be mistaken for the hex
  // of a value.
  if (!r.ok()) return r.error().message;
  // Writing the value back with the same form brings every accepted shape to one spelling: a
  // record read from a map, an array or a byte string gives the same text if the fields are equal.
  // Fields the writer left out would not be compared.
  return "= " + testing::hex(bytes_of<Form>(*r));
}
// The expected side of a row that succeeds. It must build its text exactly as outcome() does,
// prefix included, or no successful row would match.
template <class Form>
std::string value(const typename Form::type& v) {
  return "= " + testing::hex(bytes_of<Form>(v));
}

// One case of a table. The bytes may be cut short or carry wrong counts on purpose, because the
// header counts are whatever the row's author passes to the builder.
struct Row {
  std::string name;
  std::string bytes;
  // Either value<Form>(...) or the full failure message, compared as a whole string.
  std::string want;
};

// Form has to be named by the caller, since nothing in the rows reveals it. The rows are built
// before this runs, so a write failure inside value() is reported without a row name.
template <class Form>
void check_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    // Puts the row's name on each failure below, including a failed write inside outcome().
    SCOPED_TRACE(row.name);
    // EXPECT rather than ASSERT, so one bad row doesn't hide the ones after it.
    EXPECT_EQ(outcome<Form>(row.bytes), row.want);
  }
}

// ---- the shared rules, on the drift detector ---------------------------------

using PhForm = form::Record<PageHinkley>;
using DriftForm = form::Vec<form::Vec<PhForm>>;

// The six required fields in declared order, with n as an integer although the record holds a
// double. The header for six entries is a single byte, which the rows with extra keys rely on:
// they drop it with substr(1) and put a larger count in front.
B ph_map_by_name() {
  return B().map(6).str("delta").f64(0.5).str("threshold").f64(20).str("n").u(3).str("mean").f64(0.25).str("cum")
      .f64(-1).str("min_cum").f64(-2);
}
// Declared order is delta, threshold, n, mean, cum, min_cum, which are positions 0 to 5. All six
// values differ, so two swapped fields would show in the written bytes.
const PageHinkley kPh{0.5, 20.0, 3.0, 0.25, -1.0, -2.0};

// Uses a record of six plain numbers to pin the rules for keys, lengths and numbers. Keys may be
// text, UTF-8 bytes or unsigned positions, and a name and a position can mean the same field:
// position 3 followed by "mean" is a repeat.
TEST(StateRecordsMsgpack, SharedRulesOnTheDriftDetector) {
  // A value with several layers: an array holding a map, an array and an empty map, then a byte
  // string whose one byte is 0xff. Skipping must consume exactly all of it; stopping early would
  // make the next key start in the middle of the skipped value.
  const B nested = B().arr(2).map(1).str("x").arr(1).map(0).raw({0xc4, 0x01, 0xff});
  // The order of checks shows in the messages. A repeated key fails before its value is read: the
  // second "mean" holds nil, yet the failure is the duplicate, not the type. Missing fields are
  // looked for after the map ends and the first in declared order is named, so lacking n and cum
  // reports n. Too few and too many array entries fail with different messages. A byte string
  // gives one number per byte, and a seventh byte is ignored where a seventh array entry is
  // refused.
  check_rows<PhForm>({
      {"map by name", ph_map_by_name().s, value<PhForm>(kPh)},
      {"map by position", B().map(6).u(0).f64(0.5).u(1).f64(20).u(2).u(3).u(3).f64(0.25).u(4).f64(-1).u(5).f64(-2).s,
       value<PhForm>(kPh)},
      {"keys as uint 16", B().map(6).u16(0).f64(0.5).u16(1).f64(20).u16(2).u(3).u16(3).f64(0.25).u16(4).f64(-1)
                              .u16(5).f64(-2).s, value<PhForm>(kPh)},
      {"keys in another order", B().map(6).str("min_cum").f64(-2).str("cum").f64(-1).str("mean").f64(0.25).str("n")
                                    .u(3).str("threshold").f64(20).str("delta").f64(0.5).s, value<PhForm>(kPh)},
      {"array", B().arr(6).f64(0.5).f64(20).u(3).f64(0.25).f64(-1).f64(-2).s, value<PhForm>(kPh)},
      {"bin keys", B().map(6).bin("delta").f64(0.5).bin("threshold").f64(20).bin("n").u(3).bin("mean").f64(0.25)
                       .bin("cum").f64(-1).bin("min_cum").f64(-2).s, value<PhForm>(kPh)},
      {"unknown key with nested value skipped", B().map(7).str("extra").add(nested).s.append(ph_map_by_name().s.substr(1)),
       value<PhForm>(kPh)},
      {"positions 6 and 1000 skipped", B().map(8).u(6).u(1).u16(1000).nil().s.append(ph_map_by_name().s.substr(1)),
       value<PhForm>(kPh)},
      {"signed key", B().map(1).i8(2).f64(1).s, "invalid type: integer `2`, expected field identifier"},
      {"float key", B().map(1).f64(2).f64(1).s, "invalid type: floating point `2.0`, expected field identifier"},
      {"map key", B().map(1).map(0).f64(1).s, "invalid type: map, expected field identifier"},
      {"0xc1 key", B().map(1).raw({0xc1}).f64(1).s, "wrong msgpack marker Reserved"},
      {"lacking cum", B().map(5).str("delta").f64(0.5).str("threshold").f64(20).str("n").u(3).str("mean").f64(0.25)
                          .str("min_cum").f64(-2).s, "missing field `cum`"},
      {"lacking n and cum", B().map(4).str("delta").f64(0.5).str("threshold").f64(20).str("mean").f64(0.25)
                                .str("min_cum").f64(-2).s, "missing field `n`"},
      {"empty map", B().map(0).s, "missing field `delta`"},
      {"repeat after a position", B().map(2).u(3).f64(1).str("mean").f64(2).s, "duplicate field `mean`"},
      {"repeat before a missing field", B().map(2).str("mean").f64(1).str("mean").nil().s, "duplicate field `mean`"},
      {"empty array", B().arr(0).s, "invalid length 0, expected struct PageHinkley with 6 elements"},
      {"five entries", B().arr(5).f64(0.5).f64(20).u(3).f64(0.25).f64(-1).s,
       "invalid length 5, expected struct PageHinkley with 6 elements"},
      {"seven entries", B().arr(7).f64(0.5).f64(20).u(3).f64(0.25).f64(-1).f64(-2).u(0).s,
       "array had incorrect length, expected 6"},
      {"six bytes", B().bin("\x01\x02\x03\x04\x05\x06").s, value<PhForm>(PageHinkley{1, 2, 3, 4, 5, 6})},
      {"seven bytes, the last ignored", B().bin("\x01\x02\x03\x04\x05\x06\x07").s,
       value<PhForm>(PageHinkley{1, 2, 3, 4, 5, 6})},
      {"five bytes", B().bin("\x01\x02\x03\x04\x05").s, "invalid length 5, expected struct PageHinkley with 6 elements"},
      {"neither map nor array", B().u(5).s, "invalid type: integer `5`, expected struct PageHinkley"},
      {"text not UTF-8", B().raw({0xa1, 0xff}).s.substr(0), "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"number widths", B().arr(6).u8(200).i64(-3).f32(0.5f).f64(1).f64(1).f64(1).s,
       value<PhForm>(PageHinkley{200, -3, 0.5, 1, 1, 1})},
      {"a number word", B().arr(6).str("nan").s, "wrong msgpack marker FixStr(3)"},
      {"nil number", B().arr(6).nil().s, "invalid type: unit value, expected f64"},
      {"boolean number", B().arr(6).t().s, "invalid type: boolean `true`, expected f64"},
      {"cut inside a float", B().arr(6).s + "\xcb\x3f", "IO error while reading data: failed to fill whole buffer"},
      {"cut before a value", B().arr(6).f64(1).s, "IO error while reading marker: failed to fill whole buffer"},
      {"text longer than the input", B().map(1).raw({0xa5, 'd'}).s, "IO error while reading data: unexpected end of file"},
  });
  // A list also accepts a byte string, with each byte as one element. Empty bytes are therefore an
  // empty list, while the byte 0x01 becomes the integer 1 and fails as an inner list. Nil is not
  // taken for an empty list.
  check_rows<DriftForm>({
      {"empty", B().arr(0).s, value<DriftForm>({})},
      {"one empty inner list", B().arr(1).arr(0).s, value<DriftForm>({{}})},
      {"two layers", B().arr(2).arr(1).add(ph_map_by_name()).arr(0).s, value<DriftForm>({{kPh}, {}})},
      {"a map for the outer list", B().map(0).s, "invalid type: map, expected a sequence"},
      {"nil for the outer list", B().nil().s, "invalid type: unit value, expected a sequence"},
      {"empty bytes", B().bin("").s, value<DriftForm>({})},
      {"bytes: the first fails", B().bin("\x01").s, "invalid type: integer `1`, expected a sequence"},
  });
}

// The tagged reader takes a number or one of three exact words, where the plain number reader
// above refuses "nan" by its marker. The words are case sensitive, and the same characters in a
// byte string don't count as text.
TEST(StateRecordsMsgpack, NumbersStoredAsText) {
  using T = form::TaggedF64;
  const double inf = std::numeric_limits<double>::infinity();
  // 0xf9 is a one-byte negative integer: 249 - 256 = -7.
  check_rows<T>({
      {"inf", B().str("inf").s, value<T>(inf)},
      {"-inf", B().str("-inf").s, value<T>(-inf)},
      {"nan", B().str("nan").s, value<T>(std::numeric_limits<double>::quiet_NaN())},
      {"7", B().u(7).s, value<T>(7)},
      {"-7", B().raw({0xf9}).s, value<T>(-7)},
      {"Inf", B().str("Inf").s, "expected a number or \"inf\"/\"-inf\"/\"nan\", got \"Inf\""},
      {"nil", B().nil().s, "invalid type: unit value, expected a number, or \"inf\" / \"-inf\" / \"nan\""},
      {"boolean", B().raw({0xc2}).s, "invalid type: boolean `false`, expected a number, or \"inf\" / \"-inf\" / \"nan\""},
      {"bytes", B().bin("1").s, "invalid type: byte array, expected a number, or \"inf\" / \"-inf\" / \"nan\""},
      {"array", B().arr(0).s, "invalid type: sequence, expected a number, or \"inf\" / \"-inf\" / \"nan\""},
      {"0xc1", B().raw({0xc1}).s, "wrong msgpack marker Reserved"},
  });
  // The quiet NaN's own bits, whatever NaN the platform computes.
  const Result<double> nan = codec::form_from_msgpack<T>(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>("\xa3nan"), 4));
  // ASSERT, because the lines below dereference the result and must not run on a failure. The
  // length of 4 is the text marker 0xa3 plus three letters, without the literal's terminator.
  ASSERT_TRUE(nan.ok());
  std::uint64_t bits;
  // A NaN compares unequal even to itself, so its bits are copied into an integer to be compared.
  std::memcpy(&bits, &*nan, 8);
  // Sign clear, all exponent bits set, and only the top fraction bit set. A NaN with the sign bit
  // set or with another payload fails here.
  EXPECT_EQ(bits, 0x7FF8000000000000u);
}

// ---- slot metrics and conformal intervals ------------------------------------

using ConformalForm = form::Record<core::Conformal>;
using ConformalLists = form::Vec<form::Vec<ConformalForm>>;
using MetricsForm = form::Record<core::SlotMetrics>;
using MetricsLists = form::Vec<form::Vec<MetricsForm>>;

// Covers a record that may hold NaN in a plain number field, and a record whose first field is
// itself a record.
TEST(StateRecordsMsgpack, SlotMetricsAndConformal) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Declared order is alpha, rate, q, cov, cov_w. With q as NaN, comparing written bytes is what
  // lets this value match itself.
  const core::Conformal c{0.1, 0.01, nan, 0.9, 2.0};
  // The nested record is taken from the writer instead of being spelled out, so the metrics rows
  // can splice it in as one complete value. These rows thus rely on the writer and reader agreeing
  // about EwCov.
  const std::string joint = bytes_of<form::Record<core::EwCov>>(core::SlotMetrics::make().joint);
  // The rows write hits and hit_w as 0 and expect this value back, so make() has to leave both at
  // zero.
  core::SlotMetrics m = core::SlotMetrics::make();
  m.mse = 1.5;
  // q is a plain number: NaN is accepted as a float's bits, but neither the word "nan" nor nil
  // will do. Position 5 is the first one past the five fields (0 to 4), so it is skipped like an
  // unknown name. Rows that fail early stop writing there, as the reader never gets to the
  // promised entries.
  check_rows<ConformalForm>({
      {"q NaN", B().map(5).str("alpha").f64(0.1).str("rate").f64(0.01).str("q").f64(nan).str("cov").f64(0.9)
                    .str("cov_w").f64(2).s, value<ConformalForm>(c)},
      {"keys in another order", B().map(5).str("cov_w").f64(2).str("q").f64(nan).str("alpha").f64(0.1).str("rate")
                                    .f64(0.01).str("cov").f64(0.9).s, value<ConformalForm>(c)},
      {"extra key and position 5 skipped", B().map(7).str("note").arr(1).map(0).u(5).nil().s +
                                               B().u(0).f64(0.1).u(1).f64(0.01).u(2).f64(nan).u(3).f64(0.9).u(4).f64(2).s,
       value<ConformalForm>(c)},
      {"q as a word", B().arr(5).f64(0.1).f64(0.01).str("nan").s, "wrong msgpack marker FixStr(3)"},
      {"q nil", B().arr(5).f64(0.1).f64(0.01).nil().s, "invalid type: unit value, expected f64"},
      {"lacking q", B().map(4).str("alpha").f64(0.1).str("rate").f64(0.01).str("cov").f64(0.9).str("cov_w").f64(2).s,
       "missing field `q`"},
      {"six entries", B().arr(6).f64(0.1).f64(0.01).f64(nan).f64(0.9).f64(2).u(0).s, "array had incorrect length, expected 5"},
  });
  // A wrong value for joint fails with the nested record's name, not the outer one's. When joint
  // and mse are both absent, joint is named, being declared first.
  check_rows<MetricsForm>({
      {"map", B().map(4).str("joint").s + joint + B().str("mse").f64(1.5).str("hits").f64(0).str("hit_w").f64(0).s,
       value<MetricsForm>(m)},
      {"array", B().arr(4).s + joint + B().f64(1.5).f64(0).f64(0).s, value<MetricsForm>(m)},
      {"joint nil", B().map(1).str("joint").nil().s, "invalid type: unit value, expected struct EwCov"},
      {"lacking joint and mse", B().map(2).str("hits").f64(0).str("hit_w").f64(0).s, "missing field `joint`"},
      {"three entries", B().arr(3).s + joint + B().f64(1.5).f64(0).s,
       "invalid length 3, expected struct SlotMetrics with 4 elements"},
  });
  // The nested lists of both record families are tried only in their smallest shapes here; the
  // list rules themselves are covered on the drift detector.
  check_rows<MetricsLists>({{"empty", B().arr(0).s, value<MetricsLists>({})}});
  check_rows<ConformalLists>({{"one empty inner list", B().arr(1).arr(0).s, value<ConformalLists>({{}})}});
}

// ---- window snapshot rings -----------------------------------------------------

using MarginalPair = form::Pair<form::F64, form::Record<core::marginal::MarginalMoments>>;
using LassoRing = form::Ring<form::Pair<form::F64, form::Record<core::LassoMoments>>>;
using RidgeRing = form::Ring<form::Pair<form::F64, form::Record<core::RidgeMoments>>>;

// Covers a pair of a clock number and a record of ten fields whose last two, rows and lag, may be
// absent. A pair is read strictly as an array of two.
TEST(StateRecordsMsgpack, MarginalSnapshotPairs) {
  core::marginal::MarginalMoments mm;
  // Only w_sum and wt are set. The other lists stay empty and rows and lag stay unset, which is
  // what the rows' empty arrays and left-out keys must read as.
  mm.w_sum = 2.0;
  mm.wt = {1.0, 0.5, -2.0};
  // The values for positions 1 to 7: wt, then six empty lists. wt mixes number encodings on
  // purpose: an integer 1, a float 0.5, and 0xfe, which is 254 - 256 = -2. Together with the w_sum
  // written before it this makes the eight required entries.
  const auto lists7 = [] { return B().arr(3).u(1).f64(0.5).raw({0xfe}).arr(0).arr(0).arr(0).arr(0).arr(0).arr(0); };
  // The eight required fields by name, behind a one-byte header. The row with nil rows and lag
  // drops that byte and writes a count of 10 in its place.
  const B by_name = B().map(8).str("w_sum").f64(2).str("wt").arr(3).u(1).f64(0.5).raw({0xfe}).str("qt").arr(0)
                        .str("my").arr(0).str("syy").arr(0).str("mx").arr(0).str("sxx").arr(0).str("sxy").arr(0);
  // The result for nine array entries: rows is present while lag, past the end of the array, stays
  // unset.
  core::marginal::MarginalMoments with_rows = mm;
  with_rows.rows = std::vector<std::uint64_t>{3, 4};
  // Arrays of 8 and 9 entries are accepted because only optional fields are left out; 7 lacks a
  // required list and fails, and 11 fails on the entry after the tenth. Both length messages speak
  // of 10, not of the required 8. Row numbers must be non-negative integers: a signed 8-bit 4 is
  // fine, -1 and 1.0 are not. A second "rows" is a repeat even when the first was nil, so having
  // seen a key is kept apart from its value.
  check_rows<MarginalPair>({
      {"by name", B().arr(2).f64(12.5).add(by_name).s, value<MarginalPair>({12.5, mm})},
      {"by position", B().arr(2).f64(12.5).map(8).u(0).f64(2).u(1).arr(3).u(1).f64(0.5).raw({0xfe}).u(2).arr(0).u(3)
                          .arr(0).u(4).arr(0).u(5).arr(0).u(6).arr(0).u(7).arr(0).s, value<MarginalPair>({12.5, mm})},
      {"rows and lag nil", B().arr(2).f64(12.5).map(10).s + by_name.s.substr(1) + B().str("rows").nil().str("lag").nil().s,
       value<MarginalPair>({12.5, mm})},
      {"lacking sxy", B().arr(2).f64(1).map(1).str("w_sum").f64(2).s, "missing field `wt`"},
      {"array of 8", B().arr(2).f64(12.5).arr(8).f64(2).add(lists7()).s, value<MarginalPair>({12.5, mm})},
      {"array of 9", B().arr(2).f64(12.5).arr(9).f64(2).add(lists7()).arr(2).u8(3).i8(4).s,
       value<MarginalPair>({12.5, with_rows})},
      {"array of 7", B().arr(2).f64(12.5).arr(7).f64(2).arr(0).arr(0).arr(0).arr(0).arr(0).arr(0).s,
       "invalid length 7, expected struct MarginalMoments with 10 elements"},
      {"array of 11", B().arr(2).f64(12.5).arr(11).f64(2).add(lists7()).nil().nil().nil().s,
       "array had incorrect length, expected 10"},
      {"rows negative", B().arr(2).f64(1).arr(9).f64(2).add(lists7()).arr(1).raw({0xff}).s,
       "invalid value: integer `-1`, expected u64"},
      {"rows float", B().arr(2).f64(1).arr(9).f64(2).add(lists7()).arr(1).f64(1).s,
       "invalid type: floating point `1.0`, expected u64"},
      {"pair as a map", B().map(0).s, "invalid type: map, expected a tuple of size 2"},
      {"pair of three", B().arr(3).f64(12.5).add(by_name).u(0).s, "array had incorrect length, expected 2"},
      {"pair of one", B().arr(1).f64(12.5).s, "invalid length 1, expected a tuple of size 2"},
      {"rows twice", B().arr(2).f64(1).map(2).str("rows").nil().str("rows").nil().s, "duplicate field `rows`"},
  });
}

// Two snapshot types are read through the same ring and pair forms. Both start with acc, followed
// by two fields of their own.
TEST(StateRecordsMsgpack, LassoAndRidgeRings) {
  // Written from a default AccSnap, matching the acc that lm and rm are left with. It is one
  // complete value, so it can follow an "acc" key or stand as the first array entry.
  const std::string acc = bytes_of<form::Record<core::AccSnap>>(core::AccSnap{});
  core::LassoMoments lm;
  lm.sel_w = {1.0};
  // Inner lists of different lengths, one of them empty, so that each has to be read by its own
  // count.
  lm.sel_err = {{1.0, 2.0}, {}};
  core::RidgeMoments rm;
  rm.wsig = {200.0};
  // Infinity is written as a float in ridge_map below; this field is a list of plain numbers, not
  // of tagged ones.
  rm.sig2 = {std::numeric_limits<double>::infinity()};
  // The count of 3 takes one byte, so the row with extra keys can replace it by 5 through
  // substr(1). Its extras are an unknown name and position 3, the first past fields 0 to 2.
  const std::string lasso_map = B().map(3).str("acc").s + acc + B().str("sel_w").arr(1).f64(1).str("sel_err").arr(2)
                                    .arr(2).f64(1).u(2).arr(0).s;
  const std::string ridge_map = B().map(3).str("acc").s + acc + B().str("wsig").arr(1).u8(200).str("sig2").arr(1)
                                    .f64(std::numeric_limits<double>::infinity()).s;
  // Bytes are taken apart one layer at a time, and the message shows how far reading got. As the
  // ring, byte 0x05 is an element and fails as a pair. As a pair, 0x05 0x07 gives clock 5 and then
  // 7 fails as the snapshot. As a snapshot, 0x07 fails as its first field, acc. Pairs come back in
  // the order they were written, and the clock may be an integer but not a word.
  check_rows<LassoRing>({
      {"empty", B().arr(0).s, value<LassoRing>({})},
      {"empty bytes", B().bin("").s, value<LassoRing>({})},
      {"one pair", B().arr(1).arr(2).u(5).s + lasso_map, value<LassoRing>({{5.0, lm}})},
      {"keys in another order", B().arr(1).arr(2).u(5).map(3).str("sel_err").arr(2).arr(2).f64(1).u(2).arr(0)
                                    .str("acc").s + acc + B().str("sel_w").arr(1).f64(1).s,
       value<LassoRing>({{5.0, lm}})},
      {"extra keys skipped", B().arr(1).arr(2).u(5).map(5).str("sel_idx").arr(0).u(3).nil().s + lasso_map.substr(1),
       value<LassoRing>({{5.0, lm}})},
      {"three pairs in order", B().arr(3).arr(2).u(1).s + lasso_map + B().arr(2).u(2).s + lasso_map +
                                   B().arr(2).u(3).s + lasso_map, value<LassoRing>({{1.0, lm}, {2.0, lm}, {3.0, lm}})},
      {"bytes ring", B().bin("\x05").s, "invalid type: integer `5`, expected a tuple of size 2"},
      {"pair of one", B().arr(1).arr(1).f64(7.5).s, "invalid length 1, expected a tuple of size 2"},
      {"empty pair", B().arr(1).arr(0).s, "invalid length 0, expected a tuple of size 2"},
      {"pair of three", B().arr(1).arr(3).f64(7.5).s + lasso_map + B().u(0).s, "array had incorrect length, expected 2"},
      {"pair as a map", B().arr(1).map(0).s, "invalid type: map, expected a tuple of size 2"},
      {"clock as a word", B().arr(1).arr(2).str("inf").s, "wrong msgpack marker FixStr(3)"},
      {"lacking sel_w", B().arr(1).arr(2).u(5).map(2).str("acc").s + acc + B().str("sel_err").arr(0).s,
       "missing field `sel_w`"},
      {"lacking acc and sel_w", B().arr(1).arr(2).u(5).map(1).str("sel_err").arr(0).s, "missing field `acc`"},
      {"empty bytes snapshot", B().arr(1).arr(2).u(5).bin("").s,
       "invalid length 0, expected struct LassoMoments with 3 elements"},
      {"one byte snapshot", B().arr(1).arr(2).u(5).bin("\x07").s, "invalid type: integer `7`, expected struct AccSnap"},
      {"pair as two bytes", B().arr(1).bin("\x05\x07").s, "invalid type: integer `7`, expected struct LassoMoments"},
      {"pair as one byte", B().arr(1).bin("\x05").s, "invalid length 1, expected a tuple of size 2"},
      {"sel_w as text", B().arr(1).arr(2).u(5).map(2).str("acc").s + acc + B().str("sel_w").str("x").s,
       "invalid type: string \"x\", expected a sequence"},
  });
  // The ring and pair failures are covered above, so these rows keep to the ridge snapshot's own
  // fields. Position 1 is wsig, which makes the name after it a repeat.
  check_rows<RidgeRing>({
      {"one pair", B().arr(1).arr(2).u(5).s + ridge_map, value<RidgeRing>({{5.0, rm}})},
      {"lacking sig2", B().arr(1).arr(2).u(5).map(2).str("acc").s + acc + B().str("wsig").arr(0).s,
       "missing field `sig2`"},
      {"wsig twice", B().arr(1).arr(2).u(5).map(2).u(1).arr(0).str("wsig").arr(0).s, "duplicate field `wsig`"},
      {"two entries", B().arr(1).arr(2).u(5).arr(2).s + acc + B().arr(0).s,
       "invalid length 2, expected struct RidgeMoments with 3 elements"},
      {"four entries", B().arr(1).arr(2).u(5).arr(4).s + acc + B().arr(0).arr(0).u(0).s,
       "array had incorrect length, expected 3"},
      {"wsig word", B().arr(1).arr(2).u(5).map(2).str("acc").s + acc + B().str("wsig").arr(1).str("nan").s,
       "wrong msgpack marker FixStr(3)"},
      {"empty bytes snapshot", B().arr(1).arr(2).u(5).bin("").s,
       "invalid length 0, expected struct RidgeMoments with 3 elements"},
  });
}

// ---- readiness systems ---------------------------------------------------------

using SystemsForm = form::Vec<form::Opt<form::Record<core::RidgeSystem>>>;

// Covers a list of optional records, where nil stands for an absent system, and fields that are
// booleans, indices and a count. The record calls itself System in its messages.
TEST(StateRecordsMsgpack, ReadinessSystems) {
  // Declared order is a, z, s, mean, centred, scale, gram, which are positions 0 to 6.
  const core::RidgeSystem sys{{1.0}, {0}, {2.0}, {0.5}, true, 2.0, 3};
  // Continues a builder that has just written the key for a: adds a's value, the fields up to
  // scale, and the key "gram" without its value. The caller owns the map count and must supply the
  // value for gram or cut the key off again.
  const auto fields = [](B b) {
    return b.arr(1).f64(1).str("z").arr(1).u(0).str("s").arr(1).f64(2).str("mean").arr(1).f64(0.5).str("centred").t()
        .str("scale").u8(2).str("gram");
  };
  const std::string by_name = fields(B().map(7).str("a")).u(3).s;
  // A list of one system, complete except that the given bytes stand as the value of gram.
  const auto with_gram = [&](const B& gram) { return B().arr(1).s + fields(B().map(7).str("a")).s + gram.s; };
  // Two rows cut bytes by hand. substr(3) drops the one-byte map header and the two-byte key "a",
  // so a's value follows "A" instead; keys are case sensitive, so it is skipped and a is missing.
  // Removing 5 bytes takes off the key "gram", one marker and four letters, to match the count of
  // 6. A byte inside a byte-string list fails as an option, while a byte string in a system's
  // place is the system itself, whose first byte fails as the list a.
  check_rows<SystemsForm>({
      {"absent then present", B().arr(2).nil().s + by_name, value<SystemsForm>({std::nullopt, sys})},
      {"empty", B().arr(0).s, value<SystemsForm>({})},
      {"empty bytes", B().bin("").s, value<SystemsForm>({})},
      {"a byte", B().bin("\x03").s, "invalid type: integer `3`, expected option"},
      {"by position", B().arr(1).map(7).u(0).arr(1).f64(1).u(1).arr(1).u(0).u(2).arr(1).f64(2).u(3).arr(1).f64(0.5)
                          .u(4).t().u(5).f64(2).u(6).u(3).s, value<SystemsForm>({sys})},
      {"A skipped, then a missing", B().arr(1).map(7).str("A").s + by_name.substr(3), "missing field `a`"},
      {"key 7 skipped", B().arr(1).map(8).u(7).nil().s + by_name.substr(1), value<SystemsForm>({sys})},
      {"lacking gram", B().arr(1).s + fields(B().map(6).str("a")).s.substr(0, fields(B().map(6).str("a")).s.size() - 5),
       "missing field `gram`"},
      {"mean twice", B().arr(1).map(2).str("mean").arr(0).str("mean").arr(0).s, "duplicate field `mean`"},
      {"six entries", B().arr(1).arr(6).arr(0).arr(0).arr(0).arr(0).t().f64(1).s,
       "invalid length 6, expected struct System with 7 elements"},
      {"eight entries", B().arr(1).arr(8).arr(0).arr(0).arr(0).arr(0).t().f64(1).u(0).u(0).s,
       "array had incorrect length, expected 7"},
      {"gram int 8", with_gram(B().i8(3)), value<SystemsForm>({sys})},
      {"gram negative", with_gram(B().i8(-1)), "invalid value: integer `-1`, expected usize"},
      {"gram float", with_gram(B().f64(0.5)), "invalid type: floating point `0.5`, expected usize"},
      {"z entry text", B().arr(1).map(2).str("a").arr(0).str("z").arr(1).str("1").s, "wrong msgpack marker FixStr(1)"},
      {"z entry negative", B().arr(1).map(2).str("a").arr(0).str("z").arr(1).raw({0xff}).s,
       "invalid value: integer `-1`, expected usize"},
      {"centred 1", B().arr(1).map(1).str("centred").u(1).s, "invalid type: integer `1`, expected a boolean"},
      {"centred nil", B().arr(1).map(1).str("centred").nil().s, "invalid type: unit value, expected a boolean"},
      {"scale word", B().arr(1).map(1).str("scale").str("inf").s, "wrong msgpack marker FixStr(3)"},
      {"empty bytes system", B().arr(1).bin("").s, "invalid length 0, expected struct System with 7 elements"},
      {"bytes system", B().arr(1).bin("\x09").s, "invalid type: integer `9`, expected a sequence"},
  });
}

// ---- refresh-time grids -----------------------------------------------------------

using StatesForm = form::Vec<form::Pair<sampler::GroupKeyForm, form::Vec<form::Record<sampler::GridState>>>>;

// Covers the deepest nesting: a list of pairs, each with an optional group key and a list of
// grids, and each grid with its own list of series.
TEST(StateRecordsMsgpack, RefreshTimeGrids) {
  const sampler::SeriesState s1{1.5, true, 2};
  const sampler::SeriesState s2{-1.0, false, 0};
  // The two series come from the writer behind a list header of two, so the rows below vary only
  // the layers around them.
  const std::string series = B().arr(2).s + bytes_of<form::Record<sampler::SeriesState>>(s1) +
                             bytes_of<form::Record<sampler::SeriesState>>(s2);
  const sampler::GridState grid{{s1, s2}, 2};
  using Entry = StatesForm::type::value_type;
  // The expected states: one group "g1" with one grid of both series. Only the pending count
  // changes between rows.
  const auto g1 = [&](std::uint64_t pending) {
    return StatesForm::type{Entry{std::string("g1"), {sampler::GridState{{s1, s2}, pending}}}};
  };
  // Wraps a grid's bytes as the single grid of the single group "g1", so a row about the grid
  // spells out nothing else. The argument has to be the grid value alone, without a list header.
  const auto entry = [](const std::string& grid_bytes) { return B().arr(1).arr(2).str("g1").arr(1).s + grid_bytes; };
  // A nil key is a group of its own, distinct from any text. Text may also come as bytes if they
  // are valid UTF-8; an integer is refused. pending follows the same count rule as gram: a signed
  // 8-bit 3 is accepted, while -1 and even the whole float 3.0 are not. The skipped "extra" entry
  // holds a map with an array inside, which has to be passed over as one value before "series" can
  // be read.
  check_rows<StatesForm>({
      {"empty", B().arr(0).s, value<StatesForm>({})},
      {"null group, no grids", B().arr(1).arr(2).nil().arr(0).s, value<StatesForm>({Entry{std::nullopt, {}}})},
      {"one grid of two series", entry(B().map(2).str("series").s + series + B().str("pending").u(2).s), value<StatesForm>(g1(2))},
      {"keyed by position", entry(B().map(2).u(0).s + series + B().u(1).u(2).s), value<StatesForm>(g1(2))},
      {"pending first", entry(B().map(2).str("pending").u(2).str("series").s + series), value<StatesForm>(g1(2))},
      {"array form", entry(B().arr(2).s + series + B().u(2).s), value<StatesForm>(g1(2))},
      {"extra entry skipped", entry(B().map(3).str("extra").map(1).u(0).arr(0).str("series").s + series +
                                    B().str("pending").u(2).s), value<StatesForm>(g1(2))},
      {"lacking pending", entry(B().map(1).str("series").arr(0).s), "missing field `pending`"},
      {"empty map", entry(B().map(0).s), "missing field `series`"},
      {"series twice", entry(B().map(2).str("series").arr(0).str("series").arr(0).s), "duplicate field `series`"},
      {"pending int 8", entry(B().map(2).str("series").s + series + B().str("pending").i8(3).s), value<StatesForm>(g1(3))},
      {"pending negative", entry(B().map(2).str("series").arr(0).str("pending").raw({0xff}).s),
       "invalid value: integer `-1`, expected usize"},
      {"pending float", entry(B().map(2).str("series").arr(0).str("pending").f64(3).s),
       "invalid type: floating point `3.0`, expected usize"},
      {"grid one entry short", entry(B().arr(1).arr(0).s), "invalid length 1, expected struct GridState with 2 elements"},
      {"grid as text", entry(B().str("g").s), "invalid type: string \"g\", expected struct GridState"},
      {"entry of three", B().arr(1).arr(3).str("g1").arr(0).nil().s, "array had incorrect length, expected 2"},
      {"entry of one", B().arr(1).arr(1).str("g1").s, "invalid length 1, expected a tuple of size 2"},
      {"entry as a map", B().arr(1).map(0).s, "invalid type: map, expected a tuple of size 2"},
      {"key integer", B().arr(1).arr(2).u(7).arr(0).s, "invalid type: integer `7`, expected a string"},
      {"key as UTF-8 bytes", B().arr(1).arr(2).bin("g1").arr(0).s, value<StatesForm>({Entry{std::string("g1"), {}}})},
      {"key bytes not UTF-8", B().arr(1).arr(2).bin("\xff").arr(0).s, "invalid value: byte array, expected a string"},
      {"states as a map", B().map(0).s, "invalid type: map, expected a sequence"},
  });
}

}  // namespace
}  // namespace kestrune::bank
