#pragma once
// An optional part of a record kept on the heap: for a part few records
// have, so that an absent one costs a pointer instead of its size. It reads
// like std::optional; copies are deep and compare by value.
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace kestrune::core {

template <class T>
class OptionalBox {
 public:
  OptionalBox() = default;
  OptionalBox(std::nullopt_t) {}
  OptionalBox(const T& v) : p_(std::make_unique<T>(v)) {}
  OptionalBox(T&& v) : p_(std::make_unique<T>(std::move(v))) {}
  OptionalBox(const std::optional<T>& v) : p_(v ? std::make_unique<T>(*v) : nullptr) {}
  OptionalBox(std::optional<T>&& v) : p_(v ? std::make_unique<T>(std::move(*v)) : nullptr) {}
  OptionalBox(const OptionalBox& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  OptionalBox(OptionalBox&&) noexcept = default;
  OptionalBox& operator=(const OptionalBox& o) {
    if (this != &o) {
      if (o.p_)
        assign(*o.p_);
      else
        p_.reset();
    }
    return *this;
  }
  OptionalBox& operator=(OptionalBox&&) noexcept = default;
  OptionalBox& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }
  OptionalBox& operator=(const T& v) {
    assign(v);
    return *this;
  }
  OptionalBox& operator=(T&& v) {
    if (p_)
      *p_ = std::move(v);
    else
      p_ = std::make_unique<T>(std::move(v));
    return *this;
  }
  // A value T is made from (as std::optional takes one).
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, OptionalBox> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::optional<T>> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t>)
  OptionalBox& operator=(U&& v) {
    return *this = T(std::forward<U>(v));
  }
  OptionalBox& operator=(const std::optional<T>& v) {
    if (v)
      assign(*v);
    else
      p_.reset();
    return *this;
  }
  OptionalBox& operator=(std::optional<T>&& v) {
    if (v)
      *this = std::move(*v);
    else
      p_.reset();
    return *this;
  }
  // The value as a std::optional (a copy).
  std::optional<T> as_optional() const { return p_ ? std::optional<T>(*p_) : std::nullopt; }

  template <class... A>
  T& emplace(A&&... a) {
    p_ = std::make_unique<T>(std::forward<A>(a)...);
    return *p_;
  }
  void reset() { p_.reset(); }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

  friend bool operator==(const OptionalBox& a, const OptionalBox& b) {
    return a.has_value() == b.has_value() && (!a.p_ || *a.p_ == *b.p_);
  }

 private:
  void assign(const T& v) {
    if (p_)
      *p_ = v;
    else
      p_ = std::make_unique<T>(v);
  }

  std::unique_ptr<T> p_;
};

}  // namespace kestrune::core
