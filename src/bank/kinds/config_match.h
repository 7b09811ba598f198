#pragma once
// Whether a restored model is configured as its spec configures it.
#include "bank/stream/live_model.h"

namespace kestrune::bank::kinds {

// True when `restored` is of `built`'s kind and every field of its
// configuration equals the built one's: numbers by value and sign (NaN
// equal to NaN), lists element by element, records field by field. A
// configuration is fixed by its spec and no run changes it, so a saved one
// that differs was never written by a bank of this spec.
bool same_config(const stream::LiveModel& built, const stream::LiveModel& restored);

}  // namespace kestrune::bank::kinds
