// Output layout of the clusterers, the classifier, marginal and rcov: a fixed
// set of the kind's own per-row values, then the effective weight (and the
// coefficients), per decay instance.
#include <string>
#include <vector>

#include "spec/layout.h"

namespace kestrune::spec {

namespace {

using K = OutputSource::Kind;

struct ModelValue {
  std::string_view word;
  K source;
};

}  // namespace

// Each branch writes whole decay instances one after the other and numbers the model values as d *
// width + place, where width counts the kind's own values only. The n_eff and coef fields stay out
// of that count and take the decay position as theirs.
std::vector<OutputField> learner_layout(const Spec& spec, std::span<const DecayInstance> decays) {
  const ModelKindTag tag = spec.model.tag();
  std::vector<OutputField> out;
  const FieldColumns features = FieldColumns::of(spec.features);

  // These kinds have no per-row values here, so the effective weight is their only field for each
  // decay instance.
  if (tag == ModelKindTag::marginal || tag == ModelKindTag::rcov) {
    for (std::uint64_t d = 0; d < decays.size(); ++d) {
      out.push_back(instance_field("n_eff", decays[d], OutputSource::of(K::NEff, d)));
    }
    return out;
  }

  if (tag == ModelKindTag::ew_class) {
    const auto* o = spec.model.get_if<ModelKind::EwClass>();
    const std::vector<std::string>& classes = o->classes;
    // One for the class word, then one probability per class. With 2 classes the width is 3, so
    // decay 1 has its class at 3 and its probabilities at 4 and 5.
    const std::uint64_t width = classes.size() + 1;
    std::optional<std::string> target;
    // Only the first target is named on the fields; without targets the field is left absent.
    if (!spec.targets.empty()) target = spec.targets.front().name;
    for (std::uint64_t d = 0; d < decays.size(); ++d) {
      const DecayInstance& dec = decays[d];
      OutputField cls = instance_field("class", dec, OutputSource::of(K::ModelStr, d * width));
      cls.target = target;
      cls.columns = features;
      out.push_back(std::move(cls));
      for (std::uint64_t c = 0; c < classes.size(); ++c) {
        OutputField p = instance_field("p", dec, OutputSource::of(K::ModelF64, d * width + 1 + c));
        // Replaces the name made from the bare "p", which would be the same for all classes of a
        // decay instance.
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

  // The order of a table fixes both the field order and each value's position, and the source kind
  // its type. Adding or moving a row shifts the positions, so whatever fills these values must
  // change with it.
  static constexpr ModelValue kKMeans[] = {
      {"cluster", K::ModelI32}, {"dist", K::ModelF64}, {"dist2", K::ModelF64}};
  static constexpr ModelValue kMicro[] = {
      {"cluster", K::ModelI64},   {"dist", K::ModelF64},       {"micro", K::ModelI64},
      {"outlier", K::ModelBool},  {"n_clusters", K::ModelI32}, {"n_micro", K::ModelI32}};
  std::span<const ModelValue> values;
  if (tag == ModelKindTag::kmeans) {
    values = kKMeans;
  } else if (tag == ModelKindTag::micro) {
    values = kMicro;
  } else {
    throw LayoutInvariantError("learner layout of another kind");
  }
  // Values of all types share one count: for micro the width is 6, so n_micro of decay 1 stands at
  // 1 * 6 + 5 = 11, though its type differs from its neighbours'.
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

}  // namespace kestrune::spec
