#pragma once
// The output layout of a checked spec: every field its models and streams
// fill per row, in output order, with its name, the values its name encodes,
// its value type and where its values come from. Needs no bank and no data.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/cov/ew_cov_names.h"
#include "spec/clock/decay_grid.h"
#include "spec/clock/grid.h"
#include "spec/spec.h"

namespace kestrune::spec {

// Column types of output fields, printed by the DataFrame library's names.
enum class Dtype : std::uint8_t { F64, Bool, I32, I64, Str, ListF64, Enum };
// "f64", "bool", "i32", "i64", "str", "list[f64]", "enum".
std::string_view dtype_name(Dtype d);

// The three categories of the "enum" type, in order.
inline constexpr std::string_view kWithheldReasons[3] = {
    "below_min_settled_frac", "below_min_periods", "above_max_error_inflation"};

enum class MetricKind : std::uint8_t { Ic, R2, HitRate };
enum class ConformalPart : std::uint8_t { Lo, Hi, Coverage };

// Where a field's values come from: which of the stream's per-row results
// (`kind`) and which position in it (`index`). Positions by kind:
//  - Pred .. Autocorr, ErrorInflation: the prediction slot; Metric and
//    Conformal also name the part; ResidQuantile: level index × S + slot;
//  - NEff, Coef, SettledFrac, WithheldReason, SupportCoef: the decay index;
//  - LamSelected: decay × T + target; PredSelected, Selected, PredAveraged:
//    the target index;
//  - Model*: the position in the kind's own per-row values.
struct OutputSource {
  enum class Kind : std::uint8_t {
    Pred, Resid, Sigma, ResidZ, Drift, Metric, Conformal, ResidQuantile, Autocorr,
    NEff, Coef, SettledFrac, WithheldReason, ErrorInflation, SupportCoef, LamSelected,
    PredSelected, Selected, PredAveraged, ModelF64, ModelI32, ModelI64, ModelBool, ModelStr
  };
  // The small members first: 16 bytes, held once per field of an index.
  Kind kind = Kind::Pred;
  MetricKind metric = MetricKind::Ic;          // Metric only
  ConformalPart part = ConformalPart::Lo;      // Conformal only
  std::uint64_t index = 0;

  static OutputSource of(Kind kind, std::uint64_t index) {
    return {kind, MetricKind::Ic, ConformalPart::Lo, index};
  }
  static OutputSource metric_of(MetricKind m, std::uint64_t slot) {
    return {Kind::Metric, m, ConformalPart::Lo, slot};
  }
  static OutputSource conformal_of(ConformalPart p, std::uint64_t slot) {
    return {Kind::Conformal, MetricKind::Ic, p, slot};
  }
  // A function of the kind alone.
  Dtype dtype() const;
  bool is_model_value() const;
  bool operator==(const OutputSource&) const = default;
};

// The input columns a field describes, held without a copy per field: the
// whole of a list shared by the fields of a layout, or one or two of its
// entries. Empty (false) when the field describes no columns.
class FieldColumns {
 public:
  using List = std::shared_ptr<const std::vector<std::string>>;
  FieldColumns() = default;
  explicit FieldColumns(List all) : list_(std::move(all)) {}
  FieldColumns(List list, std::size_t i) : list_(std::move(list)), first_(i) {}
  FieldColumns(List list, std::size_t i, std::size_t j) : list_(std::move(list)), first_(i), second_(j) {}
  // A list of its own (for column groups no other field shares).
  static FieldColumns of(std::vector<std::string> list) {
    return FieldColumns(std::make_shared<const std::vector<std::string>>(std::move(list)));
  }

  explicit operator bool() const { return list_ != nullptr; }
  std::size_t size() const;
  const std::string& operator[](std::size_t i) const;
  std::vector<std::string> to_vector() const;
  friend bool operator==(const FieldColumns& a, const FieldColumns& b) {
    return bool(a) == bool(b) && a.to_vector() == b.to_vector();
  }
  friend bool operator==(const FieldColumns& a, const std::vector<std::string>& b) {
    return bool(a) && a.to_vector() == b;
  }

 private:
  static constexpr std::size_t kWhole = SIZE_MAX;
  List list_;
  std::size_t first_ = kWhole, second_ = kWhole;
};

struct OutputField {
  std::string field;
  std::string kind;
  std::optional<std::string> target;
  std::optional<double> halflife;
  std::optional<double> lam;
  std::optional<double> ridge;
  std::optional<std::string> feature_set;
  std::optional<double> lambda;
  std::optional<double> quantile;
  std::optional<std::uint64_t> lag;
  FieldColumns columns;
  Dtype dtype = Dtype::F64;
  OutputSource source;

  // Stores the source and sets `dtype` from it.
  OutputField& with_source(OutputSource s) {
    source = s;
    dtype = s.dtype();
    return *this;
  }
  bool operator==(const OutputField&) const = default;
};

// Sets the field's `halflife` or `lam`, whichever the decay instance is
// given by; for every record that names a decay by those two members.
template <class Field>
void set_decay(Field& f, const DecayInstance& d) {
  if (d.decay.kind == core::Decay::Kind::Halflife) {
    f.halflife = d.decay.value;
  } else {
    f.lam = d.decay.value;
  }
}

// A spec reached the layout without passing its checks.
class LayoutInvariantError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// "{kind}_{target}{suffix}{label}" with kind, target, the grid members and
// the decay members set, and the source with its dtype.
OutputField format_field_name(std::string_view kind, std::string_view target,
                              const GridInstance& g, const DecayInstance& d, OutputSource src);

// A per-instance field without a target: "{word}{label}", `kind` the word,
// the decay members set, and the source with its dtype.
OutputField instance_field(std::string_view word, const DecayInstance& d, OutputSource src);

// Copies of names[i] for each i of lists[at], in that list's order.
std::vector<std::string> collect_names_by_index(std::span<const std::vector<std::uint64_t>> lists,
                                                std::size_t at,
                                                std::span<const std::string> names);
void push_string(std::vector<std::string>& list, std::string_view text);

// The decay grid of a checked spec (a failure is an invariant breach).
std::vector<DecayInstance> checked_decays(const Spec& spec);

// The ew_cov statistic of a spec's word ("lagcorr" for the lag correlation);
// none for any other word.
std::optional<core::EwCovStat> ew_cov_stat_of_word(std::string_view word);
// A spec's `stats`, or mean, std, corr when it gives none.
std::vector<std::string> ew_cov_stat_words(const Spec& spec);

// The fields of a spec that passed its checks, in output order; `decays` is
// its decay grid, as the check gave it.
std::vector<OutputField> output_layout(const Spec& spec, std::span<const DecayInstance> decays);
// The same, the grid made again.
std::vector<OutputField> output_layout(const Spec& spec);

// The layout of one family of kinds (output_layout dispatches to them).
std::vector<OutputField> residual_layout(const Spec& spec, std::span<const DecayInstance> decays);
std::vector<OutputField> ew_cov_layout(const Spec& spec, std::span<const DecayInstance> decays);
std::vector<OutputField> learner_layout(const Spec& spec, std::span<const DecayInstance> decays);
std::vector<OutputField> detector_layout(const Spec& spec, std::span<const DecayInstance> decays);

}  // namespace kestrune::spec
