#pragma once
// The DataFrame library's side of a run: the input frame taken over through
// the Arrow C stream interface (with the text forms only the library can
// make), and Series and frames built from the engine's own Arrow arrays.
// Every function here needs the interpreter lock.
#include <Python.h>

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

// The Arrow PyCapsule pair ("arrow_schema", "arrow_array") of an export, as a
// 2-tuple. Each capsule releases what its consumer did not take.
Ref arrow_capsules(std::pair<ArrowSchema, ArrowArray>&& exported);

// A polars.Series named `name` holding `array` (its buffers move into the
// library through the C data interface).
Ref series_from_array(std::string_view name, arrow::OwnedArray&& array);

// Bank::output_frame: one struct Series per spec, named after it, in spec
// order, as a Python list.
Ref series_list(spec::SpecList specs, std::vector<arrow::OwnedArray>&& outputs);

// A polars.DataFrame of the named columns (each `height` long), through a
// struct Series and .struct.unnest().
Ref frame_from_columns(std::vector<bank::run::NamedArray>&& columns, std::size_t height);

}  // namespace kestrune::python
