// The field walk goes over the declared saved fields of each configuration
// record, so a field added to a record is compared without a line here.
#include "bank/kinds/config_match.h"

#include <cmath>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "bank/kinds/model_state_record.h"

namespace kestrune::bank::kinds {

namespace {

// These traits pick the branch of same_value: false in general, true for the one standard template
// named in the specialisation.
template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class T>
inline constexpr bool is_vector_v = false;
template <class T, class A>
inline constexpr bool is_vector_v<std::vector<T, A>> = true;

template <class T>
inline constexpr bool is_pair_v = false;
template <class A, class B>
inline constexpr bool is_pair_v<std::pair<A, B>> = true;

template <class T>
inline constexpr bool is_variant_v = false;
template <class... T>
inline constexpr bool is_variant_v<std::variant<T...>> = true;

// Walks a value down to its leaves, choosing the branch at compile time by the shape of T. The
// containers are tested ahead of the declared records, and whatever fits no branch falls to its
// own operator==.
template <class T>
bool same_value(const T& a, const T& b) {
  if constexpr (std::is_floating_point_v<T>) {
    // NaN compares unequal to itself, so without this a configuration holding one would not even
    // match its own copy.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    // 0.0 == -0.0 holds, so the sign bits are compared as well to tell the two apart.
    return a == b && std::signbit(a) == std::signbit(b);
  } else if constexpr (is_optional_v<T>) {
    // Two empty optionals are equal; one empty and one filled differ before either is
    // dereferenced.
    return a.has_value() == b.has_value() && (!a || same_value(*a, *b));
  } else if constexpr (is_vector_v<T>) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  } else if constexpr (is_pair_v<T>) {
    return same_value(a.first, b.first) && same_value(a.second, b.second);
  } else if constexpr (is_variant_v<T>) {
    return a.index() == b.index() && std::visit(
                                         [&](const auto& x) {
                                           using X = std::remove_cvref_t<decltype(x)>;
                                           // The equal index makes this get_if non-null. Looking
                                           // up by type needs each alternative's type to occur
                                           // once in the variant, or this does not compile.
                                           return same_value(x, *std::get_if<X>(&b));
                                         },
                                         a);
  } else if constexpr (requires { codec::RecordTraits<T>::fields; }) {
    bool same = true;
    // The walk visits every field, but once one differs the && skips the remaining comparisons.
    codec::for_each_field<T>([&](const auto& f) { same = same && same_value(a.*(f.member), b.*(f.member)); });
    return same;
  } else {
    // Words, counts, flags, texts, and the small value types without a
    // declared record (a decay, a loss, a schedule).
    return a == b;
  }
}

}  // namespace

bool same_config(const stream::LiveModel& built, const stream::LiveModel& restored) {
  return built.visit([&](const auto& b) {
    using T = std::remove_cvref_t<decltype(b)>;
    // A model with a cfg member is compared by its type and that member; one without is matched by
    // kind alone.
    if constexpr (requires { b.cfg; }) {
      const T* r = restored.get_if<T>();
      return r != nullptr && same_value(b.cfg, r->cfg);
    } else {
      return built.kind() == restored.kind();
    }
  });
}

}  // namespace kestrune::bank::kinds
