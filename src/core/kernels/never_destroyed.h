#pragma once
// A value made at compile time and never destroyed: a default that runs read
// while the process exits must outlive exit, and one made on a first use
// could be left half made in a child forked meanwhile (see process_state.h).
#include <utility>

namespace kestrune::core {

template <class T>
union NeverDestroyed {
  T value;
  template <class... A>
  constexpr explicit NeverDestroyed(A&&... a) : value(std::forward<A>(a)...) {}
  ~NeverDestroyed() {}
};

}  // namespace kestrune::core
