// The model configurations and the small state records read back from both
// sources: which fields a map may leave out and an array may end before,
// what they then hold, the value forms of each field, and the exact refusal
// of each malformed input. One table per record family; each row an input
// and the value read (as its form writes it) or the message.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/kernels/kernel_records.h"
#include "read_rows.h"

namespace kestrune {
namespace {

using codec::form::Record;
using testing::check_rows;
using testing::ReadRow;

TEST(ReadModelConfigs, Pending) {
  const std::string empty = R"({"block_rows":0,"x":[],"lam":[],"w":[],"w_open":0.0})";
  check_rows<Record<core::Pending>>({
      {'j', R"({"w_open":0,"w":[],"lam":[],"x":[],"block_rows":0,"extra":{"a":[1]}})", empty},
      {'j', R"({"block_rows":0,"lam":[],"lam":1})", "error: duplicate field `lam` at line 1 column 30"},
      {'j', R"({"block_rows":0,"lam":[]})", "error: missing field `x` at line 1 column 25"},
      {'j', R"({"block_rows":0,"x":[],"lam":[],"w":[]})", "error: missing field `w_open` at line 1 column 39"},
      {'j', R"({})", "error: missing field `block_rows` at line 1 column 2"},
      {'j', R"([0,[],[],[]])", "error: invalid length 4, expected struct Pending with 5 elements at line 1 column 12"},
      {'j', R"([0,[],[],[],0,1])", "error: trailing characters at line 1 column 15"},
      {'j', R"([0,[null],[],[],0])", "error: invalid type: null, expected f64 at line 1 column 8"},
      {'j', R"([0,[],[],[],"nan"])", "error: invalid type: string \"nan\", expected f64 at line 1 column 17"},
      {'j', R"([4,[1,2],[0.5,0.5],[1],2])",
       R"({"block_rows":4,"x":[1.0,2.0],"lam":[0.5,0.5],"w":[1.0],"w_open":2.0})"},
      {'m', R"(85 00 00 01 90 02 c4 02 01 02 03 90 04 ca3fc00000 05 90)",
       R"({"block_rows":0,"x":[],"lam":[1.0,2.0],"w":[],"w_open":1.5})"},
      {'m', R"(96 00 90 90 90 cc 02 00)", "error: array had incorrect length, expected 5"},
      {'m', R"(94 00 90 90 90)", "error: invalid length 4, expected struct Pending with 5 elements"},
      {'m', R"(c4 02 00 05)", "error: invalid type: integer `5`, expected a sequence"},
      {'m', R"(c0)", "error: invalid type: unit value, expected struct Pending"},
  });
}

}  // namespace
}  // namespace kestrune
