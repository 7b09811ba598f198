#pragma once
// A decaying product x * b, bit for bit, without the processor's slow path for
// subnormal operands. A weight scale that decays row after row sinks into the
// subnormal range and, with b close to 1, stays there for good (the product
// rounds back to the same tiny value), so every later row would pay that slow
// path once per such product.
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>

namespace kestrune::core {

// Exactly x * b under the default rounding (to nearest, ties to even, with
// gradual underflow), taking the integer route when x is subnormal and b is a
// normal number of magnitude at most 1, so the result stays on the subnormal grid.
inline double decay_mul(double x, double b) {
  const double ax = std::fabs(x);
  const double ab = std::fabs(b);
  if (!(ax < DBL_MIN) || ax == 0 || !(ab >= DBL_MIN && ab <= 1.0)) return x * b;
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  constexpr std::uint64_t kFrac = (std::uint64_t{1} << 52) - 1;
  const auto xb = std::bit_cast<std::uint64_t>(x);
  const auto bb = std::bit_cast<std::uint64_t>(b);
  const std::uint64_t k = xb & kFrac;                                  // x = k * 2^-1074
  const std::uint64_t mb = (bb & kFrac) | (std::uint64_t{1} << 52);   // b = mb * 2^(eb - 1075)
  const int eb = static_cast<int>((bb >> 52) & 0x7ff);
  // In units of 2^-1074 the product is k * mb / 2^s, s >= 52 since |b| <= 1.
  const int s = 1075 - eb;
  const unsigned __int128 p = static_cast<unsigned __int128>(k) * mb;  // < 2^105
  std::uint64_t n = 0;
  if (s < 106) {
    n = static_cast<std::uint64_t>(p >> s);
    const unsigned __int128 rem = p & ((static_cast<unsigned __int128>(1) << s) - 1);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (s - 1);
    if (rem > half || (rem == half && (n & 1))) ++n;
  }
  // n <= 2^52: the encoding runs on from the subnormals into the normals.
  return std::bit_cast<double>(((xb ^ bb) & kSign) | n);
}

}  // namespace kestrune::core
