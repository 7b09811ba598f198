// Output layout of the kinds whose fields are the effective weight alone
// (marginal, rcov), of the classifier and of the clusterers: a fixed set of
// the kind's own per-row values, then the effective weight (and the
// coefficients), per decay instance. Each kind's KindTraits row names its
// family.
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "spec/layout/layout.h"
#include "spec/kinds/kind_traits.h"
#include "spec/options.h"

namespace kestrune::spec {

namespace {

using K = OutputSource::Kind;

struct ModelValue {
  std::string_view word;
  K source;
};

// The per-row values of each clusterer, in output order; a kind whose row
// says LayoutFamily::clusters needs its overload here.
std::span<const ModelValue> cluster_values(const KMeansOptions&) {
  static constexpr ModelValue kKMeans[] = {
      {"cluster", K::ModelI32}, {"dist", K::ModelF64}, {"dist2", K::ModelF64}};
  return kKMeans;
}
std::span<const ModelValue> cluster_values(const MicroOptions&) {
  static constexpr ModelValue kMicro[] = {
      {"cluster", K::ModelI64},   {"dist", K::ModelF64},       {"micro", K::ModelI64},
      {"outlier", K::ModelBool},  {"n_clusters", K::ModelI32}, {"n_micro", K::ModelI32}};
  return kMicro;
}

// Every clusterer lists its values above, and every layout family is either
// laid out here or named as sent elsewhere by output_layout (layout.cpp): a
// kind without stops the build here, in one worded line.
template <class O>
inline constexpr bool kHasClusterValues = requires(const O& o) { cluster_values(o); };
template <class O>
constexpr bool learner_layout_knows() {
  constexpr LayoutFamily family = KindTraits<O>::layout;
  return family == LayoutFamily::weight || family == LayoutFamily::classes || family == LayoutFamily::clusters ||
         family == LayoutFamily::residual || family == LayoutFamily::ew_cov || family == LayoutFamily::detector;
}
#define KESTRUNE_KIND_LEARNER_(word, Name)                                                          \
  static_assert(KindTraits<Name##Options>::layout != LayoutFamily::clusters ||                      \
                    kHasClusterValues<Name##Options>,                                               \
                #word ": a clusterer needs its per-row values: cluster_values(options) in "         \
                "spec/layout/layout_learners.cpp");                                                 \
  static_assert(learner_layout_knows<Name##Options>(),                                              \
                #word ": learner_layout has no branch for this kind's layout family: add one, or "  \
                "name the family in learner_layout_knows when output_layout (layout.cpp) sends it " \
                "elsewhere");
KESTRUNE_MODEL_KINDS(KESTRUNE_KIND_LEARNER_)
#undef KESTRUNE_KIND_LEARNER_

std::vector<OutputField> weight_layout(std::span<const DecayInstance> decays) {
  std::vector<OutputField> out;
  for (std::uint64_t d = 0; d < decays.size(); ++d) {
    out.push_back(instance_field("n_eff", decays[d], OutputSource::of(K::NEff, d)));
  }
  return out;
}

std::vector<OutputField> class_layout(const Spec& spec, const std::vector<std::string>& classes,
                                      std::span<const DecayInstance> decays) {
  std::vector<OutputField> out;
  const FieldColumns features = FieldColumns::of(spec.features);
  const std::uint64_t width = classes.size() + 1;
  std::optional<std::string> target;
  if (!spec.targets.empty()) target = spec.targets.front().name;
  for (std::uint64_t d = 0; d < decays.size(); ++d) {
    const DecayInstance& dec = decays[d];
    OutputField cls = instance_field("class", dec, OutputSource::of(K::ModelStr, d * width));
    cls.target = target;
    cls.columns = features;
    out.push_back(std::move(cls));
    for (std::uint64_t c = 0; c < classes.size(); ++c) {
      OutputField p = instance_field("p", dec, OutputSource::of(K::ModelF64, d * width + 1 + c));
      p.field = "p_" + classes[c] + dec.label;
      p.target = target;
      p.columns = features;
      out.push_back(std::move(p));
    }
    out.push_back(instance_field("n_eff", dec, OutputSource::of(K::NEff, d)));
    out.push_back(instance_field("coef", dec, OutputSource::of(K::Coef, d)));
  }
  return out;
}

std::vector<OutputField> cluster_layout(const Spec& spec, std::span<const ModelValue> values,
                                        std::span<const DecayInstance> decays) {
  std::vector<OutputField> out;
  const FieldColumns features = FieldColumns::of(spec.features);
  const std::uint64_t width = values.size();
  for (std::uint64_t d = 0; d < decays.size(); ++d) {
    const DecayInstance& dec = decays[d];
    for (std::uint64_t i = 0; i < width; ++i) {
      OutputField f = instance_field(values[i].word, dec, OutputSource::of(values[i].source, d * width + i));
      f.columns = features;
      out.push_back(std::move(f));
    }
    out.push_back(instance_field("n_eff", dec, OutputSource::of(K::NEff, d)));
    out.push_back(instance_field("coef", dec, OutputSource::of(K::Coef, d)));
  }
  return out;
}

}  // namespace

std::vector<OutputField> learner_layout(const Spec& spec, std::span<const DecayInstance> decays) {
  return std::visit(
      [&](const auto& o) -> std::vector<OutputField> {
        constexpr LayoutFamily family = KindTraits<std::remove_cvref_t<decltype(o)>>::layout;
        if constexpr (family == LayoutFamily::weight) {
          return weight_layout(decays);
        } else if constexpr (family == LayoutFamily::classes) {
          return class_layout(spec, o.classes, decays);
        } else if constexpr (family == LayoutFamily::clusters) {
          // Guarded by the check below, so that nothing fails after it.
          if constexpr (kHasClusterValues<std::remove_cvref_t<decltype(o)>>) {
            return cluster_layout(spec, cluster_values(o), decays);
          }
          throw LayoutInvariantError("clusterer without its values");
        } else {
          throw LayoutInvariantError("learner layout of another kind");
        }
      },
      spec.model.options());
}

}  // namespace kestrune::spec
