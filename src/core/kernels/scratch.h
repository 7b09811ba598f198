#pragma once
// Working buffers that live beside saved state. A copy of the owning record
// starts with an empty buffer (nothing to copy, nothing to compare), so copies
// of accumulators stay cheap and record equality ignores it.
#include <utility>

namespace kestrune::core {

template <class T>
struct Scratch {
  T v{};

  Scratch() = default;
  Scratch(const Scratch&) {}
  Scratch(Scratch&& o) noexcept : v(std::move(o.v)) {}
  Scratch& operator=(const Scratch&) { return *this; }
  Scratch& operator=(Scratch&& o) noexcept {
    v = std::move(o.v);
    return *this;
  }
  bool operator==(const Scratch&) const { return true; }
};

}  // namespace kestrune::core
