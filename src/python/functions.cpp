// The module-level functions: questions that need no bank.
#include "python/functions.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bank/persist/file_format.h"
#include "bank/stream/build_models.h"
#include "core/kernels/model_state.h"
#include "pool/pool.h"
#include "python/boundary.h"
#include "python/spec_text.h"
#include "spec/clock/clock_fields.h"
#include "spec/clock/duration.h"
#include "spec/kinds/kind_tag.h"
#include "spec/model_kind.h"
#include "spec/layout/output_index.h"
#include "spec/check/bank_specs.h"
#include "spec/spec.h"
#include "spec/spec_api.h"

namespace kestrune::python {
namespace {

// native_version hands this text to the Python package, which compares it with its own version, so
// the two have to change together.
constexpr std::string_view kNativeVersion = "0.13.0";
// Only reported from here; nothing in the module cuts by it. An input of 250,000 rows cut by this
// number arrives as chunks of 100,000, 100,000 and 50,000 rows.
constexpr std::int64_t kDefaultChunkRows = 100000;

// The one argument of a single-parameter function.
PyObject* one_arg(std::string_view function, const char* param, PyObject* const* args,
                  Py_ssize_t nargs, PyObject* kwnames) {
  // The array backs the names that Params refers to, so it has to outlive the parse_args call.
  const std::array<const char*, 1> names = {param};
  std::array<PyObject*, 1> out{};
  // The 1 is how many parameters are required, here the only one, which is why out[0] is used
  // below without a null test. The pointer is not a new reference: the caller of the Python
  // function keeps the argument alive for the length of the call, and nothing here may release it.
  parse_args(Params{function, names, 1}, args, nargs, kwnames, out);
  return out[0];
}

// Throws, so it may be used only under guarded, as every use here is: a C++ exception must not
// unwind into the interpreter's C code.
[[noreturn]] void raise_message(std::string text) { throw Failure::message(std::move(text)); }

// ---- constants -----------------------------------------------------------------

PyObject* native_version(PyObject*, PyObject*) {
  // release() passes the new reference to the interpreter as the result of the call; a Ref still
  // holding it would drop it as the lambda ends.
  return guarded([] { return py_str(kNativeVersion).release(); });
}

PyObject* schema_version(PyObject*, PyObject*) {
  // Read from the model state's own constant instead of a copy kept here, so the number reported
  // cannot drift from the one the core code is built with.
  return guarded([] { return py_int(core::kModelStateSchema).release(); });
}

PyObject* default_chunk_rows(PyObject*, PyObject*) {
  return guarded([] { return py_int(kDefaultChunkRows).release(); });
}

PyObject* model_kinds(PyObject*, PyObject*) {
  return guarded([] {
    // PyList_New leaves its slots null, so every index has to be filled before the list is let
    // out. If making a text throws halfway, the Ref drops the list, and the interpreter skips the
    // null slots as it frees it.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(spec::kModelKindCount)));
    // The index is cast straight to a tag, which holds only while the tags run from 0 to
    // kModelKindCount - 1 without a gap. A kind added within that range is listed with no change
    // here.
    for (std::size_t i = 0; i < spec::kModelKindCount; ++i)
      list_set(list.get(), i, py_str(spec::type_word_of(static_cast<spec::ModelKindTag>(i))));
    return list.release();
  });
}

// Builds the bank pool when no call has yet; a bad KESTRUNE_MAX_THREADS is
// refused each time while the pool is not built.
PyObject* thread_pool_size(PyObject*, PyObject*) {
  return guarded([] {
    // Asking for the pool is what builds it. Code that must not start threads asks
    // pool::built_bank_pool instead, as the ModelBank deallocator does, and gets null when there
    // is none.
    auto pool = pool::bank_pool();
    if (!pool.ok()) raise_message(pool.error().display());
    // A null from this call comes with its Python exception set, which is how the interpreter
    // expects a failed call to return.
    return PyLong_FromSize_t(pool.value()->thread_count());
  });
}

// ---- specs -------------------------------------------------------------------

// [(type key, [parameter names])], in table order.
Ref clock_field_list(std::span<const spec::ClockFieldEntry> table) {
  // The flat table is first gathered into one row per type key, so a key with two parameters gives
  // a single tuple holding a list of two names, not two tuples.
  const std::vector<spec::ClockFieldRow> rows = spec::clock_field_table(table);
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Ref row = Ref::steal(PyTuple_New(2));
    tuple_set(row.get(), 0, py_str(rows[i].type_key));
    tuple_set(row.get(), 1, py_str_list(rows[i].names));
    // The row goes into the list only once both its slots are filled, and the move gives the list
    // the sole reference. A failure before this line frees the row through its Ref and the list
    // through its own.
    list_set(list.get(), i, std::move(row));
  }
  return list;
}

PyObject* spec_clock_fields(PyObject*, PyObject*) {
  return guarded([] {
    Ref pair = Ref::steal(PyTuple_New(2));
    // The position is the contract: parameters measured in clock units come first and rates
    // second, and nothing in the result labels them. Swapping the two lines would make a caller
    // take durations where a temporal clock refuses them.
    tuple_set(pair.get(), 0, clock_field_list(spec::kClockUnitFields));
    tuple_set(pair.get(), 1, clock_field_list(spec::kClockRateFields));
    return pair.release();
  });
}

// A spec that passed the checks, with the decay grid they settled.
struct CheckedSpec {
  // The very object that the checks ran on, not a second parse of the text.
  spec::Spec spec;
  // Kept beside the spec because the field names, the output index and the coefficient fields are
  // all worked out from both; the spec alone is not enough for those calls.
  std::vector<spec::DecayInstance> decays;
};

// Reads `spec_json` and runs on it the checks a bank of that one spec runs;
// the first failure is raised as ValueError.
CheckedSpec checked_spec(std::string_view function, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  // The last argument is false for a single spec object; the ModelBank constructor passes true for
  // its list of specs.
  std::string_view text =
      arg_spec_text(one_arg(function, "spec_json", args, nargs, kwnames), function, "spec_json", false);
  // The decays stay empty until the checks pass. A refusal throws out of this function, so no
  // caller sees a spec without its settled grid.
  CheckedSpec out{parse_spec_json(text), {}};
  // The model checks are handed in from the bank's stream code, so a spec is judged here by the
  // same ones a bank applies, without a bank being made.
  auto prepared = spec::check_lone_spec(out.spec, bank::stream::described_model_checks());
  if (!prepared.ok()) raise_message(std::move(prepared).error().message);
  // Reached only after ok() was tested, since raise_message does not return; value() may be read
  // only then. The grid is moved, as prepared is not used again.
  out.decays = std::move(prepared.value().decays);
  return out;
}

// The signature line, the "--" and the blank line are the form from which CPython takes
// __text_signature__, leaving the rest as __doc__. Without them inspect.signature finds no
// signature. The parameter name has to match the one given to one_arg, or help would show a
// keyword that the call refuses.
constexpr const char* kValidateSpecDoc =
    "validate_spec(spec_json)\n--\n\n"
    "Fills, validates and builds a single spec as the bank does.\n\n"
    "`spec_json` is one spec as a JSON object (the bank takes a list of them). Returns None; "
    "raises ValueError with the reason the spec is refused.";
constexpr const char* kSpecOutputFieldsDoc =
    "spec_output_fields(spec_json)\n--\n\n"
    "The output field names of a spec, without building a bank.\n\n"
    "`spec_json` is one spec as a JSON object; a refused spec raises ValueError as "
    "validate_spec does.";
constexpr const char* kSpecOutputIndexDoc =
    "spec_output_index(spec_json)\n--\n\n"
    "The output index as JSON: one object per output field with the machine values its "
    "name encodes. The Python side turns it into a DataFrame.\n\n"
    "`spec_json` is one spec as a JSON object; a refused spec raises ValueError as "
    "validate_spec does.";
constexpr const char* kSpecCoefFieldsDoc =
    "spec_coef_fields(spec_json)\n--\n\n"
    "Every coefficient of a spec's output as JSON: the `coef` field and position it sits at, "
    "the column name unnesting gives it, and its machine values.\n\n"
    "`spec_json` is one spec as a JSON object; a refused spec raises ValueError as "
    "validate_spec does.";

PyObject* validate_spec(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    // The result is dropped on purpose: a refused spec has already thrown, so coming back at all
    // is the answer.
    checked_spec("validate_spec", args, nargs, kwnames);
    // The macro returns from the lambda, and guarded passes the None on.
    Py_RETURN_NONE;
  });
}

PyObject* spec_output_fields(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guarded([&] {
    const CheckedSpec c = checked_spec("spec_output_fields", args, nargs, kwnames);
    return py_str_list(spec::output_fields(c.spec, c.decays)).release();
  });
}

PyObject* spec_output_index(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guarded([&] {
    const CheckedSpec c = checked_spec("spec_output_index", args, nargs, kwnames);
    // Only the making of the text is named in an out-of-memory error. The checks stay outside, so
    // running out of memory during them is not blamed on the index.
    return naming_allocation([] { return "the output index text"; }, [&] {
      return py_str(spec::write_output_index_json(spec::output_index(c.spec, c.decays))).release();
    });
  });
}

PyObject* spec_coef_fields(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guarded([&] {
    const CheckedSpec c = checked_spec("spec_coef_fields", args, nargs, kwnames);
    // Wraps the coefficient list, its JSON and the Python copy of it together, so running out in
    // any of the three gives the same name.
    return naming_allocation([] { return "the coefficient fields text"; }, [&] {
      return py_str(spec::write_coef_fields_json(spec::coef_fields(c.spec, c.decays))).release();
    });
  });
}

// ---- durations and paths -----------------------------------------------------

PyObject* parse_duration(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    std::string_view text = arg_str(one_arg("parse_duration", "text", args, nargs, kwnames), "text");
    // The length is a whole number of nanoseconds: "10m" gives 600000000000 and "1h30m" gives
    // 5400000000000.
    auto r = spec::parse_duration_ns(text);
    if (!r.ok()) raise_message(std::move(r).error().message);
    return py_int(r.value()).release();
  });
}

PyObject* format_duration(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    // Taken as a signed 64-bit count, whose largest value, 9223372036854775807 ns, is about 292
    // years.
    std::int64_t ns = arg_i64(one_arg("format_duration", "ns", args, nargs, kwnames), "ns");
    return py_str(spec::format_duration_ns(ns)).release();
  });
}

PyObject* format_of_path(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    std::string_view path = arg_str(one_arg("format_of_path", "path", args, nargs, kwnames), "path");
    auto r = bank::persist::file_format_of_path(path);
    // The reason comes from the extension table's own code, so the list of known extensions in the
    // message needs no upkeep here.
    if (!r.ok()) raise_message(std::move(r).error().message);
    return py_str(r.value()).release();
  });
}

// ---- the table -----------------------------------------------------------------

PyMethodDef function_defs[] = {
    noargs_method("native_version", native_version,
                  "native_version()\n--\n\n"
                  "Version of the compiled module; the Python package checks it against its own."),
    noargs_method("schema_version", schema_version,
                  "schema_version()\n--\n\n"
                  "Version of the bank state-file schema."),
    noargs_method("thread_pool_size", thread_pool_size,
                  "thread_pool_size()\n--\n\n"
                  "Size of the bank thread pool.\n\n"
                  "The pool is built at the first bank call from KESTRUNE_MAX_THREADS (unset or 0: one "
                  "thread per core) and never resized; calling this builds it if nothing has yet. Threads "
                  "the system refused, or that failed to start, while it was built are not started later: "
                  "restart the process to get them. The "
                  "DataFrame library's own pool is separate and sized by that library's own setting. "
                  "Raises ValueError when the variable is set to anything but a non-negative integer, and "
                  "MemoryError when the pool cannot be built: under an address-space limit that leaves no "
                  "room for one thread, at every call until the limit is raised or room is given back."),
    noargs_method("model_kinds", model_kinds,
                  "model_kinds()\n--\n\n"
                  "Every model this build can construct, as spec `type` names."),
    kw_method("validate_spec", validate_spec, kValidateSpecDoc),
    kw_method("parse_duration", parse_duration,
              "parse_duration(text)\n--\n\n"
              "Length in nanoseconds of a duration text such as \"10m\" or \"1h30m\".\n\n"
              "Raises ValueError saying what is wrong with the text."),
    kw_method("format_duration", format_duration,
              "format_duration(ns)\n--\n\n"
              "The text a duration of `ns` nanoseconds is written as, such as \"10m\"."),
    noargs_method("spec_clock_fields", spec_clock_fields,
                  "spec_clock_fields()\n--\n\n"
                  "The spec parameters tied to the clock, as a pair of lists of (key, names).\n\n"
                  "The first lists the parameters measured in clock units, which take a duration "
                  "under a temporal clock; the second the rates per clock unit, which a temporal clock "
                  "refuses. The key is \"*\" for the parameters every spec shares and the model "
                  "`type` for the rest."),
    kw_method("format_of_path", format_of_path,
              "format_of_path(path)\n--\n\n"
              "Name of the file format the path's extension says it is: \"parquet\", \"ipc\", "
              "\"csv\" or \"ndjson\".\n\n"
              "Raises ValueError naming the extensions that are known. This is the one extension "
              "table; every reader and writer asks it."),
    noargs_method("default_chunk_rows", default_chunk_rows,
                  "default_chunk_rows()\n--\n\n"
                  "The bank's `chunk_rows` when a caller does not give one: the rows the Python "
                  "package cuts a long input into. A ModelBank itself takes chunks as they come."),
    kw_method("spec_output_fields", spec_output_fields, kSpecOutputFieldsDoc),
    kw_method("spec_output_index", spec_output_index, kSpecOutputIndexDoc),
    kw_method("spec_coef_fields", spec_coef_fields, kSpecCoefFieldsDoc),
};

}  // namespace

// The table has no null record at its end, unlike the ModelBank method table, so it has to be
// walked by the span's length. Passing its data() to an interpreter call that looks for a
// terminator would read past the array.
std::span<PyMethodDef> module_function_defs() { return function_defs; }

}  // namespace kestrune::python
