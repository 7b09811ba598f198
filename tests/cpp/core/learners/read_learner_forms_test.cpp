// The learners' records read back over the state file (MessagePack) and the JSON
// export alike: which fields a map may lack or an array may end before (and
// the defaults they take), keys by name, position and bytes, unknown keys,
// enum names in every form, byte payloads where a record or list is due, and
// the exact refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/learners/learner_records.h"
#include "record_rows.h"

namespace kestrune {
namespace {

using namespace kestrune::testing::record_rows;

// Inputs are built by editing the written form of default records, or given as short texts with
// single quotes, and checked against the value or refusal due. The rows cover bare enum words,
// whole records and the loss and learning-rate enums that carry data; a last table does the same
// for count fields. Rows marked kMp hold forms or wording particular to MessagePack, such as byte
// payloads.
TEST(ReadRecordForms, EnumForms) {
  using codec::form::Word;
  // Names match by exact case, so 'Pa1' is unknown although 'pa1' exists. The message lists two
  // choices with "or" and three with "expected one of".
  check({
      val<Word<core::PaMode>>("'Pa1'", "error: unknown variant `Pa1`, expected one of `pa`, `pa1`, `pa2`"),
      val<Word<core::FtrlLoss>>("'hinge'", "error: unknown variant `hinge`, expected `logistic` or `squared`"),
      val<Word<core::Covariance>>("'diag'", "error: unknown variant `diag`, expected one of `full`, `shared`, `diagonal`"),
      val<Word<core::Covariance>>("'diagonal'", "'diagonal'"),
  });
}

TEST(ReadRecordForms, LearnerRecords) {
  // Default records written as JSON values serve as complete inputs, so a row has to state only
  // its own edit.
  const json::Value pa_cfg = written(core::PaCfg{});
  const json::Value sgd_cfg = written(core::SgdCfg{});
  const json::Value holt_cfg = written(core::HoltCfg{});
  const json::Value ftrl_cfg = written(core::FtrlCfg{});
  const json::Value ftrl = written(core::Ftrl{});
  const json::Value sgd = written(core::SgdV3{});
  const json::Value pa = written(core::Pa{});
  using Loss = core::form::SgdLossForm;
  using Rate = core::form::LearningRateForm;
  // Expected records name just the fields a row is about. Some rows set a field to a non-default
  // value and then remove it, so the value read must be the default. Three Ftrl elements are
  // refused as length 4 because index 3 has a default and index 4 does not; five are enough, and
  // the last four fields come back empty. Payload bytes are hex pairs: 02030405 fills four HoltCfg
  // fields and leaves trend true, while a fifth byte, 06, is refused as a boolean. The l2 row goes
  // through rec_text because its message includes a column.
  check({
      rec<core::PaCfg>(without(pa_cfg, {"constraint"}), "{'constraint':null}"),
      rec<core::PaCfg>(first(pa_cfg, 8), "{'constraint':null}"),
      rec<core::SgdCfg>(without(with(sgd_cfg, "scale_features", "true"), {"scale_features", "constraint"}),
                        "{'scale_features':false,'constraint':null}"),
      rec<core::SgdCfg>(without(sgd_cfg, {"clip_gradient"}), "error: missing field `clip_gradient`"),
      rec<core::SgdCfg>(with(sgd_cfg, "clip_gradient", "'inf'"), "{'clip_gradient':'inf'}"),
      rec_text<core::SgdCfg>(text_of(with(sgd_cfg, "l2", "'inf'")),
                             "error: invalid type: string \"inf\", expected f64 at line 1 column 140"),
      rec<core::HoltCfg>(without(with(holt_cfg, "trend", "false"), {"trend"}), "{'trend':true}"),
      rec<core::HoltCfg>(with(holt_cfg, "level_halflife", "'inf'"), "{'level_halflife':'inf'}"),
      rec<core::FtrlCfg>(without(with(ftrl_cfg, "loss", "'squared'"), {"loss"}), "{'loss':'logistic'}"),
      rec<core::Ftrl>(first(ftrl, 3), "error: invalid length 4, expected struct Ftrl with 9 elements"),
      rec<core::Ftrl>(first(ftrl, 5), "{'w_target':[],'scale':[],'w_taught':[],'pending':[]}"),
      rec<core::SgdV3>(without(sgd, {"scaler"}), "{'scaler':null}"),
      rec<core::SgdV3>(with(sgd, "scaler", "null"), "{'scaler':null}"),
      rec<core::HoltCfg>("'#bin:02030405'",
                         "{'n_targets':2,'level_halflife':3,'trend_halflife':4,'min_periods':5,'trend':true}", kMp),
      rec<core::HoltCfg>("'#bin:0203040506'", "error: invalid type: integer `6`, expected a boolean", kMp),
      rec<core::HoltCfg>("'#bin:020304'", "error: invalid length 3, expected struct HoltCfg with 5 elements", kMp),
      rec<core::PaCfg>("'#bin:010203'", "error: invalid type: integer `3`, expected a boolean", kMp),
      rec<core::Pa>("'#bin:07'", "error: invalid type: integer `7`, expected struct PaCfg", kMp),
      rec<core::Pa>("'#bin:'", "error: invalid length 0, expected struct Pa with 4 elements", kMp),
      rec<core::Pa>(renamed(pa, "beta", "Beta"), "error: missing field `beta`"),
      val<Loss>("'squared'", "'squared'"),
      val<Loss>("4", "'poisson'", kMp),
      val<Loss>("'huber'", "error: invalid type: unit variant, expected struct variant"),
      val<Loss>("{'huber':{'delta':1.5}}", "{'huber':{'delta':1.5}}"),
      val<Loss>("{'huber':[1.5]}", "{'huber':{'delta':1.5}}"),
      val<Loss>("{'huber':'#bin:02'}", "{'huber':{'delta':2}}", kMp),
      val<Loss>("{'huber':{}}", "error: missing field `delta`"),
      val<Loss>("{'huber':[]}", "error: invalid length 0, expected struct variant SgdLoss::Huber with 1 element"),
      val<Loss>("{'huber':[1.5,2.5]}", "error: array had incorrect length, expected 1", kMp),
      val<Loss>("{'huber':null}", "error: invalid type: unit value, expected struct variant SgdLoss::Huber", kMp),
      val<Loss>("{'squared':null}", "'squared'"),
      val<Loss>("{'squared':1}", "error: wrong msgpack marker FixPos(1)", kMp),
      val<Loss>("{'huber':{'delta':1},'squared':null}", "error: array had incorrect length, expected 2", kMp),
      val<Loss>("{'huber':{'delta':1.5,'note':1}}", "{'huber':{'delta':1.5}}"),
      val<Loss>("{'huber':{'delta':1.5,'delta':2}}", "error: duplicate field `delta`"),
      val<Rate>("'ada_grad'", "'ada_grad'"),
      val<Rate>("{'inv_scaling':{'power':0.5}}", "{'inv_scaling':{'power':0.5}}"),
      val<Rate>("'inv_scaling'", "error: invalid type: unit variant, expected struct variant"),
  });
}

// Counts of columns, targets, states, clusters and rows are read as counts
// ("usize").
TEST(ReadRecordForms, CountFieldsNameTheirKind) {
  // Fields are listed by hand, so a new count field is covered here only once it has its own
  // entry.
  check(count_rows({count_field(core::PaCfg{}, "n_features"), count_field(core::PaCfg{}, "n_targets")}));
}

}  // namespace
}  // namespace kestrune
