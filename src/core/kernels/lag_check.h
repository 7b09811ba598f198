#pragma once
// The lag list of the lagged co-moments of ew_cov: its rules, without building
// the accumulator, so the spec check and the model build refuse the same lists.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::core {

// Nothing when the lags are usable over k columns, else the first refusal:
// empty list, a lag of 0 (anywhere in the list), then a lag not above the one
// before it. The texts carry no kind prefix; callers add theirs.
std::optional<std::string> lags_error(std::uint64_t k, const std::vector<std::uint64_t>& lags);

}  // namespace kestrune::core
