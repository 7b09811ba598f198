// Saved state records read back from the state file and the JSON export:
// the stream clock, the run tracker, the window rings with each kind of
// snapshot, the gram accumulator's records and the strided realised
// variance. One table per family; each row an input and its exact outcome.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bank/stream/stream_record.h"
#include "read_case.h"

namespace kestrune::testing::read_case {
namespace {

// Each row pairs a reader with an input and either the record written as JSON or the text of the
// failure after "error: ". MessagePack inputs are pieced together from headers and values: M(3)
// opens a map of three entries, A(2) an array of two, and U(0) as a key means the field at
// position 0. The count given to M or A has to match what follows, unless the row is about a wrong
// length.
TEST(ReadSnapshotRing, ClassMarginalAndSpreadSnapshots) {
  constexpr auto cls = from_json<core::ClassMoments>;
  constexpr auto cls_mp = from_msgpack<core::ClassMoments>;
  // A ring list holds pairs of a number and a snapshot, so MessagePack input for this reader opens
  // with the list header and then A(2) for each pair.
  constexpr auto cls_ring_mp = form_msgpack<RingOf<core::ClassMoments>>;
  constexpr auto mm = from_json<core::marginal::MarginalMoments>;
  constexpr auto mm_mp = from_msgpack<core::marginal::MarginalMoments>;
  constexpr auto mm_ring = form_json<RingOf<core::marginal::MarginalMoments>>;
  constexpr auto spread = from_json<bank::stream::Spread>;
  constexpr auto spread_mp = from_msgpack<bank::stream::Spread>;
  constexpr auto spread_ring = form_json<RingOf<bank::stream::Spread>>;
  // The eight required fields without the outer braces, so that a row can append rows, lag or an
  // unknown key. Its length is part of the expected columns: one brace and these 68 characters put
  // the -1 of ,"rows":[-1] at column 80. Changing this text shifts those numbers.
  const std::string eight = R"("w_sum":5,"wt":[],"qt":[],"my":[],"syy":[],"mx":[],"sxx":[],"sxy":[])";
  // Differs from the input in w_sum alone, since a double is written with its fraction.
  const std::string eight_out = R"("w_sum":5.0,"wt":[],"qt":[],"my":[],"syy":[],"mx":[],"sxx":[],"sxy":[])";
  const std::string lag = R"({"p":1,"cyy":[],"cxx":[],"cxy":[],"cyx":[]})";
  // The JSON column depends on the kind of fault. A wrong scalar is reported at its last
  // character, so the null in {"n_eff":null is at column 13. A wrong list or map is reported one
  // character before its bracket, so "classes":{} gives 21 although the brace stands at 22. A bin
  // value supplies its bytes as successive fields: in BIN("\x01\x02\x03") the 1 becomes n_eff and
  // the 2 is refused as the list of classes. Spread does not compare the lengths of w and var, so
  // two and three elements read together.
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

}  // namespace
}  // namespace kestrune::testing::read_case
