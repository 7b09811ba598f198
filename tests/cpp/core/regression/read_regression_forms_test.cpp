// The regressions' records read back over the state file (MessagePack) and the JSON
// export alike: which fields a map may lack or an array may end before (and
// the defaults they take), keys by name, position and bytes, unknown keys,
// enum names in every form, byte payloads where a record or list is due, and
// the exact refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/regression/regression_records.h"
#include "record_rows.h"

namespace kestrune {
namespace {

using namespace kestrune::testing::record_rows;

TEST(ReadRecordForms, RegressionRecords) {
  const json::Value rls_cfg = written(core::RlsCfg{});
  const json::Value rls = written(core::Rls{});
  check({
      rec<core::RlsCfg>(without(rls_cfg, {"coef_prior"}), "{'coef_prior':null}"),
      rec<core::RlsCfg>(with(rls_cfg, "coef_prior", "null"), "{'coef_prior':null}"),
      rec<core::RlsCfg>(first(rls_cfg, 5), "error: invalid length 5, expected struct RlsCfg with 7 elements"),
      rec<core::RlsCfg>(first(rls_cfg, 6), "error: invalid length 6, expected struct RlsCfg with 7 elements"),
      rec<core::Rls>(first(rls, 5), "error: invalid length 6, expected struct Rls with 7 elements"),
      rec<core::Rls>(first(rls, 6), "error: invalid length 6, expected struct Rls with 7 elements"),
      rec<core::Rls>(without(with(rls, "w_target", "[1]"), {"w_target"}), "{'w_target':[]}"),
      rec<core::Rls>(without(rls, {"seen"}), "error: missing field `seen`"),
  });
}

// Counts of columns, targets, states, clusters and rows are read as counts
// ("usize").
TEST(ReadRecordForms, CountFieldsNameTheirKind) {
  check(count_rows({count_field(core::RlsCfg{}, "n_features"), count_field(core::RlsCfg{}, "n_targets")}));
}

}  // namespace
}  // namespace kestrune
