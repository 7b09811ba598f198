/*
 * Builds the output names of four detector models as plain string lists, either fixed or expanded
 * from a state count, block names or feature names. Only position ties a name to its value, so a
 * list must change together with the code that writes the model's row.
 */
#include "core/detectors/detector_names.h"

#include <string_view>

#include <fmt/format.h>

namespace kestrune::core {

std::vector<std::string> hmm_output_names(std::uint64_t k) {
  std::vector<std::string> out;
  if (k < out.max_size() / 2 - 1) out.reserve(2 * k + 2);  // 2k + 2 must not wrap
  for (std::uint64_t i = 0; i < k; ++i) out.push_back(fmt::format("p_{}", i));
  for (std::uint64_t i = 0; i < k; ++i) out.push_back(fmt::format("p1_{}", i));
  out.emplace_back("state");
  out.emplace_back("logl");
  return out;
}

std::vector<std::string> deco_output_names(std::span<const std::string> block_names) {
  if (block_names.empty()) return {"u", "rho", "logl"};
  std::vector<std::string> out;
  const std::size_t b = block_names.size();
  // Blocks a and b give u_a, u_b, u_a_b, rho_a, rho_b, rho_a_b, logl: 7 names, equal to Deco's 2M
  // + 1 with M = 3, with the pairs in pair_slot order.
  for (std::string_view prefix : {std::string_view("u"), std::string_view("rho")}) {
    for (const std::string& name : block_names) out.push_back(fmt::format("{}_{}", prefix, name));
    for (std::size_t i = 0; i < b; ++i) {
      for (std::size_t j = i + 1; j < b; ++j) {
        out.push_back(fmt::format("{}_{}_{}", prefix, block_names[i], block_names[j]));
      }
    }
  }
  out.emplace_back("logl");
  return out;
}

std::vector<std::string> corrchange_output_names() {
  return {"stat", "crit", "flag", "since_flag", "since_change"};
}

std::vector<std::string> bocpd_output_names(std::span<const std::string> features) {
  std::vector<std::string> out = {"p_change", "run_mode", "run_mean"};
  for (const std::string& f : features) out.push_back(fmt::format("pred_{}", f));
  out.emplace_back("logscore");
  return out;
}

}  // namespace kestrune::core
