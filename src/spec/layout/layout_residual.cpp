// Output layout of the kinds that predict their targets and so have residuals.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "codec/number_text.h"
#include "spec/kinds/kind_tag.h"
#include "spec/layout/layout.h"

namespace kestrune::spec {

// Within one decay instance the fields go out in blocks, one block per word, and an optional block
// appears only when its spec setting is on. The grid summaries follow after the last decay. A
// field's place in the list and its source index are separate numbers: switching a block on moves
// the later fields but leaves their source indices as they were.
std::vector<OutputField> residual_layout(const Spec& spec, std::span<const DecayInstance> decays) {
  using K = OutputSource::Kind;
  const std::vector<std::string> targets = spec.target_names();
  const std::vector<GridInstance> grid = grid_instances(spec);
  const std::uint64_t n_t = targets.size();
  const std::uint64_t n_g = grid.size();
  // Slots across every decay instance, not just one, because this is the stride between quantile
  // levels below.
  const std::uint64_t n_slots = decays.size() * n_t * n_g;
  const bool is_lasso = spec.model.tag() == ModelKindTag::lasso;
  std::vector<OutputField> out;

  for (std::uint64_t d = 0; d < decays.size(); ++d) {
    const DecayInstance& dec = decays[d];
    // One field per (target, grid instance), targets outer; `make` names and
    // sources one of them from its slot.
    auto each_instance = [&](auto&& make) {
      for (std::uint64_t t = 0; t < n_t; ++t) {
        // The slot counts decays outermost, then targets, then grid instances, without gaps. With
        // 2 targets and 3 grid instances, d = 1, t = 1, g = 2 gives (1 * 2 + 1) * 3 + 2 = 11, the
        // last of the 12 slots that two decays have.
        for (std::uint64_t g = 0; g < n_g; ++g) make(t, g, (d * n_t + t) * n_g + g);
      }
    };
    auto plain = [&](std::string_view word, K kind) {
      each_instance([&](std::uint64_t t, std::uint64_t g, std::uint64_t slot) {
        out.push_back(format_field_name(word, targets[t], grid[g], dec, OutputSource::of(kind, slot)));
      });
    };

    // Prediction and residual alternate instance by instance, where two calls of plain would list
    // one word in full before the next.
    each_instance([&](std::uint64_t t, std::uint64_t g, std::uint64_t slot) {
      out.push_back(format_field_name("pred", targets[t], grid[g], dec, OutputSource::of(K::Pred, slot)));
      out.push_back(format_field_name("resid", targets[t], grid[g], dec, OutputSource::of(K::Resid, slot)));
    });
    if (spec.emit_error_inflation) plain("error_inflation", K::ErrorInflation);
    if (spec.emit_sigma) plain("sigma", K::Sigma);
    if (spec.emit_resid_z) plain("resid_z", K::ResidZ);
    if (spec.conformal) {
      const std::pair<std::string_view, ConformalPart> parts[] = {
          {"lo", ConformalPart::Lo}, {"hi", ConformalPart::Hi}, {"coverage", ConformalPart::Coverage}};
      for (const auto& [word, part] : parts) {
        // Captured by name: clang before 16 cannot capture a structured binding.
        each_instance([&, word = word, part = part](std::uint64_t t, std::uint64_t g, std::uint64_t slot) {
          out.push_back(format_field_name(word, targets[t], grid[g], dec, OutputSource::conformal_of(part, slot)));
        });
      }
    }
    if (spec.emit_metrics) {
      const std::pair<std::string_view, MetricKind> metrics[] = {
          {"ic", MetricKind::Ic}, {"r2", MetricKind::R2}, {"hit_rate", MetricKind::HitRate}};
      for (const auto& [word, metric] : metrics) {
        each_instance([&, word = word, metric = metric](std::uint64_t t, std::uint64_t g, std::uint64_t slot) {
          out.push_back(format_field_name(word, targets[t], grid[g], dec, OutputSource::metric_of(metric, slot)));
        });
      }
    }
    if (spec.resid_quantiles) {
      const std::vector<double>& levels = *spec.resid_quantiles;
      for (std::uint64_t qi = 0; qi < levels.size(); ++qi) {
        const std::string word = "absresid_q" + codec::format_label_number(levels[qi]);
        each_instance([&](std::uint64_t t, std::uint64_t g, std::uint64_t slot) {
          // Levels are outermost in the source index although the fields are listed decay by
          // decay. With 12 slots in all, the second level (qi = 1) at slot 11 has index 1 * 12 +
          // 11 = 23.
          OutputField f = format_field_name(word, targets[t], grid[g], dec,
                                            OutputSource::of(K::ResidQuantile, qi * n_slots + slot));
          // The word passed in carries the level, so kind is set to the bare word and the level
          // goes into quantile. Fields of different levels then share one kind.
          f.kind = "absresid_q";
          f.quantile = levels[qi];
          out.push_back(std::move(f));
        });
      }
    }
    if (spec.emit_autocorr) plain("autocorr", K::Autocorr);
    if (spec.emit_drift) plain("drift", K::Drift);

    // One value per decay instance, so the index is d and not a slot.
    out.push_back(instance_field("n_eff", dec, OutputSource::of(K::NEff, d)));
    out.push_back(instance_field("coef", dec, OutputSource::of(K::Coef, d)));
    if (is_lasso) {
      // One field per target and decay whatever the size of the grid, so the grid is left out of
      // the index: with 2 targets, d = 1 and t = 0 gives 2.
      for (std::uint64_t t = 0; t < n_t; ++t) {
        OutputField f;
        f.field = fmt::format("lam_selected_{}{}", targets[t], dec.label);
        f.kind = "lam_selected";
        f.target = targets[t];
        set_decay(f, dec);
        out.push_back(std::move(f.with_source(OutputSource::of(K::LamSelected, d * n_t + t))));
      }
    }
  }

  // The grid summaries span every decay and grid instance of a target.
  auto summary = [&](std::string name, std::string_view kind, std::uint64_t t, K source) {
    // No decay members are set and the name carries no decay label, since the value belongs to the
    // target alone.
    OutputField f;
    f.field = std::move(name);
    f.kind = kind;
    f.target = targets[t];
    out.push_back(std::move(f.with_source(OutputSource::of(source, t))));
  };
  if (spec.emit_selected) {
    for (std::uint64_t t = 0; t < n_t; ++t) {
      summary(fmt::format("pred_{}__selected", targets[t]), "pred_selected", t, K::PredSelected);
      summary(fmt::format("selected_{}", targets[t]), "selected", t, K::Selected);
    }
  }
  if (spec.emit_averaged) {
    for (std::uint64_t t = 0; t < n_t; ++t) {
      summary(fmt::format("pred_{}__averaged", targets[t]), "pred_averaged", t, K::PredAveraged);
    }
  }
  return out;
}

}  // namespace kestrune::spec
