// Reading the smallest config record, the config enums, the decay and the
// model-state envelope back from both sources: each row an input and what
// the reader makes of it (the value as its form writes it, or the exact
// refusal).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bank/kinds/model_state_record.h"
#include "read_rows.h"

namespace kestrune::bank {
namespace {

using testing::ReadRow;

// Form cannot be deduced from the rows, so a call names it and one table serves one form. A row's
// source is 'j' for JSON text or 'm' for MessagePack in the notation of testing::mp: hex bytes,
// double quotes for a string with its length header, single quotes for bare characters. So "82 c4
// 09 'n_targets'" is a two-entry map header, a binary header of length nine and the nine letters.
template <class Form>
void check_rows(const std::vector<ReadRow>& rows) {
  for (const ReadRow& row : rows) {
    // The source is a single char and is made a string first, because adding ": " to the bare char
    // would be pointer arithmetic on the literal. The trace tells which row failed.
    SCOPED_TRACE(std::string(1, row.source) + ": " + row.input);
    // A refusal comes back as text too, starting with "error: ", so one equality covers both
    // outcomes. EXPECT, unlike ASSERT, lets the later rows run after a mismatch.
    EXPECT_EQ(testing::read_as_text<Form>(row), row.want);
  }
}

// The record reading rules on a two-field record with no defaults.
TEST(ReadConfigEnums, SeqTestCfg) {
  // The written text follows the record's own field order and gives min_periods a fraction, so
  // swapped keys, an integer 5 and an array all end in this one string.
  const std::string ok = R"({"n_targets":2,"min_periods":5.0})";
  // JSON columns count from 1 and show how far reading got: the repeated key ends at column 26 and
  // is refused before its value "x" is looked at. Unknown keys are skipped with their values, even
  // nested or repeated ones such as `z`. In MessagePack an unsigned key is a field position, so 00
  // and 01 are the two fields and 07 is skipped, while a signed 0 (d0 00) is refused. A binary
  // value is read as an array of its bytes; a third byte is ignored there, but a three-element
  // array is refused.
  check_rows<codec::form::Record<core::SeqTestCfg>>({
      {'j', R"({"n_targets":2,"min_periods":5})", ok},
      {'j', R"({ "min_periods" : 5 , "n_targets" : 2 })", ok},
      {'j', R"({"z":[{"a":[{}]}],"n_targets":2,"z":1,"min_periods":5})", ok},
      {'j', R"([2,5])", ok},
      {'j', R"([2])", "error: invalid length 1, expected struct SeqTestCfg with 2 elements at line 1 column 3"},
      {'j', R"([])", "error: invalid length 0, expected struct SeqTestCfg with 2 elements at line 1 column 2"},
      {'j', R"([2,1.5,3])", "error: trailing characters at line 1 column 8"},
      {'j', R"([2,1.5,])", "error: trailing comma at line 1 column 8"},
      {'j', R"({"n_targets":2})", "error: missing field `min_periods` at line 1 column 15"},
      {'j', R"({})", "error: missing field `n_targets` at line 1 column 2"},
      {'j', R"({"n_targets":2,"n_targets":"x"})", "error: duplicate field `n_targets` at line 1 column 26"},
      {'j', R"({"n_targets":-1,"min_periods":5})",
       "error: invalid value: integer `-1`, expected usize at line 1 column 15"},
      {'j', R"({"n_targets":2.0,"min_periods":5})",
       "error: invalid type: floating point `2.0`, expected usize at line 1 column 16"},
      {'j', R"({"n_targets":2,"min_periods":"inf"})",
       "error: invalid type: string \"inf\", expected f64 at line 1 column 34"},
      {'j', "null", "error: invalid type: null, expected struct SeqTestCfg at line 1 column 4"},
      {'j', "3", "error: invalid type: integer `3`, expected struct SeqTestCfg at line 1 column 1"},
      {'j', "\"s\"", "error: invalid type: string \"s\", expected struct SeqTestCfg at line 1 column 3"},
      {'j', "", "error: EOF while parsing a value at line 1 column 0"},
      {'j', R"({"n_targets":2 "min_periods":5})", "error: expected `,` or `}` at line 1 column 16"},
      {'j', R"({"n_targets" 2})", "error: expected `:` at line 1 column 14"},
      {'j', R"({3:2})", "error: key must be a string at line 1 column 2"},
      {'j', R"({"n_targets":2,})", "error: trailing comma at line 1 column 16"},
      {'j', R"({"n_targets":2,"min_periods":5)", "error: EOF while parsing an object at line 1 column 30"},
      {'m', R"(82 "n_targets" 02 "min_periods" 05)", ok},
      {'m', R"(82 00 02 01 05)", ok},
      {'m', R"(83 07 91 c0 00 02 01 05)", ok},
      {'m', R"(82 c4 09 'n_targets' 02 "min_periods" 05)", ok},
      {'m', R"(82 d0 00 02 01 05)", "error: invalid type: integer `0`, expected field identifier"},
      {'m', R"(92 02 05)", ok},
      {'m', R"(93 02 05 03)", "error: array had incorrect length, expected 2"},
      {'m', R"(91 02)", "error: invalid length 1, expected struct SeqTestCfg with 2 elements"},
      {'m', R"(c4 02 02 05)", ok},
      {'m', R"(c4 03 02 05 09)", ok},
      {'m', R"(c4 01 02)", "error: invalid length 1, expected struct SeqTestCfg with 2 elements"},
      {'m', R"(82 00 02 01 ca3fc00000)", R"({"n_targets":2,"min_periods":1.5})"},
      {'m', R"(82 00 02 01 cf0000000000000007)", R"({"n_targets":2,"min_periods":7.0})"},
      {'m', R"(82 00 02 01 c0)", "error: invalid type: unit value, expected f64"},
      {'m', R"(82 00 02 01 a3 'abc')", "error: wrong msgpack marker FixStr(3)"},
      {'m', R"(82 00 ff 01 05)", "error: invalid value: integer `-1`, expected usize"},
      {'m', R"(82)", "error: IO error while reading marker: failed to fill whole buffer"},
      {'m', R"(c0)", "error: invalid type: unit value, expected struct SeqTestCfg"},
      {'m', R"(c1)", "error: wrong msgpack marker Reserved"},
      {'m', R"(81 00 cd 01)", "error: IO error while reading data: failed to fill whole buffer"},
  });
}

// JSON: 127 containers open at once read, the 128th is refused; MessagePack
// the same at 1023 and 1024.
TEST(ReadConfigEnums, NestingBudgets) {
  using F = codec::form::Record<core::SeqTestCfg>;
  // The object itself counts as one container, so n brackets make n + 1: 126 gives 127 and 127
  // gives 128. They sit under the unknown key `z`, which shows that a skipped value uses up the
  // budget as well.
  auto json_nested = [](int n) { return R"({"n_targets":2,"min_periods":5,"z":)" + std::string(n, '[') + std::string(n, ']') + "}"; };
  EXPECT_EQ(testing::read_json_as_text<F>(json_nested(126)), R"({"n_targets":2,"min_periods":5.0})");
  // Only the start of the text is compared, since a JSON refusal goes on with its line and column.
  EXPECT_TRUE(testing::read_json_as_text<F>(json_nested(127)).starts_with("error: recursion limit exceeded"));
  auto mp_nested = [](int n) {
    // n - 1 one-element arrays (0x91) around an empty one (0x90) make n nested arrays. n must be
    // at least 1: at 0 the cast would turn -1 into a huge length. Key 07 lies past both fields, so
    // the nest is skipped as an unknown value.
    return testing::mp(R"(83 00 02 01 05 07)") + std::string(static_cast<std::size_t>(n - 1), '\x91') + '\x90';
  };
  // With the enclosing map, 1022 arrays are 1023 open containers, and the 1023 of the next check
  // are 1024. MessagePack refusals carry no position, so there the whole text is compared.
  EXPECT_EQ(testing::read_msgpack_as_text<F>(mp_nested(1022)), R"({"n_targets":2,"min_periods":5.0})");
  EXPECT_EQ(testing::read_msgpack_as_text<F>(mp_nested(1023)), "error: depth limit exceeded");
}

// A variant without a payload can be given by its name, in MessagePack also by its index in the
// order the refusals list the names, or as a one-entry map from either of these to null.
TEST(ReadConfigEnums, UnitEnums) {
  using codec::form::Word;
  // `quantile` is 0 and `fixed` is 1. The unsigned width is free (01 and cf..01 both give
  // `fixed`), but d0 01 is refused for its signed marker. Broken UTF-8 is refused in a string,
  // while in a binary name it turns into U+FFFD inside the unknown-variant text. A map must have
  // exactly one entry, and the number in its refusal is the count that was read: 0 for 80, 2 for
  // 82. A string cut short reports `unexpected end of file`, unlike a cut number.
  check_rows<Word<core::marginal::BinRule>>({
      {'m', R"("fixed")", R"("fixed")"},
      {'m', R"(c4 05 'fixed')", R"("fixed")"},
      {'m', R"(01)", R"("fixed")"},
      {'m', R"(cf0000000000000001)", R"("fixed")"},
      {'m', R"(cc 02)", "error: invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {'m', R"(d0 01)", "error: invalid type: integer `1`, expected variant identifier"},
      {'m', R"(ff)", "error: invalid type: integer `-1`, expected variant identifier"},
      {'m', R"("Fixed")", "error: unknown variant `Fixed`, expected `quantile` or `fixed`"},
      {'m', R"(c4 02 'ab')", "error: unknown variant `ab`, expected `quantile` or `fixed`"},
      {'m', R"(c4 03 66 ff 78)", "error: unknown variant `f\xEF\xBF\xBDx`, expected `quantile` or `fixed`"},
      {'m', R"(81 "fixed" c0)", R"("fixed")"},
      {'m', R"(81 01 c0)", R"("fixed")"},
      {'m', R"(de 00 01 "fixed" c0)", R"("fixed")"},
      {'m', R"(81 "fixed" 00)", "error: wrong msgpack marker FixPos(0)"},
      {'m', R"(81 "fixed")", "error: IO error while reading marker: failed to fill whole buffer"},
      {'m', R"(80)", "error: array had incorrect length, expected 0"},
      {'m', R"(82 "fixed" c0 "fixed" c0)", "error: array had incorrect length, expected 2"},
      {'m', R"(a2 72 ff)", "error: string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {'m', R"(cb 3ff0000000000000)", "error: invalid type: floating point `1.0`, expected variant identifier"},
      {'m', R"(c0)", "error: invalid type: unit value, expected variant identifier"},
      {'m', R"(c3)", "error: invalid type: boolean `true`, expected variant identifier"},
      {'m', R"(91 00)", "error: invalid type: sequence, expected variant identifier"},
      {'m', R"(81 90 c0)", "error: invalid type: sequence, expected variant identifier"},
      {'m', R"(81 80 c0)", "error: invalid type: map, expected variant identifier"},
      {'m', R"(81 81 "fixed" c0 c0)", "error: invalid type: map, expected variant identifier"},
      {'m', R"(d4 05 00)", "error: invalid type: newtype struct, expected variant identifier"},
      {'m', R"(81 00 00)", "error: wrong msgpack marker FixPos(0)"},
      {'m', R"(c1)", "error: wrong msgpack marker Reserved"},
      {'m', R"(a5 'fix')", "error: IO error while reading data: unexpected end of file"},
      {'j', R"("fixed")", R"("fixed")"},
      {'j', R"("")", "error: unknown variant ``, expected `quantile` or `fixed` at line 1 column 2"},
  });
  // JSON has no index form, so a bare 2 is refused where MessagePack would take it. The object
  // must close right after its null: a second entry is refused at the comma, column 15, before its
  // key is read. With three or more variants the refusal says `expected one of`, with two it joins
  // the names by `or`.
  check_rows<Word<core::Covariance>>({
      {'j', R"("shared")", R"("shared")"},
      {'j', R"( { "shared" : null } )", R"("shared")"},
      {'j', R"({"shared":1})", "error: invalid type: integer `1`, expected unit at line 1 column 11"},
      {'j', R"({})", "error: expected value at line 1 column 2"},
      {'j', R"({"shared":null,"full":null})", "error: expected value at line 1 column 15"},
      {'j', R"({3:null})", "error: key must be a string at line 1 column 2"},
      {'j', R"({"shared" null})", "error: expected `:` at line 1 column 11"},
      {'j', R"({"shared":null)", "error: EOF while parsing an object at line 1 column 14"},
      {'j', R"({"Shared":null})", "error: unknown variant `Shared`, expected one of `full`, `shared`, `diagonal` at line 1 column 9"},
      {'j', "2", "error: expected value at line 1 column 1"},
      {'j', "null", "error: expected value at line 1 column 1"},
      {'m', R"(cc 03)", "error: invalid value: integer `3`, expected variant index 0 <= i < 3"},
  });
  // Names are compared whole, so `kmeans` is not taken for `kmeanspp`. With four variants the
  // highest index is 3.
  check_rows<Word<core::SeedRule>>({
      {'m', R"("kmeans")", "error: unknown variant `kmeans`, expected one of `first`, `farthest`, `kmeanspp`, `lloyd`"},
      {'j', R"("lloyd")", R"("lloyd")"},
      {'m', R"(cc 04)", "error: invalid value: integer `4`, expected variant index 0 <= i < 4"},
  });
  // The forms combine: the key of a one-entry map may itself be a binary name (c4 06 and six
  // letters).
  check_rows<Word<core::marginal::FeatureMomentLayout>>({
      {'m', R"(81 c4 06 'shared' c0)", R"("shared")"},
      {'j', R"({"per_target":null})", R"("per_target")"},
  });
  // cd 0007 is a two-byte integer, high byte first, so 7 picks the last of the eight variants and
  // 8 is the first index out of range. The two literals of the `Mean` row join into one text; a
  // comma between them would split it.
  check_rows<Word<core::EwCovStat>>({
      {'m', R"(cd 0007)", R"("lag_corr")"},
      {'m', R"("Mean")",
       "error: unknown variant `Mean`, expected one of `mean`, `var`, `std`, `cov`, `corr`, `partial_corr`, "
       "`mahal`, `lag_corr`"},
      {'m', R"(08)", "error: invalid value: integer `8`, expected variant index 0 <= i < 8"},
  });
}

// Both variants carry a number, so a bare name or index is refused even when it is known. The
// index range comes first: 02 is refused as out of range, 01 for its missing payload.
TEST(ReadConfigEnums, Decay) {
  // The payload is a number or one of the texts for the infinities and NaN. It may be a signed
  // integer (d0 05 reads as 5.0), though an index may not. No range is applied to the value: a
  // `Lam` of 1.5 is read as it stands. A second entry is refused at the comma, column 11, so a
  // repeated `Lam` does not give the duplicate-field text.
  check_rows<core::form::DecayForm>({
      {'j', R"({"Halflife":"inf"})", R"({"Halflife":"inf"})"},
      {'j', R"({"Lam":0.97})", R"({"Lam":0.97})"},
      {'j', R"({"Lam":1})", R"({"Lam":1.0})"},
      {'j', R"("Lam")", "error: invalid type: unit variant, expected newtype variant at line 1 column 5"},
      {'j', R"({"lam":0.9})", "error: unknown variant `lam`, expected `Halflife` or `Lam` at line 1 column 6"},
      {'j', R"({"Lam":"x"})", "error: expected a number or \"inf\"/\"-inf\"/\"nan\", got \"x\" at line 1 column 10"},
      {'j', R"({"Lam":0.9,"Lam":0.9})", "error: expected value at line 1 column 11"},
      {'j', "null", "error: expected value at line 1 column 1"},
      {'m', R"(81 "Halflife" a3 'nan')", R"({"Halflife":"nan"})"},
      {'m', R"(81 00 d0 05)", R"({"Halflife":5.0})"},
      {'m', R"(81 01 ca3fc00000)", R"({"Lam":1.5})"},
      {'m', R"(81 c4 03 'Lam' cb3fe0000000000000)", R"({"Lam":0.5})"},
      {'m', R"("Halflife")", "error: invalid type: unit variant, expected newtype variant"},
      {'m', R"(01)", "error: invalid type: unit variant, expected newtype variant"},
      {'m', R"(02)", "error: invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {'m', R"(80)", "error: array had incorrect length, expected 0"},
      {'m', R"(81 01 c0)", "error: invalid type: unit value, expected a number, or \"inf\" / \"-inf\" / \"nan\""},
  });
}

// A SeqTest state, the smallest payload, inside the envelope.
constexpr std::string_view kSeqTestJson =
    R"({"cfg":{"n_targets":1,"min_periods":0.0},"n_pos":[],"n_neg":[],"log_e_pos":[],"log_e_neg":[],"w_sum":0.0})";
// This is row notation, not raw bytes, so it can be joined to the envelope header in a row's
// input. 86 opens the six entries of the state and 82 the two of `cfg`. The zeros of min_periods
// and w_sum are integers here and come back as the 0.0 of kSeqTestJson.
constexpr std::string_view kSeqTestMp =
    R"(86 "cfg" 82 "n_targets" 01 "min_periods" 00 "n_pos" 90 "n_neg" 90 "log_e_pos" 90 "log_e_neg" 90 "w_sum" 00)";

// The envelope is a one-entry map from a model's name or index to its state, so its key follows
// the variant rules of the enums and its payload is required, as in the decay.
TEST(ReadConfigEnums, ModelStateEnvelope) {
  const std::string seq(kSeqTestJson);
  const std::string seq_mp(kSeqTestMp);
  // Used as input and as expected text. `{"SeqTest":` has 11 characters and the payload 105, so a
  // text cut after the payload ends at column 116 and the comma of a second entry is at 117. A
  // change to kSeqTestJson moves both columns.
  const std::string ok = R"({"SeqTest":)" + seq + "}";
  // The names stand in index order, counted from 0: `SeqTest` is 14, written 0e in the rows, and
  // `Bocpd` is 20, so hex 15 (21) is the first index out of range.
  const std::string names =
      "one of `EwCov`, `EwRidge`, `Rls`, `Lasso`, `Kalman`, `Robust`, `Ftrl`, `EwCovModel`, `Sgd`, `Pa`, `Holt`, "
      "`KMeans`, `Micro`, `EwClass`, `SeqTest`, `Marginal`, `Deco`, `Rcov`, `Hmm`, `CorrChange`, `Bocpd`";
  // The entry count is checked before the key, and the key before the payload: `Bocpd!` and index
  // 21 are refused whatever follows them. The width of the map header does not matter, since 81
  // and df 00000001 both announce one entry.
  check_rows<ModelStateForm>({
      {'j', ok, ok},
      {'j', " {\n \"SeqTest\" :\n" + seq + " \n} ", ok},
      {'j', R"("SeqTest")", "error: invalid type: unit variant, expected newtype variant at line 1 column 9"},
      {'j', R"("Seqtest")", "error: unknown variant `Seqtest`, expected " + names + " at line 1 column 9"},
      {'j', R"({"seqtest":)" + seq + "}", "error: unknown variant `seqtest`, expected " + names + " at line 1 column 10"},
      {'j', R"({"SeqTest":)" + seq + R"(,"Pa":1})", "error: expected value at line 1 column 117"},
      {'j', R"({})", "error: expected value at line 1 column 2"},
      {'j', R"({"SeqTest":)" + seq, "error: EOF while parsing an object at line 1 column 116"},
      {'m', R"(81 "SeqTest" )" + seq_mp, ok},
      {'m', R"(81 0e )" + seq_mp, ok},
      {'m', R"(81 c4 07 'SeqTest' )" + seq_mp, ok},
      {'m', R"(df 00000001 "SeqTest" )" + seq_mp, ok},
      {'m', R"(81 15 )" + seq_mp, "error: invalid value: integer `21`, expected variant index 0 <= i < 21"},
      {'m', R"(81 cc 15 )" + seq_mp, "error: invalid value: integer `21`, expected variant index 0 <= i < 21"},
      {'m', R"(80)", "error: array had incorrect length, expected 0"},
      {'m', R"(de 0002 "SeqTest" )" + seq_mp + R"( "Pa" c0)", "error: array had incorrect length, expected 2"},
      {'m', R"("Pa")", "error: invalid type: unit variant, expected newtype variant"},
      {'m', R"(09)", "error: invalid type: unit variant, expected newtype variant"},
      {'m', R"(81 d0 09 c0)", "error: invalid type: integer `9`, expected variant identifier"},
      {'m', R"(81 "Bocpd!" c0)", "error: unknown variant `Bocpd!`, expected " + names},
  });
}

}  // namespace
}  // namespace kestrune::bank
