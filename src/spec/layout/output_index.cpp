/*
 * Turns a spec and its decay instances into the full list of output fields and the list of
 * coefficient fields, and writes both as JSON. The output list starts from output_layout, and
 * build_output_index then inserts the fields derived from the effective weight and the
 * coefficients right after their origin. OutputIndex holds the same names and sources in packed
 * form, and first_repeated_name looks through it for a name used twice. The coefficient list comes
 * from a table of targets and terms chosen by the kind's traits, except for deco, which names its
 * coefficients after its correlations.
 */
#include "spec/layout/output_index.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "codec/alloc_failure.h"
#include "codec/json_writer.h"
#include "codec/unicode.h"
#include "core/detectors/detector_names.h"
#include "core/kernels/keyed_hash.h"
#include "spec/check/spec_check.h"
#include "spec/check/deco_blocks.h"
#include "spec/kinds/kind_traits.h"
#include "spec/options.h"

namespace kestrune::spec {

namespace {

using K = OutputSource::Kind;

// A derived field after `from`: its name is `word` followed by what follows
// `from_word` in `from`'s name (the decay label), its decay members copied.
OutputField derived(const OutputField& from, std::string_view from_word, std::string_view word,
                    K source) {
  OutputField f;
  std::string_view rest = from.field;
  // With from_word "n_eff" and word "settled_frac", a name of "n_eff" plus a label becomes
  // "settled_frac" plus that label. A name that does not start with from_word is kept whole behind
  // the new word.
  if (rest.substr(0, from_word.size()) == from_word) rest.remove_prefix(from_word.size());
  f.field = fmt::format("{}{}", word, rest);
  f.kind = word;
  f.halflife = from.halflife;
  f.lam = from.lam;
  // The index is that of the origin field, so a derived field is found at the same place as its
  // origin, under another source kind.
  f.with_source(OutputSource::of(source, from.source.index));
  return f;
}

// Target names and term names of the kinds whose coefficients are a
// target-by-term table.
struct CoefTable {
  // The rows of the table: the spec's targets, or the clusters, classes or states for kinds that
  // have those instead.
  std::vector<std::string> targets;
  std::vector<std::string> terms;
};

// "{word}0" .. "{word}{k-1}".
std::vector<std::string> numbered(std::string_view word, std::uint64_t k) {
  std::vector<std::string> out;
  for (std::uint64_t i = 0; i < k; ++i) out.push_back(fmt::format("{}{}", word, i));
  return out;
}

// The rows of the kinds whose coefficient table has a row per cluster, class
// or state; a kind whose row names one of those needs its overload here.
std::uint64_t cluster_count(const KMeansOptions& o) { return o.k; }
const std::vector<std::string>& class_names(const EwClassOptions& o) { return o.classes; }
std::uint64_t state_count(const HmmOptions& o) { return o.k; }

// Every kind's coefficient rows have their table below, and the kinds whose
// rows are clusters, classes or states their overload above: a kind without
// stops the build here, in one worded line.
template <class O>
constexpr bool has_coef_table() {
  // Only the three row kinds that need an overload are tested for one. Any other value must be
  // listed in the last branch, so a new CoefRows value fails the build until it is handled.
  constexpr CoefRows rows = KindTraits<O>::coef_rows;
  if constexpr (rows == CoefRows::clusters) {
    return requires(const O& o) { cluster_count(o); };
  } else if constexpr (rows == CoefRows::classes) {
    return requires(const O& o) { class_names(o); };
  } else if constexpr (rows == CoefRows::states) {
    return requires(const O& o) { state_count(o); };
  } else {
    return rows == CoefRows::none || rows == CoefRows::terms || rows == CoefRows::level_trend;
  }
}
#define KESTRUNE_KIND_COEF_ROWS_(word, Name)                                                        \
  static_assert(has_coef_table<Name##Options>(),                                                    \
                #word ": a kind's coefficient rows need their table in coef_table, and rows by "    \
                "clusters, classes or states the kind's overload (spec/layout/output_index.cpp)");
KESTRUNE_MODEL_KINDS(KESTRUNE_KIND_COEF_ROWS_)
#undef KESTRUNE_KIND_COEF_ROWS_

std::optional<CoefTable> coef_table(const Spec& spec) {
  return std::visit(
      [&](const auto& o) -> std::optional<CoefTable> {
        constexpr CoefRows rows = KindTraits<std::remove_cvref_t<decltype(o)>>::coef_rows;
        CoefTable t;
        // Guarded by the check above, so that nothing fails after it.
        if constexpr (rows == CoefRows::none || !has_coef_table<std::remove_cvref_t<decltype(o)>>()) {
          return std::nullopt;
        } else if constexpr (rows == CoefRows::terms) {
          // The intercept and the features.
          t.targets = spec.target_names();
          // The intercept goes first, which shifts each feature one position up in its row when it
          // is on.
          if (spec.add_intercept) t.terms.emplace_back("intercept");
          t.terms.insert(t.terms.end(), spec.features.begin(), spec.features.end());
          return t;
        } else if constexpr (rows == CoefRows::level_trend) {
          // Level and trend whatever add_intercept and trend say.
          t.targets = spec.target_names();
          t.terms = {"level", "trend"};
          return t;
        } else {
          if constexpr (rows == CoefRows::clusters) {
            t.targets = numbered("cluster", cluster_count(o));
          } else if constexpr (rows == CoefRows::classes) {
            t.targets = class_names(o);
          } else {
            t.targets = numbered("state", state_count(o));
          }
          // Terms here are the features alone; add_intercept has no effect on these rows.
          t.terms = spec.features;
          return t;
        }
      },
      spec.model.options());
}

// deco: one coefficient per correlation it reports, named after what follows
// "rho_" (or "rho" itself without blocks).
std::vector<CoefField> deco_coef_fields(const Spec& spec, std::span<const DecayInstance> decays) {
  std::vector<std::string> rhos;
  // deco_output_names also sets the order of the coefficients. Names that are neither "rho" nor
  // start with "rho_" are skipped and take no position.
  for (const std::string& n : core::deco_output_names(deco_block_names(spec))) {
    if (n == "rho") {
      rhos.emplace_back("rho");
    } else if (n.rfind("rho_", 0) == 0) {
      rhos.push_back(n.substr(4));
    }
  }
  std::vector<CoefField> out;
  for (const DecayInstance& d : decays) {
    for (std::uint64_t i = 0; i < rhos.size(); ++i) {
      CoefField c;
      c.field = "coef" + d.label;
      // Positions restart at 0 for each decay instance, because each has its own coefficient
      // field.
      c.position = i;
      c.name = fmt::format("coef_{}{}", rhos[i], d.label);
      c.target = rhos[i];
      c.term = "rho";
      set_decay(c, d);
      out.push_back(std::move(c));
    }
  }
  return out;
}

// key() hands back the output text, and the value must be appended to it at once. JSON has no
// infinity or NaN, so a value that is not finite is written as null, just like an absent one.
void write_opt_f64(json::ObjectWriter& o, std::string_view key, const std::optional<double>& v) {
  std::string& out = o.key(key);
  if (v && std::isfinite(*v)) {
    json::write_f64(out, *v);
  } else {
    out += "null";
  }
}

void write_opt_str(json::ObjectWriter& o, std::string_view key, const std::optional<std::string>& v) {
  std::string& out = o.key(key);
  if (v) {
    json::write_string(out, *v);
  } else {
    out += "null";
  }
}

// The callback writes the members of one object; the braces and commas between objects are handled
// here. An empty span gives "[]".
template <class T, class Write>
std::string json_array(std::span<const T> items, Write write) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::ObjectWriter o(out);
    write(o, items[i]);
    o.close();
  }
  out.push_back(']');
  return out;
}

// After each effective weight come settled_frac and then withheld_reason; for ew_ridge,
// support_coef also follows each coefficient field. Both ways of building the list below must give
// this same order.
std::vector<OutputField> build_output_index(const Spec& spec, std::span<const DecayInstance> decays) {
  std::vector<OutputField> layout = output_layout(spec, decays);
  const ModelKindTag tag = spec.model.tag();
  // The effective weight alone derives no readiness fields.
  if (kind_facts(tag).layout == LayoutFamily::weight) return layout;
  const bool support = tag == ModelKindTag::ew_ridge;
  // This count must match the insertions below exactly, since the in-place pass uses it to fix
  // where each field lands.
  std::size_t derived_count = 0;
  for (const OutputField& f : layout) {
    if (f.source.kind == K::NEff) derived_count += 2;
    if (f.source.kind == K::Coef && support) derived_count += 1;
  }
  if (layout.capacity() >= layout.size() + derived_count) {
    // Room left by the layout: the derived fields are put in place, from the
    // back, so a large layout is never held twice.
    std::size_t read = layout.size();
    layout.resize(layout.size() + derived_count);
    std::size_t write = layout.size();
    // Going backwards, write stays ahead of read by the number of derived fields still to insert,
    // so no unread field is overwritten. For [a, n_eff, coef] with support, 3 fields grow to 6:
    // coef moves from 2 to 4 with support_coef at 5, n_eff stays at 1 with its two derived fields
    // at 2 and 3, and a stays at 0.
    while (read > 0) {
      OutputField& f = layout[--read];
      if (f.source.kind == K::NEff) {
        // Filled from the back, so withheld_reason is placed first to end up second.
        layout[--write] = derived(f, "n_eff", "withheld_reason", K::WithheldReason);
        layout[--write] = derived(f, "n_eff", "settled_frac", K::SettledFrac);
      } else if (f.source.kind == K::Coef && support) {
        layout[--write] = derived(f, "coef", "support_coef", K::SupportCoef);
      }
      // Once write meets read, all insertions are done and the fields before stay in place; the
      // test also avoids moving a field onto itself.
      if (--write != read) layout[write] = std::move(f);
    }
    return layout;
  }
  std::vector<OutputField> out;
  out.reserve(layout.size() + derived_count);
  for (OutputField& f : layout) {
    const K kind = f.source.kind;
    out.push_back(std::move(f));
    const OutputField& last = out.back();
    if (kind == K::NEff) {
      // Both fields are built before either is pushed, because they read from last, a reference
      // into out that a reallocation would leave dangling.
      OutputField settled = derived(last, "n_eff", "settled_frac", K::SettledFrac);
      OutputField withheld = derived(last, "n_eff", "withheld_reason", K::WithheldReason);
      out.push_back(std::move(settled));
      out.push_back(std::move(withheld));
    } else if (kind == K::Coef && support) {
      OutputField s = derived(last, "coef", "support_coef", K::SupportCoef);
      out.push_back(std::move(s));
    }
  }
  return out;
}

std::string of_spec(std::string_view what, const Spec& spec) {
  return fmt::format("{} of spec {}", what, unicode::quoted(spec.name));
}

// The names are first spread by the top bits of their hash into parts small
// enough for the cache, each part keeping output order; then each part is
// checked with its own open-addressing table of (hash bits, position + 1).
// A name is read again only when its hash bits match. Millions of fields are
// checked at the speed of memory, in a few bytes per field. The names come
// from outside (targets, features, labels), so the hash is the keyed one: no
// one can choose names that share its bits.
template <class Pos, class NameAt>
std::optional<std::size_t> first_repeated_in(std::size_t n, NameAt name_at) {
  // Pos is as narrow as the number of names allows, which keeps entries small.
  struct Entry {
    std::uint32_t hash = 0;
    Pos at = 0;  // position + 1; 0: free
  };
  // Doubles the number of parts until a part averages under 32,769 names, stopping at 4,096 parts.
  // For 1,000,000 names, 4 bits still leave 62,500 each, so 5 bits are used: 32 parts of about
  // 31,250.
  std::size_t part_bits = 0;
  while (part_bits < 12 && (n >> part_bits) > (std::size_t{1} << 15)) ++part_bits;
  const std::size_t n_parts = std::size_t{1} << part_bits;
  std::vector<std::vector<Entry>> parts(n_parts);
  // An eighth above the average plus 16 leaves room for uneven spreading, so that parts seldom
  // have to grow.
  for (auto& p : parts) p.reserve(n / n_parts + n / n_parts / 8 + 16);
  const core::KeyedTextHash hasher;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t h = hasher(name_at(i));
    // A shift by 64 is undefined, hence the separate case for a single part. The top bits choose
    // the part while the low 32 are stored, so the table slots do not depend on the bits that the
    // part's entries share.
    const std::size_t part = part_bits == 0 ? 0 : static_cast<std::size_t>(h >> (64 - part_bits));
    parts[part].push_back({static_cast<std::uint32_t>(h), static_cast<Pos>(i + 1)});
  }
  std::optional<std::size_t> first;
  std::vector<Entry> table;
  for (const std::vector<Entry>& part : parts) {
    // The capacity is a power of two, so that the mask works as a modulo, and at least twice the
    // entries. A free slot therefore always remains and the probing below ends. A part of 31,250
    // entries gets 65,536 slots.
    std::size_t cap = 16;
    while (cap < 2 * part.size()) cap *= 2;
    const std::size_t mask = cap - 1;
    table.assign(cap, Entry{});
    for (const Entry& e : part) {
      // Entries of a part are in ascending position, so once they reach the best repeat found so
      // far, the rest of the part cannot give an earlier one.
      if (first && e.at - 1 >= *first) break;
      bool repeated = false;
      for (std::size_t p = e.hash & mask;; p = (p + 1) & mask) {
        Entry& s = table[p];
        if (s.at == 0) {
          s = e;
          break;
        }
        // Equal names have equal hashes and so fall into the same part, which is why parts never
        // need comparing with each other.
        if (s.hash == e.hash && name_at(s.at - 1) == name_at(e.at - 1)) {
          repeated = true;
          break;
        }
      }
      if (repeated) {
        // This is the position of the later occurrence, not of the name it repeats: a, b, a, b
        // gives 2.
        first = e.at - 1;
        break;
      }
    }
  }
  return first;
}

template <class NameAt>
std::optional<std::size_t> first_repeated(std::size_t n, NameAt name_at) {
  // Positions are stored plus one, so n itself must fit in Pos.
  if (n < UINT32_MAX) return first_repeated_in<std::uint32_t>(n, name_at);
  return first_repeated_in<std::uint64_t>(n, name_at);
}

}  // namespace

std::vector<OutputField> output_index(const Spec& spec, std::span<const DecayInstance> decays) {
  return naming_allocation([&] { return of_spec("the output fields", spec); },
                           [&] { return build_output_index(spec, decays); });
}

std::vector<OutputField> output_index(const Spec& spec) { return output_index(spec, checked_decays(spec)); }

std::optional<std::size_t> first_repeated_name(const OutputIndex& index) {
  return first_repeated(index.size(), [&](std::size_t i) { return index.name(i); });
}

// Adds up the name lengths first, so that the shared text and the list of ends are reserved once.
OutputIndex::OutputIndex(std::span<const OutputField> fields) {
  std::size_t bytes = 0;
  for (const OutputField& f : fields) bytes += f.field.size();
  reserve(fields.size(), bytes);
  for (const OutputField& f : fields) push({f.field}, {}, f.source);
}

void OutputIndex::reserve(std::size_t fields, std::size_t name_bytes) {
  text_.reserve(name_bytes);
  ends_.reserve(fields);
}

void OutputIndex::push(std::initializer_list<std::string_view> name_parts, std::string_view suffix,
                       OutputSource source) {
  for (std::string_view part : name_parts) text_ += part;
  text_ += suffix;
  // The new field's position, taken before its end is appended. Each name is kept only as an end
  // offset into the shared text.
  const std::uint64_t at = ends_.size();
  ends_.push_back(text_.size());
  if (!runs_.empty()) {
    const Run& last = runs_.back();
    // A source is stored only when it does not continue the last run, meaning the same source with
    // its index grown by one per field. If a run starts at field 4 with index 0, field 6 continues
    // it with index 2. Alternating sources, such as pred and resid, start a new run each time.
    OutputSource next = last.source;
    next.index += at - last.first_field;
    if (next == source) return;
  }
  runs_.push_back({at, source});
}

OutputSource OutputIndex::source(std::size_t i) const {
  // Finds the first run starting after i; the one before it holds i. The first push always opens a
  // run at field 0, so a run before exists for any i below size().
  const auto after = std::upper_bound(runs_.begin(), runs_.end(), i,
                                      [](std::size_t at, const Run& r) { return at < r.first_field; });
  OutputSource s = std::prev(after)->source;
  s.index += i - std::prev(after)->first_field;
  return s;
}

std::vector<std::string> OutputIndex::names() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.emplace_back(name(i));
  return out;
}

OutputIndex compact_output_index(const Spec& spec, std::span<const DecayInstance> decays) {
  return naming_allocation([&] { return of_spec("the output fields", spec); }, [&] {
    // This layout family fills its compact index directly, without a list of OutputField first.
    if (kind_facts(spec.model.tag()).layout == LayoutFamily::ew_cov) return ew_cov_output_index(spec, decays);
    return OutputIndex(build_output_index(spec, decays));
  });
}

OutputIndex compact_output_index(const Spec& spec) { return compact_output_index(spec, checked_decays(spec)); }

std::vector<std::string> output_fields(const Spec& spec, std::span<const DecayInstance> decays) {
  return compact_output_index(spec, decays).names();
}

std::vector<std::string> output_fields(const Spec& spec) { return output_fields(spec, checked_decays(spec)); }

static std::vector<CoefField> build_coef_fields(const Spec& spec, std::span<const DecayInstance> decays);

std::vector<CoefField> coef_fields(const Spec& spec, std::span<const DecayInstance> decays) {
  return naming_allocation([&] { return of_spec("the coefficient fields", spec); },
                           [&] { return build_coef_fields(spec, decays); });
}

std::vector<CoefField> coef_fields(const Spec& spec) { return coef_fields(spec, checked_decays(spec)); }

// Order is decay, target, grid instance, term, and position counts within one decay. With 3 grid
// instances and 4 terms, the second target's last grid instance and last term has position (1 * 3
// + 2) * 4 + 3 = 23.
static std::vector<CoefField> build_coef_fields(const Spec& spec, std::span<const DecayInstance> decays) {
  if (spec.model.tag() == ModelKindTag::deco) return deco_coef_fields(spec, decays);
  const std::optional<CoefTable> table = coef_table(spec);
  if (!table) return {};
  const std::vector<GridInstance> grid = grid_instances(spec);
  std::vector<CoefField> out;
  out.reserve(decays.size() * table->targets.size() * grid.size() * table->terms.size());
  for (const DecayInstance& d : decays) {
    std::uint64_t position = 0;
    for (const std::string& t : table->targets) {
      for (const GridInstance& g : grid) {
        for (const std::string& term : table->terms) {
          CoefField c;
          // All coefficients of a decay instance share this field name; position tells them apart
          // within it.
          c.field = "coef" + d.label;
          c.position = position++;
          c.name = fmt::format("coef_{}_{}{}{}", t, term, g.suffix, d.label);
          c.target = t;
          c.term = term;
          set_decay(c, d);
          c.ridge = g.ridge;
          c.lambda = g.lambda;
          c.feature_set = g.feature_set;
          out.push_back(std::move(c));
        }
      }
    }
  }
  return out;
}

std::string write_output_index_json(std::span<const OutputField> index) {
  return json_array(index, [](json::ObjectWriter& o, const OutputField& f) {
    json::write_string(o.key("field"), f.field);
    json::write_string(o.key("kind"), f.kind);
    write_opt_str(o, "target", f.target);
    write_opt_f64(o, "halflife", f.halflife);
    write_opt_f64(o, "lam", f.lam);
    write_opt_f64(o, "ridge", f.ridge);
    write_opt_str(o, "feature_set", f.feature_set);
    write_opt_f64(o, "lambda", f.lambda);
    write_opt_f64(o, "quantile", f.quantile);
    // Unlike the other optional members, which are written as null when absent, lag leaves out its
    // key altogether.
    if (f.lag) json::write_u64(o.key("lag"), *f.lag);
    std::string& cols = o.key("columns");
    if (f.columns) {
      cols.push_back('[');
      for (std::size_t i = 0; i < f.columns.size(); ++i) {
        if (i > 0) cols.push_back(',');
        json::write_string(cols, f.columns[i]);
      }
      cols.push_back(']');
    } else {
      cols += "null";
    }
    json::write_string(o.key("dtype"), dtype_name(f.dtype));
  });
}

std::string write_coef_fields_json(std::span<const CoefField> fields) {
  // Target and term are plain strings here, so they are never null, unlike the target of an output
  // field.
  return json_array(fields, [](json::ObjectWriter& o, const CoefField& c) {
    json::write_string(o.key("field"), c.field);
    json::write_u64(o.key("position"), c.position);
    json::write_string(o.key("name"), c.name);
    json::write_string(o.key("target"), c.target);
    write_opt_f64(o, "halflife", c.halflife);
    write_opt_f64(o, "lam", c.lam);
    write_opt_f64(o, "ridge", c.ridge);
    write_opt_str(o, "feature_set", c.feature_set);
    write_opt_f64(o, "lambda", c.lambda);
    json::write_string(o.key("term"), c.term);
  });
}

}  // namespace kestrune::spec
