/*
 * Expands a spec's model options into the list of instances to run, each with the suffix that sets
 * its output names apart. Ridge models give feature sets times ridge values, lasso models one
 * instance per penalty, and other models a single default instance.
 */
#include "spec/clock/grid.h"

#include <fmt/format.h>

#include "codec/number_text.h"
#include "spec/kinds/regression_options.h"

namespace kestrune::spec {

std::vector<GridInstance> grid_instances(const Spec& spec) {
  std::vector<GridInstance> out;
  if (const auto* o = spec.model.get_if<EwRidgeOptions>()) {
    const std::vector<double> ridges = o->ridge ? o->ridge->items : std::vector<double>{1e-6};
    // Feature sets outer, ridge values inner; without feature_sets one unnamed set.
    const std::size_t n_sets = o->feature_sets ? o->feature_sets->size() : 1;
    for (std::size_t s = 0; s < n_sets; ++s) {
      for (double r : ridges) {
        GridInstance g;
        g.ridge = r;
        if (o->feature_sets) g.feature_set = (*o->feature_sets)[s].name;
        const std::string rtext = codec::format_label_number(r);
        // A suffix names only what varies. Sets a and b with two ridges run as a/first, a/second,
        // b/first, b/second, so b with the first ridge has index 2. Reading `feature_set` is valid
        // here because more than one set implies the option was given.
        if (n_sets > 1 && ridges.size() > 1) {
          g.suffix = fmt::format("__{}_r{}", *g.feature_set, rtext);
        } else if (n_sets > 1) {
          g.suffix = fmt::format("__{}", *g.feature_set);
        } else if (ridges.size() > 1) {
          g.suffix = fmt::format("__r{}", rtext);
        }
        out.push_back(std::move(g));
      }
    }
    return out;
  }
  if (const auto* o = spec.model.get_if<LassoOptions>()) {
    // Named even for a one-value path, so the field names say which penalty ran.
    for (double l : o->lasso_path) {
      GridInstance g;
      g.lambda = l;
      g.suffix = fmt::format("__l{}", codec::format_label_number(l));
      out.push_back(std::move(g));
    }
    return out;
  }
  out.emplace_back();
  return out;
}

}  // namespace kestrune::spec
