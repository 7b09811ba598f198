// Output field columns: gathered from stream blocks by slot arithmetic,
// valid where a row was flagged and holds a finite value, null elsewhere.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bank/run/output_columns.h"
#include "bank/stream/rows.h"
#include "pool/pool.h"
#include "spec/spec.h"

namespace kestrune::bank {
namespace {

// Hand-filled stream blocks go through assemble_column, which maps each block row to its chunk row
// and yields one array as long as the chunk. An AssemblyContext carries the layout and the block
// list, and a FieldAddress names the source, slot and part to read. The tests compare different
// groupings of the same rows, and a pass split into ranges with a single pass, often by bit
// pattern because nulls hold NaN. The last tests cover the frame column builders and the mapping
// from output sources to addresses.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The context keeps a view of `blocks`: the caller keeps the list alive.
// A block of one instance of width `w` over the given chunk rows, every row
// flagged, the slot columns filled by `value(column, row_in_block)`.
stream::OutputRows block(std::vector<std::uint64_t> rows, std::uint64_t instances, std::uint64_t width,
                 std::uint64_t quantiles = 0) {
  // The shape has one target with residuals and drift switched on; output_state sizes the buffers
  // from it. Tests then overwrite the columns they care about, indexing by position in the block
  // and not by chunk row.
  stream::OutputShape shape;
  shape.instances = instances;
  shape.width = width;
  shape.n_quantiles = quantiles;
  shape.n_targets = 1;
  shape.resid = true;
  shape.drift = true;
  stream::OutputRows b = output_state(shape, rows.size());
  b.rows.assign(rows.begin(), rows.end());
  std::fill(b.emitted.begin(), b.emitted.end(), 1);
  return b;
}

// Describes the smallest layout, one decay, one grid entry, one target and slots one wide; tests
// that need more change the fields afterwards. A braced list passed inline lives until the end of
// the full expression, which is enough when the context is used in that same expression. A context
// kept in a variable needs a named list.
run::AssemblyContext context(std::size_t n, const std::vector<const stream::OutputRows*>& blocks) {
  run::AssemblyContext ctx;
  ctx.decay_count = 1;
  ctx.grid_count = 1;
  ctx.target_count = 1;
  ctx.slot_width = 1;
  ctx.n_rows = n;
  ctx.blocks = blocks;
  return ctx;
}

// The column's rows as optional values.
std::vector<std::optional<double>> floats(const arrow::OwnedArray& a) {
  std::vector<std::optional<double>> out;
  for (std::size_t i = 0; i < a.length; ++i) {
    // A null becomes an empty optional whatever its slot holds. A valid NaN is kept as a value and
    // would make an equality check fail, since NaN never equals itself.
    if (a.is_valid(i)) out.emplace_back(a.f64[i]); else out.emplace_back();
  }
  return out;
}

TEST(OutputColumns, ContiguousAndInterleavedGroupsGiveTheSameColumn) {
  const double v[6] = {1.0, kInf, 3.0, NAN, 5.0, 6.0};  // by chunk row
  auto fill = [&](stream::OutputRows& b) {
    // Values are looked up by chunk row, so both groupings offer the same number for the same row.
    // The cleared flag goes by block position, though: it hits rows 1 and 4 in the a blocks but
    // rows 2 and 3 in the b blocks, which is why the two expected columns differ.
    for (std::size_t i = 0; i < b.rows.size(); ++i) b.pred[i] = v[b.rows[i]];
    b.emitted[1] = 0;  // the block's second row produced nothing
  };
  stream::OutputRows a1 = block({0, 1, 2}, 1, 1), a2 = block({3, 4, 5}, 1, 1);
  stream::OutputRows b1 = block({0, 2, 4}, 1, 1), b2 = block({1, 3, 5}, 1, 1);
  for (stream::OutputRows* b : {&a1, &a2, &b1, &b2}) fill(*b);
  const arrow::OwnedArray bulk = assemble_column(context(7, {&a1, &a2}), {run::FieldSource::Pred, 0, 0});
  const arrow::OwnedArray scattered = assemble_column(context(7, {&b1, &b2}), {run::FieldSource::Pred, 0, 0});
  // Runs out of row order, and a run after rows no block covers.
  const arrow::OwnedArray backwards = assemble_column(context(7, {&a2, &a1}), {run::FieldSource::Pred, 0, 0});
  const arrow::OwnedArray gap_first = assemble_column(context(7, {&a2}), {run::FieldSource::Pred, 0, 0});
  // One block holding two streams' rows in turn: it spans rows 0 .. 5 with
  // six rows, yet is no run.
  stream::OutputRows shared = block({0, 2, 4, 1, 3, 5}, 1, 1);
  for (std::size_t i = 0; i < 6; ++i) shared.pred[i] = v[shared.rows[i]];
  // Positions 1 and 4 of this block are chunk rows 2 and 3, the same rows that b1 and b2 leave
  // unflagged, so the result must match the scattered one.
  shared.emitted[1] = 0;
  shared.emitted[4] = 0;
  const arrow::OwnedArray packed = assemble_column(context(7, {&shared}), {run::FieldSource::Pred, 0, 0});
  // Row 6 is in no block; infinities and NaN are nulls.
  using O = std::optional<double>;
  EXPECT_EQ(floats(bulk), (std::vector<O>{1.0, O(), 3.0, O(), O(), 6.0, O()}));
  EXPECT_EQ(floats(scattered), (std::vector<O>{1.0, O(), O(), O(), 5.0, 6.0, O()}));
  EXPECT_EQ(floats(packed), floats(scattered));
  // Only a block whose rows follow one another without a gap counts as a run. The shared block
  // shows that first row, last row and count are not enough to decide it: 0 to 5 with six rows
  // fits, but the order is 0, 2, 4, 1, 3, 5.
  EXPECT_EQ(run::block_runs(std::vector<const stream::OutputRows*>{&a1, &shared, &b1}, 7), (std::vector<std::uint8_t>{1, 0, 0}));
  EXPECT_EQ(floats(backwards), floats(bulk));
  EXPECT_EQ(floats(gap_first), (std::vector<O>{O(), O(), O(), O(), O(), 6.0, O()}));
  for (const arrow::OwnedArray* a : {&bulk, &backwards, &gap_first}) {
    ASSERT_EQ(a->f64.size(), 7u);
    // Rows 1, 3, 4 and 6 are null in the full columns. With a2 alone, rows 0 to 2 are uncovered as
    // well, which leaves only row 5 valid.
    EXPECT_EQ(a->null_count, a == &gap_first ? 6u : 4u);
    for (std::size_t i = 0; i < 7; ++i) {
      if (!a->is_valid(i)) {
        // A null slot must hold this exact quiet NaN, whether its row was unflagged, not finite or
        // uncovered. The bits are compared because NaN is unequal to itself.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a->f64[i]), 0x7FF8000000000000u);
      }
    }
  }
  // Same flags on the same chunk rows give the same bits.
  stream::OutputRows c1 = block({0, 2, 4}, 1, 1), c2 = block({1, 3, 5}, 1, 1);
  for (stream::OutputRows* b : {&c1, &c2}) {
    for (std::size_t i = 0; i < 3; ++i) b->pred[i] = v[b->rows[i]];
  }
  stream::OutputRows d1 = block({0, 1, 2}, 1, 1), d2 = block({3, 4, 5}, 1, 1);
  for (stream::OutputRows* b : {&d1, &d2}) {
    for (std::size_t i = 0; i < 3; ++i) b->pred[i] = v[b->rows[i]];
  }
  const arrow::OwnedArray x = assemble_column(context(6, {&c1, &c2}), {run::FieldSource::Pred, 0, 0});
  const arrow::OwnedArray y = assemble_column(context(6, {&d1, &d2}), {run::FieldSource::Pred, 0, 0});
  EXPECT_EQ(floats(x), floats(y));
  // Every row here is flagged, so only the infinity in row 1 and the NaN in row 3 are null.
  EXPECT_EQ(x.null_count, 2u);
  for (std::size_t i = 0; i < 6; ++i) {
    if (!x.is_valid(i)) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(x.f64[i]), 0x7FF8000000000000u);
    }
  }
}

// A long float field assembled range by range over the pool is the column
// one pass makes, bit for bit, for blocks that are runs, scattered rows,
// both, overlapping, out of order, or not ascending (packs of several
// groups' rows, whose rows each range lists).
TEST(OutputColumns, FloatFieldInRangesIsTheOnePassColumn) {
  const std::size_t n = 1000;
  // Lists the rows of the half-open range from `from` to `to` that pass `keep`, in ascending
  // order.
  auto rows_where = [](std::size_t from, std::size_t to, auto keep) {
    std::vector<std::uint64_t> rows;
    for (std::size_t p = from; p < to; ++p)
      if (keep(p)) rows.push_back(p);
    return rows;
  };
  auto all = [](std::size_t) { return true; };
  // Builds a filter for the rows whose remainder by k is r; using all remainders from 0 to k - 1
  // splits the chunk into k interleaved groups.
  auto every = [](std::size_t k, std::size_t r) { return [k, r](std::size_t p) { return p % k == r; }; };
  struct Case {
    const char* what;
    std::vector<std::vector<std::uint64_t>> blocks;
  };
  // The first and last cases start empty and are filled below through cases[0] and cases.back(),
  // so their places in this list matter.
  std::vector<Case> cases = {
      {"interleaved groups", {}},
      {"runs with a gap at the end", {rows_where(0, 150, all), rows_where(150, 400, all), rows_where(400, 990, all)}},
      {"overlapping runs out of order", {rows_where(500, 1000, all), rows_where(0, 600, all)}},
      {"a run, scattered rows, and rows written again",
       {rows_where(0, 300, all), rows_where(300, 1000, every(3, 0)), rows_where(300, 1000, every(3, 1)),
        rows_where(0, 1000, every(17, 5))}},
      {"rows that do not ascend", {{7, 3, 900}, rows_where(0, 1000, every(2, 0))}},
      {"packs of groups", {}},
  };
  for (std::size_t g = 0; g < 7; ++g) cases[0].blocks.push_back(rows_where(0, n, every(7, g)));
  // Three packs of three groups each, a group's rows after the one before.
  for (std::size_t k = 0; k < 3; ++k) {
    std::vector<std::uint64_t> pack;
    // Pack k holds groups k, k + 3 and k + 6 of nine. Pack 0 lists rows 0, 9, ... 999 and then
    // drops back to 3, 12 and so on: ascending inside a group, but not across the block.
    for (std::size_t g = k; g < 9; g += 3) {
      const std::vector<std::uint64_t> group = rows_where(0, n, every(9, g));
      pack.insert(pack.end(), group.begin(), group.end());
    }
    cases.back().blocks.push_back(pack);
  }
  pool::Pool& threads = *pool::bank_pool().value();
  for (const Case& c : cases) {
    std::vector<stream::OutputRows> owned;
    for (std::size_t k = 0; k < c.blocks.size(); ++k) {
      stream::OutputRows b = block(c.blocks[k], 1, 1);
      for (std::size_t i = 0; i < b.row_count(); ++i) {
        const std::uint64_t p = b.rows[i];
        // The fraction marks the block that wrote the value. In the case of overlapping runs, row
        // 560 holds 560.0 in block 0 and 560.25 in block 1, so a range that applied the blocks in
        // another order than the single pass would show up.
        b.pred[i] = p % 13 == 4 ? kInf : p % 29 == 1 ? NAN : static_cast<double>(p) + 0.25 * static_cast<double>(k);
        b.n_eff[i] = p % 31 == 2 ? NAN : static_cast<double>(p) * 0.5 + static_cast<double>(k);
        // The flag depends on the block as well as the row, so a row covered twice can be flagged
        // in one block and not in the other.
        b.emitted[i] = (p + k) % 11 == 3 ? 0 : 1;
      }
      owned.push_back(std::move(b));
    }
    std::vector<const stream::OutputRows*> blocks;
    // Pointers are taken only once `owned` is complete, because a push_back that grows the vector
    // would move the blocks and leave earlier pointers dangling.
    for (const stream::OutputRows& b : owned) blocks.push_back(&b);
    for (const std::size_t n_ranges : {2, 3, 5}) {
      SCOPED_TRACE(std::string(c.what) + ", ranges " + std::to_string(n_ranges));
      // The scan yields both the run flags, which must agree with block_runs, and the cuts that
      // divide the rows into ranges. The context below points at scan.cuts, so the scan has to
      // outlive it.
      const run::BlockScan scan = run::scan_blocks(blocks, n, n_ranges, threads);
      EXPECT_EQ(scan.runs, run::block_runs(blocks, n));
      EXPECT_EQ(scan.cuts.n_ranges(), n_ranges);
      run::AssemblyContext ctx = context(n, blocks);
      ctx.runs = scan.runs;
      ctx.cuts = &scan.cuts;
      ctx.pool = &threads;
      // These two sources differ in their null rule: Pred turns values that are not finite into
      // nulls, while NEff keeps them.
      for (const run::FieldSource source : {run::FieldSource::Pred, run::FieldSource::NEff}) {
        SCOPED_TRACE(static_cast<int>(source));
        // This context has no cuts and no pool, which makes it the single pass that the ranged
        // result is measured against.
        const arrow::OwnedArray one_pass = assemble_column(context(n, blocks), {source, 0, 0});
        const arrow::OwnedArray got = assemble_column(ctx, {source, 0, 0});
        ASSERT_EQ(got.f64.size(), n);
        for (std::size_t p = 0; p < n; ++p)
          ASSERT_EQ(std::bit_cast<std::uint64_t>(got.f64[p]), std::bit_cast<std::uint64_t>(one_pass.f64[p])) << p;
        // The validity storage is compared whole, so the ranges must also agree on how it is laid
        // out, not just on which rows are valid.
        EXPECT_EQ(std::vector<std::uint8_t>(got.validity.begin(), got.validity.end()),
                  std::vector<std::uint8_t>(one_pass.validity.begin(), one_pass.validity.end()));
        EXPECT_EQ(got.null_count, one_pass.null_count);
      }
    }
  }
}

TEST(OutputColumns, NEffKeepsEveryFlaggedValue) {
  stream::OutputRows b = block({0, 1, 2}, 1, 1);
  // For NEff the flag alone decides validity: NaN and infinity stay valid values, and the finite
  // 2.0 is null because its row is unflagged.
  b.n_eff = {NAN, kInf, 2.0};
  b.emitted[2] = 0;
  const arrow::OwnedArray a = assemble_column(context(4, {&b}), {run::FieldSource::NEff, 0, 0});
  EXPECT_TRUE(a.is_valid(0) && std::isnan(a.f64[0]));
  EXPECT_TRUE(a.is_valid(1) && a.f64[1] == kInf);
  EXPECT_FALSE(a.is_valid(2));
  EXPECT_FALSE(a.is_valid(3));
}

TEST(OutputColumns, ConversionsOfModelValues) {
  stream::OutputRows b = block({0, 1, 2, 3}, 1, 1);
  b.pred = {2.9, -2.9, 1e12, NAN};
  const arrow::OwnedArray i32 = assemble_column(context(5, {&b}), {run::FieldSource::Int32Value, 0, 0});
  ASSERT_EQ(i32.type, arrow::OwnedArray::Type::I32);
  // Values are cut toward zero, so 2.9 gives 2 and -2.9 gives -2, and 1e12 is clamped to the
  // largest 32-bit integer. The NaN row and the uncovered row are null and store 0.
  EXPECT_EQ(std::vector<std::int32_t>(i32.i32.begin(), i32.i32.end()), (std::vector<std::int32_t>{2, -2, 2147483647, 0, 0}));
  EXPECT_FALSE(i32.is_valid(3));
  EXPECT_FALSE(i32.is_valid(4));
  b.pred = {-1e300, 9.3e18, -9.3e18, 7.0};
  const arrow::OwnedArray i64 = assemble_column(context(4, {&b}), {run::FieldSource::Int64Value, 0, 0});
  // The largest 64-bit integer is about 9.22e18, so 9.3e18 and its negative are clamped to the
  // limits, as is -1e300.
  EXPECT_EQ(std::vector<std::int64_t>(i64.i64.begin(), i64.i64.end()),
            (std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                                       std::numeric_limits<std::int64_t>::min(), 7}));
  b.pred = {0.999, 1.0, NAN, 2.0};
  const arrow::OwnedArray flags = assemble_column(context(4, {&b}), {run::FieldSource::BoolValue, 0, 0});
  // Just 1.0 reads as true here: 0.999 is not rounded up, and 2.0 is false as well.
  EXPECT_FALSE(flags.bool_at(0));
  EXPECT_TRUE(flags.bool_at(1));
  EXPECT_FALSE(flags.is_valid(2));
  EXPECT_FALSE(flags.bool_at(3));
}

TEST(OutputColumns, LabelsOnlyForClassifiers) {
  spec::Spec s = spec::read_one_spec(
      R"({"name": "c", "model": {"type": "ew_class", "classes": ["up", "flat", "down"], "precision_prior": 1}, "features": ["x"], "targets": ["y"]})");
  stream::OutputRows b = block({0, 1, 2, 3}, 1, 1);
  b.pred = {1.7, 3.0, -0.5, NAN};
  const std::vector<const stream::OutputRows*> blocks = {&b};
  run::AssemblyContext ctx = context(4, blocks);
  ctx.spec = &s;
  const arrow::OwnedArray labels = assemble_column(ctx, {run::FieldSource::Label, 0, 0});
  ASSERT_EQ(labels.type, arrow::OwnedArray::Type::Str);
  // The prediction is cut toward zero and used as an index into the classes: 1.7 gives 1, "flat",
  // and -0.5 gives 0, "up". An index of 3 is past the last of three classes and becomes null, as
  // does NaN.
  EXPECT_EQ(labels.str_at(0), "flat");
  EXPECT_FALSE(labels.is_valid(1));
  EXPECT_EQ(labels.str_at(2), "up");
  EXPECT_FALSE(labels.is_valid(3));
  spec::Spec ridge = spec::read_one_spec(R"({"name": "r", "model": {"type": "ew_ridge"}, "features": ["x"], "targets": ["y"]})");
  ctx.spec = &ridge;
  // A ridge spec has no classes to name, so asking for labels is an error and not a column of
  // nulls.
  EXPECT_THROW(assemble_column(ctx, {run::FieldSource::Label, 0, 0}), std::logic_error);
}

TEST(OutputColumns, DriftAndWithheldReasons) {
  stream::OutputRows b = block({0, 1, 2, 3}, 1, 1);
  b.drift = {0, 1, 2, 1};
  // Row 3 has a valid drift value of 1, so its null in the result can come only from the cleared
  // flag.
  b.emitted[3] = 0;
  b.reason = {0, 1, 2, 3};
  const arrow::OwnedArray drift = assemble_column(context(5, {&b}), {run::FieldSource::Drift, 0, 0});
  EXPECT_TRUE(drift.is_valid(0) && !drift.bool_at(0));
  EXPECT_TRUE(drift.is_valid(1) && drift.bool_at(1));
  EXPECT_FALSE(drift.is_valid(2));  // 2: none
  EXPECT_FALSE(drift.is_valid(3));  // not flagged
  EXPECT_FALSE(drift.is_valid(4));  // in no block

  // The flag is set again so that reason 3 can be read from the same block.
  b.emitted[3] = 1;
  const arrow::OwnedArray reason = assemble_column(context(5, {&b}), {run::FieldSource::WithheldReason, 0, 0});
  ASSERT_EQ(reason.type, arrow::OwnedArray::Type::Enum);
  EXPECT_EQ(reason.categories, (std::vector<std::string>{"below_min_settled_frac", "below_min_periods", "above_max_error_inflation"}));
  EXPECT_FALSE(reason.is_valid(0));
  for (std::size_t i = 1; i <= 3; ++i) {
    EXPECT_TRUE(reason.is_valid(i));
    // Reason 0 means none and becomes null; the others are stored one lower, so reason 3 has key 2
    // and names the third category.
    EXPECT_EQ(reason.keys[i], i - 1);
  }
  EXPECT_FALSE(reason.is_valid(4));
}

TEST(OutputColumns, CoefficientLists) {
  // Chunk rows 4, 0, 2, 1 in block order (a group's rows are not a run).
  stream::OutputRows b = block({4, 0, 2, 1}, 1, 1);
  // Lists are set by position in the block: positions 0, 1, 2, 3 are chunk rows 4, 0, 2, 1, so the
  // write to position 3 concerns chunk row 1.
  b.coef[0].set(3, std::vector<double>{7.0});
  b.coef[0].set(0, std::vector<double>{5.0, 6.0});
  b.coef[0].set(3, std::nullopt);  // written again: now absent
  b.coef[0].set(1, std::vector<double>{0.0});
  b.coef[0].set(1, std::vector<double>{1.0, NAN, 2.0});  // the last write stands
  b.coef[0].set(2, std::vector<double>{});
  b.emitted[0] = 2;  // only a flag of exactly 1 carries a list
  // A later block's list for a row replaces an earlier one's.
  stream::OutputRows c = block({2}, 1, 1);
  c.coef[0].set(0, std::vector<double>{9.0});
  const arrow::OwnedArray lists = assemble_column(context(6, {&b, &c}), {run::FieldSource::Coef, 0, 0});
  ASSERT_EQ(lists.type, arrow::OwnedArray::Type::ListF64);
  // Row 0 has three items, row 1 is absent, and row 2 takes the single 9.0 from block c in place
  // of its empty list. Rows 3 to 5 add nothing, so the offset stays at 4. There is one more offset
  // than there are rows.
  EXPECT_EQ(std::vector<std::int64_t>(lists.offsets.begin(), lists.offsets.end()),
            (std::vector<std::int64_t>{0, 3, 3, 4, 4, 4, 4}));
  const bool valid[] = {true, false, true, false, false, false};
  for (std::size_t r = 0; r < 6; ++r) EXPECT_EQ(lists.is_valid(r), valid[r]) << r;
  EXPECT_EQ(lists.null_count, 4u);
  const arrow::OwnedArray& item = lists.children[0];
  // A NaN inside a list becomes a null item and keeps its place, so the items after it do not
  // shift.
  EXPECT_TRUE(item.is_valid(0) && !item.is_valid(1) && item.is_valid(2));
  EXPECT_EQ(item.f64[2], 2.0);
  EXPECT_EQ(item.f64[3], 9.0);
  // An empty list is a list, not a null.
  stream::OutputRows e = block({0}, 1, 1);
  e.coef[0].set(0, std::vector<double>{});
  const arrow::OwnedArray empty = assemble_column(context(1, {&e}), {run::FieldSource::Coef, 0, 0});
  EXPECT_TRUE(empty.is_valid(0));
  EXPECT_EQ(empty.offsets[1], 0);
}

TEST(OutputColumns, SlotArithmeticPerSource) {
  // Two decay instances of one value slot each, two quantiles: the quantile
  // slots 0, 1, 2, 3 read buffer columns 0, 2, 1, 3.
  stream::OutputRows b = block({0}, 2, 1, 2);
  for (std::size_t j = 0; j < b.resid_q.size(); ++j) b.resid_q[j] = static_cast<double>(j);
  const std::vector<const stream::OutputRows*> blocks = {&b};
  run::AssemblyContext ctx = context(1, blocks);
  ctx.decay_count = 2;
  ctx.n_quantiles = 2;
  const double want_q[] = {0, 2, 1, 3};
  for (std::uint64_t s = 0; s < 4; ++s) {
    // The column read is (s mod 2) * 2 + s div 2: slot 1 reads column 2 and slot 2 reads column 1.
    // With a single row, the buffer index is the column itself.
    EXPECT_EQ(assemble_column(ctx, {run::FieldSource::ResidQuantile, s, 0}).f64[0], want_q[s]) << s;
  }
  // Metrics: slot s, part u at (s mod T) + (3 (s div T) + u) W; here the
  // block is wider than the layout (W = 3, T = 2).
  stream::OutputRows m = block({0}, 2, 3);
  stream::OutputShape shape;
  shape.instances = 2;
  shape.width = 3;
  shape.metrics = true;
  // block() does not ask for metrics, so a metrics buffer of the matching shape is taken from a
  // second output_state.
  m.metrics = output_state(shape, 1).metrics;
  for (std::size_t j = 0; j < m.metrics.size(); ++j) m.metrics[j] = static_cast<double>(j);
  const std::vector<const stream::OutputRows*> mblocks = {&m};
  run::AssemblyContext mctx = context(1, mblocks);
  mctx.slot_width = 2;
  // Slot 3 with T = 2 splits into target 1 of instance 1, so part 2 sits at 1 + (3 * 1 + 2) * 3 =
  // 16. Stepping by the layout's width of 2 instead of the block's 3 would land on another column.
  EXPECT_EQ(assemble_column(mctx, {run::FieldSource::Metric, 3, 2}).f64[0], 1.0 + (3.0 * 1 + 2) * 3);
  EXPECT_EQ(assemble_column(mctx, {run::FieldSource::Pred, 3, 0}).is_valid(0), false);  // NaN preset
  // Slot 3 of Pred is column 1 of instance 1, one block width further on: 1 + 3 = 4.
  m.pred[1 + 3] = 4.5;
  EXPECT_EQ(assemble_column(mctx, {run::FieldSource::Pred, 3, 0}).f64[0], 4.5);

  // Misfits are breaches, not wrong columns.
  EXPECT_THROW(assemble_column(ctx, {run::FieldSource::NoSource, 0, 0}), std::logic_error);
  // Slot 9 lies outside the layout's slots, so it is refused instead of being read from beyond the
  // buffer.
  EXPECT_THROW(assemble_column(ctx, {run::FieldSource::Resid, 9, 0}), std::logic_error);
  run::AssemblyContext zero = ctx;
  // Splitting a slot divides by slot_width, so a width of zero must be refused before the
  // arithmetic.
  zero.slot_width = 0;
  EXPECT_THROW(assemble_column(zero, {run::FieldSource::Pred, 0, 0}), std::logic_error);
}

TEST(OutputColumns, PreparedFields) {
  arrow::OwnedArray preds = run::float_column_from_options(std::vector<std::optional<double>>{1.0, std::nullopt, NAN});
  arrow::OwnedArray names =
      run::string_column_from_options(std::vector<std::optional<std::string>>{"a", std::nullopt, "b"});
  run::Choices choices;
  // The choices hold the addresses of the two arrays, which must stay alive and unmoved while
  // columns are assembled.
  choices.pred_selected = {&preds};
  choices.selected = {&names};
  const std::vector<const stream::OutputRows*> none;
  run::AssemblyContext ctx = context(3, none);
  ctx.choices = &choices;
  const arrow::OwnedArray p = assemble_column(ctx, {run::FieldSource::PredSelected, 0, 0});
  // A prepared column keeps its own validity: the NaN stays valid, unlike one read through Pred
  // from a block. The block list is empty, as these sources need none.
  EXPECT_TRUE(p.is_valid(0) && !p.is_valid(1) && p.is_valid(2) && std::isnan(p.f64[2]));
  const arrow::OwnedArray s = assemble_column(ctx, {run::FieldSource::Selected, 0, 0});
  EXPECT_EQ(s.str_at(2), "b");
  EXPECT_FALSE(s.is_valid(1));
  // No averaged column was put into the choices, and asking for it throws.
  EXPECT_THROW(assemble_column(ctx, {run::FieldSource::PredAveraged, 0, 0}), std::logic_error);
}

TEST(FrameColumns, NullRulesAndLabels) {
  const std::vector<double> v = {1.0, NAN, kInf};
  run::NullableF64Builder nan_rule, finite_rule;
  // This rule makes only NaN null and lets infinity through, while the next one nulls both. Null
  // slots from these builders hold 0.0, not the NaN used in the assembled columns.
  extend_nan_as_null(v, nan_rule);
  extend_finite_or_null(v, finite_rule);
  const arrow::OwnedArray a = std::move(nan_rule).finish();
  const arrow::OwnedArray b = std::move(finite_rule).finish();
  EXPECT_EQ(floats(a), (std::vector<std::optional<double>>{1.0, std::nullopt, kInf}));
  EXPECT_EQ(floats(b), (std::vector<std::optional<double>>{1.0, std::nullopt, std::nullopt}));
  EXPECT_EQ(a.f64[1], 0.0);
  EXPECT_EQ(b.f64[2], 0.0);

  struct Row {
    std::optional<std::vector<double>> rcov;
  };
  const std::vector<Row> rows = {{std::vector<double>{1.0}}, {std::nullopt}, {std::vector<double>{NAN, 2.0}}};
  // The row type is the caller's own; the column is built through the getter, and an empty
  // optional becomes a null list.
  const run::NamedArray col = run::rcov_list_column("rcov", rows, [](const Row& r) { return r.rcov; });
  EXPECT_EQ(col.name, "rcov");
  EXPECT_TRUE(col.array.is_valid(0) && !col.array.is_valid(1) && col.array.is_valid(2));
  // Row 0 supplies item 0 and the null row supplies none, so item 1 is the NaN of the third row: a
  // null item inside a list that is itself valid.
  EXPECT_FALSE(col.array.children[0].is_valid(1));

  spec::Spec ridge = spec::read_one_spec(R"({"name": "r", "model": {"type": "ew_ridge"}, "features": ["x1", "x2"], "targets": ["y1", "y2"]})");
  spec::Spec cov = spec::read_one_spec(R"({"name": "c", "model": {"type": "ew_cov"}, "features": ["x1", "x2"], "targets": ["y1"]})");
  // The ridge labels start with an intercept ahead of the features. The ew_cov spec gets neither
  // an intercept nor target labels, even though its text names a target.
  EXPECT_EQ(run::coef_labels(ridge), std::make_pair(std::vector<std::string>{"intercept", "x1", "x2"},
                                                    std::vector<std::string>{"y1", "y2"}));
  EXPECT_EQ(run::coef_labels(cov), std::make_pair(std::vector<std::string>{"x1", "x2"}, std::vector<std::string>{}));
}

TEST(OutputColumns, AddressesOfTheOutputIndex) {
  const spec::OutputSource m = spec::OutputSource::metric_of(spec::MetricKind::HitRate, 5);
  const run::FieldAddress a = run::field_address(m);
  EXPECT_EQ(a.source, run::FieldSource::Metric);
  EXPECT_EQ(a.slot, 5u);
  // The metric kind becomes the sub-index, the part number u in the slot arithmetic, while the
  // slot passes through unchanged.
  EXPECT_EQ(a.sub_index, 2u);
  EXPECT_EQ(run::field_address(spec::OutputSource::conformal_of(spec::ConformalPart::Hi, 1)).sub_index, 1u);
  EXPECT_EQ(run::field_address(spec::OutputSource::of(spec::OutputSource::Kind::ModelStr, 0)).source,
            run::FieldSource::Label);
  // This pins the enumerator's numeric value, so adding or moving entries ahead of it in
  // FieldSource makes the test fail.
  EXPECT_EQ(static_cast<int>(run::field_address(spec::OutputSource::of(spec::OutputSource::Kind::ModelBool, 0)).source),
            23);
}

}  // namespace
}  // namespace kestrune::bank
