#pragma once
// An allocator adapter whose resize leaves new elements unwritten.

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace kestrune::core {

// `Base` (a stateless allocator), except that value-initialising construction
// default-initialises: for a buffer whose every element its jobs write before
// anything reads it, so that its pages are first touched by those jobs, not
// zeroed by the one thread that sizes it.
template <class Base>
struct Unfilled : Base {
  using value_type = typename Base::value_type;
  template <class U>
  struct rebind {
    using other = Unfilled<typename std::allocator_traits<Base>::template rebind_alloc<U>>;
  };
  Unfilled() noexcept = default;
  template <class B>
  Unfilled(const Unfilled<B>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class B>
  bool operator==(const Unfilled<B>&) const noexcept {
    return true;
  }
};

}  // namespace kestrune::core
