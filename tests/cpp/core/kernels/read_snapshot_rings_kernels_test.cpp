// Saved state records read back from the state file and the JSON export:
// the stream clock, the run tracker, the window rings with each kind of
// snapshot, the gram accumulator's records and the strided realised
// variance. One table per family; each row an input and its exact outcome.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/kernels/kernel_records.h"
#include "read_case.h"

namespace kestrune::testing::read_case {
namespace {

// A row names its own reader in the first cell, so one table can mix JSON text and MessagePack
// bytes. The two differ in how they fail: the JSON refusals end with a line and column, the
// MessagePack ones carry no position. The same fault can also be worded differently, as with a
// fifth array entry, which is "trailing characters" in JSON and "array had incorrect length,
// expected 4" in MessagePack.
constexpr auto clock_json = from_json<core::ClockState>;
// MessagePack keys may be names or unsigned positions in declaration order, so U(0) is
// `prev_clock` and U(3) is `started`. An unsigned position past the last field, such as U(9), is
// skipped together with its whole nested value, while the signed form I8(1) is refused as a key. A
// byte string stands for an array of small integers: BIN("\x01") offers 1 as `prev_clock` and
// fails there.
constexpr auto clock_mp = from_msgpack<core::ClockState>;

// A clock state whose `prev_clock` is `c` (MessagePack bytes).
std::string with_clock(const std::string& c) {
  // M(3) must equal the number of pairs that follow, and `c` has to be one complete value when the
  // row expects success, because it is spliced in raw and the next bytes are read as the key
  // `pending`. `prev_session` is left out and so reads back as null. Example: M(1) + U(1) + I(-5)
  // picks variant 1 and gives {"Ns":-5}.
  return M(3) + S("prev_clock") + c + S("pending") + U(0) + S("started") + b(0xc2);
}
// A clock state whose `prev_session` is `s` (MessagePack bytes).
std::string with_session(const std::string& s) {
  // The same splice as `with_clock`, with `prev_clock` left out, so a row that succeeds prints it
  // as null. Raw bytes can be passed to pin one encoding of a number: b(0xd0) + b(0x05) is a
  // signed 8-bit 5, and b(0xe0) is the one-byte form of -32, which reads as 2^64 - 32 =
  // 18446744073709551584.
  return M(3) + S("prev_session") + s + S("pending") + U(0) + S("started") + b(0xc2);
}

// Only `pending` and `started` are required; the two `prev_` fields read as null when absent. With
// several fields missing, the first in declaration order is reported, so "{}" names `pending` and
// not `started`. The array form gives no such leave: three entries are refused, and the two nulls
// have to be written out.
TEST(ReadStreamClock, BothSources) {
  // Expected for two inputs, the object holding just the required fields and the full array with
  // explicit nulls, which shows that absent and null end up the same. The integer 0 given for
  // `pending` comes back as 0.0 because the field is a float.
  const std::string none = R"({"prev_clock":null,"prev_session":null,"pending":0.0,"started":false})";
  // Columns count from 1 and mark where reading stopped, so editing an input moves them. In
  // {"pending":1,"pending":1,...} the second key closes at column 22, and the repeat is refused
  // there, before its value is read. A null still counts as a first occurrence, as the
  // `prev_clock` pair shows. For a MessagePack clock value that is not a one-entry map, the number
  // in the length message is the map's own count: 2 for M(2) and 0 for M(0).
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
      // The session key is written unsigned; files of earlier versions wrote
      // it signed, so a negative integer reads as the key of the same bits.
      {clock_mp, with_session(U(9223372036854775808ULL)),
       R"({"prev_clock":null,"prev_session":9223372036854775808,"pending":0.0,"started":false})"},
      {clock_mp, with_session(U(18446744073709551615ULL)),
       R"({"prev_clock":null,"prev_session":18446744073709551615,"pending":0.0,"started":false})"},
      {clock_mp, with_session(b(0xd0) + b(0x05)),
       R"({"prev_clock":null,"prev_session":5,"pending":0.0,"started":false})"},
      {clock_mp, with_session(I(-1)),
       R"({"prev_clock":null,"prev_session":18446744073709551615,"pending":0.0,"started":false})"},
      {clock_mp, with_session(I(-9223372036854775807LL - 1)),
       R"({"prev_clock":null,"prev_session":9223372036854775808,"pending":0.0,"started":false})"},
      {clock_mp, with_session(I(-5808556873153909620LL)),
       R"({"prev_clock":null,"prev_session":12638187200555641996,"pending":0.0,"started":false})"},
      {clock_mp, with_session(b(0xe0)),
       R"({"prev_clock":null,"prev_session":18446744073709551584,"pending":0.0,"started":false})"},
      {clock_mp, with_session(I8(-2)),
       R"({"prev_clock":null,"prev_session":18446744073709551614,"pending":0.0,"started":false})"},
      {clock_mp, with_session(F(1.0)), "error: invalid type: floating point `1.0`, expected u64"},
      {clock_mp, with_session(S("1")), "error: wrong msgpack marker FixStr(1)"},
      {clock_mp, with_session(b(0xc3)), "error: invalid type: boolean `true`, expected u64"},
      {clock_mp, with_session(A(0)), "error: wrong msgpack marker FixArray(0)"},
      {clock_mp, with_session(BIN("\x07")), "error: wrong msgpack marker Bin8"},
      {clock_json, R"({"prev_session":18446744073709551615,"pending":0,"started":false})",
       R"({"prev_clock":null,"prev_session":18446744073709551615,"pending":0.0,"started":false})"},
      {clock_json, R"({"prev_session":-1,"pending":0,"started":false})",
       R"({"prev_clock":null,"prev_session":18446744073709551615,"pending":0.0,"started":false})"},
      {clock_json, R"({"prev_session":-9223372036854775808,"pending":0,"started":false})",
       R"({"prev_clock":null,"prev_session":9223372036854775808,"pending":0.0,"started":false})"},
      {clock_json, R"({"prev_session":-5808556873153909620,"pending":0,"started":false})",
       R"({"prev_clock":null,"prev_session":12638187200555641996,"pending":0.0,"started":false})"},
      // Past either 64-bit range a number is a float.
      {clock_json, R"({"prev_session":18446744073709551616,"pending":0,"started":false})",
       "error: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 36"},
      {clock_json, R"({"prev_session":-9223372036854775809,"pending":0,"started":false})",
       "error: invalid type: floating point `-9.223372036854776e18`, expected u64 at line 1 column 36"},
      {clock_json, R"({"prev_session":-0,"pending":0,"started":false})",
       "error: invalid type: floating point `-0.0`, expected u64 at line 1 column 18"},
      {clock_json, R"({"prev_session":1.5,"pending":0,"started":false})",
       "error: invalid type: floating point `1.5`, expected u64 at line 1 column 19"},
      {clock_json, R"({"prev_session":"1","pending":0,"started":false})",
       "error: invalid type: string \"1\", expected u64 at line 1 column 19"},
  });
}

using MomentsRing = RingOf<core::Moments>;
// The ring is read through `form_json`, which takes a codec form, while the plain records use
// `from_json`, which takes the record type. The two names differ only in the order of two letters.
constexpr auto ring_json = form_json<MomentsRing>;
// In MessagePack an empty byte string reads as an empty ring, just as A(0) does. A single byte is
// refused, because it stands for an integer where a pair of key and snapshot is needed.
constexpr auto ring_mp = form_msgpack<MomentsRing>;
// The snapshot is also read by itself, outside a ring, so that its optional tail can be tested.
// Three array entries are enough, since `rows` and `q` may be left off, yet the refusal of two
// entries still speaks of 5 elements: the message gives the full field count and not the minimum.
constexpr auto moments_json = from_json<core::Moments>;
// Positions 0, 1 and 2 are `w`, `m` and `c`, so the row with keys U(0), U(1), U(2) and U(7) fills
// those three and drops the last with its nested list. Six array entries are refused even when the
// extra ones are nil.
constexpr auto moments_mp = from_msgpack<core::Moments>;

// A ring is a list of pairs, a number and a snapshot, and it keeps the order of the input: the
// keys 5, 3, 9 come back as 5, 3, 9, neither sorted nor refused. A pair needs exactly two entries,
// and its key must be a number, so null is refused there, while an integer such as -3 is widened
// to -3.0.
TEST(ReadSnapshotRing, CovarianceSnapshots) {
  // The length of this text is part of one expected column. It has 21 characters, so in "[[1," +
  // snap + ",2]]" the snapshot ends at column 25, the comma is 26 and the surplus 2 is reported at
  // column 27. Respacing the text or adding a field means changing that number too.
  const std::string snap = R"({"w":1,"m":[],"c":[]})";
  // The two optional fields are written differently when empty: `rows` appears as null, while `q`
  // is left out and appears only when it has a value, as in the row ending in "q":0.5. A `q` given
  // as null therefore vanishes on the way back out.
  const std::string snap_out = R"({"w":1.0,"m":[],"c":[],"rows":null})";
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

// Two fields answer to a second key. In the cross record `d` fills `mj`, so giving both is a
// repeat, reported under the name `mj` at the end of the key `d`. In the snapshot `wj` fills `w`:
// with `wj` present the first missing field is `cross`, and without it the message names `w`.
TEST(ReadGramRecords, CrossGramsAndSnapshots) {
  constexpr auto cross = from_json<core::Cross>;
  // Nine entries are one too many for the eight fields. JSON finds out on meeting the ninth, at
  // column 25, whereas MessagePack refuses by the array length.
  constexpr auto cross_mp = from_msgpack<core::Cross>;
  // The entries of `of` are sizes, so -1 is refused as an invalid value and 0.5 as an invalid
  // type. Both lists are needed in the array form.
  constexpr auto grams = from_json<core::Grams>;
  // Three array entries are enough here and two are not, though the message speaks of 4 elements.
  constexpr auto snap = from_json<core::AccSnap>;
  constexpr auto snap_mp = from_msgpack<core::AccSnap>;
  // The shortest array the cross record accepts: `w`, `m`, `mj`, `my` and `c`, in that order.
  // Dropping the last one gives the "invalid length 4" row.
  const std::string five = R"([1,[2],[[3]],[4],[[5]]])";
  // Also expected from the object spelled with `d`. The three `_lo` lists are written even when
  // empty. They may be absent from the input, but an explicit null is refused.
  const std::string five_out = R"({"w":1.0,"m":[2.0],"mj":[[3.0]],"my":[4.0],"c":[[5.0]],"m_lo":[],"my_lo":[],"mj_lo":[]})";
  // Its 20 characters fix a column below: in "[" + gs + ",[]]" the text ends at column 21, the
  // empty list fills 23 and 24, and the closing bracket that reveals the short array is at 25.
  const std::string gs = R"({"grams":[],"of":[]})";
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

}  // namespace
}  // namespace kestrune::testing::read_case
