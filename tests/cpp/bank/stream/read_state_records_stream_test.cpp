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

#include "bank/stream/stream_record.h"
#include "msgpack_bytes.h"
#include "state_forms.h"

namespace kestrune::bank {
namespace {

namespace form = codec::form;
using B = testing::MsgpackBytes;
using namespace testing::state_forms;

// ---- the shared rules, on the drift detector ---------------------------------

using PhForm = form::Record<stream::PageHinkley>;
using DriftForm = form::Vec<form::Vec<PhForm>>;

// Callers that want an extra key ahead of these drop the first byte with substr(1) and put their
// own map header in front. That works because a MessagePack map of up to 15 entries has a one-byte
// header; a longer map would need a different cut.
B ph_map_by_name() {
  // n is written as an integer on purpose of the comparison with kPh, whose n is the double 3.0: a
  // plain number field takes either kind.
  return B().map(6).str("delta").f64(0.5).str("threshold").f64(20).str("n").u(3).str("mean").f64(0.25).str("cum")
      .f64(-1).str("min_cum").f64(-2);
}
// The values follow field order, which is also what the positional keys 0 to 5 and the array form
// rely on.
const stream::PageHinkley kPh{0.5, 20.0, 3.0, 0.25, -1.0, -2.0};

TEST(StateRecordsMsgpack, SharedRulesOnTheDriftDetector) {
  // Skipping an unknown key means consuming its value to the full depth. If the skip stopped
  // early, the next key would be read from the middle of this array, and the fields after it would
  // be lost.
  const B nested = B().arr(2).map(1).str("x").arr(1).map(0).raw({0xc4, 0x01, 0xff});
  // Positions have to be unsigned integers: 2 as uint 16 is a key, while 2 as int 8 is refused. A
  // name and a position for the same field count as a repeat, and the repeat is found before the
  // value is read, so the nil after the second mean does not matter. Surplus depends on the form:
  // a seventh array element is an error, a seventh byte is ignored. Rows that fail on their first
  // element leave out the others, since reading stops there. Input that ends before a value fails
  // on the marker, and input that ends inside one fails on the data.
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
      {"six bytes", B().bin("\x01\x02\x03\x04\x05\x06").s, value<PhForm>(stream::PageHinkley{1, 2, 3, 4, 5, 6})},
      {"seven bytes, the last ignored", B().bin("\x01\x02\x03\x04\x05\x06\x07").s,
       value<PhForm>(stream::PageHinkley{1, 2, 3, 4, 5, 6})},
      {"five bytes", B().bin("\x01\x02\x03\x04\x05").s, "invalid length 5, expected struct PageHinkley with 6 elements"},
      {"neither map nor array", B().u(5).s, "invalid type: integer `5`, expected struct PageHinkley"},
      {"text not UTF-8", B().raw({0xa1, 0xff}).s.substr(0), "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"number widths", B().arr(6).u8(200).i64(-3).f32(0.5f).f64(1).f64(1).f64(1).s,
       value<PhForm>(stream::PageHinkley{200, -3, 0.5, 1, 1, 1})},
      {"a number word", B().arr(6).str("nan").s, "wrong msgpack marker FixStr(3)"},
      {"nil number", B().arr(6).nil().s, "invalid type: unit value, expected f64"},
      {"boolean number", B().arr(6).t().s, "invalid type: boolean `true`, expected f64"},
      {"cut inside a float", B().arr(6).s + "\xcb\x3f", "IO error while reading data: failed to fill whole buffer"},
      {"cut before a value", B().arr(6).f64(1).s, "IO error while reading marker: failed to fill whole buffer"},
      {"text longer than the input", B().map(1).raw({0xa5, 'd'}).s, "IO error while reading data: unexpected end of file"},
  });
  // The two list layers show how far bytes reach: a byte in place of the outer list is offered as
  // an inner list, and the integer 1 is not one. Nil does not count as an empty list; an empty
  // array has to be written.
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

// This reader adds exactly three words to the plain number reader, which refuses "nan" as a wrong
// marker in the test above. The match is on the exact letters, so "Inf" fails, and that message
// quotes the text it got.
TEST(StateRecordsMsgpack, NumbersStoredAsText) {
  using T = form::TaggedF64;
  const double inf = std::numeric_limits<double>::infinity();
  // Integers are converted to double, including the one-byte negative f9, which is -7. Nil is not
  // taken as NaN, so a missing number cannot slip in that way.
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
  // The value is read out of nan below, which is valid only when the read succeeded.
  ASSERT_TRUE(nan.ok());
  std::uint64_t bits;
  // Copies the eight bytes as they are, because NaN compares unequal even to itself and a
  // comparison of doubles could not tell one NaN from another.
  std::memcpy(&bits, &*nan, 8);
  // Sign bit clear, exponent bits all set, and of the fraction just the top bit, which marks a
  // quiet NaN. A negative NaN or one with other fraction bits would fail here, although isnan
  // would accept it.
  EXPECT_EQ(bits, 0x7FF8000000000000u);
}

}  // namespace
}  // namespace kestrune::bank
