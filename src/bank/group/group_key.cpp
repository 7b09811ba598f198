// Keys and their texts in one unit: the order under the integer kind reads
// both texts as integers, and an integer key writes its digits.
#include "bank/group/group_key.h"

#include <cstdint>

#include "bank/group/key_text.h"

namespace kestrune::bank::group {

namespace {

// Digits at the end of `buf`.
std::string_view unsigned_digits(unsigned __int128 v, KeyDigits& buf, bool negative) {
  char* const end = buf.data() + buf.size();
  char* p = end;
  // Most keys fit 64 bits, whose division is a multiplication.
  while (v > UINT64_MAX) {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  std::uint64_t w = static_cast<std::uint64_t>(v);
  do {
    *--p = static_cast<char>('0' + static_cast<int>(w % 10));
    w /= 10;
  } while (w != 0);
  if (negative) *--p = '-';
  return std::string_view(p, static_cast<std::size_t>(end - p));
}

}  // namespace

std::string_view int_key_text(__int128 v, KeyDigits& buf) {
  if (v < 0) return unsigned_digits(static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v), buf, true);
  return unsigned_digits(static_cast<unsigned __int128>(v), buf, false);
}

std::string_view uint_key_text(unsigned __int128 v, KeyDigits& buf) { return unsigned_digits(v, buf, false); }

std::optional<__int128> key_as_integer(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  __int128 v = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Negative values accumulate downwards, so the most negative one fits.
    if (__builtin_mul_overflow(v, 10, &v)) return std::nullopt;
    if (negative ? __builtin_sub_overflow(v, d, &v) : __builtin_add_overflow(v, d, &v))
      return std::nullopt;
  }
  return v;
}

GroupKey GroupKey::of_int(__int128 v) {
  KeyDigits buf;
  return GroupKey(std::string(int_key_text(v, buf)));
}

GroupKey GroupKey::of_uint(unsigned __int128 v) {
  KeyDigits buf;
  return GroupKey(std::string(uint_key_text(v, buf)));
}

std::strong_ordering key_order(const GroupKey& a, const GroupKey& b) {
  if (a.is_null() || b.is_null()) return !a.is_null() <=> !b.is_null();
  // string_view compares bytes as unsigned chars.
  const int c = a.str().compare(b.str());
  return c <=> 0;
}

std::strong_ordering cmp_group_keys(const GroupKey& a, const GroupKey& b, KeyKind kind) {
  if (kind == KeyKind::Integer && !a.is_null() && !b.is_null()) {
    const auto x = key_as_integer(a.str());
    const auto y = key_as_integer(b.str());
    if (x && y) return *x == *y ? std::strong_ordering::equal
                                : (*x < *y ? std::strong_ordering::less : std::strong_ordering::greater);
  }
  return key_order(a, b);
}

}  // namespace kestrune::bank::group
