// The `targets` value: bare names and tables, their rules, paths and the
// written form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/read_error.h"
#include "spec/forms/spec_text_reader.h"
#include "spec/spec.h"
#include "spec/target.h"

namespace kestrune::spec {
namespace {

// Reads the text as if it were the value under a `targets` key, so a failure inside Target::read
// gets a path starting at `targets` although no enclosing object is there. The result keeps two
// parallel vectors, the targets and their names in the same order.
TargetList read_targets(const std::string& text) {
  SpecTextReader r(text);
  TargetList out = r.in_entry(codec::JsonKey{false, 0, "targets"}, [&] { return Target::read(r); });
  // Runs after the list has been read, outside the `targets` entry, so that text left over behind
  // the closing bracket does not pass unnoticed.
  r.reader().expect_end();
  return out;
}

// What a failed read reported, reduced to two strings so that a table row can be compared with it
// directly.
struct Outcome {
  std::string path;
  std::string message;
};

// Turns a thrown ReadError into an Outcome: `[5]` gives the path `targets[0]` and the message
// about integer `5`. Another exception type is not caught here and would end the test as a
// failure.
Outcome failure_of(const std::string& text) {
  try {
    (void)read_targets(text);
  } catch (const codec::ReadError& e) {
    // An error without a path gets a marker of its own, which matches no path in the table, so
    // losing the path shows up as a mismatch.
    return {e.has_path ? e.path.text() : "<no path>", e.message};
  }
  // Reached when the text was accepted. The marker equals no expected path, so a wrongly accepted
  // text fails its row.
  return {"<ok>", ""};
}

// The target a bare name stands for: no second column, the default `difference`, and a name equal
// to the column.
Target plain(const std::string& column) { return Target{column, std::nullopt, Relative::difference, column}; }

TEST(Target, AcceptedShapes) {
  EXPECT_TRUE(read_targets("[]").targets.empty());
  EXPECT_TRUE(read_targets("[]").names.empty());

  // The table gives no `name` and no `relative`, so the name falls back to the column `x` and the
  // relation to `difference`. Names follow the order of the list: y, then x.
  const TargetList two = read_targets(R"(["y",{"column":"x","relative_to":"y"}])");
  // An ASSERT, because the lines below index both elements and a shorter vector would be read out
  // of bounds.
  ASSERT_EQ(two.targets.size(), 2u);
  EXPECT_EQ(two.targets[0], plain("y"));
  EXPECT_EQ(two.targets[1], (Target{"x", "y", Relative::difference, "x"}));
  EXPECT_EQ(two.names, (std::vector<std::string>{"y", "x"}));

  struct Case {
    std::string text;
    Target want;
  };
  const std::vector<Case> cases{
      {R"({"column":"x","relative":null})", plain("x")},
      {R"({"column":"x","name":null,"relative_to":null})", plain("x")},
      {R"({"name":"n","column":"x"})", Target{"x", std::nullopt, Relative::difference, "n"}},
      {R"({"column":"x","relative_to":"p","relative":"log_ratio"})", Target{"x", "p", Relative::log_ratio, "x"}},
      {R"({"relative":{"ratio":null},"relative_to":"p","column":"x"})", Target{"x", "p", Relative::ratio, "x"}},
      {R"("")", plain("")},  // a bare name is taken as written, even empty
      {R"("a\"b")", plain("a\"b")},
      {" { \"column\" : \"x\" ,\n\"relative\" : \"ratio\" , \"relative_to\" : \"p\" } ",
       Target{"x", "p", Relative::ratio, "x"}},
      {R"({"colum\u006e":"x","n\u0061me":"\u00e9"})", Target{"x", std::nullopt, Relative::difference, "\u00e9"}},
  };
  // Target::read takes a list, so each entry is wrapped in brackets to make a list of one.
  for (const Case& c : cases) {
    const TargetList got = read_targets("[" + c.text + "]");
    ASSERT_EQ(got.targets.size(), 1u) << c.text;
    EXPECT_EQ(got.targets[0], c.want) << c.text;
    // The names vector carries the effective name: `n` when the table gives one, otherwise the
    // column.
    EXPECT_EQ(got.names, std::vector<std::string>{c.want.name}) << c.text;
  }
  // No duplicate test here: both entries are kept.
  EXPECT_EQ(read_targets(R"(["x",{"column":"x"},{"column":"y","name":"x"}])").names,
            (std::vector<std::string>{"x", "x", "x"}));
}

// Failures come from two stages. Reading faults stop at the element or key concerned, as in
// `targets[1]` or `targets[0].name`. The rules on complete targets are reported at `targets`,
// without an index, and identify the entry by its column in the message.
TEST(Target, Failures) {
  const std::string entry =
      "expected a column name, or a table with `column` and optionally `relative_to`, `relative` and `name`";
  const std::string needs =
      "relative needs relative_to, the column of the same row the target is taken against";
  struct Case {
    std::string text;
    std::string path;
    std::string message;
  };
  // When one target breaks several rules, the rows fix which is named: a relation without
  // `relative_to` comes before an empty column, and an empty name before an empty `relative_to`.
  // Between targets, the earlier one wins. In paths, `?` stands where a key was expected but could
  // not be read, as after the comma in `{"column":"x",}`; an empty key leaves a path ending in a
  // dot.
  const std::vector<Case> cases{
      {R"("y")", "targets", R"(invalid type: string "y", expected a sequence)"},
      {"null", "targets", "invalid type: null, expected a sequence"},
      {"{}", "targets", "invalid type: map, expected a sequence"},
      {"[5]", "targets[0]", "invalid type: integer `5`, " + entry},
      {R"(["a",true])", "targets[1]", "invalid type: boolean `true`, " + entry},
      {R"(["a",null])", "targets[1]", "invalid type: null, " + entry},
      {R"([["a"]])", "targets[0]", "invalid type: sequence, " + entry},
      {R"([{"column":"x","relative":"ratio"}])", "targets", R"(target "x": )" + needs},
      {R"([{"column":"","relative":"ratio"}])", "targets", R"(target "": )" + needs},
      {R"([{"column":"x","relative":"ratio","relative_to":""}])", "targets",
       R"(target "x": relative_to must not be empty)"},
      {R"([{"column":""}])", "targets", R"(target "": column must not be empty)"},
      {R"([{"column":"x","name":""}])", "targets", R"(target "x": name must not be empty)"},
      {R"([{"column":"price","name":"","relative_to":""}])", "targets",
       R"(target "price": name must not be empty)"},
      {R"([{"column":"a\"b\t","name":""}])", "targets", R"(target "a\"b\t": name must not be empty)"},
      {R"(["ok",{"column":"x","name":"n"},{"column":"y","relative":"ratio"},{"column":""}])", "targets",
       R"(target "y": )" + needs},
      // A later reading failure wins over the rules, which run after the list.
      {R"([{"column":"x","relative":"ratio"},5])", "targets[1]", "invalid type: integer `5`, " + entry},
      {R"([{"name":"n"}])", "targets[0]", "missing field `column`"},
      {R"([{}])", "targets[0]", "missing field `column`"},
      {R"([{"column":"x","weight":1}])", "targets[0].weight",
       "unknown field `weight`, expected one of `column`, `relative_to`, `relative`, `name`"},
      {R"([{"column":"x","column":"y"}])", "targets[0]", "duplicate field `column`"},
      {R"([{"column":"x","name":null,"name":"n"}])", "targets[0]", "duplicate field `name`"},
      {R"([{"column":null}])", "targets[0].column", "invalid type: null, expected a string"},
      {R"(["a","b",{"column":"x","relative_to":5}])", "targets[2].relative_to",
       "invalid type: integer `5`, expected a string"},
      {R"([{"column":"x","name":[]}])", "targets[0].name", "invalid type: sequence, expected a string"},
      {R"([{"column":"x","relative":"Ratio"}])", "targets[0].relative",
       "unknown variant `Ratio`, expected one of `difference`, `ratio`, `log_ratio`"},
      {R"([{"column":"x","relative":5}])", "targets[0].relative", "expected value"},
      {R"([{"column":"x","relative":true}])", "targets[0].relative", "expected value"},
      {R"([{"column":"x","relative":["ratio"]}])", "targets[0].relative", "expected value"},
      {R"([{"column":"x","relative":{}}])", "targets[0].relative", "expected value"},
      {R"([{"column":"x","relative":{"ratio":1}}])", "targets[0].relative.ratio",
       "invalid type: integer `1`, expected unit"},
      {R"([{"column":"x","relative":{"ratio":null,"x":null}}])", "targets[0].relative", "expected value"},
      {R"([{"column":"x",}])", "targets[0].?", "trailing comma"},
      {R"([{"column":"x" "name":"n"}])", "targets[0].?", "expected `,` or `}`"},
      {R"([{5:"x"}])", "targets[0].?", "key must be a string"},
      {R"([{"column" "x"}])", "targets[0]", "expected `:`"},
      {R"(["a" "b"])", "targets", "expected `,` or `]`"},
      {R"(["a",])", "targets", "trailing comma"},
      {R"(["a")", "targets", "EOF while parsing a list"},
      {R"(["a","b)", "targets[1]", "EOF while parsing a string"},
      {R"(["a","b\x"])", "targets[1]", "invalid escape"},
      {R"([{"column":"x")", "targets[0].?", "EOF while parsing an object"},
      {"", "targets", "EOF while parsing a value"},
      {"x", "targets", "expected value"},
      {"[", "targets", "EOF while parsing a list"},
      {R"([{"column":x}])", "targets[0].column", "expected value"},
      {R"([{"column":"x","relative":)", "targets[0].relative", "EOF while parsing a value"},
      {R"([{"column":"x","relative":{"ratio":null)", "targets[0].relative", "EOF while parsing an object"},
      {R"([{"column":"x","relative":{"Ratio":null}}])", "targets[0].relative",
       "unknown variant `Ratio`, expected one of `difference`, `ratio`, `log_ratio`"},
      {R"([{"column":"x","relative":""}])", "targets[0].relative",
       "unknown variant ``, expected one of `difference`, `ratio`, `log_ratio`"},
      {R"([{"column":"x","":1}])", "targets[0].",
       "unknown field ``, expected one of `column`, `relative_to`, `relative`, `name`"},
      {R"([{"column":"x","Column":"y"}])", "targets[0].Column",
       "unknown field `Column`, expected one of `column`, `relative_to`, `relative`, `name`"},
      {R"([{"colum\u006e":"x","name":5}])", "targets[0].name", "invalid type: integer `5`, expected a string"},
      // Two faults in one entry: the first met in reading order is reported;
      // a key is judged (unknown, repeated) before its colon and its value.
      {R"([{"column":5,"weight":1}])", "targets[0].column", "invalid type: integer `5`, expected a string"},
      {R"([{"weight":1,"column":5}])", "targets[0].weight",
       "unknown field `weight`, expected one of `column`, `relative_to`, `relative`, `name`"},
      {R"([{"weight" 1}])", "targets[0].weight",
       "unknown field `weight`, expected one of `column`, `relative_to`, `relative`, `name`"},
      {R"([{"column":"x","column")", "targets[0]", "duplicate field `column`"},
      {R"([{"column":"x","column":5}])", "targets[0]", "duplicate field `column`"},
      {R"([{"name":"a","name":"b"}])", "targets[0]", "duplicate field `name`"},
      {R"([{"relative":"Ratio","weight":1}])", "targets[0].relative",
       "unknown variant `Ratio`, expected one of `difference`, `ratio`, `log_ratio`"},
      {R"([{"relative":"ratio","name":5}])", "targets[0].name", "invalid type: integer `5`, expected a string"},
      {R"([{"relative":"ratio"}])", "targets[0]", "missing field `column`"},
      {R"([{"column":"","relative":"ratio","name":[]}])", "targets[0].name",
       "invalid type: sequence, expected a string"},
      {R"([{"column":"x","relative":"ratio"},{"name":"n"}])", "targets[1]", "missing field `column`"},
      {R"([{"column":"x","relative_to":"p"},{"column":"y","relative":"ratio"},{"column":""}])", "targets",
       R"(target "y": )" + needs},
  };
  for (const Case& c : cases) {
    const Outcome got = failure_of(c.text);
    // Both comparisons are EXPECTs, so a row with a wrong message still has its path checked, and
    // later rows still run.
    EXPECT_EQ(got.message, c.message) << c.text;
    EXPECT_EQ(got.path, c.path) << c.text;
  }
}

// Reads the same kind of fault through a complete spec list, where the path must grow from the
// outside in: spec 0, its `targets`, entry 2 counted from zero, then the key.
TEST(Target, PathsInsideASpec) {
  try {
    (void)read_spec_list(
        R"([{"name":"a","model":{"type":"rls"},"features":[],"targets":["a","b",{"column":"x","relative_to":5}]}])");
    // Without this line an accepted spec would leave the test passing, as the check sits in the
    // catch block.
    FAIL() << "accepted";
  } catch (const codec::ReadError& e) {
    EXPECT_EQ(e.path.text(), "[0].targets[2].relative_to");
  }
}

// Checks the exact text of the writer and that reading it gives an equal target, first one by one
// and then as a list.
TEST(Target, WrittenFormReadsBack) {
  struct Case {
    Target target;
    std::string written;
  };
  // A target is written as a bare string when it equals what that string would be read as.
  // Otherwise a table is written: `name` appears when it differs from the column, and `relative`
  // accompanies `relative_to` even for the default `difference`.
  const std::vector<Case> cases{
      {plain("y"), R"("y")"},
      {plain(""), R"("")"},
      {Target{"x", std::nullopt, Relative::difference, "n"}, R"({"column":"x","name":"n"})"},
      {Target{"x", "p", Relative::difference, "x"}, R"({"column":"x","relative_to":"p","relative":"difference"})"},
      {Target{"x", "p", Relative::log_ratio, "n\n"},
       R"({"column":"x","relative_to":"p","relative":"log_ratio","name":"n\n"})"},
  };
  std::vector<Target> all;
  for (const Case& c : cases) {
    std::string out;
    write_target_json(out, c.target);
    EXPECT_EQ(out, c.written);
    // The writer yields a single entry, so brackets are added before it can be read as a list.
    EXPECT_EQ(read_targets("[" + out + "]").targets, std::vector<Target>{c.target}) << out;
    all.push_back(c.target);
  }
  std::string list;
  // The list writer supplies its own brackets and commas; the five targets mix bare strings and
  // tables, so both forms must stand next to each other.
  write_targets_json(list, all);
  EXPECT_EQ(read_targets(list).targets, all);
}

}  // namespace
}  // namespace kestrune::spec
