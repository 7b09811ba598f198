#pragma once
// Shared by the model tests: a model built from a configuration that must
// pass, and the table runner for a configuration's rules, which the check
// and the build apply alike.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "codec/result.h"
#include "core/kernels/model_state.h"
#include "result_support.h"

namespace model_tests {

// The model of `cfg`; a refusal fails the test and ends the run.
template <class Model, class Cfg>
Model build_or_fail(const Cfg& cfg) {
  auto r = Model::build(cfg);
  if (!r.ok()) {
    ADD_FAILURE() << r.error().message;
    std::abort();
  }
  return std::move(r).value();
}

// One edit of a passing configuration and the refusal it leads to; none when
// the edited configuration still passes.
template <class Cfg>
struct CfgRule {
  const char* what;
  std::function<void(Cfg&)> edit;
  std::optional<std::string> msg;
};

// One row a model learns: features, targets (none where missing), the clock
// step before it and its weight.
struct Row {
  std::vector<double> x;
  std::vector<std::optional<double>> y;
  double dt;
  double w;
};

enum class BuildPassing : bool { no, yes };

// Each rule applied to a copy of `base`: check() gives the rule's message,
// and the build refuses with the same text. With BuildPassing::yes a
// configuration that passes must also build.
template <class Model, class Cfg>
void expect_cfg_rules(const Cfg& base, const std::vector<CfgRule<Cfg>>& rules,
                      BuildPassing build_passing) {
  for (const CfgRule<Cfg>& rule : rules) {
    SCOPED_TRACE(rule.what);
    Cfg c = base;
    rule.edit(c);
    EXPECT_EQ(kestrune::testing::failure(c.check()), rule.msg);
    if (!rule.msg && build_passing == BuildPassing::no) continue;
    auto built = Model::build(c);
    if (!rule.msg) {
      EXPECT_TRUE(built.ok());
    } else if (!built.ok()) {
      EXPECT_EQ(built.error().message, *rule.msg);
    } else {
      ADD_FAILURE() << "built, where the build should refuse";
    }
  }
}

// One edit of a saved state and the refusal restoring it at `version` gives;
// none when it restores. `base` picks the saved model the case starts from,
// in tables that have more than one (windowed or not, shared or not).
template <class Saved, class Base = bool>
struct RestoreCase {
  const char* what;
  Base base;
  std::uint32_t version;
  std::function<void(Saved&)> edit;
  std::optional<kestrune::Error> err;
};

// The restored model, when `r` is one and `err` is none; null otherwise.
// The test fails unless `r` is what `err` says.
template <class Model>
const Model* expect_restore(const kestrune::Result<Model>& r,
                            const std::optional<kestrune::Error>& err) {
  if (!r.ok()) {
    if (!err) {
      ADD_FAILURE() << "refused: " << r.error().message;
    } else {
      EXPECT_EQ(r.error(), *err);
    }
    return nullptr;
  }
  if (err) ADD_FAILURE() << "restored, where the restore should refuse with " << err->message;
  return err ? nullptr : &r.value();
}

// Runs a restore table: each case's saved model `base_of(case.base)`, edited,
// restored at the case's version through Model::from_state. A refusal must
// be the case's; a restored model goes to `on_restored(model, saved)`.
template <class Model, class Saved, class Base, class BaseOf, class OnRestored>
void expect_restore_table(const std::vector<RestoreCase<Saved, Base>>& cases, BaseOf base_of,
                          OnRestored on_restored) {
  for (const RestoreCase<Saved, Base>& c : cases) {
    SCOPED_TRACE(c.what);
    Saved saved = base_of(c.base);
    c.edit(saved);
    const kestrune::Result<Model> r = Model::from_state(c.version, saved);
    if (const Model* back = expect_restore(r, c.err)) on_restored(*back, saved);
  }
}

}  // namespace model_tests
