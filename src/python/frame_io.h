#pragma once
// The DataFrame library's side of a run: the input frame taken over through
// the Arrow C stream interface (with the text forms only the library can
// make), and Series and frames built from the engine's own Arrow arrays.
// Every function here needs the interpreter lock.
#include <Python.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arrow/abi.h"
#include "arrow/export.h"
#include "arrow/import.h"
#include "bank/run/output_columns.h"
#include "python/boundary.h"
#include "spec/spec.h"
#include "spec/spec_list.h"

namespace kestrune::bank::run {
class Bank;
}  // namespace kestrune::bank::run

namespace kestrune::python {

// The input frame of a run over `df` (a polars.DataFrame): its columns
// drained from df.__arrow_c_stream__(), and for every column that one of
// `specs` reads as text and whose text only the library defines, the
// library's own non-strict cast to String (or the cast's failure text, with
// the library's kind prefix, kept for extraction to report at its turn).
// Raises TypeError (as PythonError) when df is not a polars.DataFrame; an
// unreadable Arrow stream is a Failure::message.
// The frame holds the library's buffers: drop it with the lock held.
arrow::ArrowFrame frame_from_polars(PyObject* df, spec::SpecList specs);

// The TypeError text for `obj` given where a polars.DataFrame is taken:
// "expected a polars DataFrame, got {type}", and for the frames a newcomer
// most often passes instead (a pandas DataFrame, a LazyFrame) how to get one.
std::string not_a_frame_text(PyObject* obj);

// Takes the Python exception being raised by the library and gives its text
// as the library writes it itself (some kinds put a word before the message).
std::string failure_text_of_current_exception();

// How an array is exported (arrow::export_arrow, or export_arrow_struct).
using Exporter = std::pair<ArrowSchema, ArrowArray> (*)(std::string_view, arrow::OwnedArray&&);
// The Arrow PyCapsule pair ("arrow_schema", "arrow_array") of `array`
// exported as a field named `name`, as a 2-tuple; each capsule releases what
// its consumer did not take. The capsules are made before the export: a
// failure at any allocation leaves `array` whole; once the pair is returned,
// its buffers are the capsules'.
Ref arrow_capsules(std::string_view name, arrow::OwnedArray& array, Exporter exporter = &arrow::export_arrow);

// The room an address-space limit leaves over what the process maps now;
// nullopt without a limit.
std::optional<std::size_t> address_space_room();

// What the DataFrame library maps beyond the bytes of its work (its
// allocator's fresh extents and metadata). Without a margin it ended the
// process at a few MiB of room; with 8 MiB it never did, in 3,300 tries of
// every entry at 6 to 40 MiB of room, 8 and 64 threads, Polars 1 and 2.
inline constexpr std::size_t kHostRoomMargin = std::size_t{8} << 20;

// The library ends the process when an allocation of its own fails, so work
// handed to it is checked first: under an address-space limit, raises
// MemoryError ("out of memory while allocating {describe()}") unless the room
// holds `bytes` and the margin. Without a limit it does nothing.
template <class Describe>
void check_host_room(std::size_t bytes, Describe&& describe) {
  const std::optional<std::size_t> room = address_space_room();
  if (room && (*room < kHostRoomMargin || *room - kHostRoomMargin < bytes))
    throw AllocationFailure("out of memory while allocating " + std::string(describe()));
}

// Bytes of `rows` rows at `per_row` bytes each; past the address space, all of it.
std::size_t bytes_of_rows(std::size_t rows, std::size_t per_row);

// Address space held back from a learning run for the library's import of
// its outputs. Taken before the run, it keeps the run from using that room,
// so a chunk whose outputs the import would have no room for fails before
// any stream learns (the bank as it was) instead of after (the bank
// stopped); given back just before the import. Holds nothing without an
// address-space limit.
class ImportRoom {
 public:
  ImportRoom() = default;
  ImportRoom(ImportRoom&& o) noexcept : at_(std::exchange(o.at_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}
  ImportRoom& operator=(ImportRoom&& o) noexcept {
    if (this != &o) {
      release();
      at_ = std::exchange(o.at_, nullptr);
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  ImportRoom(const ImportRoom&) = delete;
  ImportRoom& operator=(const ImportRoom&) = delete;
  ~ImportRoom() { release(); }

  // Gives the room back (again: nothing).
  void release() noexcept;

 private:
  friend ImportRoom reserve_import_room(const bank::run::Bank& bank, std::size_t rows, std::string_view method);
  void* at_ = nullptr;
  std::size_t bytes_ = 0;
};

// Under an address-space limit, reserves what the library copies when it
// imports `bank`'s outputs of a chunk of `rows` rows, as series_from_array
// counts it (from the specs' output layouts; texts at their longest), and
// the margin. MemoryError ("out of memory while allocating the Polars Series
// of {method}'s outputs") when the limit leaves no room for it. A stopped
// bank runs nothing, so nothing is reserved for it.
ImportRoom reserve_import_room(const bank::run::Bank& bank, std::size_t rows, std::string_view method);

// Raises the MemoryError being raised again as "out of memory while
// allocating {what}", the library's own as its cause.
[[noreturn]] void raise_named_memory_error(std::string_view what);

// Whether the exception being raised (it stays raised) is the panic of the
// library's binding layer on an object the interpreter could not make: it
// reports that MemoryError as unraisable and panics with this text instead.
bool null_object_panic();

// Whether the exception being raised (it stays raised) is the interpreter's
// own report of a call that failed with nothing raised: a SystemError "error
// return without exception set", or "... returned NULL without setting an
// exception". Python 3.11 loses an exception that a frame of Python code is
// raising when, as the frame is left, the frame object of its caller cannot
// be allocated: the caller then fails with nothing raised, and the
// interpreter says so. A SystemError of any other text is not this one.
bool lost_exception_report();

// Whether the exception being raised (it stays raised) is running out of
// memory as the library's and the interpreter's calls report it: a
// MemoryError, null_object_panic or lost_exception_report.
bool out_of_memory_raised();

// Runs `make`, which builds what `what` names ("the rows of ModelBank.coef"):
// running out of memory, in our allocations or in the interpreter's (whose
// MemoryError has no text, and which the library may report as a panic), is
// a MemoryError naming it. So is a call that failed with nothing raised, ours
// or one in Python code the call ran (which the interpreter reports as a
// SystemError of its own): the interpreter's calls fail so only where an
// allocation of theirs failed.
template <class Make>
auto naming_result(const char* what, Make&& make) -> decltype(make()) {
  try {
    return naming_allocation([what] { return what; }, std::forward<Make>(make));
  } catch (const PythonError&) {
    if (PyErr_Occurred() == nullptr || out_of_memory_raised()) raise_named_memory_error(what);
    throw;
  }
}

// Room for the library's text form of an input column: its own view layout
// (16 bytes a row) and text, which for the dtypes read this way is at most a
// few dozen bytes a value.
void check_text_room(PyObject* column, const std::string& name);

// A polars.Series named `name` holding `array` (its buffers move into the
// library through the C data interface). MemoryError when the address-space
// limit leaves no room for what the library copies of it. A struct whose
// fields the library's import would walk row by row (a list with nulls, a
// mostly null enum) is built by the library from its fields instead, the
// same Series without the walk; it fails as the whole import does, raising
// the library's or the interpreter's failure as it comes, with every
// exported array released once.
Ref series_from_array(std::string_view name, arrow::OwnedArray&& array);

// Bank::output_frame: one struct Series per spec, named after it, in spec
// order, as a Python list.
Ref series_list(spec::SpecList specs, std::vector<arrow::OwnedArray>&& outputs);

// A polars.DataFrame of the named columns (each `height` long), through a
// struct Series and .struct.unnest().
Ref frame_from_columns(std::vector<bank::run::NamedArray>&& columns, std::size_t height);

}  // namespace kestrune::python
