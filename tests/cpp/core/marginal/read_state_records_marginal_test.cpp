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

#include "core/marginal/marginal_records.h"
#include "msgpack_bytes.h"
#include "state_forms.h"

namespace kestrune {
namespace {

namespace form = codec::form;
using B = testing::MsgpackBytes;
using namespace testing::state_forms;

// ---- window snapshot rings -----------------------------------------------------

using MarginalPair = form::Pair<form::F64, form::Record<core::marginal::MarginalMoments>>;

TEST(StateRecordsMsgpack, MarginalSnapshotPairs) {
  core::marginal::MarginalMoments mm;
  mm.w_sum = 2.0;
  mm.wt = {1.0, 0.5, -2.0};
  const auto lists7 = [] { return B().arr(3).u(1).f64(0.5).raw({0xfe}).arr(0).arr(0).arr(0).arr(0).arr(0).arr(0); };
  const B by_name = B().map(8).str("w_sum").f64(2).str("wt").arr(3).u(1).f64(0.5).raw({0xfe}).str("qt").arr(0)
                        .str("my").arr(0).str("syy").arr(0).str("mx").arr(0).str("sxx").arr(0).str("sxy").arr(0);
  core::marginal::MarginalMoments with_rows = mm;
  with_rows.rows = std::vector<std::uint64_t>{3, 4};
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

}  // namespace
}  // namespace kestrune
