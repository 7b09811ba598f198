/*
 * Checks how a value or an error travels through chained calls. Small helpers return either a
 * plain value or an Error, and the macros unwrap each result or return its error to the caller at
 * once. The tests then compare the sums, the errors and how far a chain got. A last test checks
 * the text that display gives for each listed error kind.
 */
#include "codec/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return Error::compute(std::string("not a digit: ") + c);
  return c - '0';
}

Status check_even(int v) {
  if (v % 2 != 0) return Error::duplicate("odd");
  return {};
}

// Chains both macros: the first failure ends the chain with its error intact.
Result<int> sum_even_digits(const std::string& text, int& steps) {
  int sum = 0;
  for (char c : text) {
    KS_ASSIGN(int d, parse_digit(c));
    // Counted after parsing but before the even check, so the count tells which macro stopped the
    // chain: "2x4" ends at 1 because x never parses, "237" at 2 because 3 parses and is then
    // refused.
    ++steps;
    KS_TRY(check_even(d));
    sum += d;
  }
  return sum;
}

TEST(Result, MacrosStopAtTheFirstFailureAndKeepItsKind) {
  struct Case {
    const char* text;
    std::optional<int> sum;
    Error error;
    int steps;
  };
  const std::vector<Case> cases = {
      {"2468", 20, {}, 4},
      {"", 0, {}, 0},
      {"2x4", std::nullopt, Error::compute("not a digit: x"), 1},
      {"237", std::nullopt, Error::duplicate("odd"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int steps = 0;
    Result<int> r = sum_even_digits(c.text, steps);
    EXPECT_EQ(steps, c.steps);
    // Must be fatal: the branches below read the value or the error, whichever this line has shown
    // to be there.
    ASSERT_EQ(r.ok(), c.sum.has_value());
    if (c.sum) {
      EXPECT_EQ(*r, *c.sum);
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// KS_ASSIGN moves the value out: move-only values pass, and an existing
// variable can be assigned.
Result<std::unique_ptr<int>> boxed(int v) { return std::make_unique<int>(v); }

Result<int> unbox_twice() {
  std::unique_ptr<int> p;
  KS_ASSIGN(p, boxed(3));
  // The declared q has to outlive the macro's own statements, since the sum below reads it.
  KS_ASSIGN(auto q, boxed(4));
  return *p + *q;
}

TEST(Result, AssignMovesValuesOut) {
  Result<int> r = unbox_twice();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 7);
}

// Several assignments on one line, as one macro of several steps expands:
// each takes a temporary of its own.
#define KS_TEST_ASSIGN_BOTH_(a, b, ea, eb) KS_ASSIGN(a, ea); KS_ASSIGN(b, eb)
Result<int> digit_pair(char x, char y) {
  KS_TEST_ASSIGN_BOTH_(int a, int b, parse_digit(x), parse_digit(y));
  return 10 * a + b;
}
#undef KS_TEST_ASSIGN_BOTH_

TEST(Result, AssignsShareALine) {
  EXPECT_EQ(digit_pair('4', '2').value(), 42);
  EXPECT_EQ(digit_pair('4', 'y').error(), Error::compute("not a digit: y"));
  // The first assignment returns before the second is used, so the error names x.
  EXPECT_EQ(digit_pair('x', '2').error(), Error::compute("not a digit: x"));
}

TEST(Error, DisplayPrefixesTheKindsThatHaveOne) {
  const struct {
    Error e;
    const char* want;
  } cases[] = {
      {{Error::Kind::Compute, "m"}, "m"},
      {{Error::Kind::ColumnNotFound, "m"}, "not found: m"},
      {{Error::Kind::Duplicate, "m"}, "duplicate: m"},
      {{Error::Kind::NoData, "m"}, "no data: m"},
      {{Error::Kind::FieldNotFound, "m"}, "field not found: m"},
      {{Error::Kind::ShapeMismatch, "m"}, "lengths don't match: m"},
      {{Error::Kind::InvalidOperation, "m"}, "m"},
      {{Error::Kind::SchemaMismatch, "m"}, "m"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.want);
}

}  // namespace
}  // namespace kestrune
