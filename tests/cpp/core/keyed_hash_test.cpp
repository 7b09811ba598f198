#include <gtest/gtest.h>

#include <cstdint>

#include "core/kernels/keyed_hash.h"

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

}  // namespace
}  // namespace kestrune::core
