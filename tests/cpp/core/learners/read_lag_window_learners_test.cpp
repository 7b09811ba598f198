// Reading the marginal model's lag, lag-moment and bin records, coefficient
// bounds, the correlation monitor, windows and their rings, optional values
// and the regression and marginal model states back from the state file and
// the JSON export: one table per family, each row an input and what it reads
// as (or the exact refusal, with its place in the JSON text).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/learners/learner_records.h"
#include "reader_rows.h"
#include "record_edits.h"

namespace kestrune {
namespace {

using testing::check_rows;
using testing::Row;
using testing::Src;
using namespace testing::record_edits;
namespace f = codec::form;

// ---- windows and their snapshot rings ---------------------------------------

constexpr char kSnaps[] = "{'window':3,'every':2,'since':1,'ring':[[0.5,{'n_eff':1,'classes':[]}]]}";

// The first table reads an optional window record. Src::B rows hold for both sources and keep the
// place of a refusal in a fourth value, because the message is shared while the line and column
// belong to the JSON text alone. Src::J and Src::M rows are used where the two answers differ, as
// for a surplus third element: JSON reports trailing characters, the state file a wrong array
// length. Unknown fields are skipped in both, 'extra' by name and '#7' by number. The '%d0 00' key
// shows that an integer key is refused in that encoding, though '#0' selects clock.
TEST(ReadLagWindow, WindowsAndRings) {
  using Win = f::Opt<f::Record<core::Windowed<core::ClassMoments>>>;
  // The length of kSnaps is built into two expected columns. It is 72 characters, so the row
  // lacking clock ends at 9 + 72 + 1 = 82, and the surplus element after "[5," sits at 3 + 72 + 2
  // = 77. Adding one character to kSnaps moves these to 83 and 78.
  const std::string win = std::string("{'clock':5,'snaps':") + kSnaps + "}";
  check_rows<Win>(
      "win",
      {
          {Src::B, "null", "null"},
          {Src::J, "nul", "EOF while parsing a value at line 1 column 3"},
          {Src::J, "nulx", "expected ident at line 1 column 4"},
          {Src::B, win, "{'clock':5.0,'snaps':{'window':3.0,'every':2,'since':1,'ring':[[0.5,{'n_eff':1.0,'classes':[]}]]}}"},
          {Src::B, std::string("{'snaps':") + kSnaps + ",'extra':[{'clock':1}],'clock':5}", "{'clock':5.0,'snaps':{'window':3.0,'every':2,'since':1,'ring':[[0.5,{'n_eff':1.0,'classes':[]}]]}}"},
          {Src::M, std::string("{'#1':") + kSnaps + ",'#7':[1],'#0':5}", "{'clock':5.0,'snaps':{'window':3.0,'every':2,'since':1,'ring':[[0.5,{'n_eff':1.0,'classes':[]}]]}}"},
          {Src::B, "{}", "missing field `clock`", "1:2"},
          {Src::B, std::string("{'snaps':") + kSnaps + "}", "missing field `clock`", "1:82"},
          {Src::B, "{'clock':5}", "missing field `snaps`", "1:11"},
          {Src::B, "{'clock':5,'clock':6}", "duplicate field `clock`", "1:18"},
          {Src::B, "[]", "invalid length 0, expected struct Windowed with 2 elements", "1:2"},
          {Src::B, "[5]", "invalid length 1, expected struct Windowed with 2 elements", "1:3"},
          {Src::B, std::string("[5,") + kSnaps + "]", "{'clock':5.0,'snaps':{'window':3.0,'every':2,'since':1,'ring':[[0.5,{'n_eff':1.0,'classes':[]}]]}}"},
          {Src::J, std::string("[5,") + kSnaps + ",1]", "trailing characters at line 1 column 77"},
          {Src::M, std::string("[5,") + kSnaps + ",1]", "array had incorrect length, expected 2"},
          {Src::J, "{'clock':null}", "invalid type: null, expected f64 at line 1 column 13"},
          {Src::M, "{'clock':null}", "invalid type: unit value, expected f64"},
          {Src::J, "{'clock':'inf'}", "invalid type: string \"inf\", expected f64 at line 1 column 14"},
          {Src::J, "{'clock':1,'snaps':null}", "invalid type: null, expected struct Snapshots at line 1 column 23"},
          {Src::M, "{'clock':1,'snaps':null}", "invalid type: unit value, expected struct Snapshots"},
          {Src::M, "'%c4 01 07'", "invalid length 1, expected struct Windowed with 2 elements"},
          {Src::M, "'%c4 00'", "invalid length 0, expected struct Windowed with 2 elements"},
          {Src::M, "'%c4 02 07 09'", "invalid type: integer `9`, expected struct Snapshots"},
          {Src::B, "'win'", "invalid type: string \"win\", expected struct Windowed", "1:5"},
          {Src::M, "{'%a0':1}", "missing field `clock`"},
          {Src::M, "{'%d0 00':1}", "invalid type: integer `0`, expected field identifier"},
      });
  using Snaps = f::Record<core::Snapshots<core::ClassMoments>>;
  // Values are not checked against each other: a window of 0, a since above every, and ring
  // entries running from 2 to 1 are all kept as given. Of several absent fields the earliest
  // declared is reported, so leaving out both every and since names every. A duplicate is refused
  // at the end of its second key, column 17 here, before the value is read. Inside the ring, a
  // snapshot may be a map or an array: [0.5,[]] gives n_eff 0.5 and no classes.
  check_rows<Snaps>(
      "snaps",
      {
          {Src::B, "{'window':0,'every':1,'since':9,'ring':[]}", "{'window':0.0,'every':1,'since':9,'ring':[]}"},
          {Src::B, "{'window':3,'every':1,'since':9,'ring':[[2,{'n_eff':1,'classes':[]}],[1,[0.5,[]]]]}", "{'window':3.0,'every':1,'since':9,'ring':[[2.0,{'n_eff':1.0,'classes':[]}],[1.0,{'n_eff':0.5,'classes':[]}]]}"},
          {Src::B, "{'window':3,'every':1,'since':9}", "missing field `ring`", "1:32"},
          {Src::B, "{'window':3,'ring':[]}", "missing field `every`", "1:22"},
          {Src::B, "{}", "missing field `window`", "1:2"},
          {Src::B, "{'ring':[],'ring':[]}", "duplicate field `ring`", "1:17"},
          {Src::M, "{'#3':[],'#0':1,'#1':2,'#2':3,'#4':{}}", "{'window':1.0,'every':2,'since':3,'ring':[]}"},
          // Keys as bytes, and a text key that is not UTF-8 (matches nothing).
          {Src::M, "{'%c4 04 72 69 6e 67':[],'%a5 77 69 6e 64 ff':7,'%c4 05 65 76 65 72 79':2,'#0':1,'#2':3}",
           "{'window':1.0,'every':2,'since':3,'ring':[]}"},
          {Src::B, "{'window':3,'every':-1}", "invalid value: integer `-1`, expected usize", "1:22"},
          {Src::B, "{'window':3,'every':1.5}", "invalid type: floating point `1.5`, expected usize", "1:23"},
          {Src::B, "[3,1,2]", "invalid length 3, expected struct Snapshots with 4 elements", "1:7"},
          {Src::B, "{'window':3,'every':1,'since':9,'ring':[[2]]}", "invalid length 1, expected a tuple of size 2", "1:43"},
          {Src::M, "'%c4 03 01 02 03'", "invalid length 3, expected struct Snapshots with 4 elements"},
          {Src::M, "'%c4 04 01 02 03 04'", "invalid type: integer `4`, expected a sequence"},
          {Src::M, "'%c4 00'", "invalid length 0, expected struct Snapshots with 4 elements"},
      });
}

// ---- the classifier model -----------------------------------------------------

TEST(ReadLagWindow, ClassifierModel) {
  // The bytes value offers 0 as the first element, and the refusal is about that element's type,
  // not the record's length.
  check_rows<f::Record<core::EwClass>>("ew_class bytes",
                                       {{Src::M, "'%c4 01 00'", "invalid type: integer `0`, expected struct EwClassCfg"}});
  // The default config supplies every field but the one under test, so changing a default also
  // changes the expected text below.
  const std::string class_cfg = written(core::EwClassCfg{});
  using CCfg = f::Record<core::EwClassCfg>;
  // The written covariance is removed before another goes in, so the key appears once. Inserting
  // at index 1, just after the brace, fixes the refusal of 'diag' at column 20 whatever fields
  // follow. The state file also takes a variant by its index from 0, so 2 gives diagonal. A byte
  // does not work that way for the decay: after 1 and 1 fill the two counts, 0 is refused.
  check_rows<CCfg>(
      "ew_class cfg",
      {
          {Src::B, without(class_cfg, {"covariance"}).insert(1, "'covariance':'diagonal',"), "{'n_features':0,'n_classes':0,'decay':{'Lam':1.0},'min_periods':0.0,'covariance':'diagonal','precision_prior':0.0}"},
          {Src::B, without(class_cfg, {"covariance"}).insert(1, "'covariance':'diag',"), "unknown variant `diag`, expected one of `full`, `shared`, `diagonal`", "1:20"},
          {Src::M, without(class_cfg, {"covariance"}).insert(1, "'covariance':2,"), "{'n_features':0,'n_classes':0,'decay':{'Lam':1.0},'min_periods':0.0,'covariance':'diagonal','precision_prior':0.0}"},
          {Src::M, "'%c4 03 01 01 00'", "invalid type: integer `0`, expected enum Decay"},
      });
  using Class = f::Record<core::ClassMoments>;
  // Array elements are matched by position, n_eff before classes, so swapping them fails on the
  // first. The sources word this differently, hence separate rows: JSON names the type found, the
  // state file the marker it met.
  check_rows<Class>("class snapshot", {
                                          {Src::B, "[0.5,[]]", "{'n_eff':0.5,'classes':[]}"},
                                          {Src::J, "[[],0.5]", "invalid type: sequence, expected f64 at line 1 column 1"},
                                          {Src::M, "[[],0.5]", "wrong msgpack marker FixArray(0)"},
                                          {Src::M, "'%c4 02 01 02'", "invalid type: integer `2`, expected a sequence"},
                                      });
}

}  // namespace
}  // namespace kestrune
