/*
 * Regroups a store's per-target data by matrix, inverting the target-to-matrix map `of`. The
 * windowed entry only chooses the source, window view or live store. Both sources go through the
 * same builder and take `of` from the live store.
 */
#include "core/kernels/gram.h"

#include "core/kernels/basics.h"

namespace kestrune::core {

std::vector<GramPart> gram_rows(std::span<const EwCov> matrices, std::span<const std::uint64_t> of,
                                const Cross& cross, std::span<const double> weights, bool pairwise) {
  std::vector<GramPart> parts;
  parts.reserve(matrices.size());
  for (std::size_t g = 0; g < matrices.size(); ++g) {
    GramPart part;
    part.matrix = matrices[g];
    // Must come before `m` is read below, so that those means include the held rows.
    part.matrix.flush_pending();
    // With `of` = {0, 1, 0}, matrix 0 lists targets 0 and 2; a matrix no target reads still gets a
    // part, with empty lists.
    for (std::size_t t = 0; t < of.size(); ++t)
      if (of[t] == g) part.targets.push_back(t);
    for (std::uint64_t t : part.targets) {
      if (t >= cross.mj.size() || t >= cross.c.size() || t >= weights.size())
        invariant_breach("gram_rows: a listed target beyond the store");
      part.means_by_target.push_back(pairwise ? cross.mj[t] : part.matrix.m);
      part.cross_moments.push_back(cross.rows_combined(t));
      part.cross_centred.push_back(cross.c[t]);
      part.target_weights.push_back(weights[t]);
    }
    parts.push_back(std::move(part));
  }
  return parts;
}

GramExport gram_rows_windowed(const Acc& acc, const AccSnap* oldest, double x, bool pairwise) {
  if (oldest) {
    if (auto view = acc.window_difference(*oldest, x))
      return {gram_rows(view->grams, acc.grams.of, view->cross, view->wj, pairwise), view->tm};
  }
  return {gram_rows(acc.grams.grams, acc.grams.of, acc.cross, acc.wj, pairwise), acc.tm};
}

}  // namespace kestrune::core
