// The MessagePack writer's bytes: every header-size boundary, the smallest
// integer forms, floats with their bits as held, tagged floats under both
// settings, the refusal of a count with no form, and output handed to a
// sink or written into a string's room.
#include "codec/msgpack_writer.h"
#include "record_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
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

// A sink that keeps what it is handed, giving rooms of `room` bytes from two
// buffers in turn (a writer may not count on the next room following the
// last), and none from its `refuse_at`-th call on.
class KeepingSink final : public ByteSink {
 public:
  explicit KeepingSink(std::size_t room, std::size_t refuse_at = SIZE_MAX)
      : a_(room), b_(room), refuse_at_(refuse_at) {}
  std::span<char> take(std::string_view written, bool /*more*/) override {
    kept += written;
    if (++takes >= refuse_at_) return {};
    return takes % 2 == 0 ? std::span(a_) : std::span(b_);
  }
  std::string kept;
  std::size_t takes = 0;

 private:
  std::vector<char> a_, b_;
  std::size_t refuse_at_;
};

// Handed to a sink, the bytes are those of the string output, whatever the
// rooms' size: values of every kind across a room's end, texts longer than a
// room, runs of floats, short texts of every length, tagged floats shown as
// text or not.
TEST(MsgpackWriter, ASinkGetsTheBytesOfTheStringOutput) {
  std::vector<double> xs(40);
  for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = static_cast<double>(i) * 0.25 - 3.0;
  xs[3] = -std::numeric_limits<double>::quiet_NaN();
  xs[7] = std::numeric_limits<double>::infinity();
  const std::string word(31, 'k');  // the longest short text
  const std::string long_text(300, 'x');
  std::string alphabet;
  for (int i = 0; i < 64; ++i) alphabet += static_cast<char>('0' + i);
  const auto write = [&](MsgpackWriter& w) {
    w.begin_map(3);
    w.key("xs");
    w.f64_array(xs);
    w.key(word);
    w.tagged_f64_array(xs);
    w.key(long_text);
    w.begin_array(200);
    for (std::size_t i = 0; i < 200; ++i) {
      switch (i % 6) {
        case 0: w.f64_value(static_cast<double>(i) * 0.5); break;
        case 1: w.u64_value(i * 1000); break;
        case 2: w.str_value("key"); break;
        case 3: w.str_value(long_text); break;
        case 4: w.tagged_f64_value(i % 4 == 0 ? std::numeric_limits<double>::infinity() : 1.5); break;
        default: w.i64_value(-static_cast<std::int64_t>(i) * 300); break;
      }
    }
    w.f64_array(std::span<const double>());
    // Short texts of every length, copied in place by pieces that overlap.
    for (std::size_t n = 0; n < 32; ++n) w.str_value(std::string_view(alphabet).substr(n, n));
  };
  for (const bool human : {false, true}) {
    const MsgpackSettings settings{true, human};
    std::string plain;
    {
      MsgpackWriter w(plain, settings);
      write(w);
    }
    for (const std::size_t room : {1, 8, 9, 10, 31, 32, 33, 361, 4096}) {
      SCOPED_TRACE(::testing::Message() << "human " << human << ", room " << room);
      KeepingSink sink(room);
      {
        MsgpackWriter w(sink, settings);
        write(w);
        w.finish();
        EXPECT_FALSE(w.failed());
        EXPECT_TRUE(sink.kept == plain);
      }
      EXPECT_TRUE(sink.kept == plain);  // nothing more at the writer's end
    }
  }
  KeepingSink none(16);
  { MsgpackWriter w(none); }
  EXPECT_EQ(none.kept, "");
}

// A sink's write fails as the string's does on a count with no form, and
// when the sink gives no more room; the failure sticks, and a refused
// allocation goes to the caller.
TEST(MsgpackWriter, ASinksWriteFailsAsTheStringsDoesAndWhenItGivesNoRoom) {
  KeepingSink sink(4);
  {
    MsgpackWriter w(sink);
    w.u64_value(1);
    w.begin_map(std::size_t{1} << 32);
    w.u64_value(2);
    EXPECT_TRUE(w.failed());
  }

  KeepingSink refusing(9, 3);
  {
    MsgpackWriter w(refusing);
    for (int i = 0; i < 4; ++i) w.f64_value(1.0);
    EXPECT_TRUE(w.failed());
    w.finish();
    EXPECT_TRUE(w.failed());
  }
  EXPECT_EQ(hex(refusing.kept), "cb 3f f0 00 00 00 00 00 00 cb 3f f0 00 00 00 00 00 00");

  KeepingSink throwing(64);
  EXPECT_THROW(
      {
        MsgpackWriter w(throwing);
        w.u64_value(1);
        throw std::bad_alloc();
      },
      std::bad_alloc);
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

}  // namespace
}  // namespace kestrune::codec
