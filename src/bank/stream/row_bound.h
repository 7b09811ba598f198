#pragma once
// Whether every value of a row is a usable number (|v| <= 1e100, which NaN
// and the infinities are not): is_valid_value over the row, two values to a
// compare and no branch per value.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/kernels/lanes2.h"

namespace kestrune::bank::stream {

inline bool row_within_bound(const double* x, std::size_t n) {
  using core::lanes2::V2;
  typedef std::int64_t M2 __attribute__((vector_size(16)));
  const M2 magnitude = {0x7FFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF};
  const V2 bound = {1e100, 1e100};
  M2 ok = {-1, -1};
  std::size_t j = 0;
  for (; j + 2 <= n; j += 2) {
    const V2 a = reinterpret_cast<V2>(reinterpret_cast<M2>(core::lanes2::load2(x + j)) & magnitude);
    ok &= a <= bound;
  }
  bool all = (ok[0] & ok[1]) != 0;
  for (; j < n; ++j) all &= std::fabs(x[j]) <= 1e100;
  return all;
}

}  // namespace kestrune::bank::stream
