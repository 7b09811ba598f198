#pragma once
// The output index of a checked spec (its layout plus the readiness and
// support fields the bank derives), the field names the caller sees, and the
// coefficient fields: one entry per position inside the `coef` lists.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "spec/layout.h"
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

// The layout; after every NEff field its settled_frac and withheld_reason
// fields, and for ew_ridge after every Coef field its support_coef field.
// marginal and rcov: the layout as it is.
std::vector<OutputField> output_index(const Spec& spec);
// The `field` names of output_index, in order.
std::vector<std::string> output_fields(const Spec& spec);
std::vector<std::string> field_names(std::span<const OutputField> index);
// The position of the first field whose name an earlier field has.
std::optional<std::size_t> first_repeated_name(std::span<const OutputField> index);
// Empty for the kinds without coefficients.
std::vector<CoefField> coef_fields(const Spec& spec);

// Compact JSON arrays, one object per entry; non-finite numbers as null,
// "lag" only on the fields that have one.
std::string write_output_index_json(std::span<const OutputField> index);
std::string write_coef_fields_json(std::span<const CoefField> fields);

}  // namespace kestrune::spec
