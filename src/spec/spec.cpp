#include "spec/spec.h"

#include <bitset>

#include "codec/json_writer.h"
#include "spec/spec_readers.h"

namespace kestrune::spec {

namespace {

using codec::Path;
using json::Reader;

// One key of the spec: how its value is read into a Spec and written back.
struct Field {
  std::string_view key;
  void (*read)(Spec&, Reader&, const Path&);
  void (*write)(const Spec&, json::ObjectWriter&, std::string_view key);
  bool required;
};

#define KS_READ(expr) [](Spec& s, Reader& r, const Path& p) { expr; }
#define KS_WRITE(expr) [](const Spec& s, json::ObjectWriter& o, std::string_view k) { expr; }

// One row per key in declaration order; reading, the array form and the
// writer all walk this table, so the order is stated once.
constexpr std::array<Field, Spec::kKeyCount> kFields{{
    {"name", KS_READ(s.name = read_string_json(r, p)),
     KS_WRITE(json::write_string(o.key(k), s.name)), true},
    {"model", KS_READ(s.model = ModelKind::read_json(r, p)),
     KS_WRITE(s.model.write_json(o.key(k))), true},
    {"targets", KS_READ(s.targets = Target::read_json(r, p).targets),
     KS_WRITE(write_targets_json(o.key(k), s.targets)), false},
    {"features", KS_READ(s.features = read_vec_string_json(r, p)),
     KS_WRITE(write_str_list_json(o.key(k), s.features)), true},
    {"add_intercept", KS_READ(s.add_intercept = read_bool_json(r, p)),
     KS_WRITE(write_entry_bool_json(o, k, s.add_intercept)), false},
    {"clock", KS_READ(s.clock = read_option_string_json(r, p)),
     KS_WRITE(write_entry_opt_str_json(o, k, s.clock)), false},
    {"halflife", KS_READ(s.halflife = read_clock_span_list_json(r, p)),
     KS_WRITE(write_entry_opt_clock_span_list_json(o, k, s.halflife)), false},
    {"lam", KS_READ(s.lam = read_option_f64_json(r, p)),
     KS_WRITE(write_entry_opt_f64_json(o, k, s.lam)), false},
    {"max_dclock", KS_READ(s.max_dclock = read_option_clock_span_json(r, p)),
     KS_WRITE(write_entry_opt_clock_span_json(o, k, s.max_dclock)), false},
    {"on_clock_reset", KS_READ(s.on_clock_reset = read_on_clock_reset_json(r, p)),
     KS_WRITE(json::write_string(o.key(k), word_of(s.on_clock_reset))), false},
    {"min_backwards_jump", KS_READ(s.min_backwards_jump = read_option_clock_span_json(r, p)),
     KS_WRITE(write_entry_opt_clock_span_json(o, k, s.min_backwards_jump)), false},
    {"session", KS_READ(s.session = read_option_string_json(r, p)),
     KS_WRITE(write_entry_opt_str_json(o, k, s.session)), false},
    {"session_gap", KS_READ(s.session_gap = read_session_gap_json(r, p)),
     KS_WRITE(if (s.session_gap) write_session_gap_json(o.key(k), *s.session_gap);
              else o.key(k) += "null"), false},
    {"weight", KS_READ(s.weight = read_option_string_json(r, p)),
     KS_WRITE(write_entry_opt_str_json(o, k, s.weight)), false},
    {"min_periods", KS_READ(s.min_periods = read_number_list_json(r, p)),
     KS_WRITE(write_entry_opt_number_list_json(o, k, s.min_periods)), false},
    {"min_settled_frac", KS_READ(s.min_settled_frac = read_option_f64_tagged_json(r, p)),
     KS_WRITE(write_entry_opt_f64_tagged_json(o, k, s.min_settled_frac)), false},
    {"max_error_inflation", KS_READ(s.max_error_inflation = read_option_f64_tagged_json(r, p)),
     KS_WRITE(write_entry_opt_f64_tagged_json(o, k, s.max_error_inflation)), false},
    {"emit_error_inflation", KS_READ(s.emit_error_inflation = read_bool_json(r, p)),
     KS_WRITE(write_entry_bool_json(o, k, s.emit_error_inflation)), false},
    {"coef_every", KS_READ(s.coef_every = read_u32_json(r, p)),
     KS_WRITE(write_entry_u64_json(o, k, s.coef_every)), false},
    {"emit_sigma", KS_READ(s.emit_sigma = read_bool_json(r, p)),
     KS_WRITE(write_entry_bool_json(o, k, s.emit_sigma)), false},
    {"emit_resid_z", KS_READ(s.emit_resid_z = read_bool_json(r, p)),
     KS_WRITE(write_entry_bool_json(o, k, s.emit_resid_z)), false},
    {"emit_metrics", KS_READ(s.emit_metrics = read_bool_json(r, p)),
     KS_WRITE(write_entry_bool_json(o, k, s.emit_metrics)), false},
    {"conformal", KS_READ(s.conformal = read_option_f64_json(r, p)),
     KS_WRITE(write_entry_opt_f64_json(o, k, s.conformal)), false},
    {"conformal_rate", KS_READ(s.conformal_rate = read_option_f64_json(r, p)),
     KS_WRITE(write_entry_opt_f64_json(o, k, s.conformal_rate)), false},
    {"resid_quantiles", KS_READ(s.resid_quantiles = read_option_f64_list_json(r, p)),
     KS_WRITE(write_entry_opt_f64_list_json(o, k, s.resid_quantiles)), false},
    {"emit_autocorr", KS_READ(s.emit_autocorr = read_bool_json(r, p)),
     KS_WRITE(write_entry_bool_json(o, k, s.emit_autocorr)), false},
    {"resid_autocorr_lag", KS_READ(s.resid_autocorr_lag = read_option_usize_json(r, p)),
     KS_WRITE(write_entry_opt_u64_json(o, k, s.resid_autocorr_lag)), false},
    {"emit_drift", KS_READ(s.emit_drift = read_bool_json(r, p)),
     KS_WRITE(write_entry_bool_json(o, k, s.emit_drift)), false},
    {"drift_delta", KS_READ(s.drift_delta = read_option_f64_json(r, p)),
     KS_WRITE(write_entry_opt_f64_json(o, k, s.drift_delta)), false},
    {"drift_threshold", KS_READ(s.drift_threshold = read_option_f64_json(r, p)),
     KS_WRITE(write_entry_opt_f64_json(o, k, s.drift_threshold)), false},
    {"drift_action", KS_READ(s.drift_action = read_option_string_json(r, p)),
     KS_WRITE(write_entry_opt_str_json(o, k, s.drift_action)), false},
    {"emit_averaged", KS_READ(s.emit_averaged = read_bool_json(r, p)),
     KS_WRITE(write_entry_bool_json(o, k, s.emit_averaged)), false},
    {"average_eta", KS_READ(s.average_eta = read_option_f64_tagged_json(r, p)),
     KS_WRITE(write_entry_opt_f64_tagged_json(o, k, s.average_eta)), false},
    {"emit_selected", KS_READ(s.emit_selected = read_bool_json(r, p)),
     KS_WRITE(write_entry_bool_json(o, k, s.emit_selected)), false},
    {"label_delay", KS_READ(s.label_delay = read_option_clock_span_json(r, p)),
     KS_WRITE(write_entry_opt_clock_span_json(o, k, s.label_delay)), false},
    {"group", KS_READ(s.group = read_option_string_json(r, p)),
     KS_WRITE(write_entry_opt_str_json(o, k, s.group)), false},
    {"group_close", KS_READ(s.group_close = read_option_string_json(r, p)),
     KS_WRITE(write_entry_opt_str_json(o, k, s.group_close)), false},
}};

#undef KS_READ
#undef KS_WRITE

constexpr std::array<std::string_view, Spec::kKeyCount> key_list() {
  std::array<std::string_view, Spec::kKeyCount> keys{};
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = kFields[i].key;
  return keys;
}

std::size_t field_index(std::string_view key) {
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (kFields[i].key == key) return i;
  }
  return kFields.size();
}

// The reader just after '['; consumes up to and including the closing bracket.
Spec read_json_array(Reader& r, const Path& path) {
  Spec spec;
  bool first = true;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (!r.next_element(first)) {
      // The elements ran out: the first required field from here decides.
      for (std::size_t j = i; j < kFields.size(); ++j) {
        if (kFields[j].required) r.fail(codec::msg_invalid_length(j, expecting::kSpecElements));
      }
      break;
    }
    kFields[i].read(spec, r, path.index(i));
  }
  r.end_array();
  return spec;
}

}  // namespace

const std::array<std::string_view, Spec::kKeyCount> Spec::kKeys = key_list();

std::vector<std::string> Spec::target_names() const {
  std::vector<std::string> names;
  names.reserve(targets.size());
  for (const Target& t : targets) names.push_back(t.name);
  return names;
}

Spec Spec::read_json(Reader& r, const Path& path) {
  return codec::with_path(path, [&]() -> Spec {
    const int c = r.peek_nonblank();
    if (c == '{') {
      r.open_container();
      Spec spec = read_json_map(r, path);
      r.end_object();
      return spec;
    }
    if (c == '[') {
      r.open_container();
      return read_json_array(r, path);
    }
    r.fail_invalid_type(expecting::kSpec);
  });
}

Spec Spec::read_json_map(Reader& r, const Path& path) {
  return codec::with_path(path, [&]() -> Spec {
    Spec spec;
    std::bitset<kKeyCount> seen;
    bool first = true;
    const Path keyless = path.keyless();
    while (codec::with_path(keyless, [&] { return r.next_key(first); })) {
      const std::string key = codec::with_path(keyless, [&] { return r.parse_string(); });
      const std::size_t i = field_index(key);
      // Unknown and repeated keys are refused before the colon and value.
      if (i == kFields.size()) {
        codec::with_path(path.key(key), [&] { r.fail(codec::msg_unknown_field(key, kKeys)); });
      }
      if (seen[i]) r.fail(codec::msg_duplicate_field(key));
      seen[i] = true;
      r.expect_colon();
      kFields[i].read(spec, r, path.key(key));
    }
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (kFields[i].required && !seen[i]) r.fail(codec::msg_missing_field(kFields[i].key));
    }
    return spec;
  });
}

void Spec::write_json(std::string& out) const {
  json::ObjectWriter o(out);
  for (const Field& f : kFields) f.write(*this, o, f.key);
  o.close();
}

std::vector<Spec> read_spec_list(std::string_view text) {
  Reader r(text);
  const Path root;
  return codec::with_path(root, [&]() -> std::vector<Spec> {
    if (r.peek_nonblank() != '[') r.fail_invalid_type(codec::expecting::kSequence);
    r.open_container();
    std::vector<Spec> specs;
    bool first = true;
    while (r.next_element(first)) specs.push_back(Spec::read_json(r, root.index(specs.size())));
    r.end_array();
    // Text after the list would be a second list pasted by mistake; dropping
    // it silently would report success for specs that were never read.
    r.expect_end();
    return specs;
  });
}

Spec read_one_spec(std::string_view text) {
  Reader r(text);
  const Path root;
  return codec::with_path(root, [&]() -> Spec {
    Spec spec = Spec::read_json(r, root);
    r.expect_end();
    return spec;
  });
}

std::string format_spec_error(const codec::ReadError& e) {
  std::string out = "invalid spec: ";
  const std::string path = e.has_path ? e.path.text() : std::string(".");
  if (path != ".") {
    out += path;
    out += ": ";
  }
  out += e.message;
  return out;
}

std::string write_spec_list(const std::vector<Spec>& specs) {
  std::string out = "[";
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (i > 0) out.push_back(',');
    specs[i].write_json(out);
  }
  out.push_back(']');
  return out;
}

}  // namespace kestrune::spec
