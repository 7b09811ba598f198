#pragma once
// A group key as a saved value: null for the null group, else its text.
#include "bank/group/group_key.h"
#include "codec/read_error.h"

namespace kestrune::bank::group {

struct GroupKeyForm {
  using type = GroupKey;
  template <class W>
  static void write(W& w, const GroupKey& k) {
    if (k.is_null()) {
      w.null_value();
    } else {
      w.str_value(k.str());
    }
  }
  template <class R>
  static GroupKey read(R& r) {
    // A payload byte stands where the key's own record is due; any other
    // value that is neither nil nor text is the wrong kind of key.
    if constexpr (requires { r.peek_marker().byte_element; }) {
      if (r.peek_marker().byte_element) r.fail_invalid_type_next("tuple struct GroupKey");
    }
    if (r.take_nil()) return GroupKey::null();
    return GroupKey::text(r.read_string("a string"));
  }
};

}  // namespace kestrune::bank::group
