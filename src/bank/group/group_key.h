#pragma once
// Group keys: the value of a spec's group column that names a stream. A key
// is the null key or a text (an integer column's value written in decimal),
// compared by bytes, or as numbers under an integer key column.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::bank::group {

class GroupKey {
 public:
  GroupKey() = default;  // the null key
  static GroupKey null() { return GroupKey(); }
  static GroupKey text(std::string t) { return GroupKey(std::move(t)); }
  // An integer key column's value, written in decimal.
  static GroupKey of_int(__int128 v);
  static GroupKey of_uint(unsigned __int128 v);
  // The null key from none, else the text.
  static GroupKey from(std::optional<std::string> t) { return t ? GroupKey(std::move(*t)) : GroupKey(); }

  bool is_null() const { return !text_.has_value(); }
  // The text of a text key; empty for the null key.
  std::string_view str() const { return text_ ? std::string_view(*text_) : std::string_view(); }
  // None for the null key.
  const std::optional<std::string>& as_optional() const { return text_; }

  // "<null group>", or the text unquoted.
  std::string fmt() const { return text_ ? *text_ : std::string("<null group>"); }

  // Makes the key the text `t` or the null key, keeping the text's storage
  // where it can: a split that is filled again reuses its keys.
  void set_text(std::string_view t) {
    if (text_) text_->assign(t.data(), t.size());
    else text_.emplace(t);
  }
  void set_null() { text_.reset(); }

  bool operator==(const GroupKey&) const = default;

 private:
  explicit GroupKey(std::string t) : text_(std::move(t)) {}
  std::optional<std::string> text_;
};

// How a spec's key column orders keys; the byte is what the bank keeps
// between chunks (2: not known yet).
enum class KeyKind : std::uint8_t { Text = 0, Integer = 1 };
inline constexpr std::uint8_t kKeyKindUnset = 2;
inline const char* key_kind_word(KeyKind k) { return k == KeyKind::Integer ? "integer" : "text"; }

// The key order: the null key first, then texts by their bytes.
std::strong_ordering key_order(const GroupKey& a, const GroupKey& b);
// The order under a key kind: as key_order, except that under the integer
// kind two texts that both read as integers compare by value.
std::strong_ordering cmp_group_keys(const GroupKey& a, const GroupKey& b, KeyKind kind);

// Copies of the keys of `streams` strictly below `bound`, in the map's order.
template <class Map>
std::vector<GroupKey> keys_below(const Map& streams, const GroupKey& bound, KeyKind kind) {
  std::vector<GroupKey> out;
  for (const auto& [key, stream] : streams)
    if (cmp_group_keys(key, bound, kind) < 0) out.push_back(key);
  return out;
}

}  // namespace kestrune::bank::group
