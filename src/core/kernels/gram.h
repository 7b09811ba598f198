#pragma once
// Per-matrix material of the Gram export of a gap-aware store, live or
// windowed: each feature Gram matrix (its held rows folded into a copy) with
// the targets that read it and their cross moments and weights.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/kernels/ewcov.h"
#include "core/kernels/gaps.h"

namespace kestrune::core {

struct GramPart {
  EwCov matrix;                                     // held rows folded in
  std::vector<std::uint64_t> targets;               // ascending
  std::vector<std::vector<double>> cross_moments;   // uncentred, per listed target
  std::vector<std::vector<double>> cross_centred;   // its row of c
  std::vector<double> target_weights;               // its entry of the weights given
  std::vector<std::vector<double>> means_by_target; // pairwise: its mj row; own_rows: the matrix's m
};

// One part per matrix, in matrix order. The store itself is not changed.
std::vector<GramPart> gram_rows(std::span<const EwCov> matrices, std::span<const std::uint64_t> of,
                                const Cross& cross, std::span<const double> weights, bool pairwise);

struct GramExport {
  std::vector<GramPart> parts;
  std::optional<TargetMoments> tm;
};

// The export of a windowed model: from the window view against its oldest
// snapshot (decayed by x to the ring's clock) when the model has one and it
// gives a view, else from the live store. `oldest` is null without a window
// or with an empty ring.
GramExport gram_rows_windowed(const Acc& acc, const AccSnap* oldest, double x, bool pairwise);

}  // namespace kestrune::core
