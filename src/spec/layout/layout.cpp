/*
 * Turns a checked spec into its list of output fields by sending it to the builder of its kind's
 * layout family, and holds the helpers those builders share. The short output_layout makes the
 * decay grid again and passes it to the dispatching one. Builders name fields through
 * format_field_name or instance_field, which set the source and value type in one step so the two
 * agree. A spec that breaks what its checks promise ends in LayoutInvariantError.
 */
#include "spec/layout/layout.h"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "spec/check/spec_check.h"
#include "spec/kinds/ew_cov_options.h"
#include "spec/kinds/kind_traits.h"

// A kind's KindTraits row names its layout family: a switch over the
// families that leaves one out does not build.
#pragma GCC diagnostic error "-Wswitch"

namespace kestrune::spec {

// Has no default case, so a new Dtype without a name stops the build; the last return serves
// values outside the enumerators.
std::string_view dtype_name(Dtype d) {
  switch (d) {
    case Dtype::F64: return "f64";
    case Dtype::Bool: return "bool";
    case Dtype::I32: return "i32";
    case Dtype::I64: return "i64";
    case Dtype::Str: return "str";
    case Dtype::ListF64: return "list[f64]";
    case Dtype::Enum: return "enum";
  }
  return "f64";
}

// The default case keeps the compiler quiet about new kinds: one that is not f64 needs its own
// case here, and a new Model* kind also one in is_model_value.
Dtype OutputSource::dtype() const {
  switch (kind) {
    case Kind::Drift:
    case Kind::ModelBool:
      return Dtype::Bool;
    case Kind::Coef:
    case Kind::SupportCoef:
      return Dtype::ListF64;
    case Kind::WithheldReason:
      return Dtype::Enum;
    case Kind::Selected:
    case Kind::ModelStr:
      return Dtype::Str;
    case Kind::ModelI32:
      return Dtype::I32;
    case Kind::ModelI64:
      return Dtype::I64;
    default:
      return Dtype::F64;
  }
}

bool OutputSource::is_model_value() const {
  switch (kind) {
    case Kind::ModelF64:
    case Kind::ModelI32:
    case Kind::ModelI64:
    case Kind::ModelBool:
    case Kind::ModelStr:
      return true;
    default:
      return false;
  }
}

// Suffix and label are appended bare, so any separator must be part of them: kind "pred" and
// target "y" with both empty give "pred_y".
OutputField format_field_name(std::string_view kind, std::string_view target,
                              const GridInstance& g, const DecayInstance& d, OutputSource src) {
  OutputField f;
  f.field = fmt::format("{}_{}{}{}", kind, target, g.suffix, d.label);
  f.kind = kind;
  f.target = std::string(target);
  f.ridge = g.ridge;
  f.lambda = g.lambda;
  f.feature_set = g.feature_set;
  set_decay(f, d);
  f.with_source(src);
  return f;
}

// Leaves target empty; detector_layout later replaces `kind` when the word holds more than the
// kind.
OutputField instance_field(std::string_view word, const DecayInstance& d, OutputSource src) {
  OutputField f;
  f.field = fmt::format("{}{}", word, d.label);
  f.kind = word;
  set_decay(f, d);
  f.with_source(src);
  return f;
}

// Order and duplicates are kept: the list {2, 0, 2} over names a, b, c gives c, a, c. Both
// positions are checked before use.
std::vector<std::string> collect_names_by_index(std::span<const std::vector<std::uint64_t>> lists,
                                                std::size_t at,
                                                std::span<const std::string> names) {
  if (at >= lists.size()) throw LayoutInvariantError("index list position past the end");
  std::vector<std::string> out;
  out.reserve(lists[at].size());
  for (std::uint64_t i : lists[at]) {
    if (i >= names.size()) throw LayoutInvariantError("name index past the end");
    out.push_back(names[i]);
  }
  return out;
}

void push_string(std::vector<std::string>& list, std::string_view text) {
  list.emplace_back(text);
}

std::vector<DecayInstance> checked_decays(const Spec& spec) {
  auto grid = check_decay(spec);
  if (!grid.ok()) throw LayoutInvariantError("output layout of an unchecked spec: " + grid.error().message);
  return std::move(grid).value();
}

// Matches exactly: "lagcorr" is known, but the enumerator's spelling "lag_corr" gives none, which
// ew_cov_stats turns into a throw.
std::optional<core::EwCovStat> ew_cov_stat_of_word(std::string_view word) {
  using core::EwCovStat;
  if (word == "mean") return EwCovStat::mean;
  if (word == "var") return EwCovStat::var;
  if (word == "std") return EwCovStat::std;
  if (word == "cov") return EwCovStat::cov;
  if (word == "corr") return EwCovStat::corr;
  if (word == "partial_corr") return EwCovStat::partial_corr;
  if (word == "mahal") return EwCovStat::mahal;
  if (word == "lagcorr") return EwCovStat::lag_corr;
  return std::nullopt;
}

std::vector<std::string> ew_cov_stat_words(const Spec& spec) {
  const auto* o = spec.model.get_if<EwCovOptions>();
  // A list that is given but empty is returned as it is; the default words stand in only for an
  // absent one or another kind's options.
  if (o && o->stats) return *o->stats;
  return {"mean", "std", "corr"};
}

std::vector<OutputField> output_layout(const Spec& spec) {
  return output_layout(spec, checked_decays(spec));
}

std::vector<OutputField> output_layout(const Spec& spec, std::span<const DecayInstance> decays) {
  switch (kind_facts(spec.model.tag()).layout) {
    case LayoutFamily::residual: return residual_layout(spec, decays);
    case LayoutFamily::ew_cov: return ew_cov_layout(spec, decays);
    case LayoutFamily::weight:
    case LayoutFamily::classes:
    case LayoutFamily::clusters: return learner_layout(spec, decays);
    case LayoutFamily::detector: return detector_layout(spec, decays);
  }
  throw LayoutInvariantError("unknown model kind");
}

// Counts positions, not distinct columns: a pair {i, i}, as lagcorr makes for a feature with
// itself, has size 2.
std::size_t FieldColumns::size() const {
  if (!list_) return 0;
  if (first_ == kWhole) return list_->size();
  return second_ == kWhole ? 1 : 2;
}

// Requires i < size(), which is not checked. The reference points into the shared list and lasts
// as long as that list does.
const std::string& FieldColumns::operator[](std::size_t i) const {
  if (first_ == kWhole) return (*list_)[i];
  return (*list_)[i == 0 ? first_ : second_];
}

// An empty object has size 0, so the loop never touches the null list. Equality compares these
// copies, so a whole list of two names equals a pair naming the same two.
std::vector<std::string> FieldColumns::to_vector() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back((*this)[i]);
  return out;
}

}  // namespace kestrune::spec
