#pragma once
// The names of the per-row output values of the detector models, in the
// order their scoring steps write them.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kestrune::core {

// p_{i} for each state, p1_{i} for each state, "state", "logl" (2k + 2 names).
std::vector<std::string> hmm_output_names(std::uint64_t k);

// With block names: u_{b} per block, u_{bi}_{bj} per pair i < j (i outer),
// the same two groups with rho, then "logl". Without: "u", "rho", "logl".
std::vector<std::string> deco_output_names(std::span<const std::string> block_names);

// "stat", "crit", "flag", "since_flag", "since_change".
std::vector<std::string> corrchange_output_names();

// "p_change", "run_mode", "run_mean", pred_{f} per feature, "logscore".
std::vector<std::string> bocpd_output_names(std::span<const std::string> features);

}  // namespace kestrune::core
