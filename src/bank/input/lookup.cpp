// Finding a spec's column among the chunk's readings, and the text reading
// of a key, label or session column.
#include <algorithm>

#include <fmt/format.h>

#include "bank/input/extract.h"
#include "codec/unicode.h"
#include "spec/check/spec_check.h"

namespace kestrune::bank::input {

namespace {

using unicode::quoted;

// Builds the error once a search has found no usable reading. A column with at least one reading
// was present but read the wrong way, so it gets a schema mismatch naming what it is given as; a
// column with no reading at all gets the not-found error with the list of input columns.
Error lookup_failure(const ChunkColumns& cols, const spec::Spec& spec, std::string_view role,
                         std::string_view column, std::string_view expected) {
  // One column can have several readings, so this is a list of positions. The message names just
  // the first of them, and the emptiness test below must come before the call to front().
  std::span<const std::size_t> at = cols.positions(column);
  if (!at.empty()) {
    return Error{Error::Kind::SchemaMismatch, fmt::format("spec {}: {} column {} is given as {}, but a {} is read as {}",
                                                  quoted(spec.name), role, quoted(column),
                                                  cols.columns[at.front()].reading->word(), role, expected)};
  }
  // The kind's display puts "not found: " first: the text does not say it again.
  return Error::column_not_found(fmt::format("spec {}: {} column {}; the input has columns {}",
                                          quoted(spec.name), role, quoted(column),
                                          spec::quoted_list(cols.names)));
}

}  // namespace

// Returns the first reading, in position order, whose kind is in `accepts`; the order within
// `accepts` gives no preference. The pointer is borrowed from `cols`, so it must not outlive the
// readings held there. `role` and `expected` serve the error text alone.
Result<const ColumnReading*> find_spec_column(const ChunkColumns& cols, const spec::Spec& spec,
                                              std::string_view role, std::string_view column,
                                              std::span<const ColumnReading::Kind> accepts,
                                              std::string_view expected) {
  for (std::size_t p : cols.positions(column)) {
    const ColumnReading* r = cols.columns[p].reading.get();
    if (std::find(accepts.begin(), accepts.end(), r->kind()) != accepts.end()) return r;
  }
  return lookup_failure(cols, spec, role, column, expected);
}

Result<FoundClock> find_clock_column(const ChunkColumns& cols, const spec::Spec& spec,
                                     std::string_view column) {
  static constexpr ColumnReading::Kind kAccepts[] = {ColumnReading::Kind::Number,
                                                     ColumnReading::Kind::TemporalClock};
  KS_ASSIGN(const ColumnReading* const reading,
            find_spec_column(cols, spec, "clock", column, kAccepts, "a number or a temporal clock"));
  // The kind tells the caller which alternative of the reading's variant to take: ClockInstants
  // for Temporal, NumberReading for Numeric.
  return FoundClock{reading->kind() == ColumnReading::Kind::TemporalClock ? ClockKind::Temporal
                                                                         : ClockKind::Numeric,
                    reading};
}

Result<const ColumnReading*> find_key_column(const ChunkColumns& cols, const spec::Spec& spec,
                                             std::string_view role, std::string_view column) {
  // Two passes make an integer key win over text wherever each one stands. With readings in the
  // order Text, IntKey, a single loop accepting both would return the text; this returns the
  // integer key.
  for (std::size_t p : cols.positions(column)) {
    const ColumnReading* r = cols.columns[p].reading.get();
    if (r->kind() == ColumnReading::Kind::IntKey || r->kind() == ColumnReading::Kind::UIntKey) return r;
  }
  for (std::size_t p : cols.positions(column)) {
    const ColumnReading* r = cols.columns[p].reading.get();
    if (r->kind() == ColumnReading::Kind::Text) return r;
  }
  return lookup_failure(cols, spec, role, column, "text or an integer key");
}

// Builds the text reading of a key column, either written here or taken from the text form
// prepared with the input. `first_spec` and `first_role` only name the column's user in a refusal.
Result<ColumnReading> check_key_dtype(const arrow::ArrowFrame& frame, const arrow::ArrowColumn& column,
                                      std::string_view first_spec, std::string_view first_role) {
  auto refuse = [&](std::string_view why) {
    return Error::compute(fmt::format("spec {}: {} column {} has dtype {}, which cannot be used as a key: {}",
                                          quoted(first_spec), first_role, quoted(column.name),
                                          arrow::dtype_name(column.type), why));
  };
  ColumnReading out;
  if (arrow::engine_writes_text(column.type.id)) {
    out.value.emplace<TextReading>(read_text(column));
    return out;
  }
  // Every other dtype's text is the host library's own cast, made before
  // the run; its failure is reported here, at its turn.
  const arrow::HostText* host = frame.find_host_text(column.name);
  if (host == nullptr) return refuse("its text form was not prepared with the input");
  if (!host->column) return refuse(host->failure);
  // Readings are indexed by row position, so a text form of another length would not line up with
  // the column's rows, and read_text below is meant to take plain strings here.
  if (host->column->type.id != arrow::TypeId::String || host->column->length != column.length) {
    return refuse(fmt::format("its text form has dtype {} and {} rows", arrow::dtype_name(host->column->type),
                              host->column->length));
  }
  out.value.emplace<TextReading>(read_text(*host->column));
  return out;
}

}  // namespace kestrune::bank::input
