// Reading the smallest config record, the config enums, the decay and the
// model-state envelope back from both sources: each row an input and what
// the reader makes of it (the value as its form writes it, or the exact
// refusal).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/marginal/marginal_records.h"
#include "read_rows.h"

namespace kestrune {
namespace {

using testing::check_rows;
using testing::ReadRow;

// Rows marked m spell MessagePack as hex bytes mixed with quoted text, rows marked j hold JSON. A
// one-entry map is accepted as well as a bare name, provided the entry's value is nil.
TEST(ReadConfigEnums, UnitEnums) {
  using codec::form::Word;
  // An unsigned integer picks the variant by position, so 01 and the eight-byte cf form both give
  // fixed, while cc 02 is out of range for two variants. The signed forms d0 01 and ff are refused
  // by type, before their value matters. Bad UTF-8 depends on the carrier: in a string (a2 72 ff)
  // it is a decoding error, in a byte payload (c4 03 66 ff 78) the name is compared and printed
  // with a replacement character. After a map key the reader insists on nil, so 00 there is a
  // wrong marker and a missing value is an IO error.
  check_rows<Word<core::marginal::BinRule>>({
      {'m', R"("fixed")", R"("fixed")"},
      {'m', R"(c4 05 'fixed')", R"("fixed")"},
      {'m', R"(01)", R"("fixed")"},
      {'m', R"(cf0000000000000001)", R"("fixed")"},
      {'m', R"(cc 02)", "error: invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {'m', R"(d0 01)", "error: invalid type: integer `1`, expected variant identifier"},
      {'m', R"(ff)", "error: invalid type: integer `-1`, expected variant identifier"},
      {'m', R"("Fixed")", "error: unknown variant `Fixed`, expected `quantile` or `fixed`"},
      {'m', R"(c4 02 'ab')", "error: unknown variant `ab`, expected `quantile` or `fixed`"},
      {'m', R"(c4 03 66 ff 78)", "error: unknown variant `f\xEF\xBF\xBDx`, expected `quantile` or `fixed`"},
      {'m', R"(81 "fixed" c0)", R"("fixed")"},
      {'m', R"(81 01 c0)", R"("fixed")"},
      {'m', R"(de 00 01 "fixed" c0)", R"("fixed")"},
      {'m', R"(81 "fixed" 00)", "error: wrong msgpack marker FixPos(0)"},
      {'m', R"(81 "fixed")", "error: IO error while reading marker: failed to fill whole buffer"},
      {'m', R"(80)", "error: array had incorrect length, expected 0"},
      {'m', R"(82 "fixed" c0 "fixed" c0)", "error: array had incorrect length, expected 2"},
      {'m', R"(a2 72 ff)", "error: string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {'m', R"(cb 3ff0000000000000)", "error: invalid type: floating point `1.0`, expected variant identifier"},
      {'m', R"(c0)", "error: invalid type: unit value, expected variant identifier"},
      {'m', R"(c3)", "error: invalid type: boolean `true`, expected variant identifier"},
      {'m', R"(91 00)", "error: invalid type: sequence, expected variant identifier"},
      {'m', R"(81 90 c0)", "error: invalid type: sequence, expected variant identifier"},
      {'m', R"(81 80 c0)", "error: invalid type: map, expected variant identifier"},
      {'m', R"(81 81 "fixed" c0 c0)", "error: invalid type: map, expected variant identifier"},
      {'m', R"(d4 05 00)", "error: invalid type: newtype struct, expected variant identifier"},
      {'m', R"(81 00 00)", "error: wrong msgpack marker FixPos(0)"},
      {'m', R"(c1)", "error: wrong msgpack marker Reserved"},
      {'m', R"(a5 'fix')", "error: IO error while reading data: unexpected end of file"},
      {'j', R"("fixed")", R"("fixed")"},
      {'j', R"("")", "error: unknown variant ``, expected `quantile` or `fixed` at line 1 column 2"},
  });
  // Covers the one-entry map for a second enum: in MessagePack the key is a six-byte binary
  // payload instead of a string, in JSON the usual object with a null value.
  check_rows<Word<core::marginal::FeatureMomentLayout>>({
      {'m', R"(81 c4 06 'shared' c0)", R"("shared")"},
      {'j', R"({"per_target":null})", R"("per_target")"},
  });
}

}  // namespace
}  // namespace kestrune
