// The kernels' fields whose ordinary values the JSON export could not carry
// as plain floats, read back from it and from the state file.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "codec/json_stream_reader.h"
#include "core/kernels/kernel_records.h"

namespace kestrune::core {
namespace {

// The fields whose ordinary values JSON could not carry as plain floats:
// coefficient bounds (infinite by default) take the texts, the conformal
// quantile (NaN until known) takes null as NaN; nothing else changes.
TEST(BankJsonExport, BoundsAndNotAvailableFloatsReadBack) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string text;
    std::vector<double> lo;  // found (Constraint) or {q} (Conformal)
    std::string error;       // or the refusal
  };
  const std::vector<Case> bounds = {
      {R"({"lo":["-inf",0.0],"hi":["inf",2.5],"sum":null})", {-inf, 0.0}, ""},
      {R"({"lo":[null],"hi":[],"sum":null})", {}, "invalid type: null, expected a number, or \"inf\" / \"-inf\" / \"nan\" at line 1 column 11"},
      {R"({"lo":[],"hi":["nope"],"sum":null})", {}, "expected a number or \"inf\"/\"-inf\"/\"nan\", got \"nope\" at line 1 column 21"},
  };
  for (const Case& c : bounds) {
    SCOPED_TRACE(c.text);
    Result<Constraint> got = codec::record_from_json<Constraint>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(got->lo, c.lo);
      EXPECT_EQ(got->hi, (std::vector<double>{inf, 2.5}));
      EXPECT_EQ(codec::record_to_json(*got), c.text);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, c.error);
    }
  }
  const std::vector<Case> conformal = {
      {R"({"alpha":0.1,"rate":0.05,"q":null,"cov":0.5,"cov_w":1.0})", {std::nan("")}, ""},
      {R"({"alpha":0.1,"rate":0.05,"q":1.5,"cov":0.5,"cov_w":1.0})", {1.5}, ""},
      {R"({"alpha":0.1,"rate":0.05,"q":"nan","cov":0.5,"cov_w":1.0})", {},
       "invalid type: string \"nan\", expected f64 at line 1 column 34"},
      {R"({"alpha":0.1,"rate":0.05,"q":0.5,"cov":null,"cov_w":1.0})", {},
       "invalid type: null, expected f64 at line 1 column 43"},
  };
  for (const Case& c : conformal) {
    SCOPED_TRACE(c.text);
    Result<Conformal> got = codec::record_from_json<Conformal>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(std::isnan(got->q), std::isnan(c.lo[0]));
      if (!std::isnan(c.lo[0])) {
        EXPECT_EQ(got->q, c.lo[0]);
      }
      EXPECT_EQ(codec::record_to_json(*got), c.text);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, c.error);
    }
  }
  // The state file keeps its strictness: nil is no float there.
  Conformal q{};
  Result<std::string> bytes = codec::record_to_msgpack(q);
  ASSERT_TRUE(bytes.ok());
  std::string nil = *bytes;
  const std::size_t at = nil.find(std::string("\xa1q\xcb", 3));
  ASSERT_NE(at, std::string::npos);
  nil.replace(at + 2, 9, "\xc0");
  EXPECT_FALSE(codec::record_from_msgpack<Conformal>(nil).ok());
}

}  // namespace
}  // namespace kestrune::core
