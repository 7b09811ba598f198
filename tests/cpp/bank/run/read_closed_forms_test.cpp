// Report rows of closed groups read back over the state file (MessagePack)
// and the JSON export alike: which fields a map may lack or an array may end
// before, and the exact refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bank/run/closed_record.h"
#include "record_rows.h"

namespace kestrune::bank {
namespace {

using namespace kestrune::testing::record_rows;

// An array may stop early only where the fields left over have defaults: ClosedRow needs 5 of its
// 16 elements, PairRow 12 of 27, Gram 15 of 17 and RcovRow all 9. A map is laxer, since an
// optional field it lacks reads as null: Gram reads without `target_n_kish`, yet its array cut to
// 14 elements is refused.
TEST(ReadRecordForms, ClosedGroupRows) {
  // A new field in Gram changes the 17 in the refusal below, and the cuts at 14 and 15 too if it
  // comes before `lags`.
  const json::Value gram = written(run::Gram{});
  // The false expected for `psd_repaired` comes from this default record, as the map below keeps
  // that field.
  const json::Value rcov = written(run::RcovRow{});
  // An expected map may name just some fields: the third row leaves out `instance`. A byte payload
  // is read as a sequence, one element a byte: in 0205 the 2 fills `spec` and the 5 is refused as
  // the group.
  check({
      // Report rows of closed groups.
      rec<run::ClosedRow>("{'spec':0,'group':'a','instance':'i','n_eff':2.5,'note':[1]}",
                     "{'spec':0,'group':'a','instance':'i','n_eff':2.5}"),
      rec<run::ClosedRow>("{'spec':0,'group':'a','instance':'i'}", "error: missing field `n_eff`"),
      rec<run::ClosedRow>("[0,null,'i',null,2.5]", "{'spec':0,'group':null,'n_eff':2.5}"),
      rec<run::ClosedRow>("[0,null,'i',null]", "error: invalid length 4, expected struct ClosedRow with 16 elements"),
      rec<run::ClosedRow>("'#bin:00'", "error: invalid length 1, expected struct ClosedRow with 16 elements", kMp),
      rec<run::ClosedRow>("'#bin:0205'", "error: invalid type: integer `5`, expected tuple struct GroupKey", kMp),
      rec<run::PairRow>("['f','t',1,1,0,0,0,0,0,0,0,0]",
                   "{'lagcorr_xx':[],'bin_var_y':[],'n_serial':null,'t_serial':null,'phi_x':null,'phi_y':null,"
                   "'split_gain':null,'split_at':null,'split_gain_t':null}"),
      rec<run::PairRow>("['f','t',1,1,0,0,0,0,0,0,0]",
                        "error: invalid length 11, expected struct PairRow with 27 elements"),
      rec<run::PairRow>("'#bin:01'", "error: invalid type: integer `1`, expected a string", kMp),
      rec<run::Gram>(without(gram, {"n_kish", "target_means", "target_vars", "target_n_kish", "lags", "lag_comoments"}),
                "{'n_kish':null,'target_means':null,'target_vars':null,'target_n_kish':null}"),
      rec<run::Gram>(first(gram, 15), "{'target_n_kish':null}"),
      rec<run::Gram>(first(gram, 14), "error: invalid length 14, expected struct Gram with 17 elements"),
      rec<run::RcovRow>(without(rcov, {"rcov", "rcorr", "bandwidth_used", "omega2", "iv_sparse", "iq"}),
                   "{'rcov':null,'iq':null,'psd_repaired':false}"),
      rec<run::RcovRow>(first(rcov, 8), "error: invalid length 8, expected struct RcovRow with 9 elements"),
      rec<run::RcovRow>("'#bin:01'", "error: invalid type: integer `1`, expected option", kMp),
  });
}

}  // namespace
}  // namespace kestrune::bank
