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
#include "msgpack_bytes.h"
#include "state_forms.h"

namespace kestrune::bank {
namespace {

namespace form = codec::form;
using B = testing::MsgpackBytes;
using namespace testing::state_forms;

// ---- refresh-time grids -----------------------------------------------------------

using StatesForm = form::Vec<form::Pair<sampler::GroupKeyForm, form::Vec<form::Record<sampler::GridState>>>>;

// Rows build outward from one grid: its bytes go inside a pair of group key and grid list, and
// that pair inside the list of all groups. Rows that test the pair, the key or the outer list
// spell out the outer bytes themselves.
TEST(StateRecordsMsgpack, RefreshTimeGrids) {
  // One series that has ticked since the last point and one that has not, so a swap of the two or
  // a lost flag changes the bytes compared.
  const sampler::SeriesState s1{1.5, true, 2};
  const sampler::SeriesState s2{-1.0, false, 0};
  // The array header must count exactly the records appended after it, here two. Taking each
  // record from its own writer keeps these rows about the grid around the series, not the layout
  // inside one.
  const std::string series = B().arr(2).s + bytes_of<form::Record<sampler::SeriesState>>(s1) +
                             bytes_of<form::Record<sampler::SeriesState>>(s2);
  const sampler::GridState grid{{s1, s2}, 2};
  using Entry = StatesForm::type::value_type;
  // Pending is a parameter because it is read as stored, not worked out from the flags: one series
  // here is still unseen, yet rows expect 2 and even 3 back.
  const auto g1 = [&](std::uint64_t pending) {
    return StatesForm::type{Entry{std::string("g1"), {sampler::GridState{{s1, s2}, pending}}}};
  };
  // Wraps the bytes of one grid as the only grid of group "g1", the only group. The argument must
  // be one whole MessagePack value, since the headers before it promise exactly one.
  const auto entry = [](const std::string& grid_bytes) { return B().arr(1).arr(2).str("g1").arr(1).s + grid_bytes; };
  // Fields match by name or by index (0 is series, 1 is pending) in either order. The extra entry
  // holds a nested map, so skipping must consume the whole value for the next key to line up. An
  // empty map reports series, the first field lacking, and a repeated series fails as a duplicate
  // although pending is absent too. Byte 0xff is MessagePack's one-byte -1, refused for its sign,
  // while 3 in a signed int 8 is accepted. A pair too long and a pair too short fail with
  // different texts.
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
