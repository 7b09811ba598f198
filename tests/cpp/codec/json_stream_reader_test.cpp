// The declared-record reader over JSON text: the same small record as the
// MessagePack table, its key order, unknown keys, duplicates, absent fields,
// array form and value rules, the nesting budget and truncation; and, at the
// entry points of both sources, running out of memory thrown, not refused.
#include "codec/json_stream_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "codec/record_writer.h"

namespace kestrune::codec {
namespace {

struct Tiny {
  double x = 0.0;
  std::uint32_t n = 0;
  std::optional<bool> flag;
  std::vector<double> xs{9.0};
  double t = 0.0;
  bool operator==(const Tiny&) const = default;
};

// A number whose reading runs out of memory once it is read, as a sound
// value does when the process has no room left.
struct NoRoomForm {
  using type = double;
  template <class W>
  static void write(W& w, const double& v) {
    write_value<form::F64>(w, v);
  }
  template <class R>
  static double read(R& r) {
    (void)read_value<form::F64>(r);
    throw std::bad_alloc();
  }
};

struct NoRoom {
  double x = 0.0;
};

}  // namespace

template <>
struct RecordTraits<NoRoom> {
  static constexpr std::string_view name = "struct NoRoom";
  static constexpr auto fields = std::tuple{required_field<NoRoomForm>(&NoRoom::x, "x")};
};

template <>
struct RecordTraits<Tiny> {
  static constexpr std::string_view name = "struct Tiny";
  static constexpr auto fields = std::tuple{
      required_field<form::F64>(&Tiny::x, "x"), required_field<form::U32>(&Tiny::n, "n"),
      optional_field<form::Bool>(&Tiny::flag, "flag"), default_field<form::Vec<form::F64>>(&Tiny::xs, "xs"),
      default_field<form::TaggedF64>(&Tiny::t, "t")};
};

namespace {

struct Case {
  std::string text;
  std::optional<Tiny> want;
  std::string error;
};

TEST(JsonRecordReader, TableOfInputs) {
  const std::vector<Case> cases = {
      {R"({"x":1.5,"n":3,"flag":true,"xs":[1,2.5],"t":"-inf"})",
       Tiny{1.5, 3, true, {1, 2.5}, -std::numeric_limits<double>::infinity()}, ""},
      {R"( { "t" : 2 , "xs" : [ ] , "flag" : null , "n" : 3 , "x" : 1 } )", Tiny{1, 3, std::nullopt, {}, 2}, ""},
      {R"({"q":[{"a":[1,{}]},"s"],"x":1,"n":3,"q":0})", Tiny{1, 3, std::nullopt, {9.0}, 0}, ""},
      {R"({"x":1,"n":3,"x":2})", std::nullopt, "duplicate field `x` at line 1 column 16"},
      {R"({"flag":null,"x":1,"flag":true})", std::nullopt, "duplicate field `flag` at line 1 column 25"},
      {R"({})", std::nullopt, "missing field `x` at line 1 column 2"},
      {R"({"x":1})", std::nullopt, "missing field `n` at line 1 column 7"},
      {R"([1.5,3,null])", Tiny{1.5, 3, std::nullopt, {9.0}, 0}, ""},
      {R"([1.5,3])", std::nullopt, "invalid length 2, expected struct Tiny with 5 elements at line 1 column 7"},
      {R"([1.5,3,null,[],1,7])", std::nullopt, "trailing characters at line 1 column 18"},
      {R"(null)", std::nullopt, "invalid type: null, expected struct Tiny at line 1 column 4"},
      {R"("x")", std::nullopt, "invalid type: string \"x\", expected struct Tiny at line 1 column 3"},
      {R"({"x":"inf","n":1})", std::nullopt, "invalid type: string \"inf\", expected f64 at line 1 column 10"},
      {R"({"x":1,"n":-1})", std::nullopt, "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"x":1,"n":4294967296})", std::nullopt, "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"x":1,"n":2.0})", std::nullopt, "invalid type: floating point `2.0`, expected u32 at line 1 column 14"},
      {R"({"x":1,"n":1,"flag":1})", std::nullopt, "invalid type: integer `1`, expected a boolean at line 1 column 21"},
      {R"({"x":1,"n":1,"t":"Inf"})", std::nullopt, "expected a number or \"inf\"/\"-inf\"/\"nan\", got \"Inf\" at line 1 column 22"},
      {R"({"x":1,"n":1} x)", std::nullopt, "trailing characters at line 1 column 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Tiny> got = record_from_json<Tiny>(c.text);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(JsonRecordReader, NestingBudgetAndTruncation) {
  // The record's own table counts: 126 more levels under an unknown key read.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(record_from_json<Tiny>(R"({"x":1,"n":1,"q":)" + nested(126) + "}").ok());
  Result<Tiny> deep = record_from_json<Tiny>(R"({"x":1,"n":1,"q":)" + nested(127) + "}");
  ASSERT_FALSE(deep.ok());
  EXPECT_TRUE(deep.error().message.starts_with("recursion limit exceeded")) << deep.error().message;

  const Tiny v{-0.5, 7, false, {1e-300, 2}, std::numeric_limits<double>::quiet_NaN()};
  for (JsonLayout layout : {JsonLayout::compact, JsonLayout::pretty}) {
    const std::string text = record_to_json(v, layout);
    Result<Tiny> back = record_from_json<Tiny>(text);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_TRUE(std::isnan(back->t));
    EXPECT_EQ(record_to_json(*back, layout), text);
    for (std::size_t k = 0; k < text.size(); ++k) {
      EXPECT_FALSE(record_from_json<Tiny>(std::string_view(text).substr(0, k)).ok()) << k;
    }
  }
}

// Every entry point hands a failed allocation on as it came: a sound input
// that cannot be read for want of memory is never called a bad one.
TEST(RecordEntryPoints, RunningOutOfMemoryIsThrownNotRefused) {
  const std::string bytes = "\x81\xa1x\x01";  // {"x": 1}
  const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  EXPECT_THROW((void)record_from_msgpack<NoRoom>(bytes), std::bad_alloc);
  EXPECT_THROW((void)form_from_msgpack<NoRoomForm>(span.subspan(3)), std::bad_alloc);
  EXPECT_THROW((void)record_from_json<NoRoom>(R"({"x":1})"), std::bad_alloc);
  EXPECT_THROW((void)form_from_json<NoRoomForm>("1"), std::bad_alloc);
  // A refusal before the allocation is still a refusal.
  Result<NoRoom> refused = record_from_json<NoRoom>(R"({"x":"1"})");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "invalid type: string \"1\", expected f64 at line 1 column 8");
}

}  // namespace
}  // namespace kestrune::codec
