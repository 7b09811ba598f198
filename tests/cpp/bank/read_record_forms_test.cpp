// The saved records read back, one table per family, over the state file
// (MessagePack) and the JSON export alike: which fields a map may lack or an
// array may end before (and the defaults they take, some not zero), keys by
// name, position and bytes, unknown keys, enum names in every form, byte
// payloads where a record or list is due, and the exact refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bank/kinds/model_state_record.h"
#include "bank/persist/bank_file_record.h"
#include "bank/persist/bank_load.h"
#include "bank/persist/refresh_file.h"
#include "bank/run/closed_record.h"
#include "bank/stream/stream_record.h"
#include "codec/json_reader.h"
#include "codec/json_stream_reader.h"
#include "codec/record_reader.h"
#include "core/clusters/cluster_records.h"
#include "core/cov/ewcov_model_record.h"
#include "core/detectors/detector_records.h"
#include "core/kernels/kernel_records.h"
#include "core/learners/learner_records.h"
#include "core/marginal/marginal_records.h"
#include "core/regression/regression_records.h"

namespace kestrune::bank {
namespace {

// ---- inputs -------------------------------------------------------------------

// JSON text with single quotes for double ones.
std::string q(std::string text) {
  // Every apostrophe is swapped, so a table text cannot hold a literal one. Backticks pass through
  // unchanged, which lets the same call serve JSON inputs and wanted error messages alike.
  for (char& c : text) {
    if (c == '\'') c = '"';
  }
  return text;
}

// Repeated keys have to survive as separate entries here, because the rows on duplicate fields are
// written as plain JSON and re-encoded from this value.
json::Value parse(std::string_view text) {
  json::Reader r(text);
  json::Value v = r.parse_value();
  // A table text with something left over after its value is refused here instead of being cut
  // short, so a typo in a row cannot pass as a shorter input.
  r.expect_end();
  return v;
}

// Takes two digits at a time: "6c6167" gives the bytes 6c 61 67, which spell lag. Empty text gives
// no bytes, and a lone digit at the end is dropped because the loop needs a full pair.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    // stoi gives 0 to 255 for a pair of hex digits and the cast keeps the low byte, so "ff"
    // becomes the single byte 0xff. Text that does not start with a hex digit makes stoi throw,
    // which fails the test that built the row.
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// MessagePack of a JSON value, with escapes for what JSON cannot say:
//   "#bin:6c6167"  a bin of the hex bytes (as a value or as a key)
//   "#raw:c1"      the hex bytes as they stand (as a value or as a key)
//   "#7"           as a key: the unsigned integer 7
void put_msgpack(codec::MsgpackWriter& w, std::string& out, const json::Value& v, bool key = false) {
  using K = json::Value::Kind;
  // The kind the JSON reader chose decides the wire form: 2 goes out as an unsigned integer, -3 as
  // a signed one and 1.5 as a float. That matters because the refusals tested below name the kind
  // they met.
  switch (v.kind) {
    case K::Null: w.null_value(); return;
    case K::Bool: w.bool_value(v.b); return;
    case K::U64: w.u64_value(v.u); return;
    case K::I64: w.i64_value(v.i); return;
    case K::F64: w.f64_value(v.f); return;
    case K::String: {
      const std::string_view s = v.s;
      // The two prefixed escapes are tested before the bare "#7" form, since they also begin with
      // '#' and std::stoull would throw on their letters.
      if (s.starts_with("#bin:")) {
        const std::string bytes = unhex(s.substr(5));
        // 0xc4 is the MessagePack bin 8 marker, followed by a single length byte, so a payload
        // here can be at most 255 bytes. "#bin:6c6167" comes out as c4 03 6c 61 67.
        out.push_back(static_cast<char>(0xc4));
        out.push_back(static_cast<char>(bytes.size()));
        out += bytes;
      } else if (s.starts_with("#raw:")) {
        // No marker or length is added, so the hex must supply its own. "#raw:d005" is an int 8
        // holding 5, a signed form that the writer's u64 call is not asked for, and
        // "#raw:d90a616263" announces ten bytes of text but brings three. The append lands in the
        // right place because w writes to the same string.
        out += unhex(s.substr(5));
      } else if (key && s.size() > 1 && s[0] == '#') {
        // Reached for map keys alone; as a value "#7" stays ordinary text. The size test above
        // leaves a lone "#" as text too, and what follows the '#' must start with a number or
        // std::stoull throws.
        w.u64_value(std::stoull(std::string(s.substr(1))));
      } else {
        w.str_value(s);
      }
      return;
    }
    case K::Bytes: return;  // never parsed from JSON
    case K::Array:
      // MessagePack containers carry their element count up front and have no end marker, so the
      // header must agree with exactly what the loop then writes.
      w.begin_array(v.items.size());
      for (const json::Value& e : v.items) put_msgpack(w, out, e);
      return;
    case K::Object:
      // The count includes repeated keys, so a map with `lag` twice is announced and written with
      // both entries, and it is the record reader that has to notice.
      w.begin_map(v.entries.size());
      for (const auto& [k, e] : v.entries) {
        // The key flag is set for this call and no other; the value after it and the elements of
        // arrays fall back to false.
        put_msgpack(w, out, k, true);
        put_msgpack(w, out, e);
      }
      return;
  }
}

// The writer appends to out by reference, so out is declared first and returned after the whole
// value has been written.
std::string msgpack_of(const json::Value& v) {
  std::string out;
  codec::MsgpackWriter w(out);
  put_msgpack(w, out, v);
  return out;
}

// Writes the value without any spaces, which is what makes the column numbers in the wanted JSON
// errors countable by hand. The '#' escapes have no meaning here and would come out as ordinary
// strings, so rows that use them are limited to MessagePack.
std::string text_of(const json::Value& v) {
  using K = json::Value::Kind;
  switch (v.kind) {
    case K::Null: return "null";
    case K::Bool: return v.b ? "true" : "false";
    case K::U64: return std::to_string(v.u);
    case K::I64: return std::to_string(v.i);
    // fmt prints the shortest decimal that reads back as the same double, so 0.0625 stays 0.0625
    // and the value reaching the JSON reader is the one the MessagePack row carries.
    case K::F64: return fmt::format("{}", v.f);
    case K::String: return "\"" + v.s + "\"";  // the tables' texts need no escapes
    case K::Bytes: return "";  // never parsed from JSON
    case K::Array: {
      std::string s = "[";
      // A size above 1 means something already follows the bracket, so a comma is due: "[" becomes
      // "[1" and then "[1,2".
      for (const json::Value& e : v.items) s += (s.size() > 1 ? "," : "") + text_of(e);
      return s + "]";
    }
    case K::Object: {
      std::string s = "{";
      // The key is written from its string alone, with the comma folded into the opening quote for
      // the second entry onwards.
      for (const auto& [k, e] : v.entries) s += (s.size() > 1 ? ",\"" : "\"") + k.s + "\":" + text_of(e);
      return s + "}";
    }
  }
  // The cases above return for each kind they list; this gives the function a value on the
  // remaining path, which the language still allows for an enum.
  return "";
}

// A record as the writer puts it into the JSON export, without some keys, or
// as the array of its first `n` fields.
template <class Rec>
json::Value written(const Rec& rec) {
  // Going through the writer keeps the entries in the order it emits them. first() turns that
  // order into array positions, so the rows with shortened arrays depend on the writer's order
  // being the reader's positional order.
  return parse(codec::record_to_json(rec));
}
// Works on its own copy, so one base record can serve many rows. A key that is not there is passed
// over silently, so a misspelled name here would leave the input whole.
json::Value without(json::Value v, std::initializer_list<std::string_view> keys) {
  std::erase_if(v.entries, [&](const auto& e) {
    for (std::string_view k : keys) {
      if (e.first.s == k) return true;
    }
    return false;
  });
  return v;
}
// Drops the names and keeps the values, which turns a map into the positional form. Asking for
// more fields than there are gives them all, with no padding.
json::Value first(const json::Value& v, std::size_t n) {
  json::Value a;
  a.kind = json::Value::Kind::Array;
  for (std::size_t i = 0; i < n && i < v.entries.size(); ++i) a.items.push_back(v.entries[i].second);
  return a;
}
// Replaces the value in place, so the field keeps its position for a later first(); a name not yet
// present is appended at the end instead. That second path is how an unknown `note` or an omitted
// `high_water` gets into an input. The value text uses single quotes like the table inputs.
json::Value with(json::Value v, std::string_view key, std::string_view value_text) {
  json::Value value = parse(q(std::string(value_text)));
  for (auto& [k, e] : v.entries) {
    if (k.s == key) {
      e = std::move(value);
      return v;
    }
  }
  v.entries.emplace_back(json::Value::string(std::string(key)), std::move(value));
  return v;
}

// ---- outcomes -----------------------------------------------------------------

template <class Rec>
std::string outcome(const Result<Rec>& r) {
  // A success is turned back into JSON by the writer, so a row can state defaults the input never
  // mentioned. A failure gets the prefix "error: ", which check_one uses to tell the two apart;
  // the JSON of a record starts with a brace and cannot be mistaken for it.
  return r.ok() ? codec::record_to_json(*r) : "error: " + r.error().message;
}
template <class Form>
std::string form_outcome(const Result<typename Form::type>& r) {
  // Same convention for a bare value, whose JSON may be just a quoted word such as "kmeanspp".
  return r.ok() ? codec::form_to_json<Form>(*r) : "error: " + r.error().message;
}

// The span only points into b, so b has to stay alive for the whole call; the row's closure holds
// the string for that reason. Viewing char data as uint8_t is a permitted alias.
template <class Form>
Result<typename Form::type> form_from_bytes(const std::string& b) {
  return codec::form_from_msgpack<Form>(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

// Whether every entry `want` names holds in `got` (objects compared by the
// keys `want` gives, numbers by value, the rest exactly).
bool holds(const json::Value& got, const json::Value& want) {
  using K = json::Value::Kind;
  // Numbers are compared before the kinds are, since a wanted 1 may parse as an integer while the
  // written value is a float. Both go through as_f64, so integers beyond 2^53 are matched to
  // double precision.
  if (want.is_number() && got.is_number()) return got.as_f64() == want.as_f64();
  // From here a different kind is a mismatch, so a wanted null is met by null and not by 0, an
  // empty list or a string.
  if (want.kind != got.kind) return false;
  if (want.kind == K::Object) {
    for (const auto& [k, w] : want.entries) {
      // Entries of got that want does not mention are ignored, which lets a row name just the
      // fields it is about. A wanted {} therefore accepts any object, as in the row that checks
      // the variant name Pa and nothing inside it.
      const json::Value* g = nullptr;
      for (const auto& [gk, gv] : got.entries) {
        if (gk == k) g = &gv;
      }
      // A wanted key has to be present, so 'tvtp':null asks the writer to have written the null
      // and is not met by a missing key.
      if (g == nullptr || !holds(*g, w)) return false;
    }
    return true;
  }
  if (want.kind == K::Array) {
    // Lists must agree in length, unlike objects, so a wanted [] really checks for an empty list.
    // Objects inside a list are still matched by the keys want gives.
    if (want.items.size() != got.items.size()) return false;
    for (std::size_t i = 0; i < want.items.size(); ++i) {
      if (!holds(got.items[i], want.items[i])) return false;
    }
    return true;
  }
  return got == want;
}

// Says which readers a row is run through. A row marked both expects the same result from each,
// apart from the position that a JSON error adds.
enum class Src : std::uint8_t { both, msgpack, json };

// One input with its expected result. The reading is put off until check() runs it, so a failure
// is reported under the row's own trace and the table itself can be built without touching a
// reader.
struct Row {
  std::string input;  // shown on failure
  Src src;
  // Either function may be empty when src rules that source out, as in rec_hex and rec_text.
  // Calling an empty std::function throws, so src has to be looked at first.
  std::function<std::string()> read_msgpack;
  std::function<std::string()> read_json;
  std::string want;  // "error: ..." or the JSON the value holds (a subset)
};

// Encodes one JSON value both ways, so the two readers are given the same content. The closures
// keep their own copies of the encodings because the row outlives this call. For a row limited to
// MessagePack the text still serves as its label.
template <class Rec>
Row rec(const json::Value& input, std::string want, Src src = Src::both) {
  const std::string bytes = msgpack_of(input);
  const std::string text = text_of(input);
  return Row{std::string(codec::RecordTraits<Rec>::name) + " " + text, src,
             [bytes] { return outcome(codec::record_from_msgpack<Rec>(bytes)); },
             [text] { return outcome(codec::record_from_json<Rec>(text)); }, q(std::move(want))};
}
// The usual way to write a row: the input in single quotes, parsed once and handed to the overload
// above.
template <class Rec>
Row rec(std::string_view input, std::string want, Src src = Src::both) {
  return rec<Rec>(parse(q(std::string(input))), std::move(want), src);
}
// Raw MessagePack bytes (hex) as the record.
template <class Rec>
Row rec_hex(std::string_view hex_bytes, std::string want) {
  // Nothing is encoded or completed here, so the bytes may stop anywhere. "87" is the header of a
  // map with seven entries and nothing after it, which is how the end of input at a marker is
  // reached.
  const std::string bytes = unhex(hex_bytes);
  return Row{std::string(codec::RecordTraits<Rec>::name) + " " + std::string(hex_bytes), Src::msgpack,
             [bytes] { return outcome(codec::record_from_msgpack<Rec>(bytes)); }, nullptr, q(std::move(want))};
}
// JSON text as it stands, the error with its position.
template <class Rec>
Row rec_text(std::string text, std::string want) {
  // Neither text passes through q, so both need real double quotes. The input is not parsed and
  // rewritten either, which allows malformed JSON and fixes the column: in
  // "[2,[1.5,2.5],0.5,0.25,1.5,0.125,0.0625,9]" the comma before the 9 is character 39, so the
  // extra element is refused at column 40.
  return Row{text, Src::json, nullptr, [text] { return outcome(codec::record_from_json<Rec>(text)); },
             std::move(want)};
}
// Reads a single value by its form, without a record around it, so the error text is that of the
// value alone. Both encodings come from one parsed input, as in rec.
template <class Form>
Row val(std::string_view input, std::string want, Src src = Src::both) {
  const json::Value v = parse(q(std::string(input)));
  const std::string bytes = msgpack_of(v);
  const std::string text = text_of(v);
  return Row{text, src, [bytes] { return form_outcome<Form>(form_from_bytes<Form>(bytes)); },
             [text] { return form_outcome<Form>(codec::form_from_json<Form>(text)); }, q(std::move(want))};
}

void check_one(const std::string& got, const std::string& want, bool json_source) {
  if (want.starts_with("error: ")) {
    // The absence of " at line " in want marks a row that leaves the position open. Requiring it
    // directly after the wanted message still pins the whole message, since a longer one would not
    // match at that point.
    if (json_source && want.find(" at line ") == std::string::npos) {
      // Rows for both sources give the message without the JSON position.
      EXPECT_TRUE(got.starts_with(want + " at line ")) << "read: " << got << "\nwant: " << want;
    } else {
      // Taken for MessagePack errors, which are wanted without a position, and for JSON rows that
      // spell the position out.
      EXPECT_EQ(got, want);
    }
    return;
  }
  // A fatal assertion, because the next line parses got as JSON and an error text is not JSON. It
  // leaves this function only, so the remaining rows still run.
  ASSERT_FALSE(got.starts_with("error: ")) << got;
  EXPECT_TRUE(holds(parse(got), parse(want))) << "read: " << got << "\nwant: " << want;
}

// Runs each row through the sources its src allows. The nested traces put the row's input and the
// name of the format on a failure, without which a table of this size would not tell which row
// broke.
void check(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    SCOPED_TRACE(r.input);
    if (r.src != Src::json) {
      SCOPED_TRACE("MessagePack");
      check_one(r.read_msgpack(), r.want, false);
    }
    if (r.src != Src::msgpack) {
      SCOPED_TRACE("JSON");
      check_one(r.read_json(), r.want, true);
    }
  }
}

// For rows using the '#' escapes, which JSON text cannot express, and for inputs where the two
// readers word a refusal differently. A null, for example, is a "unit value" in MessagePack and
// "null" in JSON.
constexpr Src kMp = Src::msgpack;
// For refusals that JSON alone gives, such as "expected value" where an enum name is due and a
// number stands instead.
constexpr Src kJs = Src::json;

// ---- the shared rules on the worked example ------------------------------------

TEST(ReadRecordForms, SharedRulesOnTheAutocorrelationTracker) {
  using core::EwAutoCorr;
  // The fields stand in their positional order, lag at 0 up to mean_lo at 6, which the '#0' to
  // '#6' keys and the array rows below rely on. Each scalar has a value of its own, so two swapped
  // fields would show.
  const std::string all = "{'lag':2,'buf':[1.5,2.5],'w':0.5,'mean':0.25,'var':1.5,'cross':0.125,'mean_lo':0.0625}";
  // The result for inputs that give all seven fields, whether in another order, by position or
  // with an unknown key among them.
  const std::string read = "{'lag':2,'buf':[1.5,2.5],'w':0.5,'mean':0.25,'var':1.5,'cross':0.125,'mean_lo':0.0625}";
  // What is read when mean_lo is left out: it becomes 0, and an array may stop after six elements
  // for the same reason.
  const std::string six = "{'lag':2,'buf':[1.5,2.5],'w':0.5,'mean':0.25,'var':1.5,'cross':0.125,'mean_lo':0}";
  // Refusals come in reading order. A second `lag` is refused before its value 'x' is looked at,
  // and -3 is refused before the missing fields are counted. When several required fields are
  // absent, the first by position is named. A bin standing for a record is read as a list of small
  // integers: 03 04 gives lag 3 and then offers 4 where buf needs a sequence, while 03 alone ends
  // one element in.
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
  using StateForm = codec::form::Record<State>;
  (void)sizeof(StateForm);
  // Indices follow the order the messages list: `first` is 0 and `lloyd` is 3, so 4 is out of
  // range. Two choices are joined with "or", three or more with "one of". Name bytes that are not
  // UTF-8 appear as U+FFFD. JSON expects the closing brace after the single entry, so in
  // {"Lam":0.5,"Halflife":1} the comma, the eleventh character, is where it stops.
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
      val<Word<core::PaMode>>("'Pa1'", "error: unknown variant `Pa1`, expected one of `pa`, `pa1`, `pa2`"),
      val<Word<core::FtrlLoss>>("'hinge'", "error: unknown variant `hinge`, expected `logistic` or `squared`"),
      val<Word<core::Covariance>>("'diag'", "error: unknown variant `diag`, expected one of `full`, `shared`, `diagonal`"),
      val<Word<core::Covariance>>("'diagonal'", "'diagonal'"),
      val<Word<core::marginal::SerialRule>>("2", "'bartlett'", kMp),
      val<Word<core::marginal::SerialRule>>("3", "error: invalid value: integer `3`, expected variant index 0 <= i < 3", kMp),
      val<Word<core::marginal::SerialRule>>("'#bin:626172746c657474'", "'bartlett'", kMp),
      val<Word<core::marginal::SerialRule>>(
          "'#bin:426172746c657474'",
          "error: unknown variant `Bartlett`, expected one of `truncated`, `geometric`, `bartlett`", kMp),
      val<Word<core::marginal::FeatureMomentLayout>>("'#bin:736861726564'", "'shared'", kMp),
      val<Word<core::marginal::FeatureMomentLayout>>("'#bin:536861726564'",
                                                     "error: unknown variant `Shared`, expected `per_target` or `shared`", kMp),
      val<Word<core::marginal::BinRule>>("'#bin:6669786564'", "'fixed'", kMp),
      val<Word<core::marginal::BinRule>>("'Fixed'", "error: unknown variant `Fixed`, expected `quantile` or `fixed`"),
      val<Word<core::marginal::BinRule>>("'fixe'", "error: unknown variant `fixe`, expected `quantile` or `fixed`"),
      val<Word<core::ChangeNorm>>("'linf'", "error: unknown variant `linf`, expected `l1` or `l_inf`"),
      val<Word<core::ChangeNorm>>("'l_inf'", "'l_inf'"),
      // Variants that carry a value.
      val<core::form::DecayForm>("{'Lam':0.5}", "{'Lam':0.5}"),
      val<core::form::DecayForm>("{'Halflife':'inf'}", "{'Halflife':'inf'}"),
      val<core::form::DecayForm>("'Lam'", "error: invalid type: unit variant, expected newtype variant"),
      val<core::form::DecayForm>("{'Minutes':3}", "error: unknown variant `Minutes`, expected `Halflife` or `Lam`"),
      val<core::form::DecayForm>("{'#bin:4dff':3}", "error: unknown variant `M\xEF\xBF\xBD`, expected `Halflife` or `Lam`",
                                 kMp),
      val<core::form::DecayForm>("{'#1':0.25}", "{'Lam':0.25}", kMp),
      val<core::form::DecayForm>("{'Lam':0.5,'Halflife':1}", "error: expected value at line 1 column 11", kJs),
      // The saved model: a one-entry map from the variant name to its record.
      rec<State>("{'schema_version':1,'model':{'Pa':null,'Rls':null}}", "error: array had incorrect length, expected 2", kMp),
      rec<State>("{'schema_version':1,'model':'Pa'}", "error: invalid type: unit variant, expected newtype variant"),
      rec<State>("{'schema_version':1,'model':{'#21':{}}}",
                 "error: invalid value: integer `21`, expected variant index 0 <= i < 21", kMp),
      rec<State>("{'schema_version':1}", "error: missing field `model`"),
  });
}

// ---- bank file, report rows, stream and sampler records -----------------------

constexpr std::string_view kModelStateNames =
    "one of `EwCov`, `EwRidge`, `Rls`, `Lasso`, `Kalman`, `Robust`, `Ftrl`, `EwCovModel`, `Sgd`, `Pa`, `Holt`, "
    "`KMeans`, `Micro`, `EwClass`, `SeqTest`, `Marginal`, `Deco`, `Rcov`, `Hmm`, `CorrChange`, `Bocpd`";

// Builds a saved model around a record, which itself is not checked here. The variant is an
// ordinary map key, so "#9" reaches MessagePack as the integer 9 and picks the tenth name of the
// list above, Pa.
json::Value state_of(std::string_view variant, const json::Value& record) {
  json::Value model;
  // The kind is set by hand because both encoders switch on it; entries in a value of another kind
  // would be left out of the output.
  model.kind = json::Value::Kind::Object;
  model.entries.emplace_back(json::Value::string(std::string(variant)), record);
  // schema_version goes in first so that the entries keep the order of the record's two fields.
  json::Value st = parse(R"({"schema_version":1})");
  st.entries.emplace_back(json::Value::string("model"), std::move(model));
  return st;
}

TEST(ReadRecordForms, BankFileRowsStreamsAndSampler) {
  // A small file that still reads: format_version and rows_fed are left out and come back as 1 and
  // 0. Rows add to it or drop a key from it to reach one refusal at a time.
  const std::string file = "{'magic':'m','schema_version':3,'package_version':'p','specs':[],'states':[]}";
  // Of the 17 fields the first 15 must be present in an array, so 15 elements read and 14 do not,
  // although a map may lack six of the keys.
  const json::Value gram = written(Gram{});
  const json::Value rcov = written(RcovRow{});
  // The last fields of this record are lists that read as empty when their keys are missing, yet
  // an array of eleven elements is still too short.
  const json::Value last = written(LastRow{});
  // Shows that an array is stricter than a map. A map may lack clock_min and clock_max, which read
  // as null, but an array of four elements is refused even though the fifth field is an option:
  // the byte 05 in that place gives "expected option".
  const json::Value summary = written(DataSummary{});
  const json::Value refresh = written(RefreshFile{});
  // The length in a refusal is the position of the first required field that is missing, not the
  // number of elements given. For ['m'] the field at 1 is format_version, which takes its default,
  // so the refusal comes at 2. A header can be read from a whole file's map, since the other keys
  // are skipped, but not from the file's array, which is longer than its three fields.
  check({
      // The header and the file: skipped keys, defaults, the tuples of the file's lists.
      rec<BankHeader>("{'magic':'m','note':{'a':[1]},'schema_version':3}", "{'magic':'m','format_version':1,'schema_version':3}"),
      rec<BankHeader>("{'magic':'m','schema_version':3,'schema_version':4}", "error: duplicate field `schema_version`"),
      rec<BankHeader>("['m',1,3,'p',[],[]]", "error: array had incorrect length, expected 3", kMp),
      rec<BankHeader>("['m',1]", "error: invalid length 2, expected struct BankHeader with 3 elements"),
      rec<BankHeader>("'#bin:'", "error: invalid length 0, expected struct BankHeader with 3 elements", kMp),
      rec<BankHeader>("'#bin:05'", "error: invalid type: integer `5`, expected a string", kMp),
      rec<BankFile>(file, "{'format_version':1,'rows_fed':0}"),
      rec<BankFile>("['m',2,3,'p',[],[]]", "{'format_version':2,'rows_fed':0}"),
      rec<BankFile>("['m']", "error: invalid length 2, expected struct BankFile with 12 elements"),
      rec<BankFile>("{'magic':'m','schema_version':3,'specs':[],'states':[]}", "error: missing field `package_version`"),
      rec<BankFile>("{'magic':'m','schema_version':3,'package_version':'p','states':[]}", "error: missing field `specs`"),
      rec<BankFile>(with(parse(q(file)), "high_water", "[[1]]"), "error: invalid length 1, expected a tuple of size 2"),
      rec<BankFile>(with(parse(q(file)), "high_water", "[[1,null,3]]"), "error: array had incorrect length, expected 2", kMp),
      rec<BankFile>("'#bin:'", "error: invalid length 0, expected struct BankFile with 12 elements", kMp),
      rec<BankFile>("'#bin:07'", "error: invalid type: integer `7`, expected a string", kMp),
      // The saved model's envelope.
      rec<State>("'#bin:'", "error: invalid length 0, expected struct State with 2 elements", kMp),
      rec<State>("'#bin:03'", "error: invalid length 1, expected struct State with 2 elements", kMp),
      rec<State>("'#bin:0304'", "error: invalid type: integer `4`, expected enum ModelState", kMp),
      rec<State>(state_of("KalmanV3", written(core::KalmanV3{})),
                 "error: unknown variant `KalmanV3`, expected " + std::string(kModelStateNames)),
      rec<State>(state_of("#9", written(core::Pa{})), "{'model':{'Pa':{}}}", kMp),
      // Report rows of closed groups.
      rec<ClosedRow>("{'spec':0,'group':'a','instance':'i','n_eff':2.5,'note':[1]}",
                     "{'spec':0,'group':'a','instance':'i','n_eff':2.5}"),
      rec<ClosedRow>("{'spec':0,'group':'a','instance':'i'}", "error: missing field `n_eff`"),
      rec<ClosedRow>("[0,null,'i',null,2.5]", "{'spec':0,'group':null,'n_eff':2.5}"),
      rec<ClosedRow>("[0,null,'i',null]", "error: invalid length 4, expected struct ClosedRow with 16 elements"),
      rec<ClosedRow>("'#bin:00'", "error: invalid length 1, expected struct ClosedRow with 16 elements", kMp),
      rec<ClosedRow>("'#bin:0205'", "error: invalid type: integer `5`, expected tuple struct GroupKey", kMp),
      rec<PairRow>("['f','t',1,1,0,0,0,0,0,0,0,0]",
                   "{'lagcorr_xx':[],'bin_var_y':[],'n_serial':null,'t_serial':null,'phi_x':null,'phi_y':null,"
                   "'split_gain':null,'split_at':null,'split_gain_t':null}"),
      rec<PairRow>("['f','t',1,1,0,0,0,0,0,0,0]", "error: invalid length 11, expected struct PairRow with 27 elements"),
      rec<PairRow>("'#bin:01'", "error: invalid type: integer `1`, expected a string", kMp),
      rec<Gram>(without(gram, {"n_kish", "target_means", "target_vars", "target_n_kish", "lags", "lag_comoments"}),
                "{'n_kish':null,'target_means':null,'target_vars':null,'target_n_kish':null}"),
      rec<Gram>(first(gram, 15), "{'target_n_kish':null}"),
      rec<Gram>(first(gram, 14), "error: invalid length 14, expected struct Gram with 17 elements"),
      rec<RcovRow>(without(rcov, {"rcov", "rcorr", "bandwidth_used", "omega2", "iv_sparse", "iq"}),
                   "{'rcov':null,'iq':null,'psd_repaired':false}"),
      rec<RcovRow>(first(rcov, 8), "error: invalid length 8, expected struct RcovRow with 9 elements"),
      rec<RcovRow>("'#bin:01'", "error: invalid type: integer `1`, expected option", kMp),
      // A stream's state and the records in it.
      rec<StreamState>("{'clock':{'pending':0,'started':false},'models':[],'rows_seen':4,'note':1}",
                       "{'rows_seen':4,'resid_var':[],'last_row':null,'summary':null}"),
      rec<StreamState>("{'clock':{'pending':0,'started':false},'models':[]}", "error: missing field `rows_seen`"),
      rec<StreamState>("'#bin:03'", "error: invalid type: integer `3`, expected struct ClockState", kMp),
      rec<LastRow>(without(last, {"settled", "reason", "inflation", "support_coef"}),
                   "{'settled':[],'reason':[],'inflation':[],'support_coef':[]}"),
      rec<LastRow>(first(last, 11), "error: invalid length 11, expected struct LastRow with 16 elements"),
      rec<LastRow>("'#bin:03'",
                   "error: invalid type: integer `3`, expected a sequence of numbers or \"inf\" / \"-inf\" / \"nan\"",
                   kMp),
      rec<DataSummary>(without(summary, {"clock_min", "clock_max"}), "{'clock_min':null,'clock_max':null}"),
      rec<DataSummary>(first(summary, 4), "error: invalid length 4, expected struct DataSummary with 10 elements"),
      rec<DataSummary>("'#bin:01020304'", "error: invalid length 4, expected struct DataSummary with 10 elements", kMp),
      rec<DataSummary>("'#bin:0102030405'", "error: invalid type: integer `5`, expected option", kMp),
      rec<core::ClockState>("{'pending':0,'started':false}", "{'prev_clock':null,'prev_session':null}"),
      rec<core::ClockState>("[null,null,0]", "error: invalid length 3, expected struct ClockState with 4 elements"),
      rec<ColumnStats>("{'count':0,'nulls':0,'mean':0,'m2':0,'min':'inf','max':'-inf'}", "{'min':'inf','max':'-inf'}"),
      rec<Spread>("'#bin:'", "error: invalid length 0, expected struct Spread with 2 elements", kMp),
      rec<Spread>("'#bin:07'", "error: invalid type: integer `7`, expected a sequence", kMp),
      // The sampler's file.
      rec<RefreshFile>(without(refresh, {"kind"}), "{'kind':null}"),
      rec<RefreshFile>(with(without(refresh, {"last_time"}), "note", "[1]"), "error: missing field `last_time`"),
      rec<RefreshFile>(first(refresh, 7), "error: invalid length 7, expected struct RefreshFile with 8 elements"),
      rec<RefreshFile>("'#bin:09'", "error: invalid type: integer `9`, expected a string", kMp),
  });
}

// ---- model records ------------------------------------------------------------------

json::Value renamed(json::Value v, std::string_view from, std::string_view to) {
  // The value and its position stay as they were. A name the record does not know makes the field
  // count as missing, which shows that names are matched whole and by case; a known second name
  // still reads.
  for (auto& [k, e] : v.entries) {
    if (k.s == from) k.s = std::string(to);
  }
  return v;
}

TEST(ReadRecordForms, DetectorRecords) {
  // Arrays may end after 15 of the 17 elements but not after 14. The missing bandwidth and crit
  // read as null, and the missing monitor_rows and boundary_gamma as 0.
  const json::Value cc = written(core::CorrChangeCfg{});
  // Two elements are refused as length 3: the field at position 2 has a default and the one at
  // position 3 has none.
  const json::Value bocpd_cfg = written(core::BocpdCfg{});
  // The last of the five fields may be left off an array, so four elements read and three are
  // refused.
  const json::Value bocpd = written(core::Bocpd{});
  // rho_w may be a list or a bare number, and 0.25 is read as [0.25]. Setting rho_bar_lo to [1]
  // before cutting the array to six elements proves that the field was really cut off, since it
  // comes back empty.
  const json::Value deco = written(core::Deco{});
  // A map without tvtp reads it as null, but an array with 14 of the 15 elements is refused, so a
  // nullable field is not automatically one that an array may leave out.
  const json::Value hmm_cfg = written(core::HmmCfg{});
  // Its diag must hold k means and k variances. With k = 3, two means and three variances the
  // reader refuses the state at once, so later code is not handed vectors that disagree with k.
  const json::Value corr = written(core::CorrChangeState{});
  // When neither the number nor the list fits, the reader gives this one message without saying
  // what failed inside, so a string, a null, a map and a list with a bad element all end the same
  // way.
  const std::string weights = "error: data did not match any variant of untagged enum Weights";
  // A bin can fill a whole record when its fields are small integers: 03 02 reads as n_targets 3
  // and min_periods 2. For StridedRv the first two bytes are accepted and the third is refused,
  // because a sequence is due there.
  check({
      rec<core::CorrChangeCfg>(without(cc, {"monitor_rows", "boundary_gamma"}), "{'monitor_rows':0,'boundary_gamma':0}"),
      rec<core::CorrChangeCfg>(without(cc, {"bandwidth", "crit"}), "{'bandwidth':null,'crit':null}"),
      rec<core::CorrChangeCfg>(without(cc, {"norm"}), "error: missing field `norm`"),
      rec<core::CorrChangeCfg>(first(cc, 15), "{'norm':'l1','monitor_rows':0}"),
      rec<core::CorrChangeCfg>(first(cc, 14), "error: invalid length 14, expected struct CorrChangeCfg with 17 elements"),
      rec<core::CorrChangeCfg>(first(cc, 5), "error: invalid length 5, expected struct CorrChangeCfg with 17 elements"),
      rec<core::CorrChangeCfg>(with(cc, "norm", "'linf'"), "error: unknown variant `linf`, expected `l1` or `l_inf`"),
      rec<core::CorrChangeCfg>(with(cc, "norm", "'l_inf'"), "{'norm':'l_inf'}"),
      rec<core::CorrChangeCfg>(renamed(cc, "n_features", "N_features"), "error: missing field `n_features`"),
      rec<core::CorrChangeCfg>(renamed(cc, "n_features", "n_featuresx"), "error: missing field `n_features`"),
      rec<core::BocpdCfg>(first(bocpd_cfg, 2), "error: invalid length 3, expected struct BocpdCfg with 12 elements"),
      rec<core::BocpdCfg>(without(with(bocpd_cfg, "hazard_from_row", "true"), {"hazard_from_row"}),
                          "{'hazard_from_row':false}"),
      rec<core::Bocpd>(without(bocpd, {"solve_failures"}), "{'n_eff':0}"),
      rec<core::Bocpd>(first(bocpd, 4), "{'n_eff':0}"),
      rec<core::Bocpd>(first(bocpd, 3), "error: invalid length 3, expected struct Bocpd with 5 elements"),
      rec<core::Deco>(with(deco, "rho_w", "0.25"), "{'rho_w':[0.25]}"),
      rec<core::Deco>(with(deco, "rho_w", "1"), "{'rho_w':[1]}"),
      rec<core::Deco>(with(deco, "rho_w", "[0.2,0.3]"), "{'rho_w':[0.2,0.3]}"),
      rec<core::Deco>(with(deco, "rho_w", "[]"), "{'rho_w':[]}"),
      rec<core::Deco>(with(deco, "rho_w", "'inf'"), weights),
      rec<core::Deco>(with(deco, "rho_w", "null"), weights),
      rec<core::Deco>(with(deco, "rho_w", "{}"), weights),
      rec<core::Deco>(with(deco, "rho_w", "[0.2,'x']"), weights),
      // A byte string is no list of numbers here: the value is taken whole.
      rec<core::Deco>(with(deco, "rho_w", "'#bin:0102'"), weights, kMp),
      rec<core::Deco>(first(with(deco, "rho_bar_lo", "[1]"), 6), "{'rho_bar_lo':[]}"),
      rec<core::BocpdRun>("{'len':1,'n':1,'mean':[0.5],'m2':[0]}", "{'mean':[0.5],'mean_lo':[]}"),
      rec<core::CorrChangeState>(with(corr, "monitoring", "null"), "{'monitoring':null}"),
      rec<core::CorrChangeState>(without(corr, {"monitoring"}), "{'monitoring':null}"),
      rec<core::CorrChangeState>("'#bin:05'", "error: invalid type: integer `5`, expected struct CorrChangeCfg", kMp),
      // The scaler is checked as it is read, as Deco's, Kalman's and Sgd's.
      rec<core::CorrChangeState>(with(corr, "diag", "{'k':3,'w_sum':1,'m':[0,1],'c':[1,1,1]}"),
                                 "error: EwDiag: state has the wrong shape (k = 3, 2 means, 3 variances)"),
      rec<core::CorrChangeState>(with(corr, "diag", "{'k':2,'w_sum':1,'m':[0,1],'c':[1]}"),
                                 "error: EwDiag: state has the wrong shape (k = 2, 2 means, 1 variances)"),
      rec<core::CorrChangeState>(with(corr, "diag", "{'k':2,'w_sum':1,'m':[0,1],'c':[1,1],'m_lo':[0]}"),
                                 "{'diag':{'k':2,'m':[0,1],'c':[1,1],'m_lo':[0]}}"),
      rec<core::HmmCfg>(with(hmm_cfg, "tvtp", "null"), "{'tvtp':null}"),
      rec<core::HmmCfg>(without(hmm_cfg, {"tvtp"}), "{'tvtp':null}"),
      rec<core::HmmCfg>(first(hmm_cfg, 14), "error: invalid length 14, expected struct HmmCfg with 15 elements"),
      rec<core::StridedRv>("'#bin:010203'", "error: invalid type: integer `3`, expected a sequence", kMp),
      rec<core::SeqTestCfg>("'#bin:0302'", "{'n_targets':3,'min_periods':2}", kMp),
  });
}

TEST(ReadRecordForms, LearnerRecords) {
  // constraint may be absent from a map or cut off the end of an array, and reads as null either
  // way.
  const json::Value pa_cfg = written(core::PaCfg{});
  // clip_gradient takes the text 'inf' and l2 does not. The wanted column 140 is counted over the
  // JSON of a default SgdCfg, so a changed default, a new field before l2 or another order of
  // fields moves it and the row has to be recounted.
  const json::Value sgd_cfg = written(core::SgdCfg{});
  // A missing trend reads as true, not false. The bytes 02 03 04 05 fill the four fields before it
  // and leave that default; a fifth byte is refused because an integer does not stand for a
  // boolean.
  const json::Value holt_cfg = written(core::HoltCfg{});
  // A missing loss reads as logistic, so a file that relied on squared and lacks the key would be
  // read with the other loss.
  const json::Value ftrl_cfg = written(core::FtrlCfg{});
  // A map may lack coef_prior, but an array needs all seven elements: with five the refusal names
  // position 5, with six position 6.
  const json::Value rls_cfg = written(core::RlsCfg{});
  // Five and six elements are both refused as length 6. The sixth field has a default, so its
  // absence is passed over, and the seventh is required.
  const json::Value rls = written(core::Rls{});
  // Three elements are refused as length 4, since position 3 has a default. Five elements are
  // enough: the four fields after them read as empty lists.
  const json::Value ftrl = written(core::Ftrl{});
  // A state without a scaler may say null or leave the key out.
  const json::Value sgd = written(core::SgdV3{});
  // Serves for the misspelled key: with Beta in place of beta the value is skipped as unknown and
  // the required field is then missing.
  const json::Value pa = written(core::Pa{});
  using Loss = core::form::SgdLossForm;
  using Rate = core::form::LearningRateForm;
  // The loss mixes plain names with huber, which carries a record. Its delta can be given by name,
  // as [1.5] or as the one-byte bin 02, and a bare 'huber' is refused because the record is
  // absent. The plain variants take the opposite rule: as a map key their value has to be null, so
  // {'squared':1} is refused.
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
      rec<core::RlsCfg>(without(rls_cfg, {"coef_prior"}), "{'coef_prior':null}"),
      rec<core::RlsCfg>(with(rls_cfg, "coef_prior", "null"), "{'coef_prior':null}"),
      rec<core::RlsCfg>(first(rls_cfg, 5), "error: invalid length 5, expected struct RlsCfg with 7 elements"),
      rec<core::RlsCfg>(first(rls_cfg, 6), "error: invalid length 6, expected struct RlsCfg with 7 elements"),
      rec<core::Rls>(first(rls, 5), "error: invalid length 6, expected struct Rls with 7 elements"),
      rec<core::Rls>(first(rls, 6), "error: invalid length 6, expected struct Rls with 7 elements"),
      rec<core::Rls>(without(with(rls, "w_target", "[1]"), {"w_target"}), "{'w_target':[]}"),
      rec<core::Rls>(without(rls, {"seen"}), "error: missing field `seen`"),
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

TEST(ReadRecordForms, ClusterAndAccumulatorRecords) {
  // scale_floor is the last of ten fields. It is set to 0.5 and then cut off with first(…, 9), so
  // the 0 that comes back can only be the default.
  const json::Value micro_cfg = written(core::MicroCfg{});
  // Likewise scale_floor is the thirteenth field here and may be cut off, while eleven elements
  // are too few. The third field is an enum, so the bytes 04 03 01 fail at 01.
  const json::Value kmeans_cfg = written(core::KMeansCfg{});
  // far_cut accepts 'inf' and far_factor does not. In {"far_factor":"inf"} the closing quote of
  // the value is character 19, the column the refusal gives.
  const json::Value kmeans = written(core::KMeans{});
  // Three fields have a second key: s for c, inv_prior for precision_prior and inv_scale for
  // precision_scale. Both names lead to one field, so giving the pair together is a duplicate.
  // Near misses such as S or inv_scalex are unknown and skipped. An array [1,2] is refused as
  // length 3, because q_sum at position 2 may be absent and prior_scale may not.
  const json::Value ewcov = written(core::EwCov{});
  // Four of the eleven elements are enough; the rest read as null, 0 or empty lists. It is also
  // put into an EwCovModel together with the accumulator, so that record is tested with nested
  // records that read.
  const json::Value ewcov_cfg = written(core::EwCovCfg{});
  // Renaming mj to d shows that the field is also read under that second key, while the three _lo
  // lists are missing and come back empty.
  const json::Value cross = written(core::Cross{});
  // One input is read as two record types. AccSnap takes a missing tm as null, whereas Acc
  // requires it, so the two cannot share a rule for that field.
  const json::Value acc = written(core::Acc{});
  // EwDiagWire refuses unknown keys and positions, unlike the records that skip them, so adding a
  // field to what is written there stops a reader that does not know it. Runs is the other
  // extreme: each field has a default, so {}, [] and an empty bin all read.
  check({
      rec<core::FeatureMoments>("[2,[1],[0.5]]", "{'w':2,'mean_lo':[],'w_long':[],'n_start':[]}"),
      rec<core::FeatureMoments>("[2,[1]]", "error: invalid length 2, expected struct FeatureMoments with 11 elements"),
      rec<core::FeatureMoments>("{'w':2,'mean':[1]}", "error: missing field `var`"),
      rec<core::MicroCfg>(without(with(micro_cfg, "scale_floor", "0.5"), {"scale_floor", "macro_link"}),
                          "{'scale_floor':0,'macro_link':null}"),
      rec<core::MicroCfg>(first(micro_cfg, 7), "error: invalid length 7, expected struct MicroCfg with 10 elements"),
      rec<core::MicroCfg>(first(with(micro_cfg, "scale_floor", "0.5"), 9), "{'scale_floor':0}"),
      rec<core::KMeansCfg>(first(with(kmeans_cfg, "scale_floor", "0.5"), 12), "{'scale_floor':0}"),
      rec<core::KMeansCfg>(first(kmeans_cfg, 11), "error: invalid length 11, expected struct KMeansCfg with 13 elements"),
      rec<core::KMeansCfg>(renamed(kmeans_cfg, "k", "K"), "error: missing field `k`"),
      rec<core::KMeansCfg>("'#bin:0403'", "error: invalid length 2, expected struct KMeansCfg with 13 elements", kMp),
      rec<core::KMeansCfg>("'#bin:040301'", "error: invalid type: integer `1`, expected enum Decay", kMp),
      rec<core::KMeans>(without(kmeans, {"n_dead"}), "error: missing field `n_dead`"),
      rec<core::KMeans>(with(kmeans, "far_cut", "'inf'"), "{'far_cut':'inf'}"),
      rec_text<core::KMeans>(R"({"far_factor":"inf"})",
                             "error: invalid type: string \"inf\", expected f64 at line 1 column 19"),
      rec<core::MicroCluster>("{'id':1,'s':{'n':1,'c':[],'r2':0},'age':0,'label':0}", "error: missing field `potential`"),
      rec<core::MicroCluster>("{'id':1,'s':[1,[2],0.5],'age':0,'potential':true,'label':0}",
                              "{'s':{'n':1,'c':[2],'r2':0.5}}"),
      rec<core::ClusterSummary>("'#bin:05'", "error: invalid length 1, expected struct ClusterSummary with 3 elements", kMp),
      rec<core::ClusterSummary>("'#bin:0506'", "error: invalid type: integer `6`, expected a sequence", kMp),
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
      rec<core::EwCovCfg>(first(ewcov_cfg, 4),
                          "{'precision_prior':null,'mahal_quantiles':[],'pca':0,'pca_every':0,'lags':[]}"),
      rec<core::EwCovCfg>(first(ewcov_cfg, 3), "error: invalid length 3, expected struct EwCovCfg with 11 elements"),
      rec<core::EwCovModel>(parse(q("{'cfg':" + text_of(ewcov_cfg) + ",'cov':" + text_of(ewcov) + "}")),
                            "{'mahal_q':[],'pca':null,'since_pca':0,'lag':null}"),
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
// ("usize"); a seed stays a u64.
TEST(ReadRecordForms, CountFieldsNameTheirKind) {
  // Pairs a field name with a way to make rows for it. The std::function hides the record type, so
  // fields of different records fit in one vector.
  struct Field {
    // Points at a string literal, which lives as long as the program, so the closures can keep the
    // pointer without a copy.
    const char* key;
    std::function<Row(std::string_view, std::string, Src)> row;  // the record with `key` set to a value
  };
  // The default record is passed for its type as much as for its values: decltype recovers Rec,
  // which the returned closure then needs to pick the reader.
  auto field_of = [](auto rec_default, const char* key) {
    using Rec = decltype(rec_default);
    const json::Value base = written(rec_default);
    // base is captured by value, since this call has ended by the time the rows are made. The rest
    // of the record stays valid, so a refusal can only concern the one field that was changed.
    return Field{key, [base, key](std::string_view value, std::string want, Src src) {
                   return rec<Rec>(with(base, key, value), std::move(want), src);
                 }};
  };
  // The integer fields that have to be refused as usize. A new count field is covered by adding it
  // here with a default record that can be written.
  const std::vector<Field> counts = {
      field_of(core::HmmCfg{}, "n_features"),     field_of(core::HmmCfg{}, "k"),
      field_of(core::HmmCfg{}, "warm_rows"),      field_of(core::KMeansCfg{}, "n_features"),
      field_of(core::KMeansCfg{}, "k"),           field_of(core::KMeansCfg{}, "warm_rows"),
      field_of(core::MicroCfg{}, "n_features"),   field_of(core::MicroCfg{}, "max_clusters"),
      field_of(core::PaCfg{}, "n_features"),      field_of(core::PaCfg{}, "n_targets"),
      field_of(core::RlsCfg{}, "n_features"),     field_of(core::RlsCfg{}, "n_targets"),
      field_of(core::EwCov{}, "k"),               field_of(core::Pending{}, "block_rows"),
  };
  std::vector<Row> rows;
  for (const Field& f : counts) {
    // 2^64 - 1, the largest unsigned 64-bit value, has to be read and not refused; no smaller
    // bound is applied while reading.
    rows.push_back(f.row("18446744073709551615", "{'" + std::string(f.key) + "':18446744073709551615}", Src::both));
    // An integer outside the range is an "invalid value", while a number of the wrong kind, as in
    // the next row, is an "invalid type".
    rows.push_back(f.row("-1", "error: invalid value: integer `-1`, expected usize", Src::both));
    rows.push_back(f.row("2.5", "error: invalid type: floating point `2.5`, expected usize", Src::both));
    // A null needs one row per source because the two readers name it differently; the rows above
    // can share their wording.
    rows.push_back(f.row("null", "error: invalid type: unit value, expected usize", kMp));
    rows.push_back(f.row("null", "error: invalid type: null, expected usize", kJs));
  }
  // The same -1 is refused here too, and the name of the expected type is the one difference from
  // the counts.
  for (const Field& f : {field_of(core::HmmCfg{}, "seed"), field_of(core::KMeansCfg{}, "seed")}) {
    rows.push_back(f.row("-1", "error: invalid value: integer `-1`, expected u64", Src::both));
  }
  // One call covers 72 rows, five for each of the 14 counts and one for each of the two seeds; the
  // row's label carries the record's name and its full input.
  check(rows);
}

}  // namespace
}  // namespace kestrune::bank
