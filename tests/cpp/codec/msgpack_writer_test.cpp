// The MessagePack writer's bytes: every header-size boundary, the smallest
// integer forms, floats with their bits as held, tagged floats under both
// settings, the refusal of a count with no form, and output held in pieces
// or written into a string's room.
#include "codec/msgpack_writer.h"
#include "record_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace kestrune::codec {
namespace {

using kestrune::testing::hex;

template <class Write>
std::string bytes_of(Write&& write, MsgpackSettings settings = {}) {
  Result<std::string> r = msgpack_bytes(write, settings);
  EXPECT_TRUE(r.ok());
  return r.ok() ? hex(*r) : std::string();
}

TEST(MsgpackWriter, UnsignedTakesTheSmallestForm) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "00"},
      {127, "7f"},
      {128, "cc 80"},
      {255, "cc ff"},
      {256, "cd 01 00"},
      {65535, "cd ff ff"},
      {65536, "ce 00 01 00 00"},
      {0xFFFFFFFFu, "ce ff ff ff ff"},
      {std::uint64_t{1} << 32, "cf 00 00 00 01 00 00 00 00"},
      {std::numeric_limits<std::uint64_t>::max(), "cf ff ff ff ff ff ff ff ff"},
  };
  for (const auto& [v, want] : cases) {
    EXPECT_EQ(bytes_of([&](MsgpackWriter& w) { w.u64_value(v); }), want) << v;
  }
}

TEST(MsgpackWriter, SignedTakesUnsignedFormsWhenNotNegative) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "00"},
      {200, "cc c8"},
      {-1, "ff"},
      {-32, "e0"},
      {-33, "d0 df"},
      {-128, "d0 80"},
      {-129, "d1 ff 7f"},
      {-32768, "d1 80 00"},
      {-32769, "d2 ff ff 7f ff"},
      {-2147483648LL, "d2 80 00 00 00"},
      {-2147483649LL, "d3 ff ff ff ff 7f ff ff ff"},
      {std::numeric_limits<std::int64_t>::min(), "d3 80 00 00 00 00 00 00 00"},
  };
  for (const auto& [v, want] : cases) {
    EXPECT_EQ(bytes_of([&](MsgpackWriter& w) { w.i64_value(v); }), want) << v;
  }
}

TEST(MsgpackWriter, StringHeadersAtTheirBoundaries) {
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {0, "a0"}, {31, "bf"}, {32, "d9 20"}, {255, "d9 ff"}, {256, "da 01 00"},
      {65535, "da ff ff"}, {65536, "db 00 01 00 00"},
  };
  for (const auto& [n, want] : cases) {
    const std::string text(n, 'x');
    const std::string got = bytes_of([&](MsgpackWriter& w) { w.str_value(text); });
    ASSERT_GE(got.size(), want.size());
    EXPECT_EQ(got.substr(0, want.size()), want) << n;
    // Header, then the bytes as held.
    EXPECT_EQ(got.size(), want.size() + 3 * n) << n;
  }
}

TEST(MsgpackWriter, ContainerHeadersAtTheirBoundaries) {
  const std::vector<std::tuple<std::size_t, std::string, std::string>> cases = {
      {0, "90", "80"},
      {15, "9f", "8f"},
      {16, "dc 00 10", "de 00 10"},
      {19, "dc 00 13", "de 00 13"},
      {65535, "dc ff ff", "de ff ff"},
      {65536, "dd 00 01 00 00", "df 00 01 00 00"},
  };
  for (const auto& [n, array, map] : cases) {
    EXPECT_EQ(bytes_of([&](MsgpackWriter& w) { w.begin_array(n); }), array) << n;
    EXPECT_EQ(bytes_of([&](MsgpackWriter& w) { w.begin_map(n); }), map) << n;
  }
}

TEST(MsgpackWriter, FloatsKeepTheirBits) {
  const double computed_nan = std::bit_cast<double>(std::uint64_t{0xfff8000000000000});
  const double payload_nan = std::bit_cast<double>(std::uint64_t{0x7ff0000000000123});
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "cb 3f f0 00 00 00 00 00 00"},
      {-0.0, "cb 80 00 00 00 00 00 00 00"},
      {INFINITY, "cb 7f f0 00 00 00 00 00 00"},
      {-INFINITY, "cb ff f0 00 00 00 00 00 00"},
      {computed_nan, "cb ff f8 00 00 00 00 00 00"},
      {payload_nan, "cb 7f f0 00 00 00 00 01 23"},
  };
  for (const auto& [v, want] : cases) {
    EXPECT_EQ(bytes_of([&](MsgpackWriter& w) { w.f64_value(v); }), want);
    // The state files' setting: a tagged float is a float 64 as well.
    EXPECT_EQ(bytes_of([&](MsgpackWriter& w) { w.tagged_f64_value(v); }), want);
  }
}

TEST(MsgpackWriter, TaggedFloatsAsTextWhenHumanReadable) {
  const MsgpackSettings readable{.records_as_maps = true, .human_readable = true};
  const double computed_nan = std::bit_cast<double>(std::uint64_t{0xfff8000000000000});
  const std::vector<std::pair<double, std::string>> cases = {
      {INFINITY, "a3 69 6e 66"},
      {-INFINITY, "a4 2d 69 6e 66"},
      {NAN, "a3 6e 61 6e"},
      {computed_nan, "a3 6e 61 6e"},
      {1.0, "cb 3f f0 00 00 00 00 00 00"},
  };
  for (const auto& [v, want] : cases) {
    EXPECT_EQ(bytes_of([&](MsgpackWriter& w) { w.tagged_f64_value(v); }, readable), want);
  }
}

TEST(MsgpackWriter, ScalarsAndNil) {
  EXPECT_EQ(bytes_of([](MsgpackWriter& w) {
              w.null_value();
              w.bool_value(false);
              w.bool_value(true);
            }),
            "c0 c2 c3");
}

TEST(MsgpackWriter, ACountWithNoFormFailsTheWholeWrite) {
  for (int which = 0; which < 2; ++which) {
    Result<std::string> r = msgpack_bytes([&](MsgpackWriter& w) {
      w.begin_array(2);
      w.u64_value(1);
      if (which == 0) {
        w.begin_array(std::size_t{1} << 32);
      } else {
        w.begin_map(std::size_t{1} << 32);
      }
      w.u64_value(2);  // nothing more is written after the failure
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, kMsgpackWriteFailure);
  }
}

// Running out of memory is no failure of the value: the caller says what it
// was writing.
TEST(MsgpackWriter, ARefusedAllocationGoesToTheCaller) {
  EXPECT_THROW((void)msgpack_bytes([](MsgpackWriter& w) {
    w.u64_value(1);
    throw std::bad_alloc();
  }),
               std::bad_alloc);
}

// Written into pieces, the bytes are those of the string output, values
// straddling a piece's end included, whichever way they are gathered.
TEST(MsgpackWriter, PiecesHoldTheSameBytesAsOneString) {
  const auto write = [](MsgpackWriter& w) {
    const std::string long_text(300, 'x');
    const std::size_t n = ByteChunks::kPiece / 20;  // over three pieces
    w.begin_array(n);
    for (std::size_t i = 0; i < n; ++i) {
      switch (i % 5) {
        case 0: w.f64_value(static_cast<double>(i) * 0.5); break;
        case 1: w.u64_value(i); break;
        case 2: w.str_value("key"); break;
        case 3: w.str_value(long_text); break;
        default: w.i64_value(-static_cast<std::int64_t>(i)); break;
      }
    }
  };
  Result<std::string> whole = msgpack_bytes(write);
  ASSERT_TRUE(whole.ok());
  ASSERT_GT(whole->size(), 2 * ByteChunks::kPiece);

  Result<ByteChunks> pieces = msgpack_chunks(write);
  ASSERT_TRUE(pieces.ok());
  EXPECT_EQ(pieces->size(), whole->size());
  std::string joined;
  for (std::string_view v : pieces->views()) joined += v;
  EXPECT_TRUE(joined == *whole);
  EXPECT_TRUE(pieces->take_string() == *whole);
  EXPECT_EQ(pieces->size(), 0U);

  Result<ByteChunks> small = msgpack_chunks([](MsgpackWriter& w) { w.bool_value(true); });
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(hex(small->take_string()), "c3");
  Result<ByteChunks> none = msgpack_chunks([](MsgpackWriter&) {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->take_string(), "");
}

// A list of floats written as one run, and a short text written in place,
// are the bytes of the values written one by one, wherever a piece ends
// inside them; tagged floats too, shown as text or not.
TEST(MsgpackWriter, RunsOfFloatsAndShortTextsStraddlePiecesAsSingleValues) {
  std::vector<double> xs(40);
  for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = static_cast<double>(i) * 0.25 - 3.0;
  xs[3] = -std::numeric_limits<double>::quiet_NaN();
  xs[7] = std::numeric_limits<double>::infinity();
  const std::string word(31, 'k');  // the longest short text
  for (const bool human : {false, true}) {
    const MsgpackSettings settings{true, human};
    for (const std::size_t before_end : {0, 1, 5, 9, 10, 31, 32, 200, 361}) {
      SCOPED_TRACE(before_end);
      // A long text that leaves `before_end` bytes of the first piece (its header is 5 bytes).
      const std::string filler(ByteChunks::kPiece - before_end - 5, 'f');
      Result<ByteChunks> runs = msgpack_chunks(
          [&](MsgpackWriter& w) {
            w.str_value(filler);
            w.f64_array(xs);
            w.str_value(word);
            w.tagged_f64_array(xs);
            w.str_value("k");
          },
          settings);
      Result<std::string> one_by_one = msgpack_bytes(
          [&](MsgpackWriter& w) {
            w.str_value(filler);
            w.begin_array(xs.size());
            for (double x : xs) w.f64_value(x);
            w.str_value(word);
            w.begin_array(xs.size());
            for (double x : xs) w.tagged_f64_value(x);
            w.str_value("k");
          },
          settings);
      ASSERT_TRUE(runs.ok());
      ASSERT_TRUE(one_by_one.ok());
      EXPECT_TRUE(runs->take_string() == *one_by_one);
    }
  }
}

// Written into room, a string holds what the plain string output holds:
// after bytes already in it, grown from empty or from a kept capacity, with
// every growth inside a value; cut to what was written at finish() and
// written on after it.
TEST(MsgpackWriter, IntoRoomHoldsTheBytesOfTheStringOutput) {
  std::vector<double> xs(50);
  for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = static_cast<double>(i) * 0.75 - 9.0;
  const std::string word(31, 'w');
  const std::string long_text(700, 'l');
  const auto write = [&](MsgpackWriter& w, std::size_t rounds) {
    for (std::size_t r = 0; r < rounds; ++r) {
      w.begin_map(3);
      w.key("xs");
      w.f64_array(xs);
      w.key(word);
      w.str_value(long_text);
      w.key("n");
      w.i64_value(-static_cast<std::int64_t>(r) * 1000);
    }
  };
  for (const std::size_t rounds : {0, 1, 2, 40}) {
    SCOPED_TRACE(rounds);
    std::string plain = "head";
    {
      MsgpackWriter w(plain);
      write(w, rounds);
    }
    std::string room = "head";
    {
      MsgpackWriter w(room, IntoRoom{});
      write(w, rounds);
      EXPECT_FALSE(w.failed());
    }
    EXPECT_TRUE(room == plain);
    // Cleared and written again into the capacity it kept.
    room.clear();
    room += "head";
    {
      MsgpackWriter w(room, IntoRoom{});
      write(w, rounds);
      w.finish();
      EXPECT_TRUE(room == plain);
      w.bool_value(true);
      write(w, 1);
    }
    std::string more = plain;
    {
      MsgpackWriter w(more);
      w.bool_value(true);
      write(w, 1);
    }
    EXPECT_TRUE(room == more);
  }
}

TEST(MsgpackWriter, PiecesFailAsTheStringDoes) {
  Result<ByteChunks> no_form = msgpack_chunks([](MsgpackWriter& w) {
    w.u64_value(1);
    w.begin_map(std::size_t{1} << 32);
  });
  ASSERT_FALSE(no_form.ok());
  EXPECT_EQ(no_form.error().message, kMsgpackWriteFailure);
  EXPECT_THROW((void)msgpack_chunks([](MsgpackWriter& w) {
    w.u64_value(1);
    throw std::bad_alloc();
  }),
               std::bad_alloc);
}

}  // namespace
}  // namespace kestrune::codec
