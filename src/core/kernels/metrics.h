#pragma once
// Per-slot prediction metrics of a stream: the decayed joint moments of
// (prediction, target), a decayed mean squared error and a decayed hit rate.
#include "core/kernels/ewcov.h"

namespace kestrune::core {

// Saved fields in order: joint, mse, hits, hit_w.
struct SlotMetrics {
  EwCov joint;         // column 0 the prediction, column 1 the target; runs off
  double mse = 0.0;    // decayed mean of (target - prediction)^2
  double hits = 0.0;   // decayed share of rows whose direction was right
  double hit_w = 0.0;  // the decayed weight behind `hits`

  static SlotMetrics make();

  // One learned row: p the prediction, y the target (NaN when the row has
  // none), a the row's decay factor, w its weight, r the level that splits
  // up from down (1 for a ratio target, else 0). `logistic`: p is the
  // probability of a 0/1 target and the split is 0.5 on both sides.
  void push(bool logistic, double p, double y, double a, double w, double r);

  // Readouts; NaN where the data do not define them.
  double correlation() const;
  double r_squared() const;
  double hit_rate() const;

  bool operator==(const SlotMetrics&) const = default;
};

}  // namespace kestrune::core
