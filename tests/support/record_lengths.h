#pragma once
// Tests only: a record's array form cut to its first `n` fields (nil past the
// last), and what reading a record's bytes refuses, over tables of lengths.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "codec/record_reader.h"
#include "codec/record_writer.h"

namespace kestrune::testing::record_lengths {

// The record as an array of its first `n` fields (nil for each position past
// the last field).
template <class Rec>
std::string array_of(const Rec& rec, std::size_t n) {
  Result<std::string> bytes = codec::msgpack_bytes(
      [&](codec::MsgpackWriter& w) {
        w.begin_array(n);  // nested records as maps, as saved
        std::size_t i = 0;
        codec::for_each_field<Rec>([&](const auto& f) {
          using F = std::remove_cvref_t<decltype(f)>;
          if (i >= n) return;
          ++i;
          const auto& m = rec.*f.member;
          if constexpr (F::is_optional) {
            if (m) {
              codec::write_value<typename F::form>(w, *m);
            } else {
              w.null_value();
            }
          } else {
            codec::write_value<typename F::form>(w, m);
          }
        });
        for (; i < n; ++i) w.null_value();
      },
      {.records_as_maps = true});
  return *bytes;
}

template <class Rec>
std::string read_error(const std::string& bytes) {
  Result<Rec> r = codec::record_from_msgpack<Rec>(bytes);
  return r.ok() ? std::string() : r.error().message;
}

struct Lengths {
  std::size_t n;
  std::string error;  // empty: reads
};

template <class Rec>
void check_lengths(std::initializer_list<Lengths> cases) {
  SCOPED_TRACE(std::string(codec::RecordTraits<Rec>::name));
  for (const Lengths& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(read_error<Rec>(array_of(Rec{}, c.n)), c.error);
  }
}

}  // namespace kestrune::testing::record_lengths
