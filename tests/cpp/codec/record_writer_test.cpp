// Declared records through the tree writers: field counts worked out from
// the skip rules before the header, the array form, the value forms
// (tuples, fixed arrays, rings oldest first, enum words, unit, newtype and
// struct variants, transforms), and the compact and pretty JSON layouts of
// one writer.
#include "codec/record_writer.h"
#include "record_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace kestrune::codec {
namespace {

using kestrune::testing::hex;
using kestrune::testing::strip_blanks_outside_strings;

// Sixteen fields, the last left out when absent: 15 or 16 entries.
struct Wide {
  std::uint64_t f0{}, f1{}, f2{}, f3{}, f4{}, f5{}, f6{}, f7{}, f8{}, f9{}, f10{}, f11{}, f12{}, f13{}, f14{};
  std::optional<std::uint64_t> f15;
};

enum class Colour : std::uint8_t { red, dark_blue };

struct Inner {
  double x = 0.0;
  bool operator==(const Inner&) const = default;
};

inline constexpr std::array<std::string_view, 3> kShapeNames{"Dot", "Scale", "Box"};
using ShapeForm = form::Variant<kShapeNames, form::Unit, form::TaggedF64, form::Record<Inner>>;

struct Held {
  std::uint64_t block = 0;
  std::vector<double> rows;
};

double doubled(const double& v) { return 2.0 * v; }

struct Sample {
  std::optional<double> maybe;        // null when absent
  std::optional<std::uint32_t> tail;  // left out when absent
  Held held;                          // left out while nothing is held
  std::vector<std::optional<double>> gaps;
  std::pair<double, std::int64_t> pair{};
  std::array<double, 2> fixed{};
  std::deque<std::pair<double, Inner>> ring;
  Colour colour = Colour::red;
  ShapeForm::type shape;
  double half = 0.0;  // written doubled
  std::string name;
};

}  // namespace

template <>
struct form::EnumWords<Colour> {
  static constexpr std::array<std::string_view, 2> words{"red", "dark_blue"};
};

#define KS_WIDE(i) required_field<form::U64>(&Wide::f##i, "f" #i)
template <>
struct RecordTraits<Wide> {
  static constexpr std::string_view name = "struct Wide";
  static constexpr auto fields = std::tuple{
      KS_WIDE(0),  KS_WIDE(1),  KS_WIDE(2),  KS_WIDE(3),  KS_WIDE(4),  KS_WIDE(5),  KS_WIDE(6), KS_WIDE(7),
      KS_WIDE(8),  KS_WIDE(9),  KS_WIDE(10), KS_WIDE(11), KS_WIDE(12), KS_WIDE(13), KS_WIDE(14),
      optional_field<form::U64>(&Wide::f15, "f15", WhenAbsent::leave_out)};
};
#undef KS_WIDE

template <>
struct RecordTraits<Inner> {
  static constexpr std::string_view name = "struct Inner";
  static constexpr auto fields = std::tuple{required_field<form::F64>(&Inner::x, "x")};
};

template <>
struct RecordTraits<Held> {
  static constexpr std::string_view name = "struct Held";
  static constexpr auto fields = std::tuple{required_field<form::U64>(&Held::block, "block"),
                                            required_field<form::Vec<form::F64>>(&Held::rows, "rows")};
};

template <>
struct RecordTraits<Sample> {
  static constexpr std::string_view name = "struct Sample";
  static constexpr auto fields = std::tuple{
      optional_field<form::F64>(&Sample::maybe, "maybe"),
      optional_field<form::U32>(&Sample::tail, "tail", WhenAbsent::leave_out),
      required_field<form::Record<Held>>(&Sample::held, "held").skip_when([](const Held& h) {
        return h.block == 0 && h.rows.empty();
      }),
      required_field<form::Vec<form::Opt<form::F64>>>(&Sample::gaps, "gaps"),
      required_field<form::Pair<form::F64, form::I64>>(&Sample::pair, "pair"),
      required_field<form::Array<form::F64, 2>>(&Sample::fixed, "fixed"),
      required_field<form::Ring<form::Pair<form::F64, form::Record<Inner>>>>(&Sample::ring, "ring"),
      required_field<form::Word<Colour>>(&Sample::colour, "colour"),
      required_field<ShapeForm>(&Sample::shape, "shape"),
      required_field<form::Transformed<form::F64, double, doubled>>(&Sample::half, "half"),
      required_field<form::Str>(&Sample::name, "name")};
};

namespace {

Sample full_sample() {
  Sample s;
  s.maybe = 0.5;
  s.tail = 7;
  s.held = {2, {1.0}};
  s.gaps = {1.0, std::nullopt};
  s.pair = {-0.0, -3};
  s.fixed = {1e16, 0.00001};
  s.ring = {{1.0, {2.0}}, {3.0, {INFINITY}}};
  s.ring.push_front({0.0, {-1.0}});  // the oldest entry, written first
  s.colour = Colour::dark_blue;
  s.shape = ShapeForm::type(std::in_place_index<2>, Inner{4.0});
  s.half = 1.5;
  s.name = "a\"b";
  return s;
}

TEST(RecordWriter, MapHeaderCountsTheWrittenFields) {
  Wide w;
  Result<std::string> fifteen = record_to_msgpack(w);
  ASSERT_TRUE(fifteen.ok());
  EXPECT_EQ(hex(*fifteen).substr(0, 11), "8f a2 66 30");
  w.f15 = 1;
  Result<std::string> sixteen = record_to_msgpack(w);
  ASSERT_TRUE(sixteen.ok());
  EXPECT_EQ(hex(*sixteen).substr(0, 17), "de 00 10 a2 66 30");
  EXPECT_EQ(hex(*sixteen).substr(hex(*sixteen).size() - 14), "a3 66 31 35 01");
}

TEST(RecordWriter, SkipRulesAndNullsInMessagePack) {
  Sample s;  // maybe absent (nil, counted), tail absent and held empty (left out)
  Result<std::string> bytes = record_to_msgpack(s);
  ASSERT_TRUE(bytes.ok());
  const std::string want =
      "89 a5 6d 61 79 62 65 c0"                     // maybe: nil
      " a4 67 61 70 73 90"                          // gaps: []
      " a4 70 61 69 72 92 cb 00 00 00 00 00 00 00 00 00"  // pair: [0.0, 0]
      " a5 66 69 78 65 64 92 cb 00 00 00 00 00 00 00 00 cb 00 00 00 00 00 00 00 00"
      " a4 72 69 6e 67 90"                          // ring: []
      " a6 63 6f 6c 6f 75 72 a3 72 65 64"           // colour: "red"
      " a5 73 68 61 70 65 a3 44 6f 74"              // shape: unit variant "Dot"
      " a4 68 61 6c 66 cb 00 00 00 00 00 00 00 00"  // half
      " a4 6e 61 6d 65 a0";                         // name: ""
  EXPECT_EQ(hex(*bytes), want);
  // Writing the same record twice gives the same bytes.
  EXPECT_EQ(*record_to_msgpack(s), *bytes);
}

TEST(RecordWriter, ArrayFormDropsKeysAndSkippedFields) {
  Sample s;
  const MsgpackSettings arrays{.records_as_maps = false, .human_readable = false};
  Result<std::string> bytes = record_to_msgpack(s, arrays);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(hex(*bytes),
            "99 c0 90 92 cb 00 00 00 00 00 00 00 00 00 92 cb 00 00 00 00 00 00 00 00 cb 00 00 00 00 00 00 00 00"
            " 90 a3 72 65 64 a3 44 6f 74 cb 00 00 00 00 00 00 00 00 a0");
}

TEST(RecordWriter, CompactJsonOfEveryForm) {
  EXPECT_EQ(record_to_json(full_sample()),
            R"({"maybe":0.5,"tail":7,"held":{"block":2,"rows":[1.0]},"gaps":[1.0,null],"pair":[-0.0,-3],)"
            R"("fixed":[1e+16,0.00001],"ring":[[0.0,{"x":-1.0}],[1.0,{"x":2.0}],[3.0,{"x":null}]],)"
            R"("colour":"dark_blue","shape":{"Box":{"x":4.0}},"half":3.0,"name":"a\"b"})");
}

TEST(RecordWriter, NewtypeVariantAndTaggedFloats) {
  Sample s;
  s.shape = ShapeForm::type(std::in_place_index<1>, -INFINITY);
  const std::string json = record_to_json(s);
  EXPECT_NE(json.find(R"("shape":{"Scale":"-inf"})"), std::string::npos) << json;
  Result<std::string> bytes = record_to_msgpack(s);
  ASSERT_TRUE(bytes.ok());
  // 81, "Scale", then the float 64 (state files keep the bits).
  EXPECT_NE(hex(*bytes).find("81 a5 53 63 61 6c 65 cb ff f0 00 00 00 00 00 00"), std::string::npos);
}

TEST(RecordWriter, PrettyLayout) {
  Held h{0, {1.0, 2.5}};
  EXPECT_EQ(record_to_json(h, JsonLayout::pretty), "{\n  \"block\": 0,\n  \"rows\": [\n    1.0,\n    2.5\n  ]\n}");
  Held empty;
  EXPECT_EQ(record_to_json(empty, JsonLayout::pretty), "{\n  \"block\": 0,\n  \"rows\": []\n}");
  // Started at a depth: nested lines are indented from there.
  EXPECT_EQ(record_to_json(Inner{1.0}, JsonLayout::pretty, 2), "{\n      \"x\": 1.0\n    }");
  // A tagged float list of two values at depth 0.
  EXPECT_EQ(form_to_json<form::Vec<form::TaggedF64>>({NAN, 1.0}, JsonLayout::pretty), "[\n  \"nan\",\n  1.0\n]");
}

TEST(RecordWriter, PrettyWithoutBlanksIsCompact) {
  for (const Sample& s : {Sample{}, full_sample()}) {
    const std::string pretty = record_to_json(s, JsonLayout::pretty);
    EXPECT_EQ(strip_blanks_outside_strings(pretty), record_to_json(s));
  }
}

TEST(RecordWriter, JsonNumbersAndTexts) {
  const double computed_nan = -std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::tuple<double, std::string, std::string>> cases = {
      {INFINITY, "null", "\"inf\""},
      {-INFINITY, "null", "\"-inf\""},
      {computed_nan, "null", "\"nan\""},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {5e-324, "5e-324", "5e-324"},
      {-0.0, "-0.0", "-0.0"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {1e16, "1e+16", "1e+16"},
      {0.000001, "1e-6", "1e-6"},
      {0.0000015, "1.5e-6", "1.5e-6"},
      {100.0, "100.0", "100.0"},
  };
  for (const auto& [v, plain, tagged] : cases) {
    EXPECT_EQ(form_to_json<form::F64>(v), plain);
    EXPECT_EQ(form_to_json<form::TaggedF64>(v), tagged);
  }
  EXPECT_EQ(form_to_json<form::Str>("q\"b\\t\t\x01\xc3\xa9"), "\"q\\\"b\\\\t\\t\\u0001\xc3\xa9\"");
}

// Long runs cross many windows of the room: each text is what one value at
// a time, joined by hand, gives.
TEST(RecordWriter, LongJsonRunsMatchValueByValue) {
  std::mt19937_64 rng(7);
  std::vector<double> xs(150000);
  for (double& x : xs) {
    const std::uint64_t bits = rng();
    std::memcpy(&x, &bits, sizeof x);
  }
  xs[3] = NAN;
  xs[4] = -INFINITY;
  const auto joined = [&](auto&& text_of, std::string_view sep, std::string_view open, std::string_view close) {
    std::string out(open);
    for (std::size_t i = 0; i < xs.size(); ++i) {
      if (i > 0) out += sep;
      out += text_of(xs[i]);
    }
    return out += close;
  };
  const auto plain = [](double v) {
    std::string t;
    json::write_f64(t, v);
    return t;
  };
  const auto tagged = [&](double v) {
    return std::isnan(v) ? std::string("\"nan\"") : std::isinf(v) ? std::string(v > 0 ? "\"inf\"" : "\"-inf\"") : plain(v);
  };
  EXPECT_EQ(form_to_json<form::Vec<form::F64>>(xs), joined(plain, ",", "[", "]"));
  EXPECT_EQ(form_to_json<form::Vec<form::TaggedF64>>(xs), joined(tagged, ",", "[", "]"));
  EXPECT_EQ(form_to_json<form::Vec<form::NanNullF64>>(xs), joined(plain, ",", "[", "]"));
  EXPECT_EQ(form_to_json<form::Vec<form::F64>>(xs, JsonLayout::pretty, 1),
            joined(plain, ",\n    ", "[\n    ", "\n  ]"));
  EXPECT_EQ(form_to_json<form::Vec<form::TaggedF64>>(xs, JsonLayout::pretty),
            joined(tagged, ",\n  ", "[\n  ", "\n]"));
}

// Keys are quoted once per record, escapes included.
struct OddKeys {
  double a = 1.0;
  std::string b = "\x01\x7f";
};

}  // namespace

template <>
struct RecordTraits<OddKeys> {
  static constexpr std::string_view name = "struct OddKeys";
  static constexpr auto fields = std::tuple{required_field<form::F64>(&OddKeys::a, "q\"\\\n\x1f"),
                                            required_field<form::Str>(&OddKeys::b, "caf\xc3\xa9")};
};

namespace {

TEST(RecordWriter, JsonKeysAndTextsEscaped) {
  EXPECT_EQ(record_to_json(OddKeys{}), "{\"q\\\"\\\\\\n\\u001f\":1.0,\"caf\xc3\xa9\":\"\\u0001\x7f\"}");
  EXPECT_EQ(record_to_json(OddKeys{}, JsonLayout::pretty),
            "{\n  \"q\\\"\\\\\\n\\u001f\": 1.0,\n  \"caf\xc3\xa9\": \"\\u0001\x7f\"\n}");
  // Texts just inside and past the short-text room, every byte escaped.
  for (const std::size_t n : {std::size_t{64}, std::size_t{65}, std::size_t{5000}}) {
    const std::string controls(n, '\x02');
    std::string want = "\"";
    for (std::size_t i = 0; i < n; ++i) want += "\\u0002";
    EXPECT_EQ(form_to_json<form::Str>(controls), want + "\"");
  }
}

// The writer holds room past the text only while a value is open: after
// each top-level value, and where a form writes text itself, the string is
// the text alone.
TEST(RecordWriter, JsonTextIsWholeBetweenValues) {
  std::string out = "x";
  JsonTreeWriter w(out);
  w.str_value("a");
  EXPECT_EQ(out, "x\"a\"");
  w.null_value();  // a second top-level value follows with no separator
  EXPECT_EQ(out, "x\"a\"null");
  w.begin_array();
  w.u64_value(1);
  w.raw_value() += "7";
  EXPECT_EQ(out, "x\"a\"null[1,7");
  w.f64_value(2.0);
  w.begin_map();
  w.key("k");
  w.raw_value() += "true";
  w.end_map();
  w.end_array();
  EXPECT_EQ(out, "x\"a\"null[1,7,2.0,{\"k\":true}]");
}

// Every field always written: the map header and keys are bytes made when
// compiled, sixteen entries (a 16-bit header) and keys at the string
// headers' boundaries, here against the writer's own header and key writes.
template <std::size_t N>
inline constexpr auto kLongKey = [] {
  std::array<char, N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<char>('a' + i % 26);
  return a;
}();
template <std::size_t N>
constexpr std::string_view long_key() {
  return {kLongKey<N>.data(), N};
}

struct AllWritten {
  std::uint64_t f0{}, f1{}, f2{}, f3{}, f4{}, f5{}, f6{}, f7{}, f8{}, f9{}, f10{}, f11{}, f12{}, f13{}, f14{}, f15{};
};

}  // namespace

#define KS_ALL(i, key) required_field<form::U64>(&AllWritten::f##i, key)
template <>
struct RecordTraits<AllWritten> {
  static constexpr std::string_view name = "struct AllWritten";
  static constexpr auto fields = std::tuple{
      KS_ALL(0, long_key<31>()), KS_ALL(1, "f1"),  KS_ALL(2, "f2"),   KS_ALL(3, "f3"),   KS_ALL(4, "f4"),
      KS_ALL(5, "f5"),           KS_ALL(6, "f6"),  KS_ALL(7, "f7"),   KS_ALL(8, "f8"),   KS_ALL(9, "f9"),
      KS_ALL(10, "f10"),         KS_ALL(11, ""),   KS_ALL(12, long_key<32>()), KS_ALL(13, long_key<255>()),
      KS_ALL(14, long_key<256>()), KS_ALL(15, "f15")};
};
#undef KS_ALL

namespace {

TEST(RecordWriter, CompiledHeadersAndKeysAreTheWritersOwn) {
  AllWritten rec;
  std::uint64_t v = 1;
  for (std::uint64_t* m : {&rec.f0, &rec.f1, &rec.f2, &rec.f3, &rec.f4, &rec.f5, &rec.f6, &rec.f7, &rec.f8,
                           &rec.f9, &rec.f10, &rec.f11, &rec.f12, &rec.f13, &rec.f14, &rec.f15}) {
    *m = v;
    v *= 37;
  }
  std::string want;
  {
    MsgpackWriter w(want);
    w.begin_map(16);
    std::size_t i = 0;
    for_each_field<AllWritten>([&](const auto& f) {
      w.key(field_keys<AllWritten>[i++]);
      w.u64_value(rec.*f.member);
    });
  }
  Result<std::string> bytes = record_to_msgpack(rec);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(hex(*bytes), hex(want));
  EXPECT_EQ(hex(*bytes).substr(0, 14), "de 00 10 bf 61");
  // One field: header and key in one block, the value after it.
  EXPECT_EQ(hex(*record_to_msgpack(Inner{1.0})), "81 a1 78 cb 3f f0 00 00 00 00 00 00");
}

TEST(RecordWriter, ACountWithNoFormRefusesTheRecord) {
  struct Huge {
    std::size_t size() const { return std::size_t{1} << 32; }
    const double* begin() const { return nullptr; }
    const double* end() const { return nullptr; }
  };
  Result<std::string> r = form_to_msgpack<form::Seq<form::F64, Huge>>(Huge{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kMsgpackWriteFailure);
}

}  // namespace
}  // namespace kestrune::codec
