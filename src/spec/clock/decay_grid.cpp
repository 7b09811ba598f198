#include "spec/clock/decay_grid.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "codec/number_text.h"
#include "codec/unicode.h"
#include "core/kernels/keyed_hash.h"
#include "spec/clock/clock_lengths.h"
#include "spec/clock/grid.h"
#include "spec/kinds/kind_traits.h"
#include "spec/kinds/learners_options.h"

// A kind's KindTraits row names its decay use: a switch over the uses that
// leaves one out does not build.
#pragma GCC diagnostic error "-Wswitch"

namespace kestrune::spec {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

Error msg(const Spec& spec, std::string_view text) {
  return Error::compute(fmt::format("spec {}: {}", unicode::quoted(spec.name), text));
}

// A value's text as the spec wrote it: the last entry holding that value, a
// duration as its text, a number in label form.
std::string written_value(const ClockSpanList& list, double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  for (std::size_t i = list.items.size(); i-- > 0;) {
    const ClockSpan& s = list.items[i];
    if (std::bit_cast<std::uint64_t>(as_f64(s)) != bits) continue;
    if (s.is_number()) break;
    return s.duration().text;
  }
  return codec::format_label_number(v);
}

}  // namespace

Result<std::vector<DecayInstance>> check_decay(const Spec& spec) {
  std::vector<DecayInstance> out;
  if (!spec.halflife) {
    if (spec.lam) {
      const double lam = *spec.lam;
      if (!(lam > 0.0 && lam <= 1.0)) return msg(spec, "lam must be in (0, 1]");
      out.push_back({"", core::Decay::lam(lam)});
      return out;
    }
    switch (kind_facts(spec.model.tag()).decay) {
      case DecayUse::required:
        break;
      case DecayUse::none_by_default:
        out.push_back({"", core::Decay::halflife(kInf)});
        return out;
      case DecayUse::level_halflife:
        if (const auto* h = spec.model.get_if<HoltOptions>(); h && h->level_halflife) {
          const double v = as_f64(*h->level_halflife);
          if (!(v > 0.0)) return msg(spec, "level_halflife must be > 0");
          out.push_back({"", core::Decay::halflife(v)});
          return out;
        }
        break;
    }
    return msg(spec, "one of halflife/lam is required");
  }

  if (spec.lam) return msg(spec, "halflife and lam are mutually exclusive");
  const ClockSpanList& list = *spec.halflife;
  const std::vector<double> values = clock_span_list_as_f64(list);
  for (double v : values) {
    if (!(v > 0.0)) return msg(spec, "halflife must be > 0 (\"inf\" for no decay)");
  }
  // No value would run no model at all, which nothing downstream can hold.
  if (values.empty()) return msg(spec, "halflife lists no value; give at least one");
  // Values a spec chooses: by the keyed hash, so that none can be picked to
  // share a bucket.
  core::NumberSet seen;
  for (double v : values) {
    if (!seen.insert(std::bit_cast<std::uint64_t>(v)).second) {
      return Error::compute(fmt::format(
          "spec {}: halflife lists {} more than once; each value is one model instance and the "
          "two would be the same model",
          unicode::quoted(spec.name), written_value(list, v)));
    }
  }
  if (values.size() == 1) {
    out.push_back({"", core::Decay::halflife(values.front())});
    return out;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const ClockSpan& s = list.items[i];
    const std::string text =
        s.is_number() ? codec::format_label_number(values[i]) : s.duration().text;
    out.push_back({"@h" + text, core::Decay::halflife(values[i])});
  }
  return out;
}

bool has_decay(const Spec& spec) {
  const auto grid = check_decay(spec);
  return grid.ok() && has_decay(grid.value());
}

bool has_decay(std::span<const DecayInstance> grid) {
  for (const DecayInstance& inst : grid) {
    const core::Decay& d = inst.decay;
    if (d.kind == core::Decay::Kind::Lam && d.value < 1.0) return true;
    if (d.kind == core::Decay::Kind::Halflife && std::isfinite(d.value)) return true;
  }
  return false;
}

std::vector<std::string> instance_labels(const Spec& spec) {
  std::vector<std::string> out;
  for (GridInstance& g : grid_instances(spec)) out.push_back(std::move(g.suffix));
  return out;
}

}  // namespace kestrune::spec
