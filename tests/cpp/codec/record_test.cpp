// The declared-record codec over a tiny record: presence rules, an alias,
// unknown keys refused or skipped, the post-read hook and the record's name
// in messages, in both the table and the array form, through the writer;
// and the plain forms' range and kind texts.
#include "codec/record_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "codec/json_reader.h"
#include "codec/record_forms.h"

namespace kestrune::codec {
namespace {

using form::Str;
using form::U64;

struct Range {
  std::uint64_t low{};
  std::uint64_t high = 10;
  std::optional<std::string> label;
  std::optional<std::uint64_t> step;
};

// Same fields, unknown keys passed over.
struct LenientRange {
  std::uint64_t low{};
  std::optional<std::uint64_t> step;
};

inline constexpr std::string_view kStepAliases[] = {"stride"};

}  // namespace

template <>
struct RecordTraits<Range> {
  static constexpr std::string_view name = "struct Range";
  static constexpr auto fields = std::tuple{
      required_field<U64>(&Range::low, "low"),
      default_field<U64>(&Range::high, "high"),
      optional_field<Str>(&Range::label, "label"),
      optional_field<U64>(&Range::step, "step", WhenAbsent::leave_out).also_read_as(kStepAliases)};
  static void after_read(Range& r) {
    if (r.low > r.high) throw ReadError("low above high");
  }
};

template <>
struct RecordTraits<LenientRange> {
  static constexpr std::string_view name = "struct LenientRange";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required_field<U64>(&LenientRange::low, "low"),
      optional_field<U64>(&LenientRange::step, "step", WhenAbsent::leave_out).also_read_as(kStepAliases)};
};

namespace {

json::Value parse(std::string_view text) {
  json::Reader r(text);
  json::Value v = r.parse_value();
  r.expect_end();
  return v;
}

// Reads `text` as the record (object: table form, array: array form) and
// writes it back; a refusal comes back as "error: " + message.
template <class Rec>
std::string round_trip(std::string_view text) {
  const json::Value v = parse(text);
  try {
    const Rec rec = v.kind == json::Value::Kind::Array ? read_record_items<Rec>(v.items)
                                                       : read_record_entries<Rec>(v.entries);
    std::string out;
    json::ObjectWriter o(out);
    write_record_entries(o, rec);
    o.close();
    return out;
  } catch (const ReadError& e) {
    EXPECT_FALSE(e.has_path) << "the walkers leave the path to their caller";
    EXPECT_FALSE(e.has_position);
    return "error: " + e.message;
  }
}

struct Case {
  std::string (*run)(std::string_view);
  std::string_view input;
  std::string_view expected;  // written record, or "error: message"
};

constexpr auto strict = &round_trip<Range>;
constexpr auto lenient = &round_trip<LenientRange>;

const Case kCases[] = {
    // Presence: required given; defaulted keeps its initial value; optional
    // written as null or left out per field.
    {strict, R"({"low":1})", R"({"low":1,"high":10,"label":null})"},
    {strict, R"({"step":2,"label":"x","high":3,"low":1})", R"({"low":1,"high":3,"label":"x","step":2})"},
    {strict, R"({"low":1,"label":null,"step":null})", R"({"low":1,"high":10,"label":null})"},
    {strict, R"({"high":3})", "error: missing field `low`"},
    {strict, R"({"low":null})", "error: invalid type: null, expected u64"},
    {strict, R"({"low":1,"high":null})", "error: invalid type: null, expected u64"},
    // Alias: read under the other key, written under the field's own; the
    // two names are one field.
    {strict, R"({"low":1,"stride":4})", R"({"low":1,"high":10,"label":null,"step":4})"},
    {strict, R"({"low":1,"step":2,"stride":3})", "error: duplicate field `step`"},
    {strict, R"({"low":1,"label":null,"label":"x"})", "error: duplicate field `label`"},
    // Unknown keys: refused listing the keys (aliases unlisted), or skipped.
    {strict, R"({"low":1,"lo":2})", "error: unknown field `lo`, expected one of `low`, `high`, `label`, `step`"},
    {lenient, R"({"lo":[1,{}],"low":1,"stride":2})", R"({"low":1,"step":2})"},
    {lenient, R"({"lo":2})", "error: missing field `low`"},
    // The post-read hook sees the whole record, in either form.
    {strict, R"({"low":11})", "error: low above high"},
    {strict, "[5,3]", "error: low above high"},
    // Array form: trailing non-required fields may be left out; the record's
    // name is in the length message.
    {strict, "[1]", R"({"low":1,"high":10,"label":null})"},
    {strict, R"([1,3,null,2])", R"({"low":1,"high":3,"label":null,"step":2})"},
    {strict, "[]", "error: invalid length 0, expected struct Range with 4 elements"},
    {lenient, "[]", "error: invalid length 0, expected struct LenientRange with 2 elements"},
    {strict, "[1,3,null,2,5]", "error: invalid length 5, expected 4 elements in sequence"},
};

TEST(Record, ReadsAndWritesByDeclaration) {
  for (const Case& c : kCases) EXPECT_EQ(c.run(c.input), c.expected) << c.input;
}

// Reads `text` in form F and writes it back, or "error: " + message.
template <class F>
std::string form_round_trip(std::string_view text) {
  try {
    std::string out;
    F::write_json(out, F::read_buffered(parse(text)));
    return out;
  } catch (const ReadError& e) {
    return "error: " + e.message;
  }
}

// Each integer kind names itself; a wrong-signed or too large integer is a
// wrong value, anything else a wrong type.
const Case kFormCases[] = {
    {&form_round_trip<form::U32>, "4294967295", "4294967295"},
    {&form_round_trip<form::U32>, "4294967296", "error: invalid value: integer `4294967296`, expected u32"},
    {&form_round_trip<form::U32>, "-1", "error: invalid value: integer `-1`, expected u32"},
    {&form_round_trip<form::U64>, "18446744073709551615", "18446744073709551615"},
    {&form_round_trip<form::U64>, "1.0", "error: invalid type: floating point `1.0`, expected u64"},
    {&form_round_trip<form::Usize>, "-3", "error: invalid value: integer `-3`, expected usize"},
    {&form_round_trip<form::Usize>, R"("3")", R"(error: invalid type: string "3", expected usize)"},
    {&form_round_trip<form::F64>, "-2", "-2.0"},
    {&form_round_trip<form::F64>, R"("inf")", R"(error: invalid type: string "inf", expected f64)"},
    {&form_round_trip<form::Bool>, "0", "error: invalid type: integer `0`, expected a boolean"},
    {&form_round_trip<form::List<form::List<form::U32>>>, "[[1,2],[]]", "[[1,2],[]]"},
    {&form_round_trip<form::List<form::U32>>, "[1,-1]", "error: invalid value: integer `-1`, expected u32"},
    {&form_round_trip<form::List<form::Str>>, R"({"a":1})", "error: invalid type: map, expected a sequence"},
};

TEST(RecordForms, KindsAndRanges) {
  for (const Case& c : kFormCases) EXPECT_EQ(c.run(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace kestrune::codec
