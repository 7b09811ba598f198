#pragma once
// The row loop's short reading of ew_ridge's error-inflation gate.
#include "core/regression/ewridge.h"

namespace kestrune::core {

// True when error_inflation(level) would settle every slot below `level` by
// its quick test (pending solves bounded from the grams' weights alone); false
// when some slot needs the full reading, which then decides.
bool inflation_clear_below(const EwRidge& m, double level);

}  // namespace kestrune::core
