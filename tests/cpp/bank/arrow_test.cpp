// The Arrow layer: type names, stream import (batches, offsets, validity,
// string layouts, dictionaries), the casts of the column readings, and the
// export of the engine's own arrays.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "arrow_fixture.h"
#include "arrow/export.h"
#include "bank/input/readings.h"
#include "bank/run/output_columns.h"
#include "pool/pool.h"

namespace kestrune::bank {
namespace {

using testing::RawArray;
using testing::prim;
using opt_d = std::optional<double>;

// The schema is built from the test array and held only for this call, so callers check the
// returned type after the schema is gone.
arrow::ArrowType type_of(const RawArray& a) {
  const testing::detail::HeldSchema held("c", a);  // released when arrow_type_of throws too
  return arrow::arrow_type_of(held.schema);
}

// Sets nothing but the format, which is enough for tests that look only at the schema. Nested
// types get their children and child names from the caller.
RawArray with_format(std::string format) {
  RawArray a;
  a.format = std::move(format);
  return a;
}

TEST(ArrowTypes, NamesFollowTheHostLibrary) {
  RawArray list_f64 = with_format("+L");
  // The child carries the element type; the list's own format says only which list layout it is.
  list_f64.children = {with_format("g")};
  // Two fixed-size lists, one inside the other, are expected to fold into one array type with its
  // widths listed from the outside in: 2 around 3 gives the shape (2, 3).
  RawArray array2x3 = with_format("+w:2");
  RawArray inner = with_format("+w:3");
  inner.children = {with_format("l")};
  array2x3.children = {inner};
  RawArray strct = with_format("+s");
  strct.children = {with_format("c"), with_format("vu")};
  strct.child_names = {"a", "b"};
  // The values have no rows and no categories, because the type comes from the index format and
  // the metadata marker alone. The marker is what tells a categorical from an enum.
  RawArray cat = testing::dictionary(prim<std::uint32_t>("I", {}), {}, testing::marker(arrow::kCategoricalKey));
  RawArray enm = testing::dictionary(prim<std::uint8_t>("C", {}), {}, testing::marker(arrow::kEnumKey));
  // Several formats may share a name: "vu" and "U" are different layouts of the same str. An empty
  // zone, as in "tsn:", prints no zone at all, and a struct prints only its number of fields.
  const std::pair<RawArray, std::string> cases[] = {
      {with_format("n"), "null"},         {with_format("b"), "bool"},
      {with_format("c"), "i8"},           {with_format("L"), "u64"},
      {with_format("_pli128"), "i128"},   {with_format("_plu128"), "u128"},
      {with_format("e"), "f16"},          {with_format("g"), "f64"},
      {with_format("vu"), "str"},         {with_format("U"), "str"},
      {with_format("vz"), "binary"},      {with_format("w:8"), "object"},
      {with_format("d:10,2"), "decimal[10,2]"},
      {with_format("tdD"), "date"},       {with_format("ttn"), "time"},
      {with_format("tsm:UTC"), "datetime[ms, UTC]"},
      {with_format("tsn:"), "datetime[ns]"},
      {with_format("tsu:Europe/Amsterdam"), "datetime[\xce\xbcs, Europe/Amsterdam]"},
      {with_format("tDu"), "duration[\xce\xbcs]"},
      {list_f64, "list[f64]"},            {array2x3, "array[i64, (2, 3)]"},
      {strct, "struct[2]"},               {cat, "cat"},
      {enm, "enum"},
  };
  for (const auto& [raw, name] : cases) {
    EXPECT_EQ(arrow::dtype_name(type_of(raw)), name) << raw.format;
  }
  EXPECT_EQ(type_of(cat).id, arrow::TypeId::Categorical);
  EXPECT_EQ(type_of(enm).id, arrow::TypeId::Enum);
  // The key is the type of the indices, here "C" for unsigned 8-bit, not the type of the
  // categories.
  EXPECT_EQ(type_of(enm).key, arrow::TypeId::UInt8);
  // A dictionary without the host library's marker still reads as categories.
  EXPECT_EQ(type_of(testing::dictionary(prim<std::int32_t>("i", {}), {}, "")).id, arrow::TypeId::Categorical);
  // A decimal format needs both precision and scale, and "d:10" has no scale.
  EXPECT_THROW(type_of(with_format("d:10")), std::runtime_error);
}

TEST(ArrowTypes, MetadataRoundTrips) {
  // The empty pair must survive as an entry of its own, and the semicolon inside a value must come
  // back unchanged.
  const std::vector<std::pair<std::string, std::string>> items = {{"k", "v"}, {"", ""}, {"key two", "x;y"}};
  const std::string encoded = arrow::encode_arrow_metadata(items);
  // The parser gets a bare pointer without a size, so it has to find the end from the counts and
  // lengths stored in the block itself.
  EXPECT_EQ(arrow::parse_arrow_metadata(encoded.data()), items);
  // A null pointer is how a schema says it has no metadata; it reads as an empty list and not as
  // an error.
  EXPECT_TRUE(arrow::parse_arrow_metadata(nullptr).empty());
}

// Several batches, an offset on a batch and on a column inside another, a
// null count of -1 ("not computed") and a column whose validity is NULL.
TEST(ArrowImport, JoinsBatchesWithOffsetsAtEveryLevel) {
  RawArray x1 = prim<double>("g", {1.0, opt_d(), 3.0});
  // The count of 1 expected further down must therefore come from the validity bits.
  x1.null_count = -1;
  RawArray s1 = testing::utf8_view({"a", std::nullopt, "c"});
  // The two leading 9.0 values are decoys: they show up in the result if the column's own offset
  // is ignored. With offset 2 and length 2 the rows are 4.0 and 5.0.
  RawArray x2 = prim<double>("g", {9.0, 9.0, 4.0, 5.0});
  x2.offset = 2;  // the column skips two of its own values
  x2.length = 2;
  RawArray s2 = testing::utf8_view({"d", "a longer text than twelve"});
  RawArray x3 = prim<double>("g", {8.0, 6.0, 7.0});
  RawArray s3 = testing::utf8_view({"zz", "f", "another text of some length"});
  RawArray b3 = testing::batch({x3, s3}, {"x", "s"}, 3);
  // The children have no offset of their own here, so the batch's offset must reach both of them:
  // 8.0 and "zz" drop out, and rows 1 and 2 remain.
  b3.offset = 1;  // the batch skips its first row
  b3.length = 2;
  ArrowArrayStream stream = testing::make_stream(
      {testing::batch({x1, s1}, {"x", "s"}, 3), testing::batch({x2, s2}, {"x", "s"}, 2), b3});
  arrow::ArrowFrame frame = arrow::import_arrow_frame(stream);
  // The import takes the stream over and leaves its release callback null, so the caller must not
  // release it again.
  EXPECT_EQ(stream.release, nullptr);
  // 3 rows, then 2, then the 2 left of the last batch.
  ASSERT_EQ(frame.height, 7);
  EXPECT_EQ(frame.names(), (std::vector<std::string>{"x", "s"}));
  const arrow::ArrowColumn* x = frame.find("x");
  ASSERT_NE(x, nullptr);
  // The import keeps one chunk for each batch; the values are joined only when a reading is made.
  EXPECT_EQ(x->chunks.size(), 3u);

  input::NumberReading nums = input::read_number(*x);
  std::vector<double> got(nums.values.begin(), nums.values.end());
  ASSERT_EQ(got.size(), 7u);
  const double want[] = {1, NAN, 3, 4, 5, 6, 7};
  for (std::size_t i = 0; i < 7; ++i) {
    if (std::isnan(want[i])) {
      // NaN never equals itself, so the bits are compared. This also pins the null rows to one
      // exact quiet NaN pattern.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), 0x7FF8000000000000u) << i;
    } else {
      EXPECT_EQ(got[i], want[i]) << i;
    }
  }
  EXPECT_EQ(nums.null_count, 1u);

  input::TextReading text = input::read_text(*frame.find("s"));
  // The view layout stores texts of up to 12 bytes inside the view and longer ones in a separate
  // buffer. The list has both kinds, in different batches.
  const std::optional<std::string> want_text[] = {"a", std::nullopt, "c", "d", "a longer text than twelve", "f",
                                                  "another text of some length"};
  ASSERT_EQ(text.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    // Each text is copied into an optional string, so that a null row compares as absent and not
    // as an empty text.
    EXPECT_EQ(text.at(i) ? std::optional<std::string>(std::string(*text.at(i))) : std::nullopt, want_text[i]) << i;
  }
}

TEST(ArrowImport, EveryStringLayoutReadsTheSameTexts) {
  // The texts sit on the edges of the layouts: an empty text next to a null, then 12 and 13 bytes,
  // the last length a view holds inline and the first it does not, and a character of two bytes.
  const std::vector<std::optional<std::string>> texts = {"", std::nullopt, "twelve bytes", "thirteen byte", "\xce\xbc"};
  // "u" has 32-bit offsets, "U" has 64-bit offsets and "vu" has views. Each column is named after
  // its format so that a failure shows which layout broke.
  arrow::ArrowFrame frame = testing::frame_of({{"u", testing::utf8(texts)},
                                        {"U", testing::utf8(texts, true)},
                                        {"vu", testing::utf8_view(texts)}});
  for (const char* name : {"u", "U", "vu"}) {
    input::TextReading t = input::read_text(*frame.find(name));
    ASSERT_EQ(t.size(), texts.size()) << name;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto got = t.at(i);
      EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, texts[i]) << name << " " << i;
    }
  }
}

TEST(ArrowImport, SingleChunkFloatsWithoutNullsAreViewed) {
  arrow::ArrowFrame frame = testing::frame_of({{"x", prim<double>("g", {1.0, 2.0})}});
  input::NumberReading r = input::read_number(*frame.find("x"));
  // One chunk of f64 without nulls needs no joining, no conversion and no NaN filled in, so the
  // reading makes no values of its own and refers to its input instead.
  EXPECT_TRUE(r.owned.empty());
  EXPECT_NE(r.input, nullptr);
  EXPECT_EQ(r.values[1], 2.0);
}

TEST(ArrowImport, RefusesMalformedStreams) {
  // A producer's failure carries its own text.
  ArrowArrayStream failing = testing::make_stream(
      {testing::batch({prim<double>("g", {1.0})}, {"x"}, 1)}, nullptr, /*fail_at=*/0);
  // The error is caught by hand, because its text is checked as well as its type.
  try {
    arrow::import_arrow_frame(failing);
    FAIL() << "no error";
  } catch (const arrow::ArrowImportError& e) {
    EXPECT_NE(std::string(e.what()).find("the producer gave up"), std::string::npos) << e.what();
  }
  // A failed import must release the stream too, or the producer's memory would leak.
  EXPECT_EQ(failing.release, nullptr);

  // A batch whose column count differs from the schema's.
  RawArray two = testing::batch({prim<double>("g", {1.0}), prim<double>("g", {1.0})}, {"x", "y"}, 1);
  RawArray one = testing::batch({prim<double>("g", {1.0})}, {"x"}, 1);
  // The two-column batch serves only as the schema; the one batch that the stream delivers has a
  // single column.
  ArrowArrayStream mismatch = testing::make_stream({one}, &two);
  EXPECT_THROW(arrow::import_arrow_frame(mismatch), arrow::ArrowImportError);

  // A column shorter than its batch.
  ArrowArrayStream short_col = testing::make_stream({testing::batch({prim<double>("g", {1.0})}, {"x"}, 2)});
  // The batch claims 2 rows while its column has 1 value, so reading row 1 would run past the
  // buffer.
  EXPECT_THROW(arrow::import_arrow_frame(short_col), arrow::ArrowImportError);

  // A stream whose schema is not a frame.
  RawArray plain = prim<double>("g", {1.0});
  ArrowArrayStream not_frame = testing::make_stream({plain});
  // The top level of a frame must be a struct whose children are the columns; a plain f64 array
  // has none.
  EXPECT_THROW(arrow::import_arrow_frame(not_frame), arrow::ArrowImportError);
}

TEST(ArrowImport, OneColumnStreamOfItsOwnField) {
  // Here the stream's items are the column's chunks themselves, with no struct around them. The
  // chunks of 2 and 1 rows join into 3, so row 2 below is the first row of the second chunk.
  ArrowArrayStream s = testing::make_stream({testing::utf8({"p", std::nullopt}), testing::utf8({"q"})});
  arrow::ArrowColumn c = arrow::import_arrow_column(s, "named");
  EXPECT_EQ(c.name, "named");
  EXPECT_EQ(c.length, 3);
  input::TextReading t = input::read_text(c);
  EXPECT_EQ(*t.at(2), "q");
  EXPECT_FALSE(t.at(1).has_value());
}

// Every numeric dtype reads as the f64 the host library's own cast gives.
TEST(ColumnCasts, NumbersFromEveryNumericDtype) {
  struct Case {
    RawArray column;
    std::vector<double> want;  // NaN: null
  };
  // Builds a 128-bit decimal from unscaled integers: the value is the integer divided by ten to
  // the power of the scale, so 150 with scale 2 is 1.5. The format names no bit width, which means
  // 128; the narrower decimals below add theirs as a third number.
  auto dec128 = [](std::vector<__int128> raw, int scale) {
    RawArray a = prim<__int128>("d:38," + std::to_string(scale), std::vector<std::optional<__int128>>(raw.begin(), raw.end()));
    return a;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Some expected values are rounded on purpose. The largest u64 has no exact f64 and becomes
  // 2^64, and 0.1f widens to the float's own value, not to the double 0.1. In the f16 row, 0x0001
  // is one step of 2^-24.
  const Case cases[] = {
      {prim<std::int8_t>("c", {-128, 127, std::nullopt}), {-128, 127, NAN}},
      {prim<std::uint64_t>("L", {std::numeric_limits<std::uint64_t>::max()}), {18446744073709551615.0}},
      {prim<__int128>("_pli128", {static_cast<__int128>(1) << 100, -(static_cast<__int128>(1) << 70)}),
       {std::ldexp(1.0, 100), -std::ldexp(1.0, 70)}},
      {prim<unsigned __int128>("_plu128", {static_cast<unsigned __int128>(3) << 64}), {3 * std::ldexp(1.0, 64)}},
      // f16: 1.5, -0, +inf, the smallest subnormal, NaN
      {prim<std::uint16_t>("e", {0x3E00, 0x8000, 0x7C00, 0x0001}), {1.5, -0.0, inf, std::ldexp(1.0, -24)}},
      {prim<float>("f", {0.1f}), {static_cast<double>(0.1f)}},
      {testing::boolean({true, false, std::nullopt}), {1.0, 0.0, NAN}},
      {testing::null_array(2), {NAN, NAN}},
      {dec128({150, -5}, 2), {1.5, -0.05}},
      {prim<std::int64_t>("d:18,3,64", {12345}), {12.345}},
      {prim<std::int32_t>("d:9,1,32", {-7}), {-0.7}},
  };
  for (const Case& c : cases) {
    // Each case gets a frame of its own, since a frame's columns share one height and the cases
    // differ in length.
    arrow::ArrowFrame frame = testing::frame_of({{"v", c.column}});
    input::NumberReading r = input::read_number(*frame.find("v"));
    ASSERT_EQ(r.values.size(), c.want.size()) << c.column.format;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      if (std::isnan(c.want[i])) {
        EXPECT_TRUE(std::isnan(r.values[i])) << c.column.format << " row " << i;
      } else {
        // Comparing bits keeps -0.0 apart from 0.0, which == would treat as equal, and demands the
        // exact rounding of the decimals.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(r.values[i]), std::bit_cast<std::uint64_t>(c.want[i]))
            << c.column.format << " row " << i << ": " << r.values[i];
      }
    }
  }
}

TEST(ColumnCasts, TextAndKeysOfTheSimpleDtypes) {
  struct Case {
    RawArray column;
    std::vector<std::optional<std::string>> want;
  };
  // The shift is done unsigned and then converted, giving -2^127. This value has no positive
  // counterpart in 128 bits, so a conversion to text that simply negates it would overflow.
  const __int128 i128_min = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
  // A dictionary column reads as its categories, not its indices: the indices 1, 0, null, 1 over
  // "x" and "y" give "y", "x", null, "y". Integers must print every digit, without a detour
  // through f64.
  const Case cases[] = {
      {prim<std::int16_t>("s", {-32768, 0, std::nullopt}), {"-32768", "0", std::nullopt}},
      {prim<std::uint64_t>("L", {18446744073709551615u}), {"18446744073709551615"}},
      {prim<__int128>("_pli128", {i128_min}), {"-170141183460469231731687303715884105728"}},
      {testing::boolean({true, false}), {"true", "false"}},
      {testing::null_array(1), {std::nullopt}},
      {testing::dictionary(prim<std::uint32_t>("I", {1, 0, std::nullopt, 1}), {"x", "y"}, testing::marker(arrow::kCategoricalKey)),
       {"y", "x", std::nullopt, "y"}},
      {testing::dictionary(prim<std::int8_t>("c", {0}), {"only"}, testing::marker(arrow::kEnumKey)), {"only"}},
  };
  for (const Case& c : cases) {
    arrow::ArrowFrame frame = testing::frame_of({{"v", c.column}});
    input::TextReading t = input::read_text(*frame.find("v"));
    ASSERT_EQ(t.size(), c.want.size()) << c.column.format;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const auto got = t.at(i);
      EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want[i]) << c.column.format;
    }
  }

  // Integer keys keep every value, also past 64 bits.
  const unsigned __int128 u128_max = ~static_cast<unsigned __int128>(0);
  arrow::ArrowFrame keys = testing::frame_of(
      {{"big", prim<__int128>("_pli128", {static_cast<__int128>(1) << 80, -3, std::nullopt})},
       {"u", prim<std::uint64_t>("L", {18446744073709551615u, 0, 1})},
       {"u128", prim<unsigned __int128>("_plu128", {u128_max, 0, 1})}});
  input::IntKeyReading k = input::read_int_key(*keys.find("big"));
  // 2^80 fits neither 64 bits nor, in general company with its neighbours, a narrower key; -3 in
  // the next row shows that the sign is kept as well.
  EXPECT_TRUE(k.at(0) == static_cast<__int128>(1) << 80);
  EXPECT_TRUE(k.at(1) == -3);
  EXPECT_FALSE(k.at(2).has_value());
  // Read as a signed 64-bit number this value would be -1.
  EXPECT_TRUE(input::read_uint_key(*keys.find("u")).at(0) == 18446744073709551615u);
  EXPECT_TRUE(input::read_uint_key(*keys.find("u128")).at(0) == u128_max);
}

// A long key column is read in row ranges over the pool: every row lands in
// its own place, across the ranges' edges, for each way of reading a key.
TEST(ColumnCasts, LongKeyColumnsReadOverThePool) {
  constexpr std::size_t n = 40000;
  std::vector<std::optional<std::int64_t>> i64(n);
  std::vector<std::optional<std::int32_t>> i32(n);
  std::vector<std::optional<std::uint64_t>> u64(n);
  for (std::size_t p = 0; p < n; ++p) {
    // The multiplication scatters the values over -50000 to 50002, so neighbouring rows differ
    // widely and a misplaced row is noticed. Row 0 gives -50000, and row 1 gives 56132 - 50000 =
    // 6132.
    i64[p] = static_cast<std::int64_t>(p * 2654435761u % 100003) - 50000;
    // The only null lies in the middle of the column, at row 20000, so a range that starts there
    // or earlier must place and count it correctly. The other rows repeat every 977.
    i32[p] = p == 20000 ? std::nullopt : std::optional<std::int32_t>(static_cast<std::int32_t>(p % 977));
    // Counting down from the largest u64 keeps each value above the signed 64-bit range and
    // different from all the others.
    u64[p] = 18446744073709551615u - p;
  }
  arrow::ArrowFrame frame = testing::frame_of(
      {{"i64", prim<std::int64_t>("l", i64)}, {"i32", prim<std::int32_t>("i", i32)}, {"u64", prim<std::uint64_t>("L", u64)}});
  pool::Pool& threads = *pool::bank_pool().value();
  const input::IntKeyReading a = input::read_int_key(*frame.find("i64"), threads);
  const input::IntKeyReading b = input::read_int_key(*frame.find("i32"), threads);
  const input::UIntKeyReading c = input::read_uint_key(*frame.find("u64"), threads);
  // The sizes are asserted first, because the loop below reads all n rows of each result.
  ASSERT_EQ(a.values.size(), n);
  ASSERT_EQ(b.values.size(), n);
  ASSERT_EQ(c.values.size(), n);
  // The nulls found in the separate ranges must add up to the single one planted.
  EXPECT_EQ(b.null_count, 1u);
  for (std::size_t p = 0; p < n; ++p) {
    // An assertion that stops the test is used here, so that one misplaced range does not print
    // thousands of failures.
    ASSERT_TRUE(a.at(p) == static_cast<__int128>(*i64[p])) << p;
    ASSERT_TRUE(i32[p] ? b.at(p) == static_cast<__int128>(*i32[p]) : !b.at(p).has_value()) << p;
    ASSERT_TRUE(c.at(p) == static_cast<unsigned __int128>(*u64[p])) << p;
  }
}

TEST(ColumnCasts, ClockInstantsInNanoseconds) {
  // The columns share one frame and so must be equally long; several of the zeros and small
  // numbers only fill up the three rows. Day 106751 is the last whole day that fits: 106751 *
  // 86.4e12 is about 9.22329e18, below the i64 limit of about 9.22337e18, and one day more would
  // exceed it.
  arrow::ArrowFrame frame = testing::frame_of({
      {"date", prim<std::int32_t>("tdD", {1, std::nullopt, 106751})},
      {"ms", prim<std::int64_t>("tsm:UTC", {-2, 5, 0})},
      {"ns", prim<std::int64_t>("tDn", {std::numeric_limits<std::int64_t>::max(), 1, 0})},
      {"far", prim<std::int32_t>("tdD", {0, 0, 120000})},
      {"time", prim<std::int64_t>("ttn", {1, 2, 3})},
  });
  // The base is the number of the column's first row as seen from outside. It only shifts the row
  // named in an error.
  auto instants = [&](const char* name, std::uint64_t base) { return input::read_clock_instants(*frame.find(name), base); };
  auto date = instants("date", 0);
  // The reference points into the named result above, which therefore has to stay alive while d is
  // used.
  const auto& d = date.value();
  EXPECT_EQ(d.at(0), 86'400'000'000'000);
  EXPECT_FALSE(d.at(1).has_value());
  EXPECT_EQ(d.at(2), 106751ll * 86'400'000'000'000);
  // Milliseconds are multiplied by 1,000,000, also before the epoch: -2 becomes -2,000,000.
  EXPECT_EQ(instants("ms", 0).value().values[0], -2'000'000);
  // Values already in nanoseconds pass unchanged, so even the largest i64 is accepted. This column
  // is a duration, not a datetime.
  EXPECT_EQ(instants("ns", 0).value().values[0], std::numeric_limits<std::int64_t>::max());
  auto far = instants("far", 1000);
  ASSERT_TRUE(!far.ok());
  // The first two rows are fine and row 2 is out of range, since 120000 days are about 1.04e19 ns.
  // With base 1000 it is reported as row 1002.
  EXPECT_EQ(far.error().message,
            "clock column \"far\" has an instant at row 1002 that nanoseconds cannot hold (before 1677 or after 2262)");
  auto time = instants("time", 0);
  ASSERT_TRUE(!time.ok());
  // The values 1, 2 and 3 would fit easily; the refusal comes from the type, as a time of day has
  // no date.
  EXPECT_EQ(time.error().message, "a time column cannot be read as a clock");
}

// ---- export -------------------------------------------------------------------------

arrow::OwnedArray sample_struct() {
  // In this sample row 0 has a value in every child and row 1 is null in each child but the last.
  // The tests below rely on this pattern for their null counts.
  std::vector<std::optional<double>> f = {1.5, std::nullopt};
  std::vector<std::optional<std::string>> s = {"x", std::nullopt};
  std::vector<double> v = {1.0, NAN};
  // The rows are pointers, and a null pointer makes a null list. A NaN inside v is an element of a
  // list that is itself present.
  std::vector<const std::vector<double>*> rows = {&v, nullptr};
  arrow::OwnedArray e;
  e.type = arrow::OwnedArray::Type::Enum;
  e.length = 2;
  e.categories = {"below_min_settled_frac", "below_min_periods", "above_max_error_inflation"};
  // Keys are indices into the categories, so row 0 is the third one. The 0 in row 1 is only a
  // placeholder under a null.
  e.keys = {2, 0};
  // One byte for each row, where 1 means valid; the helper turns them into the array's validity.
  const std::uint8_t valid[] = {1, 0};
  arrow::set_validity_from_bytes(e, valid, 2);
  arrow::OwnedArray i;
  i.type = arrow::OwnedArray::Type::I32;
  i.length = 2;
  // No validity is set for this child, which lets the export test check a column without nulls.
  i.i32 = {7, -7};
  std::vector<arrow::OwnedArray> kids;
  kids.push_back(run::float_column_from_options(f));
  kids.push_back(run::string_column_from_options(s));
  kids.push_back(run::list_column_from_rows(rows));
  kids.push_back(std::move(e));
  kids.push_back(std::move(i));
  // Names and children are matched by position, so the pushes above must keep the order of this
  // list.
  return arrow::OwnedArray::struct_of({"f", "s", "coef", "withheld_reason", "n"}, std::move(kids), 2);
}

TEST(ArrowExport, StructSchemaCarriesEveryChildAndTheEnumMarker) {
  auto [schema, array] = arrow::export_arrow_struct("spec_a", sample_struct());
  EXPECT_STREQ(schema.format, "+s");
  EXPECT_STREQ(schema.name, "spec_a");
  EXPECT_EQ(schema.metadata, nullptr);
  EXPECT_EQ(schema.flags & ARROW_FLAG_NULLABLE, ARROW_FLAG_NULLABLE);
  ASSERT_EQ(schema.n_children, 5);
  // The enum child shows the format of its indices, "I"; its texts are found in the dictionary,
  // which has a format of its own.
  const char* formats[] = {"g", "U", "+L", "I", "i"};
  const char* names[] = {"f", "s", "coef", "withheld_reason", "n"};
  for (int k = 0; k < 5; ++k) {
    EXPECT_STREQ(schema.children[k]->format, formats[k]);
    EXPECT_STREQ(schema.children[k]->name, names[k]);
  }
  EXPECT_STREQ(schema.children[2]->children[0]->format, "g");
  EXPECT_STREQ(schema.children[2]->children[0]->name, "item");
  const ArrowSchema& e = *schema.children[3];
  ASSERT_NE(e.dictionary, nullptr);
  EXPECT_STREQ(e.dictionary->format, "U");
  const auto meta = arrow::parse_arrow_metadata(e.metadata);
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(meta[0].first, arrow::kEnumKey);
  // Each category is written as its byte length, a semicolon and the text, with nothing between
  // entries: "below_min_periods" has 17 bytes and gives "17;below_min_periods". The order must
  // match the keys, since a key is a position in this list.
  EXPECT_EQ(meta[0].second, "22;below_min_settled_frac17;below_min_periods25;above_max_error_inflation");

  EXPECT_EQ(array.length, 2);
  EXPECT_EQ(array.n_children, 5);
  EXPECT_EQ(array.children[0]->null_count, 1);
  EXPECT_EQ(array.children[4]->null_count, 0);
  // Without nulls the validity buffer may be left out, so a null pointer here means that all rows
  // are valid.
  EXPECT_EQ(array.children[4]->buffers[0], nullptr);
  ASSERT_NE(array.children[3]->dictionary, nullptr);
  EXPECT_EQ(array.children[3]->dictionary->length, 3);

  // A consumer may take a child and release it on its own; the parent then
  // releases only what is left.
  ArrowArray taken = *array.children[1];
  // The plain struct copy above does not move ownership by itself. Clearing this callback does;
  // otherwise the parent would release the child too, and its memory would be freed twice.
  array.children[1]->release = nullptr;
  array.release(&array);
  EXPECT_EQ(array.release, nullptr);
  taken.release(&taken);
  EXPECT_EQ(taken.release, nullptr);
  // The schema has its own callback and memory, so releasing the array does not cover it.
  schema.release(&schema);
  EXPECT_EQ(schema.release, nullptr);
}

TEST(ArrowExport, ExportReadsBackThroughTheImport) {
  auto [schema, array] = arrow::export_arrow_struct("spec_a", sample_struct());
  // Hand the export out as a one-batch stream.
  struct Hold {
    ArrowSchema schema;
    ArrowArray array;
    // Set once the only batch has been handed out, so that the next request reports the end of the
    // stream.
    bool given = false;
  };
  ArrowArrayStream s{};
  // From here on the copies in Hold own the schema and the array; the local ones must not be
  // released.
  s.private_data = new Hold{schema, array};
  // The callbacks are C function pointers, so the lambdas cannot capture anything and reach their
  // state through private_data.
  s.get_schema = [](ArrowArrayStream* st, ArrowSchema* out) {
    auto* h = static_cast<Hold*>(st->private_data);
    *out = h->schema;
    // Ownership went out with the copy. A cleared callback marks the schema as handed over, so it
    // is released only by the receiver.
    h->schema.release = nullptr;
    return 0;
  };
  s.get_next = [](ArrowArrayStream* st, ArrowArray* out) {
    auto* h = static_cast<Hold*>(st->private_data);
    if (h->given) {
      // Success together with an array whose release is null is the C stream interface's sign for
      // the end.
      out->release = nullptr;
      return 0;
    }
    *out = h->array;
    h->array.release = nullptr;
    h->given = true;
    return 0;
  };
  s.get_last_error = [](ArrowArrayStream*) -> const char* { return nullptr; };
  s.release = [](ArrowArrayStream* st) {
    // This frees only the holder. The schema and the array belong to whoever received them by now.
    delete static_cast<Hold*>(st->private_data);
    st->release = nullptr;
  };
  arrow::ArrowFrame frame = arrow::import_arrow_frame(s);
  EXPECT_EQ(frame.height, 2);
  EXPECT_EQ(arrow::dtype_name(frame.find("withheld_reason")->type), "enum");
  EXPECT_EQ(arrow::dtype_name(frame.find("coef")->type), "list[f64]");
  input::TextReading reason = input::read_text(*frame.find("withheld_reason"));
  // Row 0 has key 2, so the right text shows that the order of the categories survived both
  // directions.
  EXPECT_EQ(*reason.at(0), "above_max_error_inflation");
  EXPECT_FALSE(reason.at(1).has_value());
  EXPECT_EQ(*input::read_text(*frame.find("s")).at(0), "x");
  EXPECT_EQ(input::read_number(*frame.find("n")).values[1], -7.0);
}

TEST(ArrowExport, MalformedArraysAreRefusedBeforeExport) {
  arrow::OwnedArray e;
  e.type = arrow::OwnedArray::Type::Enum;
  e.length = 1;
  e.categories = {"a"};
  // With a single category only key 0 is valid. Exported as it is, key 3 would make a consumer
  // read past the dictionary.
  e.keys = {3};
  EXPECT_THROW(arrow::export_arrow("x", std::move(e)), std::logic_error);
  arrow::OwnedArray f;
  f.type = arrow::OwnedArray::Type::F64;
  f.length = 2;
  // One value for a stated length of 2; a consumer trusting the length would read beyond the
  // buffer.
  f.f64 = {1.0};
  EXPECT_THROW(arrow::export_arrow("x", std::move(f)), std::logic_error);
  arrow::OwnedArray n;
  n.type = arrow::OwnedArray::Type::Null;
  n.length = 3;
  // In an array of the null type every row is null, so the count must equal the length; 2 of 3
  // contradicts that.
  n.null_count = 2;
  EXPECT_THROW(arrow::export_arrow("x", std::move(n)), std::logic_error);
}

TEST(ArrowExport, NullArrayIsAllNullsAndNoBuffers) {
  arrow::OwnedArray n;
  n.type = arrow::OwnedArray::Type::Null;
  n.length = 5;
  n.null_count = 5;
  auto [schema, array] = arrow::export_arrow("w", std::move(n));
  EXPECT_STREQ(schema.format, "n");
  EXPECT_STREQ(schema.name, "w");
  EXPECT_EQ(array.length, 5);
  EXPECT_EQ(array.null_count, 5);
  // The null layout has no buffers at all, not even one for validity, so the length and the null
  // count carry everything.
  EXPECT_EQ(array.n_buffers, 0);
  EXPECT_EQ(array.n_children, 0);
  array.release(&array);
  schema.release(&schema);
}

}  // namespace
}  // namespace kestrune::bank
