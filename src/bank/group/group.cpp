/*
 * Writes and reads integer keys as decimal text, hashes and orders keys, and splits a chunk's rows
 * by an integer key column. The split compares the numbers themselves: split_values hands them to
 * detail::split_keys, and a key's text is made only when a value is first met in the index.
 * key_as_integer goes back from text to number, so that cmp_group_keys can order integer keys by
 * value; other pairs go to key_order. The ChunkGroup lists can then be passed to grouped_row_order
 * and chunk_group_starts, which rely on ascending rows.
 */
#include "bank/group/group.h"

#include <climits>

namespace kestrune::bank {

namespace {

// Digits come out lowest first, so they are written backwards from the buffer's end. The largest
// value, 2^128 - 1, has 39 digits and fits in 40. The do loop runs once even for 0, giving "0"
// rather than an empty text.
std::string unsigned_text(unsigned __int128 v) {
  char buf[40];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(p, buf + sizeof buf);
}

// std::hash has no 128-bit integers in strict mode.
struct WideHash {
  template <class T>
  std::size_t operator()(T v) const {
    const auto u = static_cast<unsigned __int128>(v);
    const std::uint64_t lo = static_cast<std::uint64_t>(u);
    const std::uint64_t hi = static_cast<std::uint64_t>(u >> 64);
    // A value below 2^64 has hi = 0 and hashes to lo. Without the multiplier, each value with
    // equal halves, such as -1, would hash to 0.
    return static_cast<std::size_t>(lo ^ (hi * 0x9E3779B97F4A7C15ull));
  }
};

}  // namespace

GroupKey GroupKey::of_int(__int128 v) {
  // The sign is turned in unsigned arithmetic, because the lowest value, -2^127, has no positive
  // signed counterpart.
  if (v < 0) return GroupKey("-" + unsigned_text(static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v)));
  return GroupKey(unsigned_text(static_cast<unsigned __int128>(v)));
}

GroupKey GroupKey::of_uint(unsigned __int128 v) { return GroupKey(unsigned_text(v)); }

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : bytes) {
    // The cast keeps a byte of 0x80 or more from being sign-extended where char is signed, which
    // would change the hash's upper bits.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

std::optional<__int128> key_as_integer(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  // Catches both an empty text and a lone sign. Leading zeros are accepted, so "007" reads as 7,
  // but a space or a second sign is not a digit and gives none.
  if (t.empty()) return std::nullopt;
  __int128 v = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Negative values accumulate downwards, so the most negative one fits.
    if (__builtin_mul_overflow(v, 10, &v)) return std::nullopt;
    // "-12" goes from 0 to -1 and then to -10 - 2 = -12. Either step overflowing gives none rather
    // than a wrapped value.
    if (negative ? __builtin_sub_overflow(v, d, &v) : __builtin_add_overflow(v, d, &v))
      return std::nullopt;
  }
  return v;
}

std::strong_ordering key_order(const GroupKey& a, const GroupKey& b) {
  // false sorts before true, so the null key comes first, and two null keys are equal.
  if (a.is_null() || b.is_null()) return !a.is_null() <=> !b.is_null();
  // string_view compares bytes as unsigned chars.
  const int c = a.str().compare(b.str());
  return c <=> 0;
}

std::strong_ordering cmp_group_keys(const GroupKey& a, const GroupKey& b, KeyKind kind) {
  if (kind == KeyKind::Integer && !a.is_null() && !b.is_null()) {
    const auto x = key_as_integer(a.str());
    const auto y = key_as_integer(b.str());
    // "9" comes before "10" here, though by bytes it comes after. Texts such as "+7" and "7" also
    // compare equal here, while GroupKey's == tells them apart.
    if (x && y) return *x == *y ? std::strong_ordering::equal
                                : (*x < *y ? std::strong_ordering::less : std::strong_ordering::greater);
  }
  return key_order(a, b);
}

namespace {

// A number column's split: the values themselves tell the groups apart.
template <class T, class MakeKey, class Hash = std::hash<T>>
std::vector<ChunkGroup> split_values(std::span<const T> values, std::span<const std::uint8_t> valid,
                                     MakeKey&& make_key, Hash = Hash()) {
  // The unnamed Hash parameter only lets a caller choose the type; split_keys makes its own hash
  // objects.
  return detail::split_keys<T, Hash>(
      values.size(), [&](std::size_t p) { return values[p]; }, valid, make_key);
}

}  // namespace

std::vector<ChunkGroup> split_int_keys(std::span<const std::int64_t> values,
                                       std::span<const std::uint8_t> valid) {
  // The value widens to 128 bits before of_int negates it, so the lowest 64-bit value needs no
  // special case.
  return split_values(values, valid, [](std::int64_t v) { return GroupKey::of_int(v); });
}

std::vector<ChunkGroup> split_uint_keys(std::span<const std::uint64_t> values,
                                        std::span<const std::uint8_t> valid) {
  return split_values(values, valid, [](std::uint64_t v) { return GroupKey::of_uint(v); });
}

std::vector<ChunkGroup> split_int_keys(std::span<const __int128> values,
                                       std::span<const std::uint8_t> valid) {
  return split_values(values, valid, [](__int128 v) { return GroupKey::of_int(v); }, WideHash{});
}

std::vector<ChunkGroup> split_uint_keys(std::span<const unsigned __int128> values,
                                        std::span<const std::uint8_t> valid) {
  return split_values(values, valid, [](unsigned __int128 v) { return GroupKey::of_uint(v); }, WideHash{});
}

// At height 0 the group is still returned, with no rows; chunk_group_starts then skips it.
std::vector<ChunkGroup> single_group(std::size_t height) {
  ChunkGroup g{GroupKey::text(""), {}};
  g.rows.resize(height);
  for (std::size_t p = 0; p < height; ++p) g.rows[p] = p;
  std::vector<ChunkGroup> out;
  out.push_back(std::move(g));
  return out;
}

std::optional<RowPositions> grouped_row_order(std::span<const ChunkGroup> groups, std::size_t /*height*/,
                                              pool::Pool& pool) {
  std::uint64_t s = 0;
  bool contiguous = true;
  for (const ChunkGroup& g : groups) {
    const std::uint64_t n = g.rows.size();
    // A group that fails the test ends the scan, since one group out of place is enough to need an
    // order.
    if (n > 0 && (g.rows.front() != s || g.rows.back() != s + n - 1)) {
      contiguous = false;
      break;
    }
    s += n;
  }
  if (contiguous) return std::nullopt;
  // Each group's place in the order; the copies run in stretches of whole
  // groups of about kOrderJobRows rows each.
  constexpr std::size_t kOrderJobRows = 16384;
  std::vector<std::size_t> at(groups.size() + 1, 0);
  std::vector<std::size_t> cuts{0};
  // Groups of 10000, 10000 and 5000 rows give at = {0, 10000, 20000, 25000}. The second group
  // brings the stretch to 20000, past 16384, so the cuts are {0, 2, 3} and two jobs run.
  for (std::size_t g = 0; g < groups.size(); ++g) {
    at[g + 1] = at[g] + groups[g].rows.size();
    if (at[g + 1] - at[cuts.back()] >= kOrderJobRows) cuts.push_back(g + 1);
  }
  if (cuts.back() != groups.size()) cuts.push_back(groups.size());
  RowPositions order(at.back());
  // Each job writes only its own groups' places in `order`, so jobs need no lock, and together
  // they fill all at.back() entries.
  const auto copy = [&](std::size_t j) {
    for (std::size_t g = cuts[j]; g < cuts[j + 1]; ++g)
      std::copy(groups[g].rows.begin(), groups[g].rows.end(), order.begin() + static_cast<std::ptrdiff_t>(at[g]));
  };
  // Two cuts mean a single stretch, which is copied directly without the pool.
  if (cuts.size() > 2) pool.for_each_index(cuts.size() - 1, copy);
  else if (cuts.size() == 2) copy(0);
  return order;
}

// The first row is also the group's lowest chunk position, because its rows ascend.
std::vector<std::pair<GroupKey, std::uint64_t>> chunk_group_starts(std::span<const ChunkGroup> groups) {
  std::vector<std::pair<GroupKey, std::uint64_t>> out;
  out.reserve(groups.size());
  for (const ChunkGroup& g : groups)
    if (!g.rows.empty()) out.emplace_back(g.key, g.rows.front());
  return out;
}

}  // namespace kestrune::bank
