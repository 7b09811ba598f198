#pragma once
// What the module's spec functions (validate_spec, spec_output_fields,
// spec_output_index, spec_coef_fields) need of spec checking and the output
// layout, for one spec handed over on its own. Declarations only: the
// definitions belong with the checks and the layout.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::spec {

struct Spec;  // spec/spec.h

// Runs on a freshly read spec the checks a bank made of this one spec would
// run, in the bank's order, and reports the first failure's message: fill
// (in place), check, the clock parameters, the model instances (built, then
// dropped, so every model builder's own configuration check runs) and the
// clash of two outputs that render to one field name. Nothing when the spec
// is valid; the filled spec is then what the layout functions below read.
std::optional<std::string> check_lone_spec(Spec& spec);

// One output field of a checked spec with the machine values its name
// encodes; an absent value is std::nullopt.
struct OutputIndexEntry {
  std::string field;
  std::string kind;
  std::string dtype;
  std::optional<std::string> target;
  std::optional<double> halflife;
  std::optional<double> lam;
  std::optional<double> ridge;
  std::optional<std::string> feature_set;
  std::optional<double> lambda;
  std::optional<double> quantile;
  std::optional<std::uint64_t> lag;
  std::optional<std::vector<std::string>> columns;
};

// One coefficient of a checked spec's output: the `coef` field and position
// it sits at, the column name unnesting gives it, and its machine values.
struct CoefFieldEntry {
  std::string field;
  std::uint64_t position = 0;
  std::string name;
  std::string target;
  std::optional<double> halflife;
  std::optional<double> lam;
  std::optional<double> ridge;
  std::optional<std::string> feature_set;
  std::optional<double> lambda;
  std::string term;
};

// Of a spec that passed check_lone_spec; none of them fails.
std::vector<std::string> lone_spec_output_fields(const Spec& spec);
std::vector<OutputIndexEntry> lone_spec_output_index(const Spec& spec);
std::vector<CoefFieldEntry> lone_spec_coef_fields(const Spec& spec);

}  // namespace kestrune::spec
