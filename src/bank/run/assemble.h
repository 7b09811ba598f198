#pragma once
// Output assembly: a spec's output blocks scattered back to chunk order as
// one struct array with a field per output-index entry. Assembly runs in two
// phases, because a comparison spec learns from the residuals of two other
// specs' outputs in the same chunk: the ordinary specs first, then, once
// their arrays stand and the comparison specs have learned from them, the
// comparison specs.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "arrow/alloc.h"
#include "arrow/export.h"
#include "bank/run/bank.h"
#include "bank/run/output_columns.h"
#include "pool/iface.h"
#include "bank/stream/rows.h"
#include "codec/result.h"
#include "spec/layout/layout.h"
#include "spec/layout/plan.h"
#include "spec/spec.h"

namespace kestrune::bank::run {

// The selected and averaged predictions of a spec's outputs, per target and
// chunk row.
struct Choices {
  std::vector<std::vector<std::optional<double>>> pred_selected;
  std::vector<std::vector<std::optional<std::string>>> selected;
  std::vector<std::vector<std::optional<double>>> pred_averaged;
};
Choices choose_predictions(const spec::Spec& spec, const spec::SpecPlan& plan, std::size_t rows,
                           std::span<const stream::OutputRows> outputs);

// One spec's struct array of `rows` rows.
arrow::OwnedArray assemble_spec(const spec::Spec& spec, const spec::SpecPlan& plan, std::size_t rows,
                                    std::span<const stream::OutputRows> outputs, pool::Pool& pool);

// Assembles every spec of the phase (phase two: the comparison specs;
// phase one: the others) into its slot, specs in parallel.
void assemble_phase(bool phase_two, std::span<const PerSpec> specs, std::size_t rows,
                    std::span<const std::vector<stream::OutputRows>> outputs,
                    std::vector<std::optional<arrow::OwnedArray>>& slots, pool::Pool& pool);

// A field of a side's phase-one array as floats, nulls as NaN; or the
// refusal naming the comparison spec.
Result<std::vector<double>> resolve_comparison_field(
    const std::vector<std::optional<arrow::OwnedArray>>& slots, std::size_t side, const spec::Spec& spec,
    const std::string& field);

// The target columns of a comparison spec in its grouped row order: per
// target, |resid of side b| - |resid of side a|.
Result<std::vector<arrow::EngineVec<double>>> comparison_sources(
    const spec::Spec& spec, std::size_t a, std::size_t b,
    const std::vector<std::optional<arrow::OwnedArray>>& slots,
    const std::optional<std::span<const std::uint64_t>>& order);

}  // namespace kestrune::bank::run
