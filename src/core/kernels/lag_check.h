#pragma once
// The lag list of the lagged co-moments of ew_cov: its rules, without building
// the accumulator, so the spec check and the model build refuse the same lists.
#include <cstdint>
#include <vector>

#include "codec/result.h"

namespace kestrune::core {

// Fails unless the lags are usable over k columns, with the first refusal:
// empty list, a lag of 0 (anywhere in the list), then a lag not above the one
// before it. The texts carry no kind prefix; callers add theirs.
Status check_lag_list(std::uint64_t k, const std::vector<std::uint64_t>& lags);

}  // namespace kestrune::core
