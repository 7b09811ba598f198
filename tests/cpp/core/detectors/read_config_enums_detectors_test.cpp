// Reading the smallest config record, the config enums, the decay and the
// model-state envelope back from both sources: each row an input and what
// the reader makes of it (the value as its form writes it, or the exact
// refusal).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/detectors/detector_records.h"
#include "read_rows.h"

namespace kestrune {
namespace {

using testing::check_rows;
using testing::ReadRow;

// The record reading rules on a two-field record with no defaults.
TEST(ReadConfigEnums, SeqTestCfg) {
  // Inputs that are accepted with 2 and 5 all write back as this text; the integer 5 becomes 5.0
  // because min_periods is a floating-point field.
  const std::string ok = R"({"n_targets":2,"min_periods":5.0})";
  // Unknown keys are skipped with whatever they nest, even twice, but a known key is refused on
  // its second appearance before its value is read: the place, column 26, is the end of that key.
  // MessagePack keys may be an unsigned index, so 00 is n_targets and 07 is skipped, while a
  // signed zero (d0 00) is refused. A byte payload supplies one integer per field and may run on,
  // as the trailing 09 shows, whereas an array with a third element is refused. Numeric width does
  // not matter for min_periods: the 32-bit float 3fc00000 reads as 1.5.
  check_rows<codec::form::Record<core::SeqTestCfg>>({
      {'j', R"({"n_targets":2,"min_periods":5})", ok},
      {'j', R"({ "min_periods" : 5 , "n_targets" : 2 })", ok},
      {'j', R"({"z":[{"a":[{}]}],"n_targets":2,"z":1,"min_periods":5})", ok},
      {'j', R"([2,5])", ok},
      {'j', R"([2])", "error: invalid length 1, expected struct SeqTestCfg with 2 elements at line 1 column 3"},
      {'j', R"([])", "error: invalid length 0, expected struct SeqTestCfg with 2 elements at line 1 column 2"},
      {'j', R"([2,1.5,3])", "error: trailing characters at line 1 column 8"},
      {'j', R"([2,1.5,])", "error: trailing comma at line 1 column 8"},
      {'j', R"({"n_targets":2})", "error: missing field `min_periods` at line 1 column 15"},
      {'j', R"({})", "error: missing field `n_targets` at line 1 column 2"},
      {'j', R"({"n_targets":2,"n_targets":"x"})", "error: duplicate field `n_targets` at line 1 column 26"},
      {'j', R"({"n_targets":-1,"min_periods":5})",
       "error: invalid value: integer `-1`, expected usize at line 1 column 15"},
      {'j', R"({"n_targets":2.0,"min_periods":5})",
       "error: invalid type: floating point `2.0`, expected usize at line 1 column 16"},
      {'j', R"({"n_targets":2,"min_periods":"inf"})", R"({"n_targets":2,"min_periods":"inf"})"},
      {'j', R"({"n_targets":2,"min_periods":null})",
       "error: invalid type: null, expected a number, or \"inf\" / \"-inf\" / \"nan\" at line 1 column 33"},
      {'j', "null", "error: invalid type: null, expected struct SeqTestCfg at line 1 column 4"},
      {'j', "3", "error: invalid type: integer `3`, expected struct SeqTestCfg at line 1 column 1"},
      {'j', "\"s\"", "error: invalid type: string \"s\", expected struct SeqTestCfg at line 1 column 3"},
      {'j', "", "error: EOF while parsing a value at line 1 column 0"},
      {'j', R"({"n_targets":2 "min_periods":5})", "error: expected `,` or `}` at line 1 column 16"},
      {'j', R"({"n_targets" 2})", "error: expected `:` at line 1 column 14"},
      {'j', R"({3:2})", "error: key must be a string at line 1 column 2"},
      {'j', R"({"n_targets":2,})", "error: trailing comma at line 1 column 16"},
      {'j', R"({"n_targets":2,"min_periods":5)", "error: EOF while parsing an object at line 1 column 30"},
      {'m', R"(82 "n_targets" 02 "min_periods" 05)", ok},
      {'m', R"(82 00 02 01 05)", ok},
      {'m', R"(83 07 91 c0 00 02 01 05)", ok},
      {'m', R"(82 c4 09 'n_targets' 02 "min_periods" 05)", ok},
      {'m', R"(82 d0 00 02 01 05)", "error: invalid type: integer `0`, expected field identifier"},
      {'m', R"(92 02 05)", ok},
      {'m', R"(93 02 05 03)", "error: array had incorrect length, expected 2"},
      {'m', R"(91 02)", "error: invalid length 1, expected struct SeqTestCfg with 2 elements"},
      {'m', R"(c4 02 02 05)", ok},
      {'m', R"(c4 03 02 05 09)", ok},
      {'m', R"(c4 01 02)", "error: invalid length 1, expected struct SeqTestCfg with 2 elements"},
      {'m', R"(82 00 02 01 ca3fc00000)", R"({"n_targets":2,"min_periods":1.5})"},
      {'m', R"(82 00 02 01 cf0000000000000007)", R"({"n_targets":2,"min_periods":7.0})"},
      {'m', R"(82 00 02 01 c0)", "error: invalid type: unit value, expected a number, or \"inf\" / \"-inf\" / \"nan\""},
      {'m', R"(82 00 02 01 a3 'inf')", R"({"n_targets":2,"min_periods":"inf"})"},
      {'m', R"(82 00 02 01 a3 'abc')", "error: expected a number or \"inf\"/\"-inf\"/\"nan\", got \"abc\""},
      {'m', R"(82 00 ff 01 05)", "error: invalid value: integer `-1`, expected usize"},
      {'m', R"(82)", "error: IO error while reading marker: failed to fill whole buffer"},
      {'m', R"(c0)", "error: invalid type: unit value, expected struct SeqTestCfg"},
      {'m', R"(c1)", "error: wrong msgpack marker Reserved"},
      {'m', R"(81 00 cd 01)", "error: IO error while reading data: failed to fill whole buffer"},
  });
}

// JSON: 127 containers open at once read, the 128th is refused; MessagePack
// the same at 1023 and 1024.
TEST(ReadConfigEnums, NestingBudgets) {
  using F = codec::form::Record<core::SeqTestCfg>;
  // The brackets sit under an unknown key, so the budget is tested on a value that is skipped and
  // not stored.
  auto json_nested = [](int n) { return R"({"n_targets":2,"min_periods":5,"z":)" + std::string(n, '[') + std::string(n, ']') + "}"; };
  // The record's own braces count as one container: 126 brackets make 127 open at once, and 127
  // brackets make the refused 128.
  EXPECT_EQ(testing::read_json_as_text<F>(json_nested(126)), R"({"n_targets":2,"min_periods":5.0})");
  EXPECT_TRUE(testing::read_json_as_text<F>(json_nested(127)).starts_with("error: recursion limit exceeded"));
  auto mp_nested = [](int n) {
    // This writes n - 1 arrays of one element around one empty array, so n levels in all;
    // MessagePack arrays need no closing bytes. The argument must be at least 1, because n - 1 is
    // converted to an unsigned size and would wrap.
    return testing::mp(R"(83 00 02 01 05 07)") + std::string(static_cast<std::size_t>(n - 1), '\x91') + '\x90';
  };
  // The outer map again adds one level, so 1022 arrays reach 1023 and still read, while 1023
  // arrays reach the refused 1024.
  EXPECT_EQ(testing::read_msgpack_as_text<F>(mp_nested(1022)), R"({"n_targets":2,"min_periods":5.0})");
  EXPECT_EQ(testing::read_msgpack_as_text<F>(mp_nested(1023)), "error: depth limit exceeded");
}

}  // namespace
}  // namespace kestrune
