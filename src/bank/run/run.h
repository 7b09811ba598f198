#pragma once
// A bank's two runs over one chunk. The learning run extracts every spec's
// columns, splits them by group key, learns each (spec, group) on its
// stream on the bank pool, assembles one struct array per spec and closes
// the groups a "monotone" spec has passed. The scoring run takes the same
// road without learning and changes nothing.
//
// A run either returns every spec's array or fails with one message. It
// takes what it can know it needs (its output blocks and columns) before any
// row is learned. A failure found before any row is learned, a failed
// allocation included, leaves the bank as it was; any failure after that
// (learning, assembly, closing, handing back) stops the bank for good, since
// its state then holds rows whose output was never returned.
//
// Each run is its list of stages; the stages live beside it, by group:
// run_inputs.h (entry, split, gather, inputs, contexts, comparison
// targets), run_monotone.h, run_streams.h (lookups, new streams, task order,
// phases and jobs), run_process.h (learning, scoring, notices),
// run_outputs.h (blocks, assembly, hand-back) and run_timing.h.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/export.h"
#include "arrow/import.h"
#include "bank/run/bank.h"
#include "bank/input/extract.h"
#include "pool/iface.h"
#include "codec/result.h"

namespace kestrune::bank::run {

// Bank::fit_predict: one struct array per spec, in spec order, one row per
// input row; `row_base` numbers the chunk's first row in messages.
Result<std::vector<arrow::OwnedArray>> fit_predict(Bank& bank, const arrow::ArrowFrame& frame, std::uint64_t row_base);
// Bank::predict: the same, scored against what the bank has learned.
Result<std::vector<arrow::OwnedArray>> predict(const Bank& bank, const arrow::ArrowFrame& frame, std::uint64_t row_base);

// The Arrow forms: rows numbered from 0, the frame read on the pool first,
// so a stopped bank is refused after the frame's own refusals.
Result<std::vector<arrow::OwnedArray>> fit_predict_arrow(Bank& bank, const arrow::ArrowFrame& frame);
Result<std::vector<arrow::OwnedArray>> predict_arrow(const Bank& bank, const arrow::ArrowFrame& frame);

// The runs on columns extracted already, handed to the bank pool.
Result<std::vector<arrow::OwnedArray>> run_fit_on_bank_pool(Bank& bank, const input::ChunkColumns& chunk);
Result<std::vector<arrow::OwnedArray>> run_predict_on_bank_pool(const Bank& bank, const input::ChunkColumns& chunk);

// The run bodies, with their parallel steps on `pool`.
Result<std::vector<arrow::OwnedArray>> run_fit(Bank& bank, const input::ChunkColumns& chunk, pool::Pool& pool);
Result<std::vector<arrow::OwnedArray>> run_predict(const Bank& bank, const input::ChunkColumns& chunk, pool::Pool& pool);

}  // namespace kestrune::bank::run
