#include "core/kernels/keyed_hash.h"

#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <random>

#include <unistd.h>

namespace kestrune::core {

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Bytes as a little-endian word, whatever the machine's order.
template <class Word>
std::uint64_t load_le(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (sizeof w == 8) w = __builtin_bswap64(w);
    else w = __builtin_bswap32(w);
  }
  return w;
}

std::uint64_t byte_at(const char* p, std::size_t i) { return static_cast<unsigned char>(p[i]); }

// The last `r` (0 to 7) bytes at `p`, low byte first. Two loads that may
// overlap instead of a loop over bytes: short keys are the common case.
std::uint64_t load_tail(const char* p, std::size_t r) {
  if (r >= 4) return load_le<std::uint32_t>(p) | (load_le<std::uint32_t>(p + r - 4) << (8 * (r - 4)));
  if (r == 0) return 0;
  return byte_at(p, 0) | (byte_at(p, r / 2) << (8 * (r / 2))) | (byte_at(p, r - 1) << (8 * (r - 1)));
}

}  // namespace

std::uint64_t siphash13(const HashKey& key, std::string_view bytes) {
  SipState s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull, key.k0 ^ 0x6c7967656e657261ull,
             key.k1 ^ 0x7465646279746573ull};
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  const char* const end = p + (n & ~std::size_t{7});
  for (; p != end; p += 8) s.absorb(load_le<std::uint64_t>(p));
  // The last 0 to 7 bytes under the length's low byte.
  s.absorb((static_cast<std::uint64_t>(n) << 56) | load_tail(p, n & 7));
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

namespace {

// The process's secrets, read once from the system's random source; where
// there is none, the clock, the process id and an address stand in.
struct Secrets {
  HashKey key;
  std::uint64_t table = 0;  // what table seeds are drawn from
};

const Secrets& process_secrets() {
  static const Secrets secrets = [] {
    std::uint64_t w[3] = {0, 0, 0};
    try {
      std::random_device rd;
      for (std::uint64_t& x : w) x = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    } catch (...) {
      const std::uint64_t s =
          static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
          (static_cast<std::uint64_t>(::getpid()) << 40) ^ reinterpret_cast<std::uintptr_t>(&w);
      for (std::uint64_t i = 0; i < 3; ++i) w[i] = seeded(s, i + 1);
    }
    Secrets out;
    out.key = HashKey{seeded(w[0], 0x2545F4914F6CDD1Dull), seeded(w[1], 0x2545F4914F6CDD1Dull)};
    out.table = seeded(w[2], 0x2545F4914F6CDD1Dull);
    return out;
  }();
  return secrets;
}

}  // namespace

const HashKey& process_hash_key() { return process_secrets().key; }

std::uint64_t new_table_seed() {
  static std::atomic<std::uint64_t> drawn{0};
  // Distinct counts give distinct seeds: the step is a bijection.
  return seeded(drawn.fetch_add(1, std::memory_order_relaxed), process_secrets().table);
}

std::uint64_t process_seed() {
  static const std::uint64_t seed = new_table_seed();
  return seed;
}

}  // namespace kestrune::core
