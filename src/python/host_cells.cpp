#include "python/host_cells.h"

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/export.h"
#include "arrow/import.h"
#include "python/bank_queries.h"
#include "python/boundary.h"
#include "python/frame_io.h"
#include "python/spec_text.h"
#include "spec/layout/layout.h"

namespace kestrune::python {
namespace {

using Type = arrow::OwnedArray::Type;

// The field types of the runs' outputs.
constexpr Type kOutputTypes[] = {Type::F64, Type::Bool, Type::I32, Type::I64, Type::Str, Type::ListF64, Type::Enum};

// An output array of `type`, `rows` long (up to 3): a short text and longer
// ones (a view holds 12 bytes in place), an empty list and longer ones, and
// with `nulls` its middle row null and a null list item.
arrow::OwnedArray sample_array(Type type, std::size_t rows, bool nulls) {
  arrow::OwnedArray a;
  a.type = type;
  a.length = rows;
  switch (type) {
    case Type::F64:
      for (std::size_t i = 0; i < rows; ++i) a.f64.push_back(0.5 + static_cast<double>(i));
      break;
    case Type::Bool: a.bits.assign((rows + 7) / 8, 0b101); break;
    case Type::I32:
      for (std::size_t i = 0; i < rows; ++i) a.i32.push_back(static_cast<std::int32_t>(i));
      break;
    case Type::I64:
      for (std::size_t i = 0; i < rows; ++i) a.i64.push_back(static_cast<std::int64_t>(i));
      break;
    case Type::Str: {
      a.offsets.push_back(0);
      for (std::size_t i = 0; i < rows; ++i) {
        const std::string_view text = i == 0 ? "a" : "a text longer than a view holds";
        a.chars.insert(a.chars.end(), text.begin(), text.end());
        a.offsets.push_back(static_cast<std::int64_t>(a.chars.size()));
      }
      break;
    }
    case Type::ListF64: {
      // Row i holds i items.
      std::size_t items = 0;
      a.offsets.push_back(0);
      for (std::size_t i = 0; i < rows; ++i) a.offsets.push_back(static_cast<std::int64_t>(items += i));
      arrow::OwnedArray item = sample_array(Type::F64, items, false);
      if (nulls && items > 1) {
        const std::vector<std::uint8_t> valid = {1, 0, 1};
        arrow::set_validity_from_bytes(item, valid.data(), items);
      }
      a.children.push_back(std::move(item));
      break;
    }
    case Type::Enum:
      for (std::size_t i = 0; i < rows; ++i) a.keys.push_back(static_cast<std::uint32_t>(i % 3));
      a.categories.assign(std::begin(spec::kWithheldReasons), std::end(spec::kWithheldReasons));
      break;
    case Type::Null: a.null_count = rows; return a;
    case Type::Struct: break;
  }
  if (nulls && rows > 1) {
    std::vector<std::uint8_t> valid(rows, 1);
    valid[1] = 0;
    arrow::set_validity_from_bytes(a, valid.data(), rows);
  }
  return a;
}

// Every output Series shape: each field type alone (the sampler's columns)
// and all in one struct (a spec's output, a last_row), empty, whole and with
// nulls. (A struct's fields renamed, as last_row puts back names that cannot
// cross the Arrow interface, is left out: the library runs it through its
// query engine, whose making starts its thread pool.)
void make_output_cells() {
  struct Shape {
    std::size_t rows;
    bool nulls;
  };
  for (const Shape shape : {Shape{0, false}, Shape{2, false}, Shape{3, true}}) {
    std::vector<std::string> names;
    std::vector<arrow::OwnedArray> fields;
    for (const Type type : kOutputTypes) {
      series_from_array("c", sample_array(type, shape.rows, shape.nulls));
      names.push_back("c" + std::to_string(names.size()));
      fields.push_back(sample_array(type, shape.rows, shape.nulls));
    }
    series_from_array("s", arrow::OwnedArray::struct_of(std::move(names), std::move(fields), shape.rows));
  }
  // A struct with a mostly null enum, which the library builds from a null
  // column, a cast and a scatter: one valid row in four.
  arrow::OwnedArray sparse = sample_array(Type::Enum, 4, false);
  const std::vector<std::uint8_t> one_valid = {0, 0, 1, 0};
  arrow::set_validity_from_bytes(sparse, one_valid.data(), 4);
  std::vector<arrow::OwnedArray> fields;
  fields.push_back(std::move(sparse));
  series_from_array("s", arrow::OwnedArray::struct_of({"c0"}, std::move(fields), 4));
}

// A frame read as a run reads one: its Arrow stream, and a column whose text
// only the library writes (a date group) cast to its text.
void make_input_cells(PyObject* pl) {
  Ref x = series_from_array("x", sample_array(Type::F64, 2, false));
  Ref days = series_from_array("d", sample_array(Type::I32, 2, false));
  Ref date_type = attr(pl, "Date");
  Ref d = Ref::steal(PyObject_CallMethod(days.get(), "cast", "O", date_type.get()));
  Ref columns = Ref::steal(PyList_New(2));
  list_set(columns.get(), 0, std::move(x));
  list_set(columns.get(), 1, std::move(d));
  Ref frame_type = attr(pl, "DataFrame");
  Ref df = Ref::steal(PyObject_CallFunctionObjArgs(frame_type.get(), columns.get(), nullptr));
  const std::vector<spec::Spec> specs = parse_specs_json(
      R"([{"name": "c", "model": {"type": "ew_cov"}, "features": ["x"], "group": "d", "halflife": 5}])");
  const arrow::ArrowFrame frame = frame_from_polars(df.get(), specs);
}

}  // namespace

void make_host_cells() {
  PyObject* name = PyUnicode_FromString("polars");
  PyObject* pl = name != nullptr ? PyImport_GetModule(name) : nullptr;
  Py_XDECREF(name);
  if (pl == nullptr) {
    // Not imported (or the lookup found no memory): nothing of it to make.
    PyErr_Clear();
    return;
  }
  Ref polars = Ref::steal(pl);
  try {
    make_output_cells();
    make_report_frame_cells();
    make_input_cells(polars.get());
  } catch (const PythonError&) {
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0 || PyErr_ExceptionMatches(PyExc_SystemExit) != 0)
      throw;
    PyErr_Clear();
  } catch (const Failure&) {
    // The library refused a sample (not the shapes this module was built
    // for): the first calls make what they reach, and say what they meet.
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace kestrune::python
