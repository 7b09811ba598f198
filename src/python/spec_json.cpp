/*
 * Turns lists of output and coefficient field entries into JSON text, one array of objects per
 * call, with keys in the order the lambdas write them. json_array owns the string and its
 * brackets, and the lambda passed to it fills one object through the small typed helpers. Each
 * helper asks the writer for a key and appends one value to the string it gets back; a key without
 * a value would break the JSON.
 */
#include "python/spec_json.h"

#include <cmath>
#include <optional>
#include <string_view>

#include "codec/json_writer.h"

namespace kestrune::python {
namespace {

// Absent and non-finite floats are both null: JSON has no infinities.
void opt_f64(json::ObjectWriter& o, std::string_view key, const std::optional<double>& v) {
  std::string& out = o.key(key);
  if (v && std::isfinite(*v))
    json::write_f64(out, *v);
  else
    out += "null";
}

// Only absence gives null; a present but empty string is still written as a string.
void opt_str(json::ObjectWriter& o, std::string_view key, const std::optional<std::string>& v) {
  std::string& out = o.key(key);
  if (v)
    json::write_string(out, *v);
  else
    out += "null";
}

void str(json::ObjectWriter& o, std::string_view key, std::string_view v) {
  json::write_string(o.key(key), v);
}

// The writers share one string, so each object is closed before the next comma or the final
// bracket. An empty span gives [].
template <class T, class F>
std::string json_array(std::span<const T> items, F&& write_item) {
  std::string out = "[";
  bool first = true;
  for (const T& item : items) {
    if (!first) out.push_back(',');
    first = false;
    json::ObjectWriter o(out);
    write_item(o, item);
    o.close();
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::string output_index_json(std::span<const spec::OutputIndexEntry> entries) {
  return json_array(entries, [](json::ObjectWriter& o, const spec::OutputIndexEntry& e) {
    str(o, "field", e.field);
    str(o, "kind", e.kind);
    opt_str(o, "target", e.target);
    opt_f64(o, "halflife", e.halflife);
    opt_f64(o, "lam", e.lam);
    opt_f64(o, "ridge", e.ridge);
    opt_str(o, "feature_set", e.feature_set);
    opt_f64(o, "lambda", e.lambda);
    opt_f64(o, "quantile", e.quantile);
    // Left out, never null, when the field has no lag.
    if (e.lag) json::write_u64(o.key("lag"), *e.lag);
    // An absent list is null and a present empty one is [], so a reader can tell them apart.
    std::string& cols = o.key("columns");
    if (e.columns) {
      cols.push_back('[');
      for (std::size_t i = 0; i < e.columns->size(); ++i) {
        if (i > 0) cols.push_back(',');
        json::write_string(cols, (*e.columns)[i]);
      }
      cols.push_back(']');
    } else {
      cols += "null";
    }
    str(o, "dtype", e.dtype);
  });
}

std::string coef_fields_json(std::span<const spec::CoefFieldEntry> fields) {
  return json_array(fields, [](json::ObjectWriter& o, const spec::CoefFieldEntry& c) {
    str(o, "field", c.field);
    json::write_u64(o.key("position"), c.position);
    str(o, "name", c.name);
    str(o, "target", c.target);
    opt_f64(o, "halflife", c.halflife);
    opt_f64(o, "lam", c.lam);
    opt_f64(o, "ridge", c.ridge);
    opt_str(o, "feature_set", c.feature_set);
    opt_f64(o, "lambda", c.lambda);
    str(o, "term", c.term);
  });
}

}  // namespace kestrune::python
