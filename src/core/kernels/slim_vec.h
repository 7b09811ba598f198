#pragma once
// A list held by one pointer: its length and capacity sit in the block with
// the elements, so an empty list costs 8 bytes and no allocation (a
// std::vector costs 24 either way). For the per-slot lists a stream keeps
// per instance, most of them empty. It reads like a std::vector: contiguous,
// its iterators plain pointers; copies are deep and compare by value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

namespace kestrune::core {

template <class T>
class SlimVec {
  static_assert(alignof(T) <= 8, "elements follow an 8-byte header");

  struct Head {
    std::uint32_t size;
    std::uint32_t cap;
  };

 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = T*;
  using const_iterator = const T*;

  SlimVec() = default;
  SlimVec(std::size_t n, const T& value) { assign(n, value); }
  SlimVec(std::initializer_list<T> items) { assign(items.begin(), items.end()); }
  template <std::input_iterator It>
  SlimVec(It first, It last) {
    assign(first, last);
  }
  SlimVec(const SlimVec& o) { assign(o.begin(), o.end()); }
  SlimVec(SlimVec&& o) noexcept : head_(std::exchange(o.head_, nullptr)) {}
  SlimVec& operator=(const SlimVec& o) {
    if (this != &o) assign(o.begin(), o.end());
    return *this;
  }
  SlimVec& operator=(SlimVec&& o) noexcept {
    if (this != &o) {
      release();
      head_ = std::exchange(o.head_, nullptr);
    }
    return *this;
  }
  ~SlimVec() { release(); }

  std::size_t size() const { return head_ ? head_->size : 0; }
  std::size_t capacity() const { return head_ ? head_->cap : 0; }
  bool empty() const { return size() == 0; }

  T* data() { return head_ ? elems(head_) : nullptr; }
  const T* data() const { return head_ ? elems(head_) : nullptr; }
  T* begin() { return data(); }
  T* end() { return data() + size(); }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size(); }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  T& back() { return data()[size() - 1]; }
  const T& back() const { return data()[size() - 1]; }

  // n copies of value (which may be one of the list's own); the block is
  // kept when it holds n.
  void assign(std::size_t n, const T& value) {
    const T copy = value;
    refill(n, [&](T* to) { std::uninitialized_fill_n(to, n, copy); });
  }
  template <std::forward_iterator It>
  void assign(It first, It last) {
    const auto n = static_cast<std::size_t>(std::distance(first, last));
    refill(n, [&](T* to) { std::uninitialized_copy(first, last, to); });
  }
  // Empties the list; its block stays for the next assign.
  void clear() {
    if (!head_) return;
    std::destroy_n(elems(head_), head_->size);
    head_->size = 0;
  }

  friend bool operator==(const SlimVec& a, const SlimVec& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  static constexpr std::size_t kHead = 8;
  static_assert(sizeof(Head) == kHead);

  static T* elems(Head* h) { return reinterpret_cast<T*>(reinterpret_cast<std::byte*>(h) + kHead); }
  static const T* elems(const Head* h) {
    return reinterpret_cast<const T*>(reinterpret_cast<const std::byte*>(h) + kHead);
  }

  // Empties the list for n elements: the block it has when that holds n,
  // else a new one of capacity exactly n, and the old block is returned
  // for the caller to free once it has read what it needs from it.
  Head* make_room(std::size_t n) {
    if (n <= capacity()) {
      clear();
      return nullptr;
    }
    if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("SlimVec: too long");
    Head* old = std::exchange(head_, static_cast<Head*>(::operator new(kHead + n * sizeof(T))));
    head_->size = 0;
    head_->cap = static_cast<std::uint32_t>(n);
    return old;
  }
  // Empties the list and fills it with n elements by `fill`; the old block
  // is freed after the fill (and after a fill that throws).
  template <class Fill>
  void refill(std::size_t n, Fill fill) {
    Head* old = make_room(n);
    try {
      if (n) fill(elems(head_));
    } catch (...) {
      free_block(old);
      throw;
    }
    if (head_) head_->size = static_cast<std::uint32_t>(n);
    free_block(old);
  }
  static void free_block(Head* h) {
    if (!h) return;
    std::destroy_n(elems(h), h->size);
    ::operator delete(h);
  }
  void release() { free_block(std::exchange(head_, nullptr)); }

  Head* head_ = nullptr;
};

}  // namespace kestrune::core
