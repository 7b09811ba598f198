// The bank record and the filing of a run's closed rows.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bank/run/bank.h"
#include "spec/spec.h"
#include "spec/spec_list.h"
#include "bank_fixture.h"

namespace kestrune::bank {
namespace {

using testing::make_bank;

// Checks a fresh bank record, then hands hand-made closed rows to file_closed_rows and inspects
// what lands in b.closed and b.pca_memory. Filing sorts the new rows, appends them to the queue
// and, for specs that ask for components, derives them from each row's gram. The sign of a
// component depends on the one remembered before it, so both the order of rows and the order of
// calls affect the results. Each '%' in this template is filled in by cov_spec.
const char* kCovSpec =
    "{'name':'c%','model':{'type':'ew_cov','pca':1},'features':['a','b'],'halflife':20,"
    "'group':'g','group_close':'%'}";

std::string cov_spec(const std::string& name, const std::string& close) {
  // The replacements rely on order: the first '%' is the name, and once it is gone the next search
  // finds the closing mode. A name that contained '%' would break this.
  std::string s = kCovSpec;
  s.replace(s.find('%'), 1, name);
  s.replace(s.find('%'), 1, close);
  // Session closing gets a session column, inserted just before the final brace, so the text ends
  // in 'group_close':'session','session':'s'}.
  if (close == "session") s.insert(s.size() - 1, ",'session':'s'");
  return s;
}

run::ClosedRow row(std::uint64_t spec, std::optional<std::string> group, std::string instance,
              std::uint64_t close_row, std::optional<std::vector<double>> comoments = std::nullopt) {
  run::ClosedRow r;
  r.spec = spec;
  r.group = std::move(group);
  r.instance = std::move(instance);
  r.close_row = close_row;
  // Without comoments the row carries no gram at all. With them, k is fixed at 2, so callers pass
  // the four values of a 2 by 2 matrix.
  if (comoments) {
    run::Gram g;
    g.k = 2;
    g.comoments = *comoments;
    r.gram = g;
  }
  return r;
}

// Principal direction (0.92, 0.38): its largest loading is positive.
const std::vector<double> kFirst = {3, 1, 1, 1};
// Principal direction (0.6, -0.8): on its own its sign flips to (-0.6, 0.8);
// after kFirst it keeps (0.6, -0.8), the side nearer the earlier component.
const std::vector<double> kSecond = {2.44, -1.92, -1.92, 3.56};

void expect_vec(const std::optional<std::vector<double>>& got, std::vector<double> want) {
  // The ASSERT lines guard the indexing below, but a failure leaves only this helper; the calling
  // test goes on.
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR((*got)[i], want[i], 1e-9) << i;
}

TEST(BankRecord, FreshBank) {
  run::Bank b = make_bank("[" + cov_spec("1", "monotone") + "," + cov_spec("2", "monotone") + "," +
                     cov_spec("3", "session") + "]");
  EXPECT_EQ(b.spec_count(), 3u);
  ASSERT_EQ(b.specs.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const run::PerSpec& s = b.specs[i];
    EXPECT_EQ(s.spec.name, "c" + std::to_string(i + 1));
    EXPECT_TRUE(s.streams.empty());
    EXPECT_FALSE(s.high_water.has_value());
    EXPECT_EQ(s.key_integer, group::kKeyKindUnset);
    EXPECT_NE(s.prepared, nullptr);
    // Comparing addresses, not values, shows that spec_list() exposes the specs held in the
    // records and makes no copies.
    EXPECT_EQ(&b.spec_list()[i], &s.spec);
  }
  // The specs alone, walked as a list, are the records' own.
  std::vector<const spec::Spec*> walked;
  for (const spec::Spec& s : b.spec_list()) walked.push_back(&s);
  EXPECT_EQ(walked, (std::vector<const spec::Spec*>{&b.specs[0].spec, &b.specs[1].spec, &b.specs[2].spec}));
  EXPECT_TRUE(b.closed.empty());
  EXPECT_FALSE(b.stopped.has_value());
  EXPECT_TRUE(b.pca_memory.empty());
  EXPECT_EQ(b.rows_fed, 0u);

  auto refused = run::Bank::create({});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), Error::compute("at least one spec is required"));
}

TEST(Filing, OrderOfTheRows) {
  run::Bank b = make_bank("[" + cov_spec("1", "monotone") + "," + cov_spec("2", "monotone") + "]");
  // Only spec 1 is marked as having integer keys; spec 0 stays unset and falls back to text order,
  // where "10" precedes "9".
  b.specs[1].key_integer = static_cast<std::uint8_t>(group::KeyKind::Integer);
  b.closed.push_back(row(0, "old", "x", 99));  // already queued: stays first
  std::vector<run::ClosedRow> rows = {
      row(1, "10", "b", 5), row(1, "9", "b", 5), row(0, "10", "b", 5), row(0, "9", "b", 5),
      row(1, "9", "ab", 5), row(1, "9", "a", 5), row(0, std::nullopt, "z", 5), row(1, "1", "a", 2),
  };
  // New rows are ordered by close_row, then spec, group and instance. The spec 1 row with
  // close_row 2 therefore leads all those at 5, and the null group precedes "10" although its
  // instance "z" sorts last. The queued row with close_row 99 is not sorted in with them.
  b.file_closed_rows(rows);
  std::vector<std::string> got;
  for (const run::ClosedRow& r : b.closed)
    got.push_back(std::to_string(r.close_row) + "/" + std::to_string(r.spec) + "/" +
                  r.group.value_or("<null>") + "/" + r.instance);
  // Spec 0 orders its keys as text, spec 1 as integers; instances by bytes.
  EXPECT_EQ(got, (std::vector<std::string>{"99/0/old/x", "2/1/1/a", "5/0/<null>/z", "5/0/10/b",
                                           "5/0/9/b", "5/1/9/a", "5/1/9/ab", "5/1/9/b", "5/1/10/b"}));
  // Rows without a gram get no components.
  for (const run::ClosedRow& r : b.closed) EXPECT_FALSE(r.eig_vals.has_value());
  EXPECT_TRUE(b.pca_memory.empty());
}

TEST(Filing, ComponentsContinuePerGroupUnderSessions) {
  run::Bank b = make_bank("[" + cov_spec("1", "session") + "]");
  b.file_closed_rows({row(0, "A", "i", 3, kFirst)});
  expect_vec(b.closed[0].eig_vecs, {0.9238795325112867, 0.3826834323650898});
  ASSERT_TRUE(b.closed[0].eig_vals.has_value());
  // The matrix {3, 1, 1, 1} has trace 4 and determinant 2, so its eigenvalues are 2 plus and minus
  // the square root of 2; the single component requested takes the larger.
  EXPECT_NEAR((*b.closed[0].eig_vals)[0], 2.0 + std::sqrt(2.0), 1e-9);
  // A's next session follows A's chain; B starts a chain of its own.
  b.file_closed_rows({row(0, "A", "i", 1, kSecond), row(0, "B", "i", 1, kSecond)});
  expect_vec(b.closed[1].eig_vecs, {0.6, -0.8});
  expect_vec(b.closed[2].eig_vecs, {-0.6, 0.8});
  // One remembered component for A and one for B: under session closing the memory is kept per
  // group.
  EXPECT_EQ(b.pca_memory.size(), 2u);
}

TEST(Filing, ComponentsContinueAcrossGroupsUnderMonotone) {
  run::Bank b = make_bank("[" + cov_spec("1", "monotone") + "]");
  // Both rows go in one call, and the lower close_row is filed first, so group 2 follows group 1.
  // The dot product 0.6 * 0.924 - 0.8 * 0.383 is about 0.25, which is positive, so the sign stays.
  b.file_closed_rows({row(0, "1", "i", 0, kFirst), row(0, "2", "i", 4, kSecond)});
  expect_vec(b.closed[0].eig_vecs, {0.9238795325112867, 0.3826834323650898});
  expect_vec(b.closed[1].eig_vecs, {0.6, -0.8});
  EXPECT_EQ(b.pca_memory.size(), 1u);
  // A matrix with a non-finite value gives no components and leaves the memory.
  const core::Pca before = b.pca_memory.begin()->second;
  b.file_closed_rows({row(0, "3", "i", 0, std::vector<double>{1, NAN, NAN, 1})});
  EXPECT_FALSE(b.closed[2].eig_vals.has_value());
  // The memory must equal the copy taken before the call, so a later valid matrix would still
  // continue from the last good component.
  EXPECT_EQ(b.pca_memory.begin()->second, before);
}

TEST(Filing, SpecsWithoutComponents) {
  run::Bank b = make_bank(
      "[{'name':'c','model':{'type':'ew_cov'},'features':['a','b'],'halflife':20,'group':'g',"
      "'group_close':'monotone'}]");
  // The row does carry a gram; it is the spec's lack of 'pca' that leaves the components and the
  // memory empty.
  b.file_closed_rows({row(0, "1", "i", 0, kFirst)});
  EXPECT_FALSE(b.closed[0].eig_vals.has_value());
  EXPECT_TRUE(b.pca_memory.empty());
  b.file_closed_rows({});
  EXPECT_EQ(b.closed.size(), 1u);
}

}  // namespace
}  // namespace kestrune::bank
