// Saved state records read back from the state file and the JSON export:
// the stream clock, the run tracker, the window rings with each kind of
// snapshot, the gram accumulator's records and the strided realised
// variance. One table per family; each row an input and its exact outcome.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bank/stream/stream_record.h"
#include "core/detectors/detector_records.h"
#include "core/kernels/kernel_records.h"
#include "core/learners/learner_records.h"
#include "core/marginal/marginal_records.h"
#include "core/regression/regression_records.h"
#include "read_case.h"

namespace kestrune::testing::read_case {
namespace {

// A ring of [clock, snapshot] pairs, as the `ring` of a window's snapshots.
template <class Snap>
using RingOf = codec::form::Ring<codec::form::Pair<codec::form::F64, codec::form::Record<Snap>>>;

// Reads `text` as one form and writes the value straight back as JSON, so a single string
// comparison covers both the parse and the values it produced. A form needs this wrapper because a
// ring is not a record type, and its value type has to come from `Form::type`. A failed parse
// becomes a string too, so accepted and rejected inputs fit in one table.
template <class Form>
std::string form_json(const std::string& text) {
  // The result holds either a value or an error, so it is dereferenced only after `ok()` has been
  // tested.
  Result<typename Form::type> r = codec::form_from_json<Form>(text);
  // The output is the writer's form of the value, not an echo of the input: a clock read as `5` is
  // compared as `5.0`, and an absent `rows` shows up as `null`. Expected strings must be spelled
  // the way the writer spells them.
  return r.ok() ? codec::form_to_json<Form>(*r) : "error: " + r.error().message;
}
// Takes MessagePack bytes but still answers in JSON, so rows from both sources can share one
// expected string. Error texts from this side end without a line and column, which is why the same
// mistake needs a different expected string for each source.
template <class Form>
std::string form_msgpack(const std::string& bytes) {
  // `bytes` is the caller's string and outlives the parse, so the span over it stays valid for the
  // whole call.
  Result<typename Form::type> r = codec::form_from_msgpack<Form>(byte_span(bytes));
  return r.ok() ? codec::form_to_json<Form>(*r) : "error: " + r.error().message;
}

// Short names for the two readers of the clock record. Each row picks its source through its first
// entry, so JSON and MessagePack cases can sit in one table.
constexpr auto clock_json = from_json<core::ClockState>;
constexpr auto clock_mp = from_msgpack<core::ClockState>;

// A clock state whose `prev_clock` is `c` (MessagePack bytes).
std::string with_clock(const std::string& c) {
  // The count of 3 must match the pairs that follow: `prev_clock`, `pending` and `started`.
  // `prev_session` is left out on purpose and reads back as null. `c` is spliced in as raw bytes,
  // so a caller can supply a malformed clock value and see its error come through. The closing
  // byte 0xc2 is MessagePack's false.
  return M(3) + S("prev_clock") + c + S("pending") + U(0) + S("started") + b(0xc2);
}
// A clock state whose `prev_session` is `s` (MessagePack bytes).
std::string with_session(const std::string& s) {
  // The mirror of `with_clock`: here `prev_clock` is the field left out and read back as null.
  // Because `s` is raw bytes, the caller also chooses the integer encoding. The bytes 0xd0 0x05
  // are a signed 8-bit 5, and they are accepted as session 5 because the value is not negative.
  return M(3) + S("prev_session") + s + S("pending") + U(0) + S("started") + b(0xc2);
}

// `prev_clock` and `prev_session` may be absent from an object, while `pending` and `started` must
// be there. The array form is stricter: it needs all four places, so `[null, null, 0]` fails even
// though the optional fields are given. A repeated key is an error even when both values are null.
// A clock value is an object with exactly one entry, keyed `F64` or `Ns`, and the key decides
// whether the number is read as a float or a signed 64-bit integer.
TEST(ReadStreamClock, BothSources) {
  // Shared by the first two rows, which show that leaving out the optional fields and giving them
  // as null end in the same state.
  const std::string none = R"({"prev_clock":null,"prev_session":null,"pending":0.0,"started":false})";
  // JSON columns are exact. `{"pending":0}` has 13 characters and the missing `started` is noticed
  // at the closing brace, hence column 13; a duplicate is reported at the closing quote of the
  // second key. In MessagePack an unsigned integer key selects a field by its declaration index,
  // but the same number in a signed encoding is refused as a key. An unknown index such as 9 is
  // skipped with its whole nested value. 9223372036854775808 is one past the signed maximum, so it
  // fails as `Ns` yet reads as a session key.
  run({
      {clock_json, R"({"pending":0.0,"started":false})", none},
      {clock_json, "[null, null, 0, false]", none},
      {clock_json, R"([{"Ns": 5}, 3, 1.5, true])", R"({"prev_clock":{"Ns":5},"prev_session":3,"pending":1.5,"started":true})"},
      {clock_json, R"({"started":true,"pending":2,"skip":{"a":[1,{"b":null}]}})",
       R"({"prev_clock":null,"prev_session":null,"pending":2.0,"started":true})"},
      {clock_json, R"({"prev_clock":{"F64":2},"pending":0,"started":true})",
       R"({"prev_clock":{"F64":2.0},"prev_session":null,"pending":0.0,"started":true})"},
      // Absent required fields, named in declaration order.
      {clock_json, "{}", "error: missing field `pending` at line 1 column 2"},
      {clock_json, R"({"pending":0})", "error: missing field `started` at line 1 column 13"},
      {clock_json, "[null, null, 0]", "error: invalid length 3, expected struct ClockState with 4 elements at line 1 column 15"},
      {clock_json, "[null, null, 0, false, 1]", "error: trailing characters at line 1 column 24"},
      {clock_json, "[null, null, 0, false,]", "error: trailing comma at line 1 column 23"},
      {clock_json, "7", "error: invalid type: integer `7`, expected struct ClockState at line 1 column 1"},
      {clock_json, R"({"pending":1,"pending":1,"started":true})", "error: duplicate field `pending` at line 1 column 22"},
      {clock_json, R"({"prev_clock":null,"prev_clock":null,"pending":1,"started":true})",
       "error: duplicate field `prev_clock` at line 1 column 31"},
      {clock_json, R"({"pending":null,"started":true})", "error: invalid type: null, expected f64 at line 1 column 15"},
      {clock_json, R"({"pending":"inf","started":true})", "error: invalid type: string \"inf\", expected f64 at line 1 column 16"},
      {clock_json, R"({"pending":0,"started":1})", "error: invalid type: integer `1`, expected a boolean at line 1 column 24"},
      // The clock value: a one-entry object only.
      {clock_json, R"({"prev_clock":{"Ns":1.5},"pending":0,"started":true})",
       "error: invalid type: floating point `1.5`, expected i64 at line 1 column 23"},
      {clock_json, R"({"prev_clock":"F64","pending":0,"started":true})",
       "error: invalid type: unit variant, expected newtype variant at line 1 column 19"},
      {clock_json, R"({"prev_clock":{"Zz":1},"pending":0,"started":true})",
       "error: unknown variant `Zz`, expected `F64` or `Ns` at line 1 column 19"},
      {clock_json, R"({"prev_clock":"Zz","pending":0,"started":true})",
       "error: unknown variant `Zz`, expected `F64` or `Ns` at line 1 column 18"},
      {clock_json, R"({"prev_clock":{"F64":1,"Ns":2},"pending":0,"started":true})",
       "error: expected value at line 1 column 23"},
      {clock_json, R"({"prev_clock":{},"pending":0,"started":true})", "error: expected value at line 1 column 16"},
      {clock_json, R"({"prev_clock":5,"pending":0,"started":true})", "error: expected value at line 1 column 15"},
      // MessagePack: index keys, skipped keys, byte strings.
      {clock_mp, M(4) + U(0) + NIL + U(1) + U(7) + U(2) + F(0.5) + U(3) + b(0xc3),
       R"({"prev_clock":null,"prev_session":7,"pending":0.5,"started":true})"},
      {clock_mp, M(3) + U(9) + J("[1,{\"a\":2}]") + S("pending") + I8(-2) + S("started") + b(0xc2),
       R"({"prev_clock":null,"prev_session":null,"pending":-2.0,"started":false})"},
      {clock_mp, M(2) + I8(1) + NIL + S("pending") + U(0), "error: invalid type: integer `1`, expected field identifier"},
      {clock_mp, A(5) + NIL + NIL + U(0) + b(0xc2) + U(1), "error: array had incorrect length, expected 4"},
      {clock_mp, BIN(""), "error: invalid length 0, expected struct ClockState with 4 elements"},
      {clock_mp, BIN("\x01"), "error: invalid type: integer `1`, expected option"},
      {clock_mp, J(R"({"pending":1,"started":true,"started":true})"), "error: duplicate field `started`"},
      {clock_mp, M(2) + S("pending") + b(0xc3) + S("started") + b(0xc2), "error: invalid type: boolean `true`, expected f64"},
      {clock_mp, M(2) + S("pending") + A(0) + S("started") + b(0xc2), "error: wrong msgpack marker FixArray(0)"},
      {clock_mp, with_clock(M(1) + U(1) + I(-5)),
       R"({"prev_clock":{"Ns":-5},"prev_session":null,"pending":0.0,"started":false})"},
      {clock_mp, with_clock(M(1) + BIN("F64") + U(3)),
       R"({"prev_clock":{"F64":3.0},"prev_session":null,"pending":0.0,"started":false})"},
      {clock_mp, with_clock(M(1) + U(2) + U(0)), "error: invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {clock_mp, with_clock(U(0)), "error: invalid type: unit variant, expected newtype variant"},
      {clock_mp, with_clock(I8(0)), "error: invalid type: integer `0`, expected variant identifier"},
      {clock_mp, with_clock(F(1.0)), "error: invalid type: floating point `1.0`, expected variant identifier"},
      {clock_mp, with_clock(b(0xc3)), "error: invalid type: boolean `true`, expected variant identifier"},
      {clock_mp, with_clock(M(2) + U(0) + U(1) + U(1) + U(2)), "error: array had incorrect length, expected 2"},
      {clock_mp, with_clock(M(0)), "error: array had incorrect length, expected 0"},
      {clock_mp, with_clock(M(1) + U(1) + U(9223372036854775808ULL)),
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {clock_mp, with_clock(M(1) + S("F64") + S("x")), "error: wrong msgpack marker FixStr(1)"},
      // The session key is unsigned: every 64-bit key reads, no negative one.
      {clock_mp, with_session(U(9223372036854775808ULL)),
       R"({"prev_clock":null,"prev_session":9223372036854775808,"pending":0.0,"started":false})"},
      {clock_mp, with_session(U(18446744073709551615ULL)),
       R"({"prev_clock":null,"prev_session":18446744073709551615,"pending":0.0,"started":false})"},
      {clock_mp, with_session(b(0xd0) + b(0x05)),
       R"({"prev_clock":null,"prev_session":5,"pending":0.0,"started":false})"},
      {clock_mp, with_session(I(-1)), "error: invalid value: integer `-1`, expected u64"},
      {clock_mp, with_session(I(-9223372036854775807LL - 1)),
       "error: invalid value: integer `-9223372036854775808`, expected u64"},
      {clock_mp, with_session(F(1.0)), "error: invalid type: floating point `1.0`, expected u64"},
      {clock_json, R"({"prev_session":18446744073709551615,"pending":0,"started":false})",
       R"({"prev_clock":null,"prev_session":18446744073709551615,"pending":0.0,"started":false})"},
      {clock_json, R"({"prev_session":-1,"pending":0,"started":false})",
       "error: invalid value: integer `-1`, expected u64 at line 1 column 18"},
  });
}

// Readers for the run tracker. The last two rows of the table use `core::marginal::Runs` directly,
// to hold that name to the same fields and output.
constexpr auto runs_json = from_json<core::Runs>;
constexpr auto runs_mp = from_msgpack<core::Runs>;

// No field is required, so the array form may stop at any point: `[]` gives an empty tracker and
// `[[1.5, 2.0]]` fills only `x`. A default replaces an absent field, not a wrong one, so a bare
// `null` for the record or a number for `x` is still an error. The reader does not compare list
// lengths: one entry in `x` with three in `start` is accepted.
TEST(ReadRunTracker, EveryFieldHasADefault) {
  // The expected state for four inputs: an empty object, an empty array, a map whose one key is
  // unknown, and an empty byte string.
  const std::string empty = R"({"x":[],"start":[],"off":false})";
  // Too many elements is an error in both sources, but worded differently. JSON points at the
  // first extra element, so the `1` in `[[], [], true, 1]` gives column 16, while MessagePack
  // names the expected length, 3. A byte string is read as a sequence of small integers, so an
  // empty one counts as an empty array and the byte 0x01 is refused where the list `x` belongs.
  run({
      {runs_json, "{}", empty},
      {runs_json, "[]", empty},
      {runs_json, "[[1.5, 2.0]]", R"({"x":[1.5,2.0],"start":[],"off":false})"},
      {runs_json, "[[], [], true]", R"({"x":[],"start":[],"off":true})"},
      {runs_json, R"({"off":true})", R"({"x":[],"start":[],"off":true})"},
      {runs_json, R"({"x":[1],"start":[18446744073709551615,4,5]})",
       R"({"x":[1.0],"start":[18446744073709551615,4,5],"off":false})"},
      {runs_json, R"({"start":[-1]})", "error: invalid value: integer `-1`, expected u64 at line 1 column 12"},
      {runs_json, R"({"x":[null]})", "error: invalid type: null, expected f64 at line 1 column 10"},
      {runs_json, R"({"x":2})", "error: invalid type: integer `2`, expected a sequence at line 1 column 6"},
      {runs_json, R"({"off":false,"off":false})", "error: duplicate field `off` at line 1 column 18"},
      {runs_json, "[[], [], true, 1]", "error: trailing characters at line 1 column 16"},
      {runs_json, "null", "error: invalid type: null, expected struct Runs at line 1 column 4"},
      {runs_mp, M(3) + U(0) + J("[0.5]") + U(1) + J("[3]") + U(2) + b(0xc3),
       R"({"x":[0.5],"start":[3],"off":true})"},
      {runs_mp, M(1) + U(5) + J("{\"a\":[1]}"), empty},
      {runs_mp, M(1) + I8(0) + J("[]"), "error: invalid type: integer `0`, expected field identifier"},
      {runs_mp, A(4) + A(0) + A(0) + b(0xc2) + NIL, "error: array had incorrect length, expected 3"},
      {runs_mp, BIN(""), empty},
      {runs_mp, BIN("\x01"), "error: invalid type: integer `1`, expected a sequence"},
      {runs_mp, M(1) + S("off") + U(1), "error: invalid type: integer `1`, expected a boolean"},
      {from_msgpack<core::marginal::Runs>, A(1) + J("[1, 2]"), R"({"x":[1.0,2.0],"start":[],"off":false})"},
      {from_json<core::marginal::Runs>, R"({"start":[7],"x":[]})", R"({"x":[],"start":[7],"off":false})"},
  });
}

using MomentsRing = RingOf<core::Moments>;
// The ring goes through the form readers and the bare snapshot through the record readers.
// Snapshot errors can then be checked without the surrounding pair shifting their columns.
constexpr auto ring_json = form_json<MomentsRing>;
constexpr auto ring_mp = form_msgpack<MomentsRing>;
constexpr auto moments_json = from_json<core::Moments>;
constexpr auto moments_mp = from_msgpack<core::Moments>;

// A ring is a list of exact pairs, and reading keeps the order it is given: clocks 5, 3, 9 come
// back as 5, 3, 9, neither sorted nor refused. Within a snapshot `w`, `m` and `c` are required,
// and their sizes are not checked against each other, since two values in `m` with three in `c`
// are accepted.
TEST(ReadSnapshotRing, CovarianceSnapshots) {
  // The smallest snapshot that parses. Its 21 characters count towards an expected column: in the
  // row with a third pair element, `[[1,` takes 4, the snapshot ends at 25, the comma is 26 and
  // the extra `2` is at 27. Changing this text moves that column.
  const std::string snap = R"({"w":1,"m":[],"c":[]})";
  // The two optional fields are written differently when unset: `rows` appears as null, while `q`
  // is left out altogether. An input with `"q":null` therefore also produces no `q`.
  const std::string snap_out = R"({"w":1.0,"m":[],"c":[],"rows":null})";
  // A sequence that is too short is reported at its closing bracket, so `[[1]]` gives column 4. A
  // scalar of the wrong type is reported at its last character. An object or array of the wrong
  // type is reported just before it opens, so the map in `[{"a":1}]` gives column 1 although its
  // brace is the second character.
  run({
      {ring_json, "[]", "[]"},
      {ring_json, "[[5," + snap + "],[3," + snap + "],[9," + snap + "]]",
       "[[5.0," + snap_out + "],[3.0," + snap_out + "],[9.0," + snap_out + "]]"},
      {ring_json, R"([[2,{"w":1.5,"m":[0.5],"c":[0.25]}]])", R"([[2.0,{"w":1.5,"m":[0.5],"c":[0.25],"rows":null}]])"},
      {ring_json, "[[1]]", "error: invalid length 1, expected a tuple of size 2 at line 1 column 4"},
      {ring_json, "[[]]", "error: invalid length 0, expected a tuple of size 2 at line 1 column 3"},
      {ring_json, "[[1," + snap + ",2]]", "error: trailing characters at line 1 column 27"},
      {ring_json, "[{\"a\":1}]", "error: invalid type: map, expected a tuple of size 2 at line 1 column 1"},
      {ring_json, "null", "error: invalid type: null, expected a sequence at line 1 column 4"},
      {ring_json, "[[null," + snap + "]]", "error: invalid type: null, expected f64 at line 1 column 6"},
      {ring_json, "[[1,[]]]", "error: invalid length 0, expected struct Moments with 5 elements at line 1 column 6"},
      {ring_json, "[[1,5]]", "error: invalid type: integer `5`, expected struct Moments at line 1 column 5"},
      {ring_mp, A(0), "[]"},
      {ring_mp, BIN(""), "[]"},
      {ring_mp, BIN("\x01"), "error: invalid type: integer `1`, expected a tuple of size 2"},
      {ring_mp, A(1) + A(3) + U(1) + J(snap) + U(2), "error: array had incorrect length, expected 2"},
      {ring_mp, A(1) + A(1) + U(1), "error: invalid length 1, expected a tuple of size 2"},
      {ring_mp, M(0), "error: invalid type: map, expected a sequence"},
      {ring_mp, A(1) + A(2) + I8(-3) + J(snap), "[[-3.0," + snap_out + "]]"},
      // The snapshot record: `rows` and `q` may end the array form.
      {moments_json, "[1, [], []]", snap_out},
      {moments_json, "[1, [], [], 4]", R"({"w":1.0,"m":[],"c":[],"rows":4})"},
      {moments_json, "[1, [], [], null, 0.5]", R"({"w":1.0,"m":[],"c":[],"rows":null,"q":0.5})"},
      {moments_json, "[1, []]", "error: invalid length 2, expected struct Moments with 5 elements at line 1 column 7"},
      {moments_json, "[1, [], [], null, 0.5, 1]", "error: trailing characters at line 1 column 24"},
      {moments_json, R"({"w":1,"m":[1,2],"c":[3,4,5],"rows":null,"q":null,"x":[1]})",
       R"({"w":1.0,"m":[1.0,2.0],"c":[3.0,4.0,5.0],"rows":null})"},
      {moments_json, R"({"m":[],"c":[]})", "error: missing field `w` at line 1 column 15"},
      {moments_json, R"({"w":null,"m":[],"c":[]})", "error: invalid type: null, expected f64 at line 1 column 9"},
      {moments_json, R"({"w":"inf","m":[],"c":[]})", "error: invalid type: string \"inf\", expected f64 at line 1 column 10"},
      {moments_json, R"({"w":1,"m":[],"c":[],"rows":-1})", "error: invalid value: integer `-1`, expected u64 at line 1 column 30"},
      {moments_json, R"({"w":1,"m":[],"c":[],"rows":1.5})",
       "error: invalid type: floating point `1.5`, expected u64 at line 1 column 31"},
      {moments_json, R"({"w":1,"m":[],"c":[],"q":null,"q":1})", "error: duplicate field `q` at line 1 column 33"},
      {moments_mp, M(4) + U(0) + U(1) + U(1) + J("[2]") + U(2) + J("[4]") + U(7) + J("[[1]]"),
       R"({"w":1.0,"m":[2.0],"c":[4.0],"rows":null})"},
      {moments_mp, A(6) + U(1) + A(0) + A(0) + NIL + NIL + NIL, "error: array had incorrect length, expected 5"},
  });
}

// An accumulator snapshot with only its required fields; the three `_lo` lists and `tm` are left
// out so that their defaults are exercised. The text is 84 characters long, and the regression
// rows build on that. With a bracket before it and `, []]` after it, the error falls at 1 + 84 + 5
// = 90. Columns 96 and 102 there move with this text as well.
const std::string kAccSnap = R"({"grams":{"grams":[],"of":[]},"wj":[],"cross":{"w":0,"m":[],"mj":[],"my":[],"c":[]}})";
// What `kAccSnap` becomes after a read and a write. The absent `_lo` lists come back as empty
// lists, but the absent `tm` comes back as null, so the two kinds of default must not be mixed up
// here.
const std::string kAccSnapOut =
    R"({"grams":{"grams":[],"of":[]},"wj":[],"cross":{"w":0.0,"m":[],"mj":[],"my":[],"c":[],"m_lo":[],"my_lo":[],"mj_lo":[]},"tm":null})";

// Both snapshots wrap an accumulator snapshot and add two required lists. Object keys may come in
// any order, but the array form follows declaration order, with `acc` first. Values are checked as
// they are met and missing fields only at the closing brace. That is why `{"wsig":[null]}`
// complains about the null at column 13 and not about the absent `acc`.
TEST(ReadSnapshotRing, RegressionSnapshots) {
  constexpr auto lasso_ring = form_json<RingOf<core::LassoMoments>>;
  constexpr auto ridge_ring = form_json<RingOf<core::RidgeMoments>>;
  constexpr auto lasso = from_json<core::LassoMoments>;
  constexpr auto ridge = from_json<core::RidgeMoments>;
  // Fields are written in declaration order whatever order they were read in, so this one string
  // serves both the object row that starts with `sel_err` and the array row.
  const std::string lasso_out = R"({"acc":)" + kAccSnapOut + R"(,"sel_w":[],"sel_err":[]})";
  // `sel_err` is a list of lists, so a bare `1` inside it is refused, whereas `wsig` and `sig2`
  // are flat lists of numbers. When several fields are missing, the first in declaration order is
  // named: `{"sig2":[]}` lacks both `acc` and `wsig`, and the error says `acc`.
  run({
      {lasso_ring, "[]", "[]"},
      {lasso_ring, R"([[1,{"sel_err":[],"acc":)" + kAccSnap + R"(,"sel_w":[]}]])", "[[1.0," + lasso_out + "]]"},
      {lasso, R"({"sel_err":[1],"acc":)" + kAccSnap + R"(,"sel_w":[]})",
       "error: invalid type: integer `1`, expected a sequence at line 1 column 13"},
      {lasso, "[" + kAccSnap + ", [], []]", lasso_out},
      {lasso, "[" + kAccSnap + ", []]", "error: invalid length 2, expected struct LassoMoments with 3 elements at line 1 column 90"},
      {lasso, "[" + kAccSnap + ", [], [], 1]", "error: trailing characters at line 1 column 96"},
      {ridge_ring, R"([[2,{"acc":)" + kAccSnap + R"(,"wsig":[1],"sig2":[2],"x":{"y":{}}}]])",
       R"([[2.0,{"acc":)" + kAccSnapOut + R"(,"wsig":[1.0],"sig2":[2.0]}]])"},
      {ridge, R"({"acc":)" + kAccSnap + R"(,"wsig":[]})", "error: missing field `sig2` at line 1 column 102"},
      {ridge, R"({"sig2":[]})", "error: missing field `acc` at line 1 column 11"},
      {ridge, R"({"wsig":[null]})", "error: invalid type: null, expected f64 at line 1 column 13"},
      {ridge, "true", "error: invalid type: boolean `true`, expected struct RidgeMoments at line 1 column 4"},
  });
}

// Three snapshot kinds that differ in what may be left out. The class and spread records need both
// of their fields, while the marginal record needs its first eight and lets `rows` and `lag` be
// absent. Each kind is read alone for its field rules and also inside a ring, to show that the
// pair wrapper passes values and errors through.
TEST(ReadSnapshotRing, ClassMarginalAndSpreadSnapshots) {
  constexpr auto cls = from_json<core::ClassMoments>;
  constexpr auto cls_mp = from_msgpack<core::ClassMoments>;
  constexpr auto cls_ring_mp = form_msgpack<RingOf<core::ClassMoments>>;
  constexpr auto mm = from_json<core::marginal::MarginalMoments>;
  constexpr auto mm_mp = from_msgpack<core::marginal::MarginalMoments>;
  constexpr auto mm_ring = form_json<RingOf<core::marginal::MarginalMoments>>;
  constexpr auto spread = from_json<bank::Spread>;
  constexpr auto spread_mp = from_msgpack<bank::Spread>;
  constexpr auto spread_ring = form_json<RingOf<bank::Spread>>;
  // The eight required marginal fields without braces, so a row can append more fields before
  // closing the object. The text is 68 characters long and fixes two columns: after the opening
  // brace and `,"rows":[`, the `-1` ends at column 80 and the `2.5` at column 81.
  const std::string eight = R"("w_sum":5,"wt":[],"qt":[],"my":[],"syy":[],"mx":[],"sxx":[],"sxy":[])";
  const std::string eight_out = R"("w_sum":5.0,"wt":[],"qt":[],"my":[],"syy":[],"mx":[],"sxx":[],"sxy":[])";
  // This object comes back with its text unchanged, because its lists are empty and `p` is written
  // without a decimal point.
  const std::string lag = R"({"p":1,"cyy":[],"cxx":[],"cxy":[],"cyx":[]})";
  // Elements are checked one by one before the length is judged. The bytes 1, 2, 3 as a class
  // record take 1 as `n_eff` and then fail on 2, which is not a list; only when both elements are
  // good does a third produce the length error. Object and array forms may be mixed within one
  // `classes` list. The marginal row without `qt` and `sxx` names `qt`, the earlier of the two.
  run({
      {cls, R"({"n_eff":3,"classes":[]})", R"({"n_eff":3.0,"classes":[]})"},
      {cls, R"([12.5,[{"w":1,"m":[],"c":[]},[2,[1],[1]]]])",
       R"({"n_eff":12.5,"classes":[{"w":1.0,"m":[],"c":[],"rows":null},{"w":2.0,"m":[1.0],"c":[1.0],"rows":null}]})"},
      {cls, "[[], 12.5]", "error: invalid type: sequence, expected f64 at line 1 column 1"},
      {cls, "{}", "error: missing field `n_eff` at line 1 column 2"},
      {cls, R"({"classes":[],"classes":[]})", "error: duplicate field `classes` at line 1 column 23"},
      {cls, R"({"n_eff":null,"classes":[]})", "error: invalid type: null, expected f64 at line 1 column 13"},
      {cls, R"({"n_eff":1,"classes":{}})", "error: invalid type: map, expected a sequence at line 1 column 21"},
      {cls, "[1]", "error: invalid length 1, expected struct ClassMoments with 2 elements at line 1 column 3"},
      {cls_mp, M(3) + U(0) + U(2) + U(1) + A(0) + U(5) + J("[1]"), R"({"n_eff":2.0,"classes":[]})"},
      {cls_mp, A(3) + U(2) + A(0) + U(1), "error: array had incorrect length, expected 2"},
      {cls_mp, BIN("\x01\x02\x03"), "error: invalid type: integer `2`, expected a sequence"},
      {cls_mp, BIN("\x01"), "error: invalid length 1, expected struct ClassMoments with 2 elements"},
      {cls_ring_mp, A(1) + A(2) + U(4) + M(1) + S("n_eff") + U(1), "error: missing field `classes`"},
      // Marginal snapshots: `rows` and `lag` may end the array form.
      {mm_ring, "[[4,{" + eight + "}],[2,{" + eight + "}]]",
       "[[4.0,{" + eight_out + R"(,"rows":null,"lag":null}],[2.0,{)" + eight_out + R"(,"rows":null,"lag":null}]])"},
      {mm, "[5,[],[],[],[],[],[],[]]", "{" + eight_out + R"(,"rows":null,"lag":null})"},
      {mm, "[5,[],[],[],[],[],[],[],[3]]", "{" + eight_out + R"(,"rows":[3],"lag":null})"},
      {mm, "[5,[],[],[],[],[],[],[],null," + lag + "]",
       "{" + eight_out + R"(,"rows":null,"lag":{"p":1,"cyy":[],"cxx":[],"cxy":[],"cyx":[]}})"},
      {mm, "[5,[],[],[],[],[],[]]", "error: invalid length 7, expected struct MarginalMoments with 10 elements at line 1 column 21"},
      {mm, "[5,[],[],[],[],[],[],[],null,null,1]", "error: trailing characters at line 1 column 35"},
      {mm, "{" + eight + R"(,"rows":null,"lag":null,"x":{"y":[]}})", "{" + eight_out + R"(,"rows":null,"lag":null})"},
      {mm, R"({"w_sum":1,"wt":[],"my":[],"syy":[],"mx":[],"sxy":[]})", "error: missing field `qt` at line 1 column 53"},
      {mm, R"({"w_sum":null})", "error: invalid type: null, expected f64 at line 1 column 13"},
      {mm, "{" + eight + R"(,"rows":[-1]})", "error: invalid value: integer `-1`, expected u64 at line 1 column 80"},
      {mm, "{" + eight + R"(,"rows":[2.5]})", "error: invalid type: floating point `2.5`, expected u64 at line 1 column 81"},
      {mm_mp, M(8) + U(0) + U(5) + U(1) + A(0) + U(2) + A(0) + U(3) + A(0) + U(4) + A(0) + U(5) + A(0) + U(6) + A(0) +
                  U(7) + A(0),
       "{" + eight_out + R"(,"rows":null,"lag":null})"},
      {mm_mp, M(9) + U(0) + U(5) + U(1) + A(0) + U(2) + A(0) + U(3) + A(0) + U(4) + A(0) + U(5) + A(0) + U(6) + A(0) +
                  U(7) + A(0) + U(12) + J("[1]"),
       "{" + eight_out + R"(,"rows":null,"lag":null})"},
      {mm_mp, A(11) + U(5) + A(0) + A(0) + A(0) + A(0) + A(0) + A(0) + A(0) + NIL + NIL + NIL,
       "error: array had incorrect length, expected 10"},
      {mm_mp, BIN("\x05\x01"), "error: invalid type: integer `1`, expected a sequence"},
      // Residual spreads.
      {spread_ring, R"([[1,{"w":[1],"var":[0.5]}],[2,{"w":[1],"var":[0.5]}],[3,{"w":[1],"var":[0.5]}]])",
       R"([[1.0,{"w":[1.0],"var":[0.5]}],[2.0,{"w":[1.0],"var":[0.5]}],[3.0,{"w":[1.0],"var":[0.5]}]])"},
      {spread, "[[],[]]", R"({"w":[],"var":[]})"},
      {spread, "[[]]", "error: invalid length 1, expected struct Spread with 2 elements at line 1 column 4"},
      {spread, R"({"var":[]})", "error: missing field `w` at line 1 column 10"},
      {spread, R"({"w":[]})", "error: missing field `var` at line 1 column 8"},
      {spread, R"({"w":[1,2],"var":[3,4,5],"z":0})", R"({"w":[1.0,2.0],"var":[3.0,4.0,5.0]})"},
      {spread, R"({"w":[],"var":[null]})", "error: invalid type: null, expected f64 at line 1 column 19"},
      {spread, "[[],[],[]]", "error: trailing characters at line 1 column 8"},
      {spread_mp, M(3) + U(0) + A(0) + U(1) + A(0) + U(5) + U(1), R"({"w":[],"var":[]})"},
      {spread_mp, A(3) + A(0) + A(0) + A(0), "error: array had incorrect length, expected 2"},
      {spread_mp, BIN(""), "error: invalid length 0, expected struct Spread with 2 elements"},
      {spread_mp, BIN("\x01"), "error: invalid type: integer `1`, expected a sequence"},
  });
}

// The cross record accepts `d` as another key for `mj` and always writes `mj`. Giving both counts
// as a duplicate and is reported under the name `mj`, even though `d` is the key that repeats it.
// The `_lo` lists may be absent but not null, because they default to an empty list and are not
// optional values.
TEST(ReadGramRecords, CrossGramsAndSnapshots) {
  constexpr auto cross = from_json<core::Cross>;
  constexpr auto cross_mp = from_msgpack<core::Cross>;
  constexpr auto grams = from_json<core::Grams>;
  constexpr auto snap = from_json<core::AccSnap>;
  constexpr auto snap_mp = from_msgpack<core::AccSnap>;
  // The five required cross fields in array form. `mj` and `c` are lists of lists, hence the
  // double brackets, while `m` and `my` are flat.
  const std::string five = R"([1,[2],[[3]],[4],[[5]]])";
  const std::string five_out = R"({"w":1.0,"m":[2.0],"mj":[[3.0]],"my":[4.0],"c":[[5.0]],"m_lo":[],"my_lo":[],"mj_lo":[]})";
  // Its 20 characters set a column below: in the two-element snapshot array the bracket before it
  // is 1, it ends at 21, and the closing bracket that reports the short length is at 25.
  const std::string gs = R"({"grams":[],"of":[]})";
  // An inner record fails before its parent is checked for completeness. The row with an empty
  // `cross` and no `wj` therefore reports the cross record's missing `w` at column 40, not the
  // snapshot's missing `wj`. Entries of `of` must be non-negative integers, but they are not
  // compared with the number of grams: `[[],[0,1]]` holds two indices and no grams and still
  // reads.
  run({
      // The compensation terms default to empty lists.
      {cross, five, five_out},
      {cross, R"([1,[2],[[3]],[4],[[5]],[0.5],[0.25],[[0.125]]])",
       R"({"w":1.0,"m":[2.0],"mj":[[3.0]],"my":[4.0],"c":[[5.0]],"m_lo":[0.5],"my_lo":[0.25],"mj_lo":[[0.125]]})"},
      {cross, R"([1,[2],[[3]],[4]])", "error: invalid length 4, expected struct Cross with 8 elements at line 1 column 17"},
      {cross, R"([1,[],[],[],[],[],[],[],[]])", "error: trailing characters at line 1 column 25"},
      {cross, R"({"w":1,"m":[2],"d":[[3]],"my":[4],"c":[[5]]})", five_out},
      {cross, R"({"w":1,"m":[],"mj":[],"d":[],"my":[],"c":[]})", "error: duplicate field `mj` at line 1 column 25"},
      {cross, R"({"w":1,"m":[],"my":[],"c":[]})", "error: missing field `mj` at line 1 column 29"},
      {cross, R"({"w":1,"m":[],"mj":[],"my":[],"c":[],"m_lo":null})",
       "error: invalid type: null, expected a sequence at line 1 column 48"},
      {cross, R"({"w":1,"m":[],"mj":[1],"my":[],"c":[]})", "error: invalid type: integer `1`, expected a sequence at line 1 column 21"},
      {cross_mp, A(9) + U(1) + A(0) + A(0) + A(0) + A(0) + A(0) + A(0) + A(0) + A(0),
       "error: array had incorrect length, expected 8"},
      {grams, R"([[],[0,1]])", R"({"grams":[],"of":[0,1]})"},
      {grams, R"([[]])", "error: invalid length 1, expected struct Grams with 2 elements at line 1 column 4"},
      {grams, R"({"grams":[],"of":[-1]})", "error: invalid value: integer `-1`, expected usize at line 1 column 20"},
      {grams, R"({"grams":[],"of":[0.5]})", "error: invalid type: floating point `0.5`, expected usize at line 1 column 21"},
      {from_json<core::GramsSnap>, R"({"of":[2],"grams":[[1,[],[]]]})",
       R"({"grams":[{"w":1.0,"m":[],"c":[],"rows":null}],"of":[2]})"},
      // The snapshot's target moments may end the array form.
      {snap, kAccSnap, kAccSnapOut},
      {snap, "[" + gs + R"(,[],{"w":0,"m":[],"mj":[],"my":[],"c":[]}])", kAccSnapOut},
      {snap, "[" + gs + ",[]]", "error: invalid length 2, expected struct AccSnap with 4 elements at line 1 column 25"},
      {snap, R"({"grams":null,"wj":[],"cross":{}})", "error: invalid type: null, expected struct GramsSnap at line 1 column 13"},
      {snap, R"({"grams":{"grams":[],"of":[]},"cross":{}})", "error: missing field `w` at line 1 column 40"},
      {snap, R"({"grams":{"grams":[],"of":[]},"wj":[]})", "error: missing field `cross` at line 1 column 38"},
      {snap_mp, A(5) + J(gs) + A(0) + J(R"([0,[],[],[],[]])") + NIL + NIL, "error: array had incorrect length, expected 4"},
  });
}

// Nothing here has a default, so an array must hold exactly seven elements and an object must name
// all seven fields. An empty list satisfies a required list field, but null does not.
TEST(ReadStridedRv, EveryFieldRequired) {
  constexpr auto rv = from_json<core::StridedRv>;
  constexpr auto rv_mp = from_msgpack<core::StridedRv>;
  // Only `partial` shows a decimal point for its whole numbers; `stride`, `k`, `counts` and `t`
  // are integers and are written as such. Three rows share this result: the array, the object in
  // reverse field order, and the MessagePack map.
  const std::string out = R"({"stride":2,"k":1,"partial":[1.0,2.0],"rv":[],"rq":[],"counts":[0,1],"t":3})";
  // The MessagePack map carries eight entries for seven fields: key 9 is unknown and is skipped
  // with its nil. Its `t` arrives in a signed encoding and is accepted, since 3 is not negative;
  // the limit on signed encodings applies to keys, not to values. Numbers are not parsed out of
  // strings, so `"1"` for `k` is refused, and the error names the marker found and not the field.
  run({
      {rv, R"([2,1,[1,2],[],[],[0,1],3])", out},
      {rv, R"({"t":3,"counts":[0,1],"rq":[],"rv":[],"partial":[1,2],"k":1,"stride":2})", out},
      {rv, R"([2,1,[1,2],[],[],[0,1]])", "error: invalid length 6, expected struct StridedRv with 7 elements at line 1 column 23"},
      {rv, R"([2,1,[],[],[],[],3,4])", "error: trailing characters at line 1 column 20"},
      {rv, R"({"stride":2,"k":1,"partial":[],"rv":[],"counts":[],"t":0})", "error: missing field `rq` at line 1 column 57"},
      {rv, R"({"stride":1.5})", "error: invalid type: floating point `1.5`, expected usize at line 1 column 13"},
      {rv, R"({"t":-1})", "error: invalid value: integer `-1`, expected u64 at line 1 column 7"},
      {rv, R"({"counts":[-1]})", "error: invalid value: integer `-1`, expected u64 at line 1 column 13"},
      {rv, R"({"rv":null})", "error: invalid type: null, expected a sequence at line 1 column 10"},
      {rv, R"({"k":1,"k":1})", "error: duplicate field `k` at line 1 column 10"},
      {rv_mp, M(8) + U(0) + U(2) + U(1) + U(1) + U(2) + J("[1,2]") + U(3) + A(0) + U(4) + A(0) + U(5) + J("[0,1]") +
                  U(6) + I8(3) + U(9) + NIL,
       out},
      {rv_mp, A(8) + U(2) + U(1) + A(0) + A(0) + A(0) + A(0) + U(3) + U(4), "error: array had incorrect length, expected 7"},
      {rv_mp, M(1) + S("k") + S("1"), "error: wrong msgpack marker FixStr(1)"},
  });
}

}  // namespace
}  // namespace kestrune::testing::read_case
