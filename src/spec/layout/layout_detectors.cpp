// Output layout of the detector kinds: seqtest's four values per target, and
// for the others the names the model lists itself, each with its kind word,
// input columns and value type, per decay instance.
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/detectors/detector_names.h"
#include "spec/check/deco_blocks.h"
#include "spec/layout/layout.h"
#include "spec/kinds/kind_traits.h"
#include "spec/options.h"

namespace kestrune::spec {

namespace {

using K = OutputSource::Kind;

std::vector<OutputField> seqtest_layout(const Spec& spec) {
  const auto* o = spec.model.get_if<SeqTestOptions>();
  const bool paired = o->a && o->b;
  const std::string_view words[4] = {paired ? "log_e_a" : "log_e_pos", paired ? "log_e_b" : "log_e_neg",
                                     paired ? "wins_a" : "n_pos", paired ? "wins_b" : "n_neg"};
  const K sources[4] = {K::ModelF64, K::ModelF64, K::ModelI64, K::ModelI64};
  const std::vector<std::string> targets = spec.target_names();
  std::vector<OutputField> out;
  for (std::uint64_t t = 0; t < targets.size(); ++t) {
    for (std::uint64_t i = 0; i < 4; ++i) {
      OutputField f;
      f.field = fmt::format("{}_{}", words[i], targets[t]);
      f.kind = words[i];
      f.target = targets[t];
      out.push_back(std::move(f.with_source(OutputSource::of(sources[i], 4 * t + i))));
    }
  }
  // One count for the whole spec: it spans no decay instance.
  OutputField n_eff;
  n_eff.field = "n_eff";
  n_eff.kind = "n_eff";
  out.push_back(std::move(n_eff.with_source(OutputSource::of(K::NEff, 0))));
  return out;
}

// The part of a name before its first "_", or the whole name.
std::string head_word(const std::string& name) { return name.substr(0, name.find('_')); }

// One listed model value: its name, kind word, columns and source kind.
struct Listed {
  std::string name;
  std::string kind;
  FieldColumns columns;
  K source = K::ModelF64;
};

std::vector<Listed> deco_values(const Spec& spec) {
  const std::vector<std::string> blocks = deco_block_names(spec);
  const std::vector<std::string> names = core::deco_output_names(blocks);
  std::vector<std::vector<std::string>> columns;  // parallel to names
  if (blocks.empty()) {
    columns.assign(names.size(), spec.features);
  } else {
    const auto* o = spec.model.get_if<DecoOptions>();
    auto positions = deco_check_blocks(*o->blocks, spec.features);
    if (!positions.ok()) throw LayoutInvariantError("deco block outside the features in a checked spec");
    const auto& pos = positions.value();
    std::vector<std::vector<std::string>> block_cols;
    for (std::size_t b = 0; b < pos.size(); ++b) {
      block_cols.push_back(collect_names_by_index(pos, b, spec.features));
    }
    // Same order as the names: blocks, then pairs i < j; once for u, once for rho.
    for (int group = 0; group < 2; ++group) {
      for (const auto& c : block_cols) columns.push_back(c);
      for (std::size_t i = 0; i < block_cols.size(); ++i) {
        for (std::size_t j = i + 1; j < block_cols.size(); ++j) {
          std::vector<std::string> both = block_cols[i];
          both.insert(both.end(), block_cols[j].begin(), block_cols[j].end());
          columns.push_back(std::move(both));
        }
      }
    }
    columns.push_back(spec.features);  // the log-likelihood
  }
  if (columns.size() != names.size()) throw LayoutInvariantError("deco names and values disagree");
  std::vector<Listed> out;
  const FieldColumns all = FieldColumns::of(spec.features);
  for (std::size_t i = 0; i < names.size(); ++i) {
    out.push_back({names[i], head_word(names[i]),
                   blocks.empty() ? all : FieldColumns::of(std::move(columns[i])), K::ModelF64});
  }
  return out;
}

// The values each detector lists, one overload per detector record.
std::vector<Listed> listed_values(const Spec& spec, const DecoOptions& /*o*/) { return deco_values(spec); }

std::vector<Listed> listed_values(const Spec& spec, const HmmOptions& o) {
  std::vector<Listed> out;
  const FieldColumns features = FieldColumns::of(spec.features);
  for (std::string& n : core::hmm_output_names(o.k)) {
    const K src = n == "state" ? K::ModelI32 : K::ModelF64;
    out.push_back({n, head_word(n), features, src});
  }
  return out;
}

std::vector<Listed> listed_values(const Spec& spec, const CorrChangeOptions& /*o*/) {
  std::vector<Listed> out;
  const FieldColumns features = FieldColumns::of(spec.features);
  for (std::string& n : core::corrchange_output_names()) {
    K src = K::ModelF64;
    if (n == "flag") src = K::ModelBool;
    if (n == "since_flag" || n == "since_change") src = K::ModelI64;
    out.push_back({n, n, features, src});
  }
  return out;
}

std::vector<Listed> listed_values(const Spec& spec, const BocpdOptions& /*o*/) {
  std::vector<Listed> out;
  const FieldColumns features = FieldColumns::of(spec.features);
  for (std::string& n : core::bocpd_output_names(spec.features)) {
    const K src = n == "run_mode" ? K::ModelI64 : K::ModelF64;
    out.push_back({n, head_word(n), features, src});
  }
  return out;
}

// seqtest lays its values out per target; the other families have layouts
// of their own.
template <class O>
  requires(KindTraits<O>::layout != LayoutFamily::detector || std::is_same_v<O, SeqTestOptions>)
std::vector<Listed> listed_values(const Spec& /*spec*/, const O& /*o*/) {
  throw LayoutInvariantError("detector layout of another kind");
}

// Every detector lists its values above: one without stops the build here,
// in one worded line.
template <class O>
inline constexpr bool kHasListedValues = requires(const Spec& spec, const O& o) { listed_values(spec, o); };
#define KESTRUNE_KIND_LISTED_(word, Name)                                                       \
  static_assert(kHasListedValues<Name##Options>,                                                \
                #word ": a detector kind needs its per-row values: listed_values(spec, options) " \
                "in spec/layout/layout_detectors.cpp");
KESTRUNE_MODEL_KINDS(KESTRUNE_KIND_LISTED_)
#undef KESTRUNE_KIND_LISTED_

}  // namespace

std::vector<OutputField> detector_layout(const Spec& spec, std::span<const DecayInstance> decays) {
  const ModelKindTag tag = spec.model.tag();
  if (tag == ModelKindTag::seqtest) return seqtest_layout(spec);
  const std::vector<Listed> values =
      std::visit(
          [&](const auto& o) -> std::vector<Listed> {
            // Guarded by the check above, so that nothing fails after it.
            if constexpr (kHasListedValues<std::decay_t<decltype(o)>>) return listed_values(spec, o);
            return {};
          },
          spec.model.options());
  const bool has_coef = kind_facts(tag).reports_coefs;
  const std::uint64_t n = values.size();
  std::vector<OutputField> out;
  for (std::uint64_t d = 0; d < decays.size(); ++d) {
    const DecayInstance& dec = decays[d];
    for (std::uint64_t i = 0; i < n; ++i) {
      OutputField f = instance_field(values[i].name, dec, OutputSource::of(values[i].source, d * n + i));
      f.kind = values[i].kind;
      f.columns = values[i].columns;
      out.push_back(std::move(f));
    }
    out.push_back(instance_field("n_eff", dec, OutputSource::of(K::NEff, d)));
    if (has_coef) out.push_back(instance_field("coef", dec, OutputSource::of(K::Coef, d)));
  }
  return out;
}

}  // namespace kestrune::spec
