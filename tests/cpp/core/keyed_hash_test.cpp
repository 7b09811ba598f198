#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/kernels/keyed_hash.h"
#include "hostile_keys.h"

namespace kestrune::core {
namespace {

// The keyed text hash is SipHash-1-3: the interpreter's own bytes hash
// gives these under the keys of PYTHONHASHSEED=0 and =1. The texts leave
// every count of bytes past the last 8-byte word, and span up to three.
TEST(KeyedHash, TextHashIsSipHash13) {
  const HashKey zero{0, 0}, seed1{0xaed66ce184be2329ull, 0xebe9bbf1f1499052ull};
  const struct {
    HashKey key;
    const char* text;
    std::uint64_t want;
  } cases[] = {
      {zero, "a", 0x407448d2b89b1813ull},
      {zero, "ab", 0x555508cbc6add439ull},
      {zero, "abc", 0xc03bc3a0042630f2ull},
      {zero, "abcd", 0xe3d1d5fdd52aae89ull},
      {zero, "abcde", 0x251f3c725bd784a2ull},
      {zero, "abcdef", 0x62207e654289df28ull},
      {zero, "abcdefg", 0x6db12aae9070f506ull},
      {zero, "abcdefgh", 0x3f7b849c0b8e35eaull},
      {zero, "kestrune", 0xe6f7dc789be235d8ull},
      {zero, "0123456789abcdef0", 0xf738bb4f30801228ull},
      {seed1, "a", 0xd6300bc9f7cc0e73ull},
      {seed1, "ab", 0xb8561ee67cd5b166ull},
      {seed1, "abc", 0xbf3a636edf177675ull},
      {seed1, "abcd", 0xf840209c1638e72dull},
      {seed1, "abcde", 0xe4ae1b1275391974ull},
      {seed1, "abcdef", 0x51c966b6c8a9a82full},
      {seed1, "abcdefg", 0x2cc75771f0205010ull},
      {seed1, "abcdefgh", 0xfd3011ff3947e7f4ull},
      {seed1, "kestrune", 0x689310d65ec3d236ull},
      {seed1, "0123456789abcdef0", 0x12306657717e613bull},
      {seed1, "0123456789abcdef0123", 0x89d10f165ff273b4ull},
  };
  for (const auto& c : cases) EXPECT_EQ(siphash13(c.key, c.text), c.want) << c.text;
  // The hasher of sets and maps is the same hash under the process's key.
  EXPECT_EQ(KeyedTextHash{}("kestrune"), siphash13(process_hash_key(), "kestrune"));
}

// An equality that counts its calls: what inserting and finding names in a
// set or map compares, and so what it costs beyond hashing.
struct CountingEq {
  using is_transparent = void;
  std::size_t* calls;
  bool operator()(std::string_view a, std::string_view b) const {
    ++*calls;
    return a == b;
  }
};

// Names that all share one std::hash (built from what anyone can compute)
// are spread by the keyed hash like any others: every set or map a check
// holds names in compares a name with few others, not with every name met
// before it, as one bucket of std::hash would.
TEST(KeyedHash, NamesOfOneStdHashStaySpread) {
  const std::vector<std::string> names = kestrune::testing::std_hash_colliding_texts(14, "class:::");
  ASSERT_EQ(names.size(), std::size_t{1} << 14);
  ASSERT_EQ(kestrune::testing::distinct_std_hashes(names), 1u);
  ASSERT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());

  // The sets the checks build: each name inserted once, then each found.
  const std::size_t n = names.size();
  std::size_t calls = 0;
  std::unordered_set<std::string_view, KeyedTextHash, CountingEq> set(0, KeyedTextHash{}, CountingEq{&calls});
  for (const std::string& name : names) EXPECT_TRUE(set.insert(name).second);
  for (const std::string& name : names) EXPECT_TRUE(set.contains(name));
  EXPECT_LT(calls, 2 * n);  // about one per lookup; one bucket would need n^2 / 2

  const TextSet spread(names.begin(), names.end());
  std::size_t longest = 0;
  for (std::size_t b = 0; b < spread.bucket_count(); ++b) longest = std::max(longest, spread.bucket_size(b));
  EXPECT_LT(longest, 16u);

  // A map of owned names found by borrowed ones, as the sampler keeps its
  // series and extraction its columns.
  calls = 0;
  std::unordered_map<std::string, std::size_t, KeyedTextHash, CountingEq> map(0, KeyedTextHash{},
                                                                               CountingEq{&calls});
  for (std::size_t i = 0; i < n; ++i) map.emplace(names[i], i);
  for (std::size_t i = 0; i < n; ++i) {
    const auto it = map.find(std::string_view(names[i]));
    ASSERT_NE(it, map.end());
    EXPECT_EQ(it->second, i);
  }
  EXPECT_LT(calls, 2 * n);
}

}  // namespace
}  // namespace kestrune::core
