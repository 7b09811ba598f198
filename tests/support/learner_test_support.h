#pragma once
// Shared by the incremental learners' tests: models built and restored
// through Result, the table runner for a configuration's rules, the restore
// table runner, and the check that a saved and restored model continues
// exactly as the one that never stopped.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codec/result.h"
#include "core/kernels/constraint.h"
#include "model_test_support.h"

namespace learner_tests {

using model_tests::Row;
using Y = std::vector<std::optional<double>>;
inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Coefficient bounds: per-feature lows and highs, an optional sum.
inline kestrune::core::Constraint bounds(std::vector<double> lo, std::vector<double> hi,
                                         std::optional<double> sum) {
  return kestrune::core::Constraint{std::move(lo), std::move(hi), sum};
}

// The model of `cfg`; a refusal fails the test and ends it.
template <class Model, class Cfg>
Model build_ok(const Cfg& cfg) {
  auto r = Model::build(cfg);
  if (!r.ok()) {
    ADD_FAILURE() << r.error().message;
    throw std::runtime_error(r.error().message);
  }
  return std::move(r).value();
}

// One edit of a passing configuration and its refusal (none: still passes).
template <class Cfg>
struct CfgRule {
  const char* what;
  std::function<void(Cfg&)> edit;
  std::optional<std::string> msg;
};

// Each rule on a copy of `base`: check() and build() refuse with its text.
template <class Model, class Cfg>
void expect_cfg_rules(const Cfg& base, const std::vector<CfgRule<Cfg>>& rules) {
  for (const CfgRule<Cfg>& rule : rules) {
    SCOPED_TRACE(rule.what);
    Cfg c = base;
    rule.edit(c);
    const kestrune::Status st = c.check();
    auto built = Model::build(c);
    if (rule.msg) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message, *rule.msg);
      ASSERT_FALSE(built.ok());
      EXPECT_EQ(built.error().message, *rule.msg);
    } else {
      EXPECT_TRUE(st.ok()) << st.error().message;
      EXPECT_TRUE(built.ok());
    }
  }
}

// One edit of a saved state and the message restoring it at `version` gives
// (none: it restores).
template <class Saved>
struct RestoreCase {
  const char* what;
  std::uint32_t version;
  std::function<void(Saved&)> edit;
  std::optional<std::string> msg;
};

template <class Model, class Saved>
void expect_restores(const Saved& base, const std::vector<RestoreCase<Saved>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Saved s = base;
    c.edit(s);
    auto r = Model::from_state(c.version, std::move(s));
    if (c.msg) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, *c.msg);
    } else {
      EXPECT_TRUE(r.ok()) << r.error().message;
    }
  }
}

// Bit equality of two output lists (NaN equal to NaN of the same bits).
inline bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Learns `rows` in one model, and in a second that is saved and restored
// after row `cut`; every output, weight and the final record must agree bit
// for bit.
template <class Model>
void expect_exact_resume(Model whole, const std::vector<Row>& rows, std::size_t cut) {
  Model part = whole;
  std::vector<double> a, b;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == cut) {
      auto r = Model::from_state(kestrune::core::kModelStateSchema, part.to_state());
      ASSERT_TRUE(r.ok()) << r.error().message;
      part = std::move(r).value();
    }
    const Row& row = rows[i];
    const double wa = whole.learn(row.x, row.y, row.dt, row.w, a);
    const double wb = part.learn(row.x, row.y, row.dt, row.w, b);
    EXPECT_TRUE(same_bits(a, b));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(wa), std::bit_cast<std::uint64_t>(wb));
  }
  EXPECT_TRUE(whole.to_state() == part.to_state());
}

}  // namespace learner_tests
