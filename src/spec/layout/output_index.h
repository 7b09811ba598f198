#pragma once
// The output index of a checked spec (its layout plus the readiness and
// support fields the bank derives), the field names the caller sees, and the
// coefficient fields: one entry per position inside the `coef` lists.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "spec/layout/layout.h"
#include "spec/spec.h"

namespace kestrune::spec {

struct CoefField {
  std::string field;  // "coef" + decay label
  std::uint64_t position = 0;
  std::string name;   // the column name the coefficient gets when unnested
  std::string target;
  std::optional<double> halflife;
  std::optional<double> lam;
  std::optional<double> ridge;
  std::optional<std::string> feature_set;
  std::optional<double> lambda;
  std::string term;
  bool operator==(const CoefField&) const = default;
};

// The output index as the bank keeps it: each field's name, all in one
// buffer, and its source, kept as runs of fields whose source positions
// count up (a kind's per-decay values are one run); 8 bytes a field besides
// the names' bytes.
class OutputIndex {
 public:
  OutputIndex() = default;
  // Copies the names and sources of full records.
  explicit OutputIndex(std::span<const OutputField> fields);

  void reserve(std::size_t fields, std::size_t name_bytes);
  // Appends a field named by the parts, then the suffix, joined.
  void push(std::initializer_list<std::string_view> name_parts, std::string_view suffix,
            OutputSource source);

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view name(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  OutputSource source(std::size_t i) const;
  std::vector<std::string> names() const;
  bool operator==(const OutputIndex&) const = default;

 private:
  struct Run {
    std::uint64_t first_field = 0;
    OutputSource source;  // the first field's
    bool operator==(const Run&) const = default;
  };
  std::string text_;
  std::vector<std::uint64_t> ends_;
  std::vector<Run> runs_;
};

// The names and sources of output_index(spec), in its order, made without
// the full records where a kind's layout is large (ew_cov).
// `decays` is the spec's decay grid, as its check gave it; the forms without
// it make the grid again.
OutputIndex compact_output_index(const Spec& spec, std::span<const DecayInstance> decays);
OutputIndex compact_output_index(const Spec& spec);
// ew_cov's: its value names per decay instance, each instance's n_eff,
// settled_frac and withheld_reason after them.
OutputIndex ew_cov_output_index(const Spec& spec, std::span<const DecayInstance> decays);

// The layout; after every NEff field its settled_frac and withheld_reason
// fields, and for ew_ridge after every Coef field its support_coef field.
// marginal and rcov: the layout as it is.
std::vector<OutputField> output_index(const Spec& spec, std::span<const DecayInstance> decays);
std::vector<OutputField> output_index(const Spec& spec);
// The `field` names of output_index, in order.
std::vector<std::string> output_fields(const Spec& spec, std::span<const DecayInstance> decays);
std::vector<std::string> output_fields(const Spec& spec);
// The position of the first field whose name an earlier field has.
std::optional<std::size_t> first_repeated_name(const OutputIndex& index);
// Empty for the kinds without coefficients.
std::vector<CoefField> coef_fields(const Spec& spec, std::span<const DecayInstance> decays);
std::vector<CoefField> coef_fields(const Spec& spec);

// Compact JSON arrays, one object per entry; non-finite numbers as null,
// "lag" only on the fields that have one.
std::string write_output_index_json(std::span<const OutputField> index);
std::string write_coef_fields_json(std::span<const CoefField> fields);

}  // namespace kestrune::spec
