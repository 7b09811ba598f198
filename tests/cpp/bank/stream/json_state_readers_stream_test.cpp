// The JSON export's stream state, its last row and the closed-group reports
// read back: each record's key table (which fields an object may leave out,
// where an array may end) and field values, with the exact messages and the
// places they point at.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bank/run/closed_record.h"
#include "bank/stream/stream_record.h"
#include "codec/json_reader.h"
#include "json_key_tables.h"

namespace kestrune::bank {
namespace {

using namespace json_key_tables;

// Keys stand in the record's field order, because an array form tells its fields apart by position
// alone. R keys must be given and D keys may be left out, so an array of StreamState can end after
// its third element: 3 required keys, then 7 + 2 + 6 + 1 with defaults, make the 19 fields. A
// field added to or moved in the record needs the same change here.
const std::string kStreamKeys = "clock R,models R,rows_seen R," +
                                all("D=[]", "resid_var resid_w drift resid_q autocorr metrics conformal") +
                                ",last_row D,summary D," +
                                all("D=[]", "decay_time pending_clock notified pending score_pred resid_win") +
                                ",last_session D";
// Twelve required keys, then four with defaults: the shortest array that reads ends with coef.
const std::string kLastRowKeys =
    all("R", "pred resid sigma resid_z autocorr metrics conformal resid_q drift n_eff lam_selected coef") + "," +
    all("D", "settled reason inflation support_coef");
// N keys differ from D keys in that an array may not stop before them. It has to hold 4 + 1 + 7 +
// 3 = 15 elements and can leave out just the two lag fields.
const std::string kGramKeys =
    all("R", "group instance k n_eff") + ",n_kish N," +
    all("R", "means comoments targets cross_moments means_by_target cross_centred target_weights") + "," +
    all("N", "target_means target_vars target_n_kish") + "," + all("D", "lags lag_comoments");
// Twelve required keys, then fifteen with defaults. The twelve-element row in the last test stops
// exactly at that border, so moving a key across it breaks that row.
const std::string kPairKeys = all("R", "feature target n_eff n_kish mean_x var_x mean_y var_y cov corr beta t") +
                              "," +
                              all("D", "lagcorr_xx lagcorr_yy lagcorr_xy lagcorr_yx n_serial t_serial phi_x phi_y "
                                       "bin_edges bin_n bin_mean_y bin_var_y split_gain split_at split_gain_t");

// The samples are default-built records: what counts here is which keys may be absent and where an
// array may stop. Field values are tried in the next test.
TEST(JsonStateReaders, StreamAndReportKeyTables) {
  check_key_table({"StreamState", "", kStreamKeys}, entries_of(stream::StreamState{}), Reader{"", read_alone<stream::StreamState>});
  check_key_table({"LastRow", "", kLastRowKeys}, entries_of(stream::LastRow{}), Reader{"",
                                                                                       read_alone<stream::LastRow>});
  check_key_table({"Gram", "", kGramKeys}, entries_of(run::Gram{}), Reader{"", read_alone<run::Gram>});
  check_key_table({"PairRow", "", kPairKeys}, entries_of(run::PairRow{}), Reader{"", read_alone<run::PairRow>});
}


// A case names a field, the JSON put in its place and the outcome. Text after `=` is the field as
// written back, so [1,null,2] gives =[1.0,null,2.0]; other text is the error message. The table
// and the sample have to describe the same Rec.
template <class Rec>
void check_alone(const std::string& table, const Rec& sample, const std::vector<FieldCase>& cases) {
  SCOPED_TRACE(std::string(codec::RecordTraits<Rec>::name));
  // Reading and then writing the record exposes a value that was accepted but altered, which a
  // check for errors alone would miss.
  check_fields(parse_keys(table), entries_of(sample), 0, cases, read_alone<Rec>, [](const std::string& rec) {
    return codec::record_to_json(*codec::record_from_json<Rec>(rec));
  });
}

// The column of an error depends on what precedes the field in its record, so the cases write
// {end} in its place. Faults inside a list are given without a position.
TEST(JsonStateReaders, StreamAndReportFieldValues) {
  const std::string f64 = "expected f64 at line 1 column {end}";
  const std::string tagged = R"(a number, or "inf" / "-inf" / "nan")";
  // A default does not make a field nullable: resid_win may be absent, yet null is refused, while
  // last_row and summary take null. rows_seen reaches 18446744073709551615, the largest u64, and
  // takes no negative, fractional or quoted number.
  check_alone<stream::StreamState>(
      kStreamKeys, stream::StreamState{},
      {{"models", "null", "invalid type: null, expected a sequence at line 1 column {end}"},
       {"clock", "null", "invalid type: null, expected struct ClockState at line 1 column {end}"},
       {"rows_seen", "-1", "invalid value: integer `-1`, expected u64 at line 1 column {end}"},
       {"rows_seen", "2.5", "invalid type: floating point `2.5`, expected u64 at line 1 column {end}"},
       {"rows_seen", R"("7")", R"(invalid type: string "7", expected u64 at line 1 column {end})"},
       {"rows_seen", "18446744073709551615", "=18446744073709551615"},
       {"resid_var", "[[1.5,null]]", "invalid type: null, expected f64"},
       {"score_pred", R"([[[0.5,"nan"]]])", R"(invalid type: string "nan", expected f64)"},
       {"resid_win", "null", "invalid type: null, expected a sequence at line 1 column {end}"},
       {"resid_win", "[null,null]", "="},
       {"last_row", "null", "=null"},
       {"summary", "null", "=null"},
       {"last_session", "5", "invalid type: integer `5`, expected a string at line 1 column {end}"},
       {"last_session", R"("s1")", R"(="s1")"},
       {"last_row", "nul", "expected ident"}});
  // Three rules for numbers meet in this record. pred takes the words nan, inf and -inf but no
  // null; coef takes null for a row or a single number but refuses the word nan; support_coef
  // takes null rows and words inside the others. reason is a u8, so 255 reads and 256 does not.
  check_alone<stream::LastRow>(
      kLastRowKeys, stream::LastRow{},
      {{"pred", R"([1.5,"nan","inf","-inf"])", R"(=[1.5,"nan","inf","-inf"])"},
       {"pred", "[1.5,null]", "invalid type: null, expected " + tagged},
       {"coef", "[null,[0.5,2]]", "=[null,[0.5,2.0]]"},
       {"coef", R"([[0.5,"nan"]])", R"(invalid type: string "nan", expected f64)"},
       // A coefficient not available is written as null and read back so.
       {"coef", "[[0.5,null]]", "=[[0.5,null]]"},
       {"support_coef", R"([null,[1,"inf"]])", R"(=[null,[1.0,"inf"]])"},
       {"support_coef", "null",
        "invalid type: null, expected a sequence of nulls or sequences of numbers or tags at line 1 column {end}"},
       {"drift", "[true,false]", "=[true,false]"},
       {"drift", "[1]", "invalid type: integer `1`, expected a boolean"},
       {"reason", "[0,255]", "=[0,255]"},
       {"reason", "[256]", "invalid value: integer `256`, expected u8"},
       {"reason", "[-1]", "invalid value: integer `-1`, expected u8"},
       {"reason", "[1.5]", "invalid type: floating point `1.5`, expected u8"},
       {"settled", "null", "invalid type: null, expected " + kSeqText + " at line 1 column {end}"}});
  // Null is accepted for group, n_kish and n_eff and inside target_n_kish, but not in place of the
  // whole means list.
  check_alone<run::Gram>(
      kGramKeys, run::Gram{},
      {{"group", "null", "=null"},
       {"group", "5", "invalid type: integer `5`, expected a string"},
       {"n_kish", "null", "=null"},
       // Report rows write "not available" as null.
       {"n_eff", "null", "=null"},
       {"means", "null", "invalid type: null, expected a sequence at line 1 column {end}"},
       {"means", R"(["nan"])", R"(invalid type: string "nan", expected f64)"},
       {"target_n_kish", "[1,null,2]", "=[1.0,null,2.0]"},
       {"k", "-1", "invalid value: integer `-1`, expected usize at line 1 column {end}"},
       {"k", R"("2")", R"(invalid type: string "2", expected usize at line 1 column {end})"},
       {"targets", "[0,1]", "=[0,1]"},
       {"lags", "null", "="}});
  // split_at is a plain double, so null is its written form of NaN and reads back as such, whereas
  // the word nan is refused for corr. bin_n keeps fractions: 2.5 stays 2.5.
  check_alone<run::PairRow>(kPairKeys, run::PairRow{},
                       {{"split_at", "null", "=null"},
                        {"bin_edges", "null", "invalid type: null, expected a sequence at line 1 column {end}"},
                        {"corr", R"("nan")", R"(invalid type: string "nan", )" + f64},
                        {"feature", "5", "invalid type: integer `5`, expected a string at line 1 column {end}"},
                        {"bin_n", "[3,2.5]", "=[3.0,2.5]"}});
  // A pair row of the twelve leading fields: every later one at its default.
  const std::string twelve = R"(["x","y",1,1,0,1,0,1,0,0.5,0.5,2])";
  Result<run::PairRow> row = codec::record_from_json<run::PairRow>(twelve);
  // Has to stop the test on failure, since the lines below look inside the result.
  ASSERT_TRUE(row.ok()) << row.error().message;
  for (double v : {row->n_serial, row->t_serial, row->phi_x, row->phi_y, row->split_gain, row->split_at,
                   row->split_gain_t}) {
    // NaN is unequal to itself, so comparing v with kNan directly would fail even for the right
    // default. Comparing bits also pins down which NaN it is.
    EXPECT_EQ(bits(v), bits(kNan));
  }
  // Defaulted lists become empty, not NaN-filled; two of the eight are looked at.
  EXPECT_TRUE(row->bin_n.empty() && row->lagcorr_yx.empty());
}

}  // namespace
}  // namespace kestrune::bank
