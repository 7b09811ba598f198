#pragma once
// A group key as a saved value: null for the null group, else its text.
#include "bank/group/group.h"
#include "codec/read_error.h"

namespace kestrune::bank {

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
    if (r.take_nil()) return GroupKey::null();
    return GroupKey::text(r.read_string("tuple struct GroupKey"));
  }
};

}  // namespace kestrune::bank
