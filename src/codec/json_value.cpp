/*
 * Turns a buffered Value into a double, or into the Unexpected that error messages name it by,
 * going by its kind alone.
 */
#include "codec/json_value.h"

namespace kestrune::json {

double Value::as_f64() const {
  switch (kind) {
    case Kind::U64: return static_cast<double>(u);
    case Kind::I64: return static_cast<double>(i);
    // Every kind but U64 and I64 lands here, so a non-number gives its f, 0.0 unless set.
    default: return f;
  }
}

codec::Unexpected Value::unexpected() const {
  using codec::Unexpected;
  switch (kind) {
    case Kind::Null: return Unexpected::null();
    case Kind::Bool: return Unexpected::boolean(b);
    case Kind::U64: return Unexpected::unsigned_int(u);
    case Kind::I64: return Unexpected::signed_int(i);
    case Kind::F64: return Unexpected::floating(f);
    case Kind::String: return Unexpected::str(s);
    case Kind::Bytes: return Unexpected::other("byte array");
    case Kind::Array: return Unexpected::seq();
    case Kind::Object: return Unexpected::map();
  }
  return Unexpected::null();
}

}  // namespace kestrune::json
