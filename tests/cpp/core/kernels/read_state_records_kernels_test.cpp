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

#include "core/kernels/kernel_records.h"
#include "msgpack_bytes.h"
#include "state_forms.h"

namespace kestrune {
namespace {

namespace form = codec::form;
using B = testing::MsgpackBytes;
using namespace testing::state_forms;

// ---- slot metrics and conformal intervals ------------------------------------

using ConformalForm = form::Record<core::Conformal>;
using ConformalLists = form::Vec<form::Vec<ConformalForm>>;
using MetricsForm = form::Record<core::SlotMetrics>;
using MetricsLists = form::Vec<form::Vec<MetricsForm>>;

TEST(StateRecordsMsgpack, SlotMetricsAndConformal) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const core::Conformal c{0.1, 0.01, nan, 0.9, 2.0};
  const std::string joint = bytes_of<form::Record<core::EwCov>>(core::SlotMetrics::make().joint);
  core::SlotMetrics m = core::SlotMetrics::make();
  m.mse = 1.5;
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
  check_rows<MetricsForm>({
      {"map", B().map(4).str("joint").s + joint + B().str("mse").f64(1.5).str("hits").f64(0).str("hit_w").f64(0).s,
       value<MetricsForm>(m)},
      {"array", B().arr(4).s + joint + B().f64(1.5).f64(0).f64(0).s, value<MetricsForm>(m)},
      {"joint nil", B().map(1).str("joint").nil().s, "invalid type: unit value, expected struct EwCov"},
      {"lacking joint and mse", B().map(2).str("hits").f64(0).str("hit_w").f64(0).s, "missing field `joint`"},
      {"three entries", B().arr(3).s + joint + B().f64(1.5).f64(0).s,
       "invalid length 3, expected struct SlotMetrics with 4 elements"},
  });
  check_rows<MetricsLists>({{"empty", B().arr(0).s, value<MetricsLists>({})}});
  check_rows<ConformalLists>({{"one empty inner list", B().arr(1).arr(0).s, value<ConformalLists>({{}})}});
}

}  // namespace
}  // namespace kestrune
