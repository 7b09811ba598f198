// The kernels' records read back over the state file (MessagePack) and the JSON
// export alike: which fields a map may lack or an array may end before (and
// the defaults they take), keys by name, position and bytes, unknown keys,
// enum names in every form, byte payloads where a record or list is due, and
// the exact refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/kernels/kernel_records.h"
#include "record_rows.h"

namespace kestrune {
namespace {

using namespace kestrune::testing::record_rows;

// ---- the shared rules on the worked example ------------------------------------

TEST(ReadRecordForms, SharedRulesOnTheAutocorrelationTracker) {
  using core::EwAutoCorr;
  // All seven fields of the tracker in their saved order. The fractions are sums of powers of two
  // (0.0625 is 1/16), so a double holds each one exactly and the comparison needs no tolerance.
  const std::string all = "{'lag':2,'buf':[1.5,2.5],'w':0.5,'mean':0.25,'var':1.5,'cross':0.125,'mean_lo':0.0625}";
  // The same text as the input above, so the first row is a plain round trip. The rows that
  // shuffle the keys, add an unknown one or use numbers for names must end at this value too.
  const std::string read = "{'lag':2,'buf':[1.5,2.5],'w':0.5,'mean':0.25,'var':1.5,'cross':0.125,'mean_lo':0.0625}";
  // What remains when the input stops after `cross`: `mean_lo` takes 0 and is still written out.
  // The map without that key and the array of six elements both read as this, while an array of
  // five is refused, so the default covers the last element but not the one before it.
  const std::string six = "{'lag':2,'buf':[1.5,2.5],'w':0.5,'mean':0.25,'var':1.5,'cross':0.125,'mean_lo':0}";
  // An integer key is a field's position: '#0' is `lag`, and '#7' or '#200' lie past the seven
  // fields and are skipped with their values. The bytes d0 05 are a signed 5 and are refused,
  // although a plain 5 names `cross`. A repeated key is refused before its value is read, so 'x'
  // is never reported as a bad count. A byte string stands for a list of its bytes: in 0304 the 3
  // becomes `lag` and the 4 fails where `buf` needs a sequence. Skipped values must still be
  // complete: d9 0a promises ten bytes and three follow.
  check({
      rec<EwAutoCorr>(all, read),
      rec<EwAutoCorr>("{'mean_lo':0.0625,'cross':0.125,'var':1.5,'mean':0.25,'w':0.5,'buf':[1.5,2.5],'lag':2}", read),
      rec<EwAutoCorr>("{'lag':2,'note':{'a':{'b':[1,{}]}},'buf':[1.5,2.5],'w':0.5,'mean':0.25,'var':1.5,'cross':0.125,"
                      "'mean_lo':0.0625}",
                      read),
      rec<EwAutoCorr>("{'#6':0.0625,'#5':0.125,'#4':1.5,'#3':0.25,'#2':0.5,'#1':[1.5,2.5],'#0':2}", read, kMp),
      rec<EwAutoCorr>("{'#7':{'x':1},'lag':2,'#200':[1],'buf':[1.5,2.5],'w':0.5,'mean':0.25,'var':1.5,'cross':0.125}",
                      six, kMp),
      rec<EwAutoCorr>("{'#raw:d005':0.125}", "error: invalid type: integer `5`, expected field identifier", kMp),
      rec<EwAutoCorr>("{'#bin:6c6167':2,'buf':[1.5,2.5],'w':0.5,'mean':0.25,'var':1.5,'cross':0.125}", six, kMp),
      rec<EwAutoCorr>("{'lag':2,'w':0.5,'lag':'x'}", "error: duplicate field `lag`"),
      rec<EwAutoCorr>("{'lag':2,'#0':3}", "error: duplicate field `lag`", kMp),
      rec<EwAutoCorr>("{'w':0.5,'mean':0.25,'var':1.5,'cross':0.125}", "error: missing field `lag`"),
      rec<EwAutoCorr>("{'lag':2,'buf':[1.5,2.5],'w':0.5,'mean':0.25,'var':1.5,'cross':0.125}", six),
      rec<EwAutoCorr>("{}", "error: missing field `lag`"),
      rec<EwAutoCorr>("[2,[1.5,2.5],0.5,0.25,1.5,0.125]", six),
      rec<EwAutoCorr>("[2,[1.5,2.5],0.5,0.25,1.5]", "error: invalid length 5, expected struct EwAutoCorr with 7 elements"),
      rec<EwAutoCorr>("[]", "error: invalid length 0, expected struct EwAutoCorr with 7 elements"),
      rec<EwAutoCorr>("[2,[1.5,2.5],0.5,0.25,1.5,0.125,0.0625,9]", "error: array had incorrect length, expected 7", kMp),
      rec_text<EwAutoCorr>("[2,[1.5,2.5],0.5,0.25,1.5,0.125,0.0625,9]", "error: trailing characters at line 1 column 40"),
      rec_text<EwAutoCorr>("[2,[1.5,2.5],0.5,0.25,1.5,0.125,0.0625,]", "error: trailing comma at line 1 column 40"),
      rec_text<EwAutoCorr>("[2,[1.5,2.5],0.5,0.25,1.5,0.125,0.0625", "error: EOF while parsing a list at line 1 column 38"),
      rec<EwAutoCorr>("'#bin:'", "error: invalid length 0, expected struct EwAutoCorr with 7 elements", kMp),
      rec<EwAutoCorr>("'#bin:03'", "error: invalid length 1, expected struct EwAutoCorr with 7 elements", kMp),
      rec<EwAutoCorr>("'#bin:0304'", "error: invalid type: integer `4`, expected a sequence", kMp),
      rec<EwAutoCorr>("{'lag':2,'buf':'#bin:010203','w':0.5,'mean':0.25,'var':1.5,'cross':0.125}",
                      "{'buf':[1,2,3]}", kMp),
      rec<EwAutoCorr>("{'lag':2,'buf':'#bin:','w':0.5,'mean':0.25,'var':1.5,'cross':0.125}", "{'buf':[]}", kMp),
      rec<EwAutoCorr>("null", "error: invalid type: unit value, expected struct EwAutoCorr", kMp),
      rec_text<EwAutoCorr>("null", "error: invalid type: null, expected struct EwAutoCorr at line 1 column 4"),
      rec<EwAutoCorr>("'#raw:c1'", "error: wrong msgpack marker Reserved", kMp),
      rec_hex<EwAutoCorr>("87", "error: IO error while reading marker: failed to fill whole buffer"),
      rec<EwAutoCorr>("{'note':'#raw:d90a616263'}", "error: IO error while reading data: unexpected end of file", kMp),
      rec<EwAutoCorr>("{'lag':-3}", "error: invalid value: integer `-3`, expected usize"),
      rec<EwAutoCorr>("{'lag':1.5}", "error: invalid type: floating point `1.5`, expected usize"),
  });
}

// ---- enums in every form ----------------------------------------------------------

TEST(ReadRecordForms, EnumForms) {
  using codec::form::Word;
  // Positions follow the order in the refusal text: `first` is 0, `farthest` 1, `kmeanspp` 2,
  // `lloyd` 3. So 4 is a bad value, while -1 is refused as the wrong type before any range is
  // looked at. Names match by exact case. The map form needs exactly one entry, hence the length
  // errors for none and for two. In JSON a bare number or null is no variant at all. In the last
  // row the value ends at column 10, and the comma at column 11 stands where the closing brace is
  // due. Bytes that are not UTF-8 show as U+FFFD in the message.
  check({
      // A unit variant by name, index, or as the one key of a map whose value is nil.
      val<Word<core::SeedRule>>("'kmeanspp'", "'kmeanspp'"),
      val<Word<core::SeedRule>>("3", "'lloyd'", kMp),
      val<Word<core::SeedRule>>("{'farthest':null}", "'farthest'"),
      val<Word<core::SeedRule>>("{'#1':null}", "'farthest'", kMp),
      val<Word<core::SeedRule>>("'#bin:6b6d65616e737070'", "'kmeanspp'", kMp),
      val<Word<core::SeedRule>>("{'farthest':1}", "error: wrong msgpack marker FixPos(1)", kMp),
      val<Word<core::SeedRule>>("'KMeansPP'",
                                "error: unknown variant `KMeansPP`, expected one of `first`, `farthest`, `kmeanspp`, `lloyd`"),
      val<Word<core::SeedRule>>("4", "error: invalid value: integer `4`, expected variant index 0 <= i < 4", kMp),
      val<Word<core::SeedRule>>("-1", "error: invalid type: integer `-1`, expected variant identifier", kMp),
      val<Word<core::SeedRule>>("null", "error: invalid type: unit value, expected variant identifier", kMp),
      val<Word<core::SeedRule>>("1.5", "error: invalid type: floating point `1.5`, expected variant identifier", kMp),
      val<Word<core::SeedRule>>("[1]", "error: invalid type: sequence, expected variant identifier", kMp),
      val<Word<core::SeedRule>>("{'first':null,'lloyd':null}", "error: array had incorrect length, expected 2", kMp),
      val<Word<core::SeedRule>>("{}", "error: array had incorrect length, expected 0", kMp),
      val<Word<core::SeedRule>>("'#bin:66ff'",
                                "error: unknown variant `f\xEF\xBF\xBD`, expected one of `first`, `farthest`, `kmeanspp`, "
                                "`lloyd`",
                                kMp),
      val<Word<core::SeedRule>>("1", "error: expected value", kJs),
      val<Word<core::SeedRule>>("null", "error: expected value", kJs),
      val<Word<core::TargetGaps>>("'own-rows'", "error: unknown variant `own-rows`, expected `own_rows` or `pairwise`"),
      // Variants that carry a value.
      val<core::form::DecayForm>("{'Lam':0.5}", "{'Lam':0.5}"),
      val<core::form::DecayForm>("{'Halflife':'inf'}", "{'Halflife':'inf'}"),
      val<core::form::DecayForm>("'Lam'", "error: invalid type: unit variant, expected newtype variant"),
      val<core::form::DecayForm>("{'Minutes':3}", "error: unknown variant `Minutes`, expected `Halflife` or `Lam`"),
      val<core::form::DecayForm>("{'#bin:4dff':3}", "error: unknown variant `M\xEF\xBF\xBD`, expected `Halflife` or `Lam`",
                                 kMp),
      val<core::form::DecayForm>("{'#1':0.25}", "{'Lam':0.25}", kMp),
      val<core::form::DecayForm>("{'Lam':0.5,'Halflife':1}", "error: expected value at line 1 column 11", kJs),
  });
}

// The records here differ in how forgiving they are, and the rows keep those differences apart.
// Some fields answer to a second key: `s` for `c`, `inv_prior` for `precision_prior`, `inv_scale`
// for `precision_scale`, `d` for `mj`. Runs can be read from nothing at all, since each of its
// fields has a default. EwDiagWire refuses a key it does not know, by name or by position, where
// EwCov and Pending pass it over. Making one record as strict or as lenient as its neighbour
// changes which saved states still load.
TEST(ReadRecordForms, AccumulatorRecords) {
  // A default record as the writer saves it. The rows below drop or rename keys in this value, so
  // a refusal can only come from that edit, and a field added to the record reaches the rows
  // without new text here.
  const json::Value cross = written(core::Cross{});
  // One saved value serves two record types. Without `tm` it reads as an AccSnap holding null but
  // is refused as an Acc, so the two must not be merged into one form.
  const json::Value acc = written(core::Acc{});
  // Defaults on reading are not those of a new accumulator: a missing `precision_scale` becomes 0
  // and a missing `q_sum` null, while EwCov::make(2) saves 1.0 and 0.0. An expected text may name
  // just the fields that matter to its row. The length in a refusal is the index of the first
  // required element not found: [1,2] reports 3, because `q_sum` at index 2 may be absent and
  // `prior_scale` at index 3 may not. Both keys of one field together are a duplicate, reported
  // under the main name whichever came last. `S` and `inv_scalex` match no key and are skipped.
  check({
      // The accumulator: its defaults (not all zero), its second keys, its refusals.
      rec<core::EwCov>("{'k':1,'w_sum':2,'prior_scale':1,'m':[0.5],'c':[1]}",
                       "{'q_sum':null,'precision_prior':0,'precision_scale':0,'runs':{'x':[],'start':[],'off':false},"
                       "'rows_learned':0,'m_lo':[]}"),
      rec<core::EwCov>("{'k':1,'w_sum':2,'prior_scale':1,'m':[0.5]}", "error: missing field `c`"),
      rec<core::EwCov>("{'k':1,'w_sum':2,'prior_scale':1,'m':[0.5],'s':[3],'inv_prior':2,'inv_scale':4}",
                       "{'c':[3],'precision_prior':2,'precision_scale':4}"),
      rec<core::EwCov>("{'c':[1],'s':[3]}", "error: duplicate field `c`"),
      rec<core::EwCov>("{'precision_scale':1,'inv_scale':4}", "error: duplicate field `precision_scale`"),
      rec<core::EwCov>("{'k':1,'w_sum':2,'prior_scale':1,'m':[0.5],'c':[1],'S':[[3]],'inv_scalex':9}",
                       "{'c':[1],'precision_scale':0}"),
      rec<core::EwCov>("[1,2,null,1,[0.5]]", "error: invalid length 5, expected struct EwCov with 12 elements"),
      rec<core::EwCov>("[1,2]", "error: invalid length 3, expected struct EwCov with 12 elements"),
      rec<core::EwCov>("[1,2,null,1,[0.5],[1]]", "{'q_sum':null,'precision_scale':0,'rows_learned':0}"),
      rec<core::Cross>(renamed(without(cross, {"m_lo", "my_lo", "mj_lo"}), "mj", "d"),
                       "{'m_lo':[],'my_lo':[],'mj_lo':[]}"),
      rec<core::Cross>(without(cross, {"my"}), "error: missing field `my`"),
      rec<core::AccSnap>(without(acc, {"tm"}), "{'tm':null}"),
      rec<core::Acc>(without(acc, {"tm"}), "error: missing field `tm`"),
      rec<core::Moments>("{'w':1,'m':[],'c':[]}", "{'rows':null}"),
      rec<core::Moments>("[1,[],[]]", "{'rows':null}"),
      rec<core::Runs>("{}", "{'x':[],'start':[],'off':false}"),
      rec<core::Runs>("[]", "{'x':[],'start':[],'off':false}"),
      rec<core::Runs>("'#bin:'", "{'x':[],'start':[],'off':false}", kMp),
      rec<core::Runs>("'#bin:05'", "error: invalid type: integer `5`, expected a sequence", kMp),
      rec<core::EwDiagWire>("{'k':1,'w_sum':1,'m':[1],'c':[1],'n':1}",
                            "error: unknown field `n`, expected one of `k`, `w_sum`, `m`, `c`, `m_lo`"),
      rec<core::EwDiagWire>("{'#5':1}", "error: invalid value: integer `5`, expected field index 0 <= i < 5", kMp),
      // A str key that is no UTF-8 names no field and is refused as text;
      // a bin key is bytes, shown with U+FFFD in its place.
      rec<core::EwDiagWire>("{'#raw:a37aff7a':1}",
                            "error: string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1", kMp),
      rec<core::EwDiagWire>("{'#raw:a27ae2':1}",
                            "error: string found to be invalid utf8: incomplete utf-8 byte sequence from index 1", kMp),
      rec<core::EwDiagWire>("{'#bin:7aff7a':1}",
                            "error: unknown field `z\xef\xbf\xbdz`, expected one of `k`, `w_sum`, `m`, `c`, `m_lo`", kMp),
      // A skipping record passes such a key over.
      rec<core::Pending>("{'#raw:a37aff7a':1,'block_rows':0,'x':[],'lam':[],'w':[],'w_open':0}", "{'block_rows':0}", kMp),
      rec<core::EwDiagWire>("{'k':1,'w_sum':1,'m':[1],'c':[1]}", "{'m_lo':[]}"),
      rec<core::Pending>("[0,[],[],[]]", "error: invalid length 4, expected struct Pending with 5 elements"),
  });
}

// Counts of columns, targets, states, clusters and rows are read as counts
// ("usize").
TEST(ReadRecordForms, CountFieldsNameTheirKind) {
  // Each field is picked by its saved key from a default record, so renaming a key means changing
  // it here too. The tracker's `lag` rows show what such a field does with bad input: -3 is
  // refused as a value and 1.5 as a type, both naming `usize`.
  check(count_rows({count_field(core::EwCov{}, "k"), count_field(core::Pending{}, "block_rows")}));
}

}  // namespace
}  // namespace kestrune
