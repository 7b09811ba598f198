#pragma once
// Tests only: a model of the bank's kind built from a spec text and taught
// 30 rows of two features and two targets (the first a 0/1 class), so its
// saved state holds learned values rather than the built ones.
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "bank/stream/build_models.h"
#include "spec_json.h"

namespace kestrune::testing {

inline bank::stream::LiveModel learned_from(std::string_view kind, const std::string& spec) {
  auto r = bank::stream::build_instance(filled_spec(spec), core::Decay::halflife(20));
  if (!r.ok()) {
    ADD_FAILURE() << kind << ": " << r.error().message;
    std::abort();
  }
  bank::stream::LiveModel m = std::move(r).value();
  bank::stream::Prediction p;
  for (int row = 0; row < 30; ++row) {
    const std::vector<double> x{0.3 * row - 2.0, std::sin(0.7 * row)};
    const double y0 = 0.5 * x[0] - x[1] + 0.1 * std::cos(1.3 * row);
    const std::vector<std::optional<double>> y{row % 2 == 0 ? 0.0 : 1.0, y0};
    m.learn(p, x, y, 1.0, 1.0);
  }
  return m;
}

}  // namespace kestrune::testing
