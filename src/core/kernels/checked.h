#pragma once
// Size arithmetic that cannot wrap, casts from floats that saturate, a total
// order for sorting doubles that may hold NaN, and the refusal of a model
// configuration whose fixed-size state would not fit in memory.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "codec/result.h"

namespace kestrune::core {

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

inline std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}
inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
inline std::uint64_t sat_inc(std::uint64_t a) { return a == kU64Max ? a : a + 1; }
inline std::uint32_t sat_inc(std::uint32_t a) {
  return a == std::numeric_limits<std::uint32_t>::max() ? a : a + 1;
}
inline std::uint64_t sat_dec(std::uint64_t a) { return a == 0 ? 0 : a - 1; }

// floor(v) as an unsigned count: NaN and negatives give 0, values at or past
// 2^64 give the largest count.
inline std::uint64_t saturating_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return kU64Max;
  return static_cast<std::uint64_t>(v);
}

// IEEE 754 totalOrder: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
inline bool total_less(double a, double b) {
  auto key = [](double v) {
    std::int64_t i = std::bit_cast<std::int64_t>(v);
    return i ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(i >> 63) >> 1);
  };
  return key(a) < key(b);
}

// Fixed-size state a model may hold: 4 GiB. A configuration past it is
// refused before anything is allocated.
inline constexpr std::uint64_t kFixedStateBytes = std::uint64_t{1} << 32;

// Ok when `values` doubles fit the limit; otherwise "{kind}: {option} =
// {value} needs more than {limit} GiB of model state ({what}); reduce {option}".
Status fixed_state_refusal(std::string_view kind, std::string_view option, std::uint64_t value,
                           std::string_view what, std::optional<std::uint64_t> values);

}  // namespace kestrune::core
