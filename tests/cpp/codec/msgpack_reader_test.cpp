// The MessagePack reader and the declared-record reader over it: one table
// of well-formed and malformed inputs on a small record (key forms, order,
// unknown keys, duplicates, absent fields, array and byte forms, value
// rules), truncation at every byte, the nesting budget, and hostile lengths.
#include "codec/msgpack_reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "codec/record_json.h"
#include "codec/record_writer.h"

namespace kestrune::codec {
namespace {

// Mixes the field rules: `x` and `n` are required, `flag` is optional, `xs` and `label` have
// defaults. The defaults are not empty, so an absent field can be told from one sent as an empty
// list or text.
struct Small {
  double x = 0.0;
  std::uint32_t n = 0;
  std::optional<bool> flag;
  std::vector<double> xs{9.0};
  std::string label = "d";
  bool operator==(const Small&) const = default;
};

// A second key for `x`. It fills the same field, so sending both names is a duplicate, reported as
// `x`.
inline constexpr std::string_view kXAliases[] = {"ex"};

// The order of the enumerators is the index accepted on input: red is 0 and green is 1.
enum class Color : std::uint8_t { red, green };

// Both fields are required and of different kinds, which makes it small enough to check by its
// JSON text.
struct Two {
  double a = 0.0;
  std::uint64_t b = 0;
  bool operator==(const Two&) const = default;
};

}  // namespace

template <>
struct form::EnumWords<Color> {
  static constexpr std::string_view name = "enum Color";
  // The position of a word is its index, so this order must follow the enum's.
  static constexpr std::array<std::string_view, 2> words{"red", "green"};
};

template <>
struct RecordTraits<Two> {
  static constexpr std::string_view name = "struct Two";
  static constexpr auto fields =
      std::tuple{required_field<form::F64>(&Two::a, "a"), required_field<form::U64>(&Two::b, "b")};
};

template <>
struct RecordTraits<Small> {
  // The order of the tuple below is part of the input format: it numbers the fields for integer
  // keys and for the array form, with `x` at 0 and `label` at 4. The name appears in the refusal
  // messages.
  static constexpr std::string_view name = "struct Small";
  static constexpr auto fields = std::tuple{
      required_field<form::F64>(&Small::x, "x").also_read_as(kXAliases), required_field<form::U32>(&Small::n, "n"),
      optional_field<form::Bool>(&Small::flag, "flag"), default_field<form::Vec<form::F64>>(&Small::xs, "xs"),
      default_field<form::Str>(&Small::label, "label")};
};

// Records read where they will stay (list elements, variant payloads,
// optional fields, a pair's second) only when their blank is what a fresh
// value holds: a record with a blank of its own, or a field with an absent
// value, starts from that blank wherever it is read.
namespace {
// Has no blank of its own and no absent value, so a default-constructed value and the reader's
// blank agree, with `a` at 1.5.
struct Plain {
  double a = 1.5;
  std::vector<double> xs;
  bool operator==(const Plain&) const = default;
};
// A fresh value holds 0 while its declared blank holds 7, so `n` reveals which of the two a reader
// started from.
struct Blanked {
  std::uint64_t n = 0;
  bool operator==(const Blanked&) const = default;
};
// Its difference lies in one field: a fresh `d` is 0.0, but an absent one must become 2.5.
struct Filled {
  std::uint64_t n = 0;
  double d = 0.0;
  bool operator==(const Filled&) const = default;
};
// Names pair with the variant's alternatives by position: B selects Blanked and P selects Plain.
inline constexpr std::array<std::string_view, 2> kPickNames{"B", "P"};
using PickForm = form::Variant<kPickNames, form::Record<Blanked>, form::Record<Plain>>;
// Gathers the places where a record may be read directly into its final storage: list elements, a
// variant's payload, optionals and the second half of a pair.
struct Holder {
  std::vector<Plain> plains;
  std::vector<Blanked> blanks;
  std::vector<Filled> filled;
  // Holds an alternative with a value of its own before any reading.
  std::variant<Blanked, Plain> pick = Blanked{3};
  std::optional<Plain> maybe;
  std::optional<Filled> maybe_filled;
  std::pair<std::uint64_t, Plain> pair;
  bool operator==(const Holder&) const = default;
};
}  // namespace

template <>
struct RecordTraits<Plain> {
  static constexpr std::string_view name = "struct Plain";
  static constexpr auto fields = std::tuple{default_field<form::F64>(&Plain::a, "a"),
                                            default_field<form::Vec<form::F64>>(&Plain::xs, "xs")};
};
template <>
struct RecordTraits<Blanked> {
  static constexpr std::string_view name = "struct Blanked";
  static constexpr auto fields = std::tuple{default_field<form::U64>(&Blanked::n, "n")};
  // Must stay different from the member's own default, or the in-place cases could no longer tell
  // the two starting values apart.
  static Blanked blank() { return Blanked{7}; }
};
template <>
struct RecordTraits<Filled> {
  static constexpr std::string_view name = "struct Filled";
  static constexpr auto fields = std::tuple{default_field<form::U64>(&Filled::n, "n"),
                                            default_field<form::F64>(&Filled::d, "d").absent_as([](double& d) {
                                              // Runs when the key for `d` is absent and overrides
                                              // the 0.0 of a fresh value.
                                              d = 2.5;
                                            })};
};
template <>
struct RecordTraits<Holder> {
  // No field below is required, so a case can send just the field it is about and leave the others
  // at their fresh values.
  static constexpr std::string_view name = "struct Holder";
  static constexpr auto fields = std::tuple{
      default_field<form::Vec<form::Record<Plain>>>(&Holder::plains, "plains"),
      default_field<form::Vec<form::Record<Blanked>>>(&Holder::blanks, "blanks"),
      default_field<form::Vec<form::Record<Filled>>>(&Holder::filled, "filled"),
      default_field<PickForm>(&Holder::pick, "pick"),
      optional_field<form::Record<Plain>>(&Holder::maybe, "maybe"),
      defaulted_optional_field<form::Record<Filled>>(&Holder::maybe_filled, "maybe_filled"),
      default_field<form::Pair<form::U64, form::Record<Plain>>>(&Holder::pair, "pair")};
};

namespace {

// Builds MessagePack bytes by hand.
struct B {
  // The bytes gathered so far. The builder methods return the object itself, so that calls chain.
  std::string s;
  // Takes ints so that bytes above 0x7f can be listed without casts; each is cut down to one char.
  B& raw(std::initializer_list<int> bytes) {
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return *this;
  }
  B& str(std::string_view t) {
    // The short text form keeps its length in the low five bits of the marker, so `t` may hold at
    // most 31 bytes; a longer text would spoil the marker. Longer forms are written with raw().
    s.push_back(static_cast<char>(0xa0 | t.size()));
    s += t;
    return *this;
  }
  B& f64(double v) {
    s.push_back(static_cast<char>(0xcb));
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    // MessagePack numbers are big-endian, so the highest byte goes first: 1.5 becomes cb 3f f8
    // followed by six zero bytes.
    for (int k = 7; k >= 0; --k) s.push_back(static_cast<char>(bits >> (8 * k)));
    return *this;
  }
  // The count sits in the low four bits, so `n` must be 0 to 15. A map counts pairs, and the
  // caller then appends a key and a value for each.
  B& map(int n) { return raw({0x80 | n}); }
  B& arr(int n) { return raw({0x90 | n}); }
  // Values 0 to 127 are their own marker byte; anything larger would turn into a different marker.
  B& u(int v) { return raw({v}); }
  B& nil() { return raw({0xc0}); }
};

// The defaults repeat those of Small, so an expected record spells out little more than what its
// input changed.
Small with(double x, std::uint32_t n, std::optional<bool> flag = std::nullopt, std::vector<double> xs = {9.0},
           std::string label = "d") {
  return Small{x, n, flag, std::move(xs), std::move(label)};
}

struct Case {
  std::string name;
  std::string bytes;
  std::optional<Small> want;  // or the failure text
  std::string error;
};

TEST(MsgpackRecordReader, TableOfInputs) {
  // The unknown key holds a list with a map, a nested list and a byte string. Since `n` comes
  // after it, the skip has to end at the exact byte or `n` would not be found.
  const std::string nested_unknown = B().map(3).str("x").f64(1.5).str("zz").arr(2).map(1).str("a").arr(2).u(1)
                                         .map(0).raw({0xc4, 0x01, 0xff}).str("n").u(3).s;
  // Integer keys count fields in declared order, and the marker matters as well as the value: d0
  // 00 is a zero in a signed form and is refused as a key. A repeated key is refused before its
  // value is read, which is why the case "duplicate by name" can end right after the key. A byte
  // string where a record belongs is read as an array of small integers, so 07 03 would be `x` = 7
  // and `n` = 3. The number past u32 is 2^32, one above the largest value.
  const std::vector<Case> cases = {
      {"all fields in order", B().map(5).str("x").f64(1.5).str("n").u(3).str("flag").raw({0xc3}).str("xs").arr(2)
                                  .u(1).f64(2.5).str("label").str("hi").s, with(1.5, 3, true, {1, 2.5}, "hi"), ""},
      {"reverse order", B().map(4).str("xs").arr(0).str("flag").nil().str("n").u(3).str("x").f64(1.5).s,
       with(1.5, 3, std::nullopt, {}), ""},
      {"alias", B().map(2).str("ex").u(2).str("n").u(3).s, with(2, 3), ""},
      {"unknown nested key skipped", nested_unknown, with(1.5, 3), ""},
      {"integer keys in range", B().map(2).u(1).u(3).u(0).f64(1.5).s, with(1.5, 3), ""},
      {"integer key past the fields skipped", B().map(3).u(0).f64(1.5).u(5).arr(1).u(1).u(1).u(3).s, with(1.5, 3), ""},
      {"integer key as u64", B().map(2).raw({0xcf, 0, 0, 0, 0, 0, 0, 0, 1}).u(3).u(0).f64(1).s, with(1, 3), ""},
      {"signed key refused", B().map(1).raw({0xd0, 0x00}).f64(1.5).s, std::nullopt,
       "invalid type: integer `0`, expected field identifier"},
      {"negative key refused", B().map(1).raw({0xff}).f64(1.5).s, std::nullopt,
       "invalid type: integer `-1`, expected field identifier"},
      {"nil key refused", B().map(1).nil().f64(1.5).s, std::nullopt, "invalid type: unit value, expected field identifier"},
      {"map key refused", B().map(1).map(0).f64(1.5).s, std::nullopt, "invalid type: map, expected field identifier"},
      {"bin key selects", B().map(2).raw({0xc4, 0x01, 'x'}).f64(1.5).str("n").u(3).s, with(1.5, 3), ""},
      {"key not UTF-8 skipped", B().map(3).raw({0xa1, 0xff}).u(1).str("x").f64(1.5).str("n").u(3).s, with(1.5, 3), ""},
      {"duplicate by name", B().map(3).str("x").f64(1).str("n").u(3).str("x").s, std::nullopt, "duplicate field `x`"},
      {"duplicate by position", B().map(2).str("n").u(3).u(1).u(4).s, std::nullopt, "duplicate field `n`"},
      {"duplicate by alias", B().map(2).str("x").u(3).str("ex").u(4).s, std::nullopt, "duplicate field `x`"},
      {"duplicate after nil", B().map(3).str("flag").nil().str("x").u(1).str("flag").raw({0xc3}).s, std::nullopt,
       "duplicate field `flag`"},
      {"unknown key twice", B().map(4).str("q").u(1).str("q").u(2).str("x").u(1).str("n").u(3).s, with(1, 3), ""},
      // Entries in declaration order are taken at their place; any other key
      // is judged by the search, with the same outcome as out of order.
      {"in order past left-out fields", B().map(3).str("x").u(1).str("flag").raw({0xc3}).str("label").str("e").s,
       std::nullopt, "missing field `n`"},
      {"in order with an unknown key between", B().map(3).str("x").u(1).str("q").u(7).str("n").u(3).s, with(1, 3), ""},
      {"in order with a key in a wider text form", B().map(2).raw({0xd9, 0x01, 'x'}).u(1).str("n").u(3).s, with(1, 3),
       ""},
      {"in order, then the first again", B().map(6).str("x").u(1).str("n").u(3).str("flag").nil().str("xs").arr(0)
                                             .str("label").str("e").str("x").u(2).s,
       std::nullopt, "duplicate field `x`"},
      {"in order, then a passed-over field", B().map(3).str("x").u(1).str("label").str("e").str("n").u(3).s,
       with(1, 3, std::nullopt, {9.0}, "e"), ""},
      {"empty map", B().map(0).s, std::nullopt, "missing field `x`"},
      {"missing second", B().map(1).str("x").u(1).s, std::nullopt, "missing field `n`"},
      {"map count past the input", B().map(2).str("x").u(1).s, std::nullopt,
       "IO error while reading marker: failed to fill whole buffer"},
      {"array of every field", B().arr(5).f64(1.5).u(3).raw({0xc2}).arr(0).str("e").s, with(1.5, 3, false, {}, "e"), ""},
      {"array without defaulted tail", B().arr(3).f64(1.5).u(3).nil().s, with(1.5, 3), ""},
      {"array short of an optional", B().arr(2).f64(1.5).u(3).s, std::nullopt,
       "invalid length 2, expected struct Small with 5 elements"},
      {"array short of a required", B().arr(1).f64(1.5).s, std::nullopt,
       "invalid length 1, expected struct Small with 5 elements"},
      {"array too long", B().arr(6).f64(1).u(3).nil().arr(0).str("e").u(0).s, std::nullopt,
       "array had incorrect length, expected 5"},
      {"bytes as elements", B().raw({0xc4, 0x02, 0x07, 0x03}).s, std::nullopt,
       "invalid length 2, expected struct Small with 5 elements"},
      {"a byte is never an optional value", B().raw({0xc4, 0x03, 0x07, 0x03, 0x01}).s, std::nullopt,
       "invalid type: integer `1`, expected option"},
      {"empty bytes", B().raw({0xc4, 0x00}).s, std::nullopt, "invalid length 0, expected struct Small with 5 elements"},
      {"bytes cut short", B().raw({0xc4, 0x05, 0x01}).s, std::nullopt, "IO error while reading data: unexpected end of file"},
      {"nil", B().nil().s, std::nullopt, "invalid type: unit value, expected struct Small"},
      {"text", B().str("hi").s, std::nullopt, "invalid type: string \"hi\", expected struct Small"},
      {"text not UTF-8", B().raw({0xa2, 'a', 0xc3}).s, std::nullopt,
       "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
      {"extension", B().raw({0xd4, 0x01, 0x02}).s, std::nullopt, "invalid type: newtype struct, expected struct Small"},
      {"integer", B().u(7).s, std::nullopt, "invalid type: integer `7`, expected struct Small"},
      {"reserved marker", B().raw({0xc1}).s, std::nullopt, "wrong msgpack marker Reserved"},
      {"reserved inside a skipped value", B().map(1).str("q").arr(2).u(1).raw({0xc1}).s, std::nullopt,
       "wrong msgpack marker Reserved"},
      {"empty input", "", std::nullopt, "IO error while reading marker: failed to fill whole buffer"},
      // value rules
      {"float from integer", B().map(2).str("x").u(3).str("n").u(3).s, with(3, 3), ""},
      {"float from float32", B().map(2).str("x").raw({0xca, 0x3f, 0xc0, 0, 0}).str("n").u(3).s, with(1.5, 3), ""},
      {"float nil", B().map(1).str("x").nil().s, std::nullopt, "invalid type: unit value, expected f64"},
      {"float text", B().map(1).str("x").str("inf").s, std::nullopt, "wrong msgpack marker FixStr(3)"},
      {"float array", B().map(1).str("x").arr(0).s, std::nullopt, "wrong msgpack marker FixArray(0)"},
      {"u32 too large", B().map(2).str("x").u(1).str("n").raw({0xcf, 0, 0, 0, 1, 0, 0, 0, 0}).s, std::nullopt,
       "invalid value: integer `4294967296`, expected u32"},
      {"u32 negative", B().map(2).str("x").u(1).str("n").raw({0xff}).s, std::nullopt,
       "invalid value: integer `-1`, expected u32"},
      {"u32 signed form in range", B().map(2).str("x").u(1).str("n").raw({0xd1, 0x00, 0x05}).s, with(1, 5), ""},
      {"u32 float", B().map(2).str("x").u(1).str("n").f64(2).s, std::nullopt,
       "invalid type: floating point `2.0`, expected u32"},
      {"boolean integer", B().map(1).str("flag").u(1).s, std::nullopt, "invalid type: integer `1`, expected a boolean"},
      {"list from bytes", B().map(3).str("xs").raw({0xc4, 0x03, 1, 2, 3}).str("x").u(1).str("n").u(3).s,
       with(1, 3, std::nullopt, {1, 2, 3}), ""},
      {"list of a text", B().map(1).str("xs").str("a").s, std::nullopt, "invalid type: string \"a\", expected a sequence"},
      {"list with a text", B().map(1).str("xs").arr(1).str("a").s, std::nullopt, "wrong msgpack marker FixStr(1)"},
      {"list of nil", B().map(1).str("xs").nil().s, std::nullopt, "invalid type: unit value, expected a sequence"},
      {"list announcing 4 billion", B().map(1).str("xs").raw({0xdd, 0xff, 0xff, 0xff, 0xff}).u(1).s, std::nullopt,
       "IO error while reading marker: failed to fill whole buffer"},
      {"string from bin", B().map(3).str("label").raw({0xc4, 0x01, 'z'}).str("x").u(1).str("n").u(3).s,
       with(1, 3, std::nullopt, {9.0}, "z"), ""},
      {"string from bin not UTF-8", B().map(1).str("label").raw({0xc4, 0x01, 0xff}).s, std::nullopt,
       "invalid value: byte array, expected a string"},
      {"string not UTF-8", B().map(1).str("label").raw({0xa3, 'a', 0xe2, 0x28}).s, std::nullopt,
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"string integer", B().map(1).str("label").u(4).s, std::nullopt, "invalid type: integer `4`, expected a string"},
      {"string cut short", B().map(1).str("label").raw({0xd9, 0x09, 'a'}).s, std::nullopt,
       "IO error while reading data: unexpected end of file"},
      {"length field cut short", B().map(1).str("label").raw({0xda, 0x00}).s, std::nullopt,
       "IO error while reading data: failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Small> got = record_from_msgpack<Small>(c.bytes);
    // A present `want` means that the input must be read; otherwise the failure text must match
    // exactly.
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

// A record written by the writer reads back in both of its forms, and every
// cut of its bytes is refused (never read as something else, never a crash).
TEST(MsgpackRecordReader, RoundTripAndEveryTruncation) {
  // The values are chosen to need care: a negative zero, an integer too large for 16 bits, and a
  // text with a two-byte character.
  const Small v = with(-0.0, 70000, true, {1e300, -2.5}, "naïve");
  for (bool maps : {true, false}) {
    // The second pass writes the same record as an array, where the position alone names a field.
    Result<std::string> bytes = record_to_msgpack(v, {.records_as_maps = maps});
    ASSERT_TRUE(bytes.ok());
    Result<Small> back = record_from_msgpack<Small>(*bytes);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, v);
    // The comparison above treats -0.0 and 0.0 as equal, so the sign needs its own check.
    EXPECT_TRUE(std::signbit(back->x));
    // Starts with the empty input and stops one byte short of the whole.
    for (std::size_t k = 0; k < bytes->size(); ++k) {
      Result<Small> cut = record_from_msgpack<Small>(std::string_view(*bytes).substr(0, k));
      ASSERT_FALSE(cut.ok()) << k;
      // The rest of the message depends on whether the cut falls on a marker, a number or a
      // payload, so just the common beginning is compared.
      EXPECT_TRUE(cut.error().message.starts_with("IO error while reading")) << cut.error().message;
    }
  }
}

TEST(MsgpackRecordReader, VariantsAndSurplusPayloadBytes) {
  struct V {
    std::string bytes;
    std::optional<Color> want;
    std::string error;
  };
  // A variant without payload may come as a bare name, a bare index, or a map of one entry whose
  // value is nil. A byte string counts as a name, so c4 01 01 is looked up as the one-character
  // name \x01 and not as index 1. Signed integers are refused as indexes, and a map of two entries
  // is refused whatever it holds.
  const std::vector<V> cases = {
      {B().str("green").s, Color::green, ""},
      {B().u(1).s, Color::green, ""},
      {B().map(1).str("red").nil().s, Color::red, ""},
      {B().map(1).u(1).nil().s, Color::green, ""},
      {B().map(1).str("red").u(1).s, std::nullopt, "wrong msgpack marker FixPos(1)"},
      {B().str("blue").s, std::nullopt, "unknown variant `blue`, expected `red` or `green`"},
      {B().u(5).s, std::nullopt, "invalid value: integer `5`, expected variant index 0 <= i < 2"},
      {B().raw({0xff}).s, std::nullopt, "invalid type: integer `-1`, expected variant identifier"},
      {B().raw({0xa2, 'r', 0xff}).s, std::nullopt,
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {B().map(2).str("red").nil().str("red").nil().s, std::nullopt, "array had incorrect length, expected 2"},
      {B().nil().s, std::nullopt, "invalid type: unit value, expected variant identifier"},
      {B().raw({0xc4, 0x03, 'r', 'e', 'd'}).s, Color::red, ""},
      {B().raw({0xc4, 0x01, 'r'}).s, std::nullopt, "unknown variant `r`, expected `red` or `green`"},
      {B().raw({0xc4, 0x01, 0x01}).s, std::nullopt, "unknown variant `\x01`, expected `red` or `green`"},
  };
  for (const V& c : cases) {
    SCOPED_TRACE(c.error);
    // The form entry point takes a span of bytes, so the string's characters are viewed as
    // unsigned bytes without a copy.
    Result<Color> got = form_from_msgpack<form::Word<Color>>(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()));
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, c.error);
    }
  }
  // A list or a map where the variant's name or index stands spends one
  // level of the budget before it is refused, so at the limit it is too deep.
  struct Deep {
    std::string bytes;
    std::uint16_t budget;
    std::string error;
  };
  // A container needs a budget of at least 2, as the last level cannot be spent. The limit is the
  // same whether the list stands alone or as the key of a one-entry map: with budget 2 the type is
  // still named, so the outer map has taken no level by the time its key is refused.
  const std::vector<Deep> deep = {
      {B().arr(1).u(0).s, 2, "invalid type: sequence, expected variant identifier"},
      {B().arr(1).u(0).s, 1, "depth limit exceeded"},
      {B().map(1).arr(0).nil().s, 2, "invalid type: sequence, expected variant identifier"},
      {B().map(1).arr(0).nil().s, 1, "depth limit exceeded"},
      {B().map(1).map(0).nil().s, 2, "invalid type: map, expected variant identifier"},
      {B().map(1).map(0).nil().s, 1, "depth limit exceeded"},
      {B().map(1).raw({0xdc, 0, 1}).u(0).nil().s, 2, "invalid type: sequence, expected variant identifier"},
      {B().map(1).raw({0xde, 0, 0}).nil().s, 1, "depth limit exceeded"},
  };
  for (const Deep& c : deep) {
    SCOPED_TRACE(c.error);
    // Built directly with a chosen budget, which puts the limit within reach of inputs a few bytes
    // long.
    MsgpackReader r(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()),
                    c.budget);
    try {
      form::Word<Color>::read(r);
      // Reached when the read wrongly succeeds; the loop then goes on to the next case.
      ADD_FAILURE() << "read";
    } catch (const ReadError& e) {
      EXPECT_EQ(e.message, c.error);
    }
  }
  // A record from a byte payload: surplus bytes are ignored; an array with
  // a surplus element is refused.
  Result<Two> two = record_from_msgpack<Two>(B().raw({0xc4, 0x03, 0x01, 0x02, 0x03}).s);
  ASSERT_TRUE(two.ok()) << two.error().message;
  // The payload bytes 1 and 2 fill the two fields in order, and the 3 is left over.
  EXPECT_EQ(*two, (Two{1.0, 2}));
  // The same three numbers as an array: the announced count now exceeds the fields, and that is an
  // error.
  Result<Two> long_array = record_from_msgpack<Two>(B().arr(3).u(1).u(2).u(3).s);
  ASSERT_FALSE(long_array.ok());
  EXPECT_EQ(long_array.error().message, "array had incorrect length, expected 2");
}

// Buffered content keeps what a reader may look at: an unsigned integer's
// width, a byte string as such, and a map's keys as values, so a record read
// from a buffered map keys its fields by text, bytes or a position stored in
// 8 or 64 bits (such records refuse keys that name no field).
TEST(MsgpackReader, BufferedWidthsBytesAndKeys) {
  // Buffers one whole value and hands it back, so the checks look at the value after its reader is
  // gone.
  auto buffered = [](const std::string& bytes) {
    MsgpackReader r(bytes);
    return r.read_buffered_value();
  };
  // These five lines store the same 7 in different forms: the width comes from the marker and not
  // from the size of the number, and the one-byte form counts as 8 bits.
  EXPECT_EQ(buffered(B().u(7).s).bits, 8);
  EXPECT_EQ(buffered(B().raw({0xcc, 7}).s).bits, 8);
  EXPECT_EQ(buffered(B().raw({0xcd, 0, 7}).s).bits, 16);
  EXPECT_EQ(buffered(B().raw({0xce, 0, 0, 0, 7}).s).bits, 32);
  EXPECT_EQ(buffered(B().raw({0xcf, 0, 0, 0, 0, 0, 0, 0, 7}).s).bits, 64);
  // The second byte is not valid UTF-8, yet the content is kept unchanged because it is held as
  // bytes and not as text.
  const json::Value bin = buffered(B().raw({0xc4, 2, 'h', 0xff}).s);
  EXPECT_EQ(bin.kind, json::Value::Kind::Bytes);
  EXPECT_EQ(bin.s, "h\xff");
  EXPECT_EQ(bin.unexpected().describe(), "byte array");

  struct K {
    std::string name;
    std::string bytes;
    std::string want;  // the record as JSON, or the failure
  };
  // A position is accepted when it was stored in 8 or 64 bits, the one-byte form included; the 16
  // and 32 bit forms are refused even where the number names a field. An unknown key given as
  // bytes is shown with the replacement character, whose UTF-8 bytes are ef bf bd, in place of the
  // byte that cannot be printed.
  const std::vector<K> cases = {
      {"bin key and fixint position", B().map(2).raw({0xc4, 1, 'a'}).f64(1.5).u(1).u(2).s, "{\"a\":1.5,\"b\":2}"},
      {"uint 8 and uint 64 positions", B().map(2).raw({0xcc, 0}).u(3).raw({0xcf, 0, 0, 0, 0, 0, 0, 0, 1}).u(4).s,
       "{\"a\":3.0,\"b\":4}"},
      {"a position past the fields", B().map(3).u(2).u(9).str("a").u(1).str("b").u(2).s,
       "invalid value: integer `2`, expected field index 0 <= i < 2"},
      {"unknown bytes", B().map(3).raw({0xc4, 1, 0xff}).u(9).str("a").u(1).str("b").u(2).s,
       "unknown field `\xef\xbf\xbd`, expected `a` or `b`"},
      {"uint 16 position", B().map(1).raw({0xcd, 0, 0}).u(1).s, "invalid type: integer `0`, expected field identifier"},
      {"uint 32 position", B().map(1).raw({0xce, 0, 0, 0, 1}).u(1).s,
       "invalid type: integer `1`, expected field identifier"},
      {"signed position", B().map(1).raw({0xd0, 0}).u(1).s, "invalid type: integer `0`, expected field identifier"},
      {"a list as key", B().map(1).arr(0).u(1).s, "invalid type: sequence, expected field identifier"},
      {"same field by name and position", B().map(2).str("b").u(1).u(1).u(2).s, "duplicate field `b`"},
  };
  for (const K& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value v = buffered(c.bytes);
    ASSERT_EQ(v.kind, json::Value::Kind::Object);
    try {
      // Success and failure are compared with the same string. A record read by mistake gives
      // JSON, which cannot equal a failure text, so no separate flag is needed.
      EXPECT_EQ(record_to_json(read_record_entries<Two>(v.entries)), c.want);
    } catch (const ReadError& e) {
      EXPECT_EQ(e.message, c.want);
    }
  }
}

// Builds `depth` arrays, one inside the other: each but the innermost holds one element. A depth
// of 3 gives 91 91 90. The depth must be at least 1, or the count of outer arrays would go below
// zero.
std::string nested_arrays(int depth) {
  std::string s(static_cast<std::size_t>(depth - 1), static_cast<char>(0x91));
  s.push_back(static_cast<char>(0x90));
  return s;
}

TEST(MsgpackReader, NestingBudget) {
  // One less than the full budget of 1024, because the last level cannot be spent; one array more
  // is refused.
  const std::string ok_depth = nested_arrays(1023);
  const std::string too_deep = nested_arrays(1024);
  {
    MsgpackReader r(ok_depth);
    r.skip_value();
    // Each level taken on the way in has to be given back on the way out, or values read later
    // would have less room.
    EXPECT_EQ(r.budget(), MsgpackReader::kDepthBudget);
    EXPECT_EQ(r.bytes_left(), 0U);
  }
  {
    MsgpackReader r(too_deep);
    try {
      r.skip_value();
      FAIL();
    } catch (const ReadError& e) {
      EXPECT_EQ(e.message, "depth limit exceeded");
    }
  }
  // The record's own map counts: 1022 more levels under an unknown key read.
  const std::string head = B().map(3).str("x").u(1).str("n").u(3).str("q").s;
  // The record's map takes one level and the arrays 1022, which makes the 1023 that still fit.
  EXPECT_TRUE(record_from_msgpack<Small>(head + nested_arrays(1022)).ok());
  Result<Small> deep = record_from_msgpack<Small>(head + nested_arrays(1023));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message, "depth limit exceeded");
  // Buffered values count their nesting in the same budget.
  MsgpackReader buffered(too_deep);
  EXPECT_THROW(buffered.read_buffered_value(), ReadError);
  MsgpackReader fine(ok_depth);
  EXPECT_EQ(fine.read_buffered_value().kind, json::Value::Kind::Array);
}

TEST(MsgpackReader, MarkerNamesAndUtf8Faults) {
  EXPECT_EQ(Marker::of(0x05).name(), "FixPos(5)");
  // Small negative integers are the byte itself read as signed: 0xfd is -3.
  EXPECT_EQ(Marker::of(0xfd).name(), "FixNeg(-3)");
  EXPECT_EQ(Marker::of(0x82).name(), "FixMap(2)");
  EXPECT_EQ(Marker::of(0xdc).name(), "Array16");
  EXPECT_EQ(Marker::of(0xc4).name(), "Bin8");
  EXPECT_EQ(Marker::of(0xd8).name(), "FixExt16");
  struct U {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  // The message is "incomplete" when the bytes end inside a sequence that was good so far, and
  // "invalid" when a wrong byte follows. The length given counts the good part before that byte:
  // f0 9f 98 41 has three such bytes. For ed a0 80, a surrogate, and c0 80, an overlong form, the
  // second byte is already not allowed, so the length is 1.
  const std::vector<U> cases = {
      {{'a', 0x80}, "invalid utf-8 sequence of 1 bytes from index 1"},
      {{0xe2, 0x82}, "incomplete utf-8 byte sequence from index 0"},
      {{'x', 0xe2, 0x82, 'a'}, "invalid utf-8 sequence of 2 bytes from index 1"},
      {{0xf0, 0x9f, 0x98, 0x41}, "invalid utf-8 sequence of 3 bytes from index 0"},
      {{0xed, 0xa0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {{0xc0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const U& c : cases) {
    EXPECT_EQ(msgpack_error::invalid_utf8(c.bytes), "string found to be invalid utf8: " + c.text);
  }
}

TEST(MsgpackReader, TaggedFloatsAndSkippedPayloads) {
  // Reads one float that may be written as a tag, from a fresh reader for every call.
  auto tagged = [](const std::string& bytes) {
    MsgpackReader r(bytes);
    return r.read_tagged_f64();
  };
  EXPECT_EQ(tagged(B().str("-inf").s), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(tagged(B().str("nan").s)));
  EXPECT_EQ(tagged(B().u(4).s), 4.0);
  try {
    tagged(B().str("Inf").s);
    FAIL();
  } catch (const ReadError& e) {
    // A text that is no tag is quoted back; the nil below is refused by its type instead, with
    // another wording.
    EXPECT_EQ(e.message, "expected a number or \"inf\"/\"-inf\"/\"nan\", got \"Inf\"");
  }
  try {
    tagged(B().nil().s);
    FAIL();
  } catch (const ReadError& e) {
    EXPECT_EQ(e.message, "invalid type: unit value, expected a number, or \"inf\" / \"-inf\" / \"nan\"");
  }
  // Skipped text is not checked as UTF-8; its payload must be there.
  const std::string two = B().raw({0xa1, 0xff, 0xc7, 0x02, 0x05, 1, 2}).s;
  MsgpackReader r(two);
  r.skip_value();
  r.skip_value();
  EXPECT_EQ(r.bytes_left(), 0U);
  // Announces five payload bytes and supplies one.
  const std::string short_ext = B().raw({0xc7, 0x05, 0x05, 1}).s;
  MsgpackReader cut(short_ext);
  EXPECT_THROW(cut.skip_value(), ReadError);
}

}  // namespace
}  // namespace kestrune::codec

namespace kestrune::codec {
namespace {

// A skip takes exactly one whole value of every form, leaves the budget as it
// found it, and refuses a cut or bad value with the text of the fault where
// it stands, inside containers as at the top.
TEST(MsgpackReader, SkipsEveryFormAndNamesEachFault) {
  // An array with the 16-bit count 34, followed by exactly that many values, one for almost every
  // marker form. The count must be changed together with the elements: too low leaves bytes
  // behind, too high makes the skip take the byte appended below.
  const std::string every_form =
      B().raw({0xdc, 0, 34, 0x05, 0xe0, 0xc0, 0xc2, 0xc3})
          .raw({0xcc, 1, 0xcd, 1, 2, 0xce, 1, 2, 3, 4, 0xcf, 1, 2, 3, 4, 5, 6, 7, 8})
          .raw({0xd0, 1, 0xd1, 1, 2, 0xd2, 1, 2, 3, 4, 0xd3, 1, 2, 3, 4, 5, 6, 7, 8})
          .raw({0xca, 0, 0, 0, 0}).f64(2.5)
          .raw({0xd9, 2, 'a', 'b', 0xda, 0, 1, 'c', 0xdb, 0, 0, 0, 1, 'd'})
          .raw({0xc4, 1, 9, 0xc5, 0, 0, 0xc6, 0, 0, 0, 1, 9})
          .raw({0xd4, 1, 9, 0xd5, 1, 9, 9, 0xd6, 1, 9, 9, 9, 9})
          .raw({0xd7, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xd8, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})
          .raw({0xc7, 1, 7, 9, 0xc8, 0, 0, 7, 0xc9, 0, 0, 0, 1, 7, 9})
          .raw({0xdc, 0, 2, 0x90, 0x80, 0xdd, 0, 0, 0, 0})
          .raw({0xde, 0, 1, 0xa1, 'k', 0x81, 0x01, 0x91, 0xc0, 0xdf, 0, 0, 0, 0})
          .raw({0xa1, 0xff}).s;
  {
    const std::string and_more = every_form + "\x07";
    MsgpackReader r(and_more);
    r.skip_value();
    // The appended 07 must still be there, which shows that the skip stopped at the end of the
    // array.
    EXPECT_EQ(r.bytes_left(), 1U);
    EXPECT_EQ(r.budget(), MsgpackReader::kDepthBudget);
  }
  // Three wordings for three places of a cut: a missing marker, a number or length cut short, and
  // a payload that is shorter than announced.
  const std::string marker = "IO error while reading marker: failed to fill whole buffer";
  const std::string data = "IO error while reading data: failed to fill whole buffer";
  const std::string eof = "IO error while reading data: unexpected end of file";
  struct K {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // Most faults stand inside a container, so they are met partway through the walk. The last two
  // cases put an empty map or a small extension below 1023 arrays: both need a level of their own
  // even though they hold no further values.
  const std::vector<K> cases = {
      {"nothing", "", marker},
      {"array cut before an element", B().arr(2).u(1).s, marker},
      {"map cut before a value", B().map(1).str("k").s, marker},
      {"number cut", B().arr(1).raw({0xcf, 1, 2}).s, data},
      {"length cut", B().arr(1).raw({0xda, 0}).s, data},
      {"container count cut", B().arr(1).raw({0xdd, 0, 0}).s, data},
      {"text cut", B().arr(1).raw({0xd9, 3, 'a'}).s, eof},
      {"bin cut", B().arr(1).raw({0xc6, 0, 0, 0, 2, 1}).s, eof},
      {"ext without its type", B().arr(1).raw({0xc7, 0}).s, eof},
      {"fixext cut", B().arr(1).raw({0xd6, 1, 2}).s, eof},
      {"reserved deep inside", B().arr(2).u(1).map(1).str("k").arr(1).raw({0xc1}).s, "wrong msgpack marker Reserved"},
      // Runs of floats and small integers are passed over at once; a fault
      // inside or right after one is named as the walk names it.
      {"float cut inside a run", B().arr(3).f64(1).u(2).raw({0xcb, 1, 2}).s, data},
      {"float cut at the end of a run", B().arr(4).f64(1).f64(2).u(3).raw({0xcb}).s, data},
      {"run cut before its last", B().arr(3).f64(1).u(2).s, marker},
      {"reserved after a run", B().arr(3).u(1).f64(2).raw({0xc1}).s, "wrong msgpack marker Reserved"},
      {"run then a cut map value", B().arr(2).arr(3).u(1).u(2).u(3).map(1).str("k").s, marker},
      {"a map one level too deep", nested_arrays(1024).substr(0, 1023) + B().map(0).s, "depth limit exceeded"},
      {"an ext one level too deep", nested_arrays(1024).substr(0, 1023) + B().raw({0xd4, 1, 2}).s,
       "depth limit exceeded"},
  };
  for (const K& c : cases) {
    SCOPED_TRACE(c.name);
    MsgpackReader r(c.bytes);
    try {
      r.skip_value();
      FAIL();
    } catch (const ReadError& e) {
      EXPECT_EQ(e.message, c.error);
    }
    // The search's skip says no, and stops within the bytes, no further
    // than the skip's fault (before it, or at the input's end).
    MsgpackReader t(c.bytes);
    // try_skip_value reports the refusal by its result, so no handler is needed around it.
    EXPECT_FALSE(t.try_skip_value());
    EXPECT_LE(t.bytes_left(), c.bytes.size());
  }
  // Where skip_value takes a value, so does the search's skip, to the same
  // byte; with a marker in the slot as without.
  for (const std::string& whole : {every_form + "\x07", B().arr(2).u(1).u(2).u(3).s, nested_arrays(1023)}) {
    MsgpackReader a(whole);
    MsgpackReader b(whole);
    a.skip_value();
    EXPECT_TRUE(b.try_skip_value());
    EXPECT_EQ(b.bytes_left(), a.bytes_left());
    MsgpackReader slot(whole);
    // After the peek the value's first marker has already been taken from the input into the slot;
    // the skip must use it instead of reading another one.
    slot.peek_marker();
    EXPECT_TRUE(slot.try_skip_value());
    EXPECT_EQ(slot.bytes_left(), a.bytes_left());
  }
  {
    const std::string cut = B().arr(2).u(1).s;
    MsgpackReader slot(cut);
    slot.peek_marker();
    EXPECT_FALSE(slot.try_skip_value());
  }
  // A run that ends a container closes it and its enclosing ones.
  {
    // The list is [[1.0, 2, 3.0], {a: [1, 2.0], b: 5}]. Its final 5 completes both the map and the
    // outer array, so two levels must be given back at once.
    const std::string runs =
        B().arr(2).arr(3).f64(1).u(2).f64(3).map(2).str("a").arr(2).u(1).f64(2).str("b").u(5).s + "\x07";
    MsgpackReader r(runs);
    r.skip_value();
    EXPECT_EQ(r.bytes_left(), 1U);
    EXPECT_EQ(r.budget(), MsgpackReader::kDepthBudget);
  }
  // The deepest of each is taken.
  for (const std::string& last : {B().map(0).s, B().raw({0xd4, 1, 2}).s}) {
    // 1022 open arrays and then the last value as level 1023, one less than in the two refused
    // cases above.
    const std::string bytes = nested_arrays(1023).substr(0, 1022) + last;
    MsgpackReader r(bytes);
    r.skip_value();
    EXPECT_EQ(r.bytes_left(), 0U);
  }
  // A second look keeps the budget it is given: a level less than the first
  // reader had, and the deepest value that one took is refused.
  const std::string deepest = nested_arrays(1023);
  MsgpackReader second(std::span(reinterpret_cast<const std::uint8_t*>(deepest.data()), deepest.size()),
                       MsgpackReader::kDepthBudget - 1);
  EXPECT_THROW(second.skip_value(), ReadError);
  // A marker waiting in the slot is the value's first.
  const std::string three = B().arr(2).u(1).u(2).u(3).s;
  // The array takes 1 and 2, so the 3 is the byte that has to remain after the skip.
  MsgpackReader slot(three);
  slot.peek_marker();
  slot.skip_value();
  EXPECT_EQ(slot.bytes_left(), 1U);
}

}  // namespace
}  // namespace kestrune::codec

namespace kestrune::codec {
namespace {

// What a read gives, as text: its value and the bytes it left, or its refusal.
template <class Read>
std::string outcome(const std::string& bytes, std::uint16_t budget, Read read) {
  MsgpackReader r(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), budget);
  try {
    // Read in a statement of its own because the order in which call arguments are evaluated is
    // not fixed, and the bytes and budget must be those left after the read.
    const std::string got = read(r);
    return fmt::format("{} ({} left, budget {})", got, r.bytes_left(), r.budget());
  } catch (const ReadError& e) {
    // A refusal is compared by its message alone; how far the reader got is not part of the
    // outcome.
    return e.message;
  }
}

// The common forms read straight from the bytes give what the general way
// gives, and every refusal stays the general way's: cut bytes, a value past
// its range, a head with no level left to spend.
TEST(MsgpackReader, CommonFormsReadAsEveryOther) {
  constexpr std::uint16_t kFull = MsgpackReader::kDepthBudget;
  const auto f64 = [](MsgpackReader& r) { return fmt::format("{}", r.read_f64()); };
  const auto tagged = [](MsgpackReader& r) { return fmt::format("{}", r.read_tagged_f64()); };
  // The first argument is the largest value allowed and the second the description used in the
  // refusal, so 101 fails with "expected u8 up to 100".
  const auto u8 = [](MsgpackReader& r) { return fmt::format("{}", r.read_unsigned(100, "u8 up to 100")); };
  const auto key = [](MsgpackReader& r) {
    const MsgKey k = r.read_key();
    return fmt::format("{}{}", k.is_text ? "text " : "", k.bytes);
  };
  // Reads the head and none of the elements. The level taken for the list is still held when the
  // outcome is written, hence a budget of 1023 out of 1024.
  const auto seq = [](MsgpackReader& r) { return fmt::format("seq of {}", r.begin_seq("a list").count); };
  // As with the list, only the map's head is read, so its level shows as taken.
  const auto rec = [](MsgpackReader& r) {
    const MsgRecordHead h = r.begin_record("struct R");
    return fmt::format("{} of {}", h.form == MsgRecordHead::Form::Map ? "map" : "other", h.count);
  };
  struct K {
    std::string name;
    std::string bytes;
    std::uint16_t budget;
    std::function<std::string(MsgpackReader&)> read;
    std::string want;
  };
  const std::string data = "IO error while reading data: failed to fill whole buffer";
  // Each common form comes beside its edges. Eight bytes of a float are the marker and seven of
  // its eight value bytes; dc 01 00 is a list with a 16-bit count of 256. A head met with budget 1
  // is refused, while with budget 2 it is taken and leaves 1.
  const std::vector<K> cases = {
      {"float", B().f64(-2.5).u(1).s, kFull, f64, "-2.5 (1 left, budget 1024)"},
      {"float cut", B().f64(-2.5).s.substr(0, 8), kFull, f64, data},
      {"small integer as float", B().u(7).s, kFull, f64, "7 (0 left, budget 1024)"},
      {"tagged float", B().f64(0.25).s, kFull, tagged, "0.25 (0 left, budget 1024)"},
      {"tagged text", B().str("-inf").s, kFull, tagged, "-inf (0 left, budget 1024)"},
      {"count", B().u(100).s, kFull, u8, "100 (0 left, budget 1024)"},
      {"count past its range", B().u(101).s, kFull, u8, "invalid value: integer `101`, expected u8 up to 100"},
      {"key", B().str("ab").u(1).s, kFull, key, "text ab (1 left, budget 1024)"},
      {"key cut", B().str("ab").s.substr(0, 2), kFull, key, "IO error while reading data: unexpected end of file"},
      {"list", B().arr(3).s, kFull, seq, "seq of 3 (0 left, budget 1023)"},
      {"long list", B().raw({0xdc, 1, 0}).s, kFull, seq, "seq of 256 (0 left, budget 1023)"},
      {"long list cut", B().raw({0xdc, 1}).s, kFull, seq, data},
      {"list without a level", B().arr(3).s, 1, seq, "depth limit exceeded"},
      {"list with its last level", B().arr(3).s, 2, seq, "seq of 3 (0 left, budget 1)"},
      {"record", B().map(2).s, kFull, rec, "map of 2 (0 left, budget 1023)"},
      {"long record", B().raw({0xde, 0, 20}).s, kFull, rec, "map of 20 (0 left, budget 1023)"},
      {"record without a level", B().map(2).s, 1, rec, "depth limit exceeded"},
  };
  for (const K& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.bytes, c.budget, c.read), c.want);
  }
}


// The same float forms with no claim to plain runs: each list is read
// element by element, the general way.
struct OneByOneF64 {
  using type = double;
  template <class R>
  static double read(R& r) {
    return r.read_f64();
  }
};
// The counterpart for tagged floats, where the text "inf" is a value and not a refusal.
struct OneByOneTaggedF64 {
  using type = double;
  template <class R>
  static double read(R& r) {
    return r.read_tagged_f64();
  }
};

// A list of floats taken whole gives what the general way gives from the
// same bytes into a list that held something: the values to the bit, the
// bytes and nesting left, or the same refusal.
TEST(MsgpackReader, WholeFloatListsReadAsElementByElement) {
  constexpr std::uint16_t kFull = MsgpackReader::kDepthBudget;
  // The argument serves for its type alone. The result is a reader function for outcome(), so two
  // element forms can be run over the same bytes and compared as text.
  const auto list_of = [](auto elem) {
    using Elem = decltype(elem);
    return [](MsgpackReader& r) {
      // Starts with four old values: if the read left any of them in place or appended to them,
      // the count and the items printed below would show it.
      std::vector<double> out{7.0, 8.0, 9.0, 10.0};
      read_list_into<Elem>(r, "a list of floats", out);
      std::string text = fmt::format("{} items:", out.size());
      // Sixteen hex digits of the bit pattern, so that -0.0 and a NaN are compared exactly.
      for (double v : out) text += fmt::format(" {:016x}", std::bit_cast<std::uint64_t>(v));
      return text;
    };
  };
  // Twenty elements do not fit the short head, which ends at 15, so the 16-bit count is written by
  // hand. The values run from -1.0 to 0.9.
  B twenty = B().raw({0xdc, 0, 20});
  for (int k = 0; k < 20; ++k) twenty.f64(k * 0.1 - 1.0);
  struct K {
    std::string name;
    std::string bytes;
    std::uint16_t budget;
  };
  // Several inputs have the size of a plain float list but are not one. Two floats take 18 bytes,
  // and the case with the small integer first still has 19 after its head, so checking the size is
  // not enough and the markers must be looked at. The eight-letter text fills nine bytes, just
  // like a float. The cut to 15 bytes leaves the head, one whole float, and the marker and four
  // bytes of the second.
  const std::vector<K> cases = {
      {"floats", B().arr(3).f64(1.5).f64(-0.0).f64(std::numeric_limits<double>::quiet_NaN()).u(4).s, kFull},
      {"empty", B().arr(0).s, kFull},
      {"long head", twenty.s, kFull},
      {"long head cut in its last float", twenty.s.substr(0, twenty.s.size() - 1), kFull},
      {"long head cut in its count", B().raw({0xdc, 0}).s, kFull},
      {"cut in a float", B().arr(2).f64(1.0).f64(2.0).s.substr(0, 15), kFull},
      {"cut before an element", B().arr(2).f64(1.0).s, kFull},
      {"a small integer among floats", B().arr(3).f64(1.0).u(5).f64(2.0).s, kFull},
      {"a small integer first, bytes enough for floats", B().arr(2).u(5).f64(1.0).f64(2.0).s, kFull},
      {"a text of a float's length first", B().arr(2).str("abcdefgh").f64(1.0).s, kFull},
      {"a text among floats", B().arr(2).f64(1.0).str("inf").s, kFull},
      {"a null among floats", B().arr(2).nil().f64(1.0).s, kFull},
      {"not a list", B().f64(1.0).s, kFull},
      {"bytes of a bin", B().raw({0xc4, 2, 1, 2}).s, kFull},
      {"no level left", B().arr(1).f64(1.0).s, 1},
      {"its last level", B().arr(1).f64(1.0).s, 2},
      {"nothing", std::string(), kFull},
  };
  for (const K& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.bytes, c.budget, list_of(form::F64{})), outcome(c.bytes, c.budget, list_of(OneByOneF64{})));
    EXPECT_EQ(outcome(c.bytes, c.budget, list_of(form::TaggedF64{})),
              outcome(c.bytes, c.budget, list_of(OneByOneTaggedF64{})));
    // This form is held to the plain float's reference, so a nil among the floats must have the
    // same outcome in both.
    EXPECT_EQ(outcome(c.bytes, c.budget, list_of(form::NanNullF64{})),
              outcome(c.bytes, c.budget, list_of(OneByOneF64{})));
  }
}

TEST(MsgpackRecordReader, RecordsReadInPlaceStartFromTheirBlanks) {
  // If one of these changed, the cases below would still run but would no longer cover both ways
  // of starting a record.
  static_assert(blank_is_fresh<Plain> && !blank_is_fresh<Blanked> && !blank_is_fresh<Filled>);
  struct K {
    std::string name;
    std::string bytes;
    // Changes just what the input should change; an empty function marks a case that must be
    // refused.
    std::function<void(Holder&)> want;  // applied to a fresh Holder
    std::string error;
  };
  const std::vector<K> cases = {
      {"list elements", B().map(3).str("plains").arr(2).map(0).map(1).str("xs").arr(1).u(4).str("blanks").arr(2)
                           .map(0).map(1).str("n").u(1).str("filled").arr(1).map(1).str("n").u(2).s,
       [](Holder& h) {
         // The second element sends `xs` alone, so its `a` must still come from the defaults, as
         // 1.5.
         h.plains = {Plain{}, Plain{1.5, {4.0}}};
         // The empty map gives 7 from the declared blank and not the 0 of a fresh element.
         h.blanks = {Blanked{7}, Blanked{1}};
         // `n` is sent and `d` is not, so `d` takes its absent value of 2.5.
         h.filled = {Filled{2, 2.5}};
       }, ""},
      {"variant over another alternative", B().map(1).str("pick").map(1).str("P").map(1).str("a").u(2).s,
       [](Holder& h) { h.pick = Plain{2.0, {}}; }, ""},
      {"variant over its own alternative", B().map(1).str("pick").map(1).str("B").map(0).s,
       [](Holder& h) { h.pick = Blanked{7}; }, ""},
      {"variant payload missing", B().map(1).str("pick").str("P").s, nullptr,
       "invalid type: unit variant, expected struct Plain"},
      {"optional records", B().map(2).str("maybe").map(0).str("maybe_filled").map(1).str("n").u(5).s,
       [](Holder& h) {
         // An empty map is a present record with default values; null, in the next case, leaves
         // the optional empty.
         h.maybe = Plain{};
         h.maybe_filled = Filled{5, 2.5};
       }, ""},
      {"optional records null", B().map(2).str("maybe").nil().str("maybe_filled").nil().s, [](Holder&) {}, ""},
      {"pair", B().map(1).str("pair").arr(2).u(9).map(1).str("xs").arr(2).u(1).u(2).s,
       [](Holder& h) { h.pair = {9, Plain{1.5, {1.0, 2.0}}}; }, ""},
      {"list element refused", B().map(1).str("plains").arr(2).map(0).map(1).str("a").str("x").s, nullptr,
       "wrong msgpack marker FixStr(1)"},
  };
  for (const K& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Holder> got = record_from_msgpack<Holder>(c.bytes);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      // A fresh Holder keeps Blanked{3} in `pick`, so the cases that do not send that field also
      // check that it was left alone.
      Holder want;
      c.want(want);
      EXPECT_TRUE(got.value() == want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace kestrune::codec

namespace kestrune::codec {
namespace {

// Where one whole value starting at `at` ends, by the format alone, or none
// where it is cut or holds a reserved marker. Depth is left out: the values
// below nest a few levels at most.
std::optional<std::size_t> value_end(std::span<const std::uint8_t> d, std::size_t at) {
  // `at` is compared with the size first, because the unsigned subtraction would otherwise wrap
  // around.
  auto has = [&](std::size_t n) { return at <= d.size() && d.size() - at >= n; };
  // Does no bounds check of its own; the caller has to make sure that `width` bytes are there.
  auto big_endian = [&](std::size_t from, int width) {
    std::uint64_t n = 0;
    for (int k = 0; k < width; ++k) n = (n << 8) | d[from + static_cast<std::size_t>(k)];
    return n;
  };
  if (!has(1)) return std::nullopt;
  const std::uint8_t b = d[at];
  // How many nested values follow the head. It stays 0 for a byte below that stands for an empty
  // container.
  std::uint64_t values = 0;
  std::size_t head = 1;
  if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) return at + 1;
  if (b == 0xc1) return std::nullopt;
  // The low five bits are the text's length: a2 at position 0 ends at 3 when two more bytes are
  // present.
  if (b >= 0xa0 && b <= 0xbf) return has(1 + (b & 0x1f)) ? std::optional(at + 1 + (b & 0x1f)) : std::nullopt;
  if (b >= 0x80 && b <= 0x9f) {
    // The low four bits are the count, and a map has two values for each entry: 82 is followed by
    // four values.
    values = (b & 0x0f) * (b < 0x90 ? 2 : 1);
  } else {
    // Markers 0xc4..0xdf: how wide the length or number is, and what follows.
    struct Head {
      std::uint8_t marker;
      int width;
      char follows;  // 'n' number, 'p' payload, 'x' ext (type byte + payload), 'a' values, 'm' pairs
      std::uint64_t fixed;
    };
    // Indexed by the marker minus 0xc4, so the rows must stay in marker order without gaps up to
    // 0xdf. A width of 0 means that no length is stored and `fixed` gives it.
    static constexpr Head kHeads[] = {
        {0xc4, 1, 'p', 0}, {0xc5, 2, 'p', 0}, {0xc6, 4, 'p', 0}, {0xc7, 1, 'x', 0}, {0xc8, 2, 'x', 0},
        {0xc9, 4, 'x', 0}, {0xca, 4, 'n', 0}, {0xcb, 8, 'n', 0}, {0xcc, 1, 'n', 0}, {0xcd, 2, 'n', 0},
        {0xce, 4, 'n', 0}, {0xcf, 8, 'n', 0}, {0xd0, 1, 'n', 0}, {0xd1, 2, 'n', 0}, {0xd2, 4, 'n', 0},
        {0xd3, 8, 'n', 0}, {0xd4, 0, 'x', 1}, {0xd5, 0, 'x', 2}, {0xd6, 0, 'x', 4}, {0xd7, 0, 'x', 8},
        {0xd8, 0, 'x', 16}, {0xd9, 1, 'p', 0}, {0xda, 2, 'p', 0}, {0xdb, 4, 'p', 0}, {0xdc, 2, 'a', 0},
        {0xdd, 4, 'a', 0}, {0xde, 2, 'm', 0}, {0xdf, 4, 'm', 0}};
    const Head h = kHeads[b - 0xc4];
    if (!has(1 + static_cast<std::size_t>(h.width))) return std::nullopt;
    // For a number the width is the value itself, so there is no length to read. Extension d6 has
    // width 0 and takes its fixed 4, while da 00 01 reads 1 from two bytes.
    const std::uint64_t n = h.follows == 'n' ? 0 : h.width == 0 ? h.fixed : big_endian(at + 1, h.width);
    head = 1 + static_cast<std::size_t>(h.width);
    if (h.follows == 'n') return at + head;
    if (h.follows == 'p' || h.follows == 'x') {
      // An extension's stored length leaves out its type byte, so one is added: c7 02 05 01 02 has
      // length 2, three bytes after the head, and ends at 5.
      const std::uint64_t bytes = n + (h.follows == 'x' ? 1 : 0);
      // The length is compared with the bytes left instead of being added to the position, so a
      // huge length cannot wrap around.
      if (!has(head) || d.size() - at - head < bytes) return std::nullopt;
      return at + head + static_cast<std::size_t>(bytes);
    }
    values = n * (h.follows == 'm' ? 2 : 1);
  }
  std::size_t end = at + head;
  // A huge count costs no more than the input allows: every value takes at least one byte, and the
  // first one missing ends the walk.
  for (std::uint64_t k = 0; k < values; ++k) {
    const std::optional<std::size_t> next = value_end(d, end);
    if (!next) return std::nullopt;
    end = *next;
  }
  return end;
}

// A random value of every form, floats in runs and maps keyed by short text
// as saved states are, nesting a few levels.
void random_value(std::mt19937& rng, B& out, int depth) {
  // From depth 4 on, the choice is limited to the first seven cases, which hold no nested values;
  // this is what ends the recursion.
  const unsigned pick = depth >= 4 ? rng() % 7 : rng() % 11;
  // Gives 0 to `most`, both included.
  auto count = [&](unsigned most) { return static_cast<int>(rng() % (most + 1)); };
  switch (pick) {
    case 0: out.f64(static_cast<double>(rng() % 1000) / 7.0); break;
    case 1: out.u(count(127)); break;
    // 31 is the longest text that str() can mark.
    case 2: out.str(std::string(static_cast<std::size_t>(count(31)), 'k')); break;
    case 3: out.raw({std::array{0xc0, 0xc2, 0xc3, 0xe5}[rng() % 4]}); break;  // nil, false, true, -27
    case 4: {
      // Numbers of other widths.
      const int form = count(2);
      if (form == 0) out.raw({0xcd, 1, 2});
      else if (form == 1) out.raw({0xd0, 0x80});
      else out.raw({0xca, 0, 0, 0, 0});
      break;
    }
    case 5: out.raw({0xd4, 1, 7}); break;
    case 6: {
      if (rng() % 2 == 0) out.raw({0xd9, 3, 'a', 'b', 'c'});
      else out.raw({0xc4, 1, 9});
      break;
    }
    case 7: {
      const int n = count(15);
      out.arr(n);
      for (int k = 0; k < n; ++k) {
        // About one element in four is of a random form, so runs of floats of varying length are
        // broken by other values.
        if (rng() % 4 == 0) random_value(rng, out, depth + 1);
        else out.f64(static_cast<double>(k));
      }
      break;
    }
    case 8: {
      const int n = count(15);
      out.map(n);
      for (int k = 0; k < n; ++k) {
        // The letter follows the index, so the keys of one map differ; with at most 15 entries
        // they stay within a to o.
        out.str(std::string(1 + rng() % 12, static_cast<char>('a' + k)));
        random_value(rng, out, depth + 1);
      }
      break;
    }
    case 9: {
      // The longer forms of a container's count.
      const int n = count(20);
      if (rng() % 2 == 0) {
        // The count has two bytes, and `n` is at most 20, so the high one is 0.
        out.raw({0xdc, 0, n});
        for (int k = 0; k < n; ++k) random_value(rng, out, depth + 1);
      } else {
        out.raw({0xde, 0, n});
        for (int k = 0; k < n; ++k) {
          // The same key is repeated on purpose of size alone: a skip does not compare keys.
          out.str("m");
          random_value(rng, out, depth + 1);
        }
      }
      break;
    }
    default: {
      if (rng() % 2 == 0) out.arr(0);
      else out.map(0);
      break;
    }
  }
}

// The skip ends every value where the format says it ends and refuses every
// value the format refuses: whole values, each cut short at every byte, and
// each with one byte changed (which may cut it, lengthen it, or make a
// container of a number).
TEST(MsgpackReader, SkipEndsWhereTheFormatSays) {
  std::mt19937 rng(20261220);
  // The two counters guard the test itself: if the generator came to make inputs of one kind only,
  // the comparison would pass while checking little.
  std::size_t whole = 0;
  std::size_t refused = 0;
  for (int trial = 0; trial < 400; ++trial) {
    B b;
    // A fixed outer array makes each trial one single value with three random ones inside, which
    // start at depth 1.
    b.arr(3);
    for (int k = 0; k < 3; ++k) random_value(rng, b, 1);
    std::vector<std::uint8_t> bytes(b.s.begin(), b.s.end());
    std::vector<std::vector<std::uint8_t>> inputs{bytes};
    // The step grows with the input and bounds the number of cuts: under 40 bytes each position is
    // tried, while 400 bytes give a step of 11 and 37 cuts.
    for (std::size_t cut = 0; cut < bytes.size(); cut += 1 + bytes.size() / 40)
      inputs.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    for (int m = 0; m < 12 && !bytes.empty(); ++m) {
      std::vector<std::uint8_t> changed = bytes;
      // The new byte may equal the old one or turn a number into a container head, so whether the
      // result is whole is left to value_end.
      changed[rng() % changed.size()] = static_cast<std::uint8_t>(rng());
      inputs.push_back(std::move(changed));
    }
    for (std::vector<std::uint8_t>& in : inputs) {
      in.push_back(0x07);  // a value after it, never taken
      // Worked out from the same bytes as the reader gets, the added one included, so both judge
      // the same input.
      const std::optional<std::size_t> end = value_end(in, 0);
      MsgpackReader r(std::span<const std::uint8_t>(in.data(), in.size()));
      try {
        r.skip_value();
        ASSERT_TRUE(end.has_value()) << "trial " << trial;
        // The bytes taken are the size less what is left, and they must reach exactly the end
        // found from the format.
        EXPECT_EQ(in.size() - r.bytes_left(), *end) << "trial " << trial;
        EXPECT_EQ(r.budget(), MsgpackReader::kDepthBudget);
        ++whole;
      } catch (const ReadError&) {
        // A refusal counts as right only where the format finds no end either.
        EXPECT_FALSE(end.has_value()) << "trial " << trial;
        ++refused;
      }
    }
  }
  // Both roads were taken many times.
  EXPECT_GT(whole, 1000U);
  EXPECT_GT(refused, 1000U);
}

}  // namespace
}  // namespace kestrune::codec
