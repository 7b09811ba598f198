#include "bank/group/key_hash.h"

#include <atomic>
#include <chrono>
#include <random>

#include <unistd.h>

namespace kestrune::bank::group {

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

namespace {

// The process's secret, read once from the system's random source; where
// there is none, the clock, the process id and an address stand in.
std::uint64_t process_secret() {
  static const std::uint64_t secret = [] {
    std::uint64_t s = 0;
    try {
      std::random_device rd;
      s = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    } catch (...) {
      s = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
          (static_cast<std::uint64_t>(::getpid()) << 40) ^ reinterpret_cast<std::uintptr_t>(&s);
    }
    return seeded(s, 0x2545F4914F6CDD1Dull);
  }();
  return secret;
}

}  // namespace

std::uint64_t new_table_seed() {
  static std::atomic<std::uint64_t> drawn{0};
  // Distinct counts give distinct seeds: the step is a bijection.
  return seeded(drawn.fetch_add(1, std::memory_order_relaxed), process_secret());
}

std::uint64_t process_seed() {
  static const std::uint64_t seed = new_table_seed();
  return seed;
}

}  // namespace kestrune::bank::group
