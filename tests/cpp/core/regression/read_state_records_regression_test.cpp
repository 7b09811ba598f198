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

#include "core/regression/regression_records.h"
#include "msgpack_bytes.h"
#include "state_forms.h"

namespace kestrune {
namespace {

namespace form = codec::form;
using B = testing::MsgpackBytes;
using namespace testing::state_forms;

// ---- window snapshot rings -----------------------------------------------------

using LassoRing = form::Ring<form::Pair<form::F64, form::Record<core::LassoMoments>>>;
using RidgeRing = form::Ring<form::Pair<form::F64, form::Record<core::RidgeMoments>>>;

TEST(StateRecordsMsgpack, LassoAndRidgeRings) {
  // The inner record's bytes come from writing a default AccSnap through its own form, so the rows
  // splice in a complete `acc` without spelling out its layout here.
  const std::string acc = bytes_of<form::Record<core::AccSnap>>(core::AccSnap{});
  core::LassoMoments lm;
  lm.sel_w = {1.0};
  lm.sel_err = {{1.0, 2.0}, {}};
  core::RidgeMoments rm;
  rm.wsig = {200.0};
  rm.sig2 = {std::numeric_limits<double>::infinity()};
  // The value 2.0 is written as the integer 2, so getting `lm` back shows that a number field
  // takes integers too. The header of a three-entry map is one byte, which lets the row with extra
  // keys drop it with `substr(1)` and put a header of five in its place.
  const std::string lasso_map = B().map(3).str("acc").s + acc + B().str("sel_w").arr(1).f64(1).str("sel_err").arr(2)
                                    .arr(2).f64(1).u(2).arr(0).s;
  // 200 is above 127, the largest positive integer that fits in the marker byte itself, so it
  // needs the `u8` form and covers a second integer encoding for a number field.
  const std::string ridge_map = B().map(3).str("acc").s + acc + B().str("wsig").arr(1).u8(200).str("sig2").arr(1)
                                    .f64(std::numeric_limits<double>::infinity()).s;
  // Integer keys name fields by position, 0 to 2 here, so key 3 is unknown and is skipped with its
  // value just as `sel_idx` is. A byte payload reads as a sequence of integers: in `05 07` the 5
  // becomes the clock and the 7 is offered as the snapshot, so the error speaks of LassoMoments,
  // while a lone `05` ends the pair at length 1. When both `acc` and `sel_w` are absent, the
  // earlier field is the one reported.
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
  // In the row with `wsig` twice the first key is the integer 1 and the second is the name; both
  // mean the same field, and the repeat is refused before the absent `acc` is reported. An array
  // that ends early reports the length it had, 2, while a surplus element gives a message that
  // names just the expected 3.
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

TEST(StateRecordsMsgpack, ReadinessSystems) {
  // The members follow the array order a, z, s, mean, centred, scale, gram, which is also the
  // numbering in the row keyed by position, from 0 for `a` to 6 for `gram`.
  const core::RidgeSystem sys{{1.0}, {0}, {2.0}, {0.5}, true, 2.0, 3};
  // Writes what lies between the key `a` and the value of `gram`. The caller supplies the map
  // header and first key, then appends the last value, so one lambda serves the full map, the gram
  // variants and the map cut short.
  const auto fields = [](B b) {
    return b.arr(1).f64(1).str("z").arr(1).u(0).str("s").arr(1).f64(2).str("mean").arr(1).f64(0.5).str("centred").t()
        .str("scale").u8(2).str("gram");
  };
  const std::string by_name = fields(B().map(7).str("a")).u(3).s;
  const auto with_gram = [&](const B& gram) { return B().arr(1).s + fields(B().map(7).str("a")).s + gram.s; };
  // The offsets cut whole tokens. `substr(3)` drops the one-byte map header and the two bytes of
  // the key `a`, so the value of `a` lands under the unknown key `A`; `substr(1)` drops the header
  // alone. The row without `gram` removes 5 bytes, a marker and four letters. For `gram` an `i8`
  // holding 3 passes because the value counts and not the encoding, -1 is refused as a value and
  // 0.5 as a type.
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

}  // namespace
}  // namespace kestrune
