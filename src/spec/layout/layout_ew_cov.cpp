// Output layout of ew_cov: the model's own value names, each paired with a
// description of the value, repeated per decay instance; and its compact
// index, made from the names alone (millions of fields for a few thousand
// features).
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/cov/ew_cov_names.h"
#include "spec/kinds/ew_cov_options.h"
#include "spec/layout/layout.h"
#include "spec/layout/output_index.h"

namespace kestrune::spec {

namespace {

const EwCovOptions& ew_cov_options(const Spec& spec) {
  const auto* o = spec.model.get_if<EwCovOptions>();
  if (!o) throw LayoutInvariantError("ew_cov layout of another kind");
  return *o;
}

std::vector<core::EwCovStat> ew_cov_stats(std::span<const std::string> words) {
  std::vector<core::EwCovStat> stats;
  for (const std::string& word : words) {
    const auto stat = ew_cov_stat_of_word(word);
    if (!stat) throw LayoutInvariantError("unknown ew_cov statistic in a checked spec");
    stats.push_back(*stat);
  }
  return stats;
}

// Gives `name` each of the model's value names of one decay instance, in
// value order, as parts to join.
void each_value_name(const Spec& spec, const std::function<void(core::NameParts)>& name) {
  const EwCovOptions& o = ew_cov_options(spec);
  const std::vector<std::string> words = ew_cov_stat_words(spec);
  core::each_ew_cov_output_name(spec.features, ew_cov_stats(words),
                                o.mahal_quantiles.value_or(std::vector<double>{}), o.pca.value_or(0),
                                o.lags.value_or(std::vector<std::uint64_t>{}), name);
}

std::vector<std::string> ew_cov_value_names(const Spec& spec) {
  std::vector<std::string> out;
  each_value_name(spec, [&](core::NameParts parts) {
    std::string& n = out.emplace_back();
    for (std::string_view p : parts) n += p;
  });
  return out;
}

}  // namespace

OutputIndex ew_cov_output_index(const Spec& spec, std::span<const DecayInstance> decays) {
  // The names are joined straight into the index, once per decay instance,
  // after a pass that only counts them.
  std::uint64_t n = 0;
  std::size_t name_bytes = 0;
  each_value_name(spec, [&](core::NameParts parts) {
    ++n;
    for (std::string_view p : parts) name_bytes += p.size();
  });
  std::size_t label_bytes = 0;
  for (const DecayInstance& d : decays) label_bytes += d.label.size();
  OutputIndex out;
  // n_eff, settled_frac and withheld_reason: 32 bytes before their labels.
  out.reserve(decays.size() * (n + 3), decays.size() * (name_bytes + 32) + label_bytes * (n + 3));
  using K = OutputSource::Kind;
  for (std::uint64_t d = 0; d < decays.size(); ++d) {
    const std::string_view label = decays[d].label;
    std::uint64_t i = 0;
    each_value_name(spec, [&](core::NameParts parts) {
      out.push(parts, label, OutputSource::of(K::ModelF64, d * n + i++));
    });
    if (i != n) throw LayoutInvariantError("ew_cov names differ between two passes");
    out.push({"n_eff"}, label, OutputSource::of(K::NEff, d));
    out.push({"settled_frac"}, label, OutputSource::of(K::SettledFrac, d));
    out.push({"withheld_reason"}, label, OutputSource::of(K::WithheldReason, d));
  }
  return out;
}

std::vector<OutputField> ew_cov_layout(const Spec& spec, std::span<const DecayInstance> decays) {
  const EwCovOptions* o = &ew_cov_options(spec);
  const std::vector<std::string>& features = spec.features;
  const std::size_t k = features.size();
  const std::vector<std::string> words = ew_cov_stat_words(spec);
  const std::vector<double> levels = o->mahal_quantiles.value_or(std::vector<double>{});
  const std::vector<std::uint64_t> lags = o->lags.value_or(std::vector<std::uint64_t>{});
  const std::uint64_t n_pc = o->pca.value_or(0);
  // Every field's columns point into one shared copy of the features.
  const auto shared = std::make_shared<const std::vector<std::string>>(features);
  const FieldColumns all(shared);

  const std::vector<core::EwCovStat> stats = ew_cov_stats(words);
  std::vector<std::string> names = ew_cov_value_names(spec);
  const std::uint64_t n = names.size();
  if (decays.empty()) return {};

  // The first decay instance's fields are made in name order; the others copy
  // them with their own decay members, names and sources.
  std::vector<OutputField> out;
  // Room for the two readiness fields the output index adds after each n_eff.
  out.reserve(decays.size() * (n + 3));
  const DecayInstance& first = decays[0];
  auto emit = [&](std::string_view kind, FieldColumns columns, std::optional<double> quantile,
                  std::optional<std::uint64_t> lag) {
    const std::uint64_t i = out.size();
    if (i >= n) throw LayoutInvariantError("ew_cov names and values disagree");
    OutputField& f = out.emplace_back();
    f.field = decays.size() == 1 ? std::move(names[i]) + first.label : names[i] + first.label;
    f.kind = kind;
    f.columns = std::move(columns);
    f.quantile = quantile;
    f.lag = lag;
    set_decay(f, first);
    f.with_source(OutputSource::of(OutputSource::Kind::ModelF64, i));
  };
  for (std::size_t w = 0; w < words.size(); ++w) {
    const std::string_view word = words[w];
    switch (stats[w]) {
      case core::EwCovStat::mean:
      case core::EwCovStat::var:
      case core::EwCovStat::std:
        for (std::size_t i = 0; i < k; ++i) emit(word, {shared, i}, {}, {});
        break;
      case core::EwCovStat::cov:
      case core::EwCovStat::corr:
      case core::EwCovStat::partial_corr:
        for (std::size_t i = 0; i < k; ++i) {
          for (std::size_t j = i + 1; j < k; ++j) emit(word, {shared, i, j}, {}, {});
        }
        break;
      case core::EwCovStat::mahal:
        emit(word, all, {}, {});
        break;
      case core::EwCovStat::lag_corr:
        for (std::uint64_t lag : lags) {
          for (std::size_t i = 0; i < k; ++i) {
            for (std::size_t j = 0; j < k; ++j) emit(word, {shared, i, j}, {}, lag);
          }
        }
        break;
    }
  }
  for (double q : levels) emit("mahal_q", all, q, {});
  for (std::uint64_t c = 0; c < n_pc; ++c) {
    emit("pc_var", all, {}, {});
    emit("pc_share", all, {}, {});
    for (std::size_t i = 0; i < k; ++i) emit("pc_loading", {shared, i}, {}, {});
    emit("pc_score", all, {}, {});
  }
  if (out.size() != n) throw LayoutInvariantError("ew_cov names and values disagree");
  out.push_back(instance_field("n_eff", first, OutputSource::of(OutputSource::Kind::NEff, 0)));

  for (std::uint64_t d = 1; d < decays.size(); ++d) {
    const DecayInstance& dec = decays[d];
    for (std::uint64_t i = 0; i < n; ++i) {
      OutputField f = out[i];
      f.field = names[i] + dec.label;
      f.halflife.reset();
      f.lam.reset();
      set_decay(f, dec);
      out.push_back(std::move(f.with_source(OutputSource::of(OutputSource::Kind::ModelF64, d * n + i))));
    }
    out.push_back(instance_field("n_eff", dec, OutputSource::of(OutputSource::Kind::NEff, d)));
  }
  return out;
}

}  // namespace kestrune::spec
