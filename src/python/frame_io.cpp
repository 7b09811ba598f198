#include "python/frame_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <memory>
#include <tuple>

#include <fmt/format.h>

#include "arrow/alloc.h"
#include "bank/input/extract.h"
#include "bank/run/bank.h"
#include "codec/unicode.h"
#include "core/kernels/checked.h"
#include "core/kernels/keyed_hash.h"
#include "spec/kinds/learners_options.h"

namespace kestrune::python {

namespace {

Ref import_module(const char* name) { return Ref::steal(PyImport_ImportModule(name)); }

Ref call_method0(PyObject* obj, const char* name) {
  Ref m = attr(obj, name);
  return Ref::steal(PyObject_CallNoArgs(m.get()));
}

std::string str_of(PyObject* obj) {
  Ref s = Ref::steal(PyObject_Str(obj));
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(s.get(), &size);
  if (text == nullptr) throw PythonError{};
  return std::string(text, static_cast<std::size_t>(size));
}

// Takes the ArrowArrayStream out of an "arrow_array_stream" capsule (the
// capsule is left holding a released stream).
ArrowArrayStream take_stream(PyObject* capsule) {
  auto* p = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
  if (p == nullptr) throw PythonError{};
  ArrowArrayStream s = *p;
  p->release = nullptr;
  return s;
}

}  // namespace

std::string failure_text_of_current_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  Py_XDECREF(trace);
  Ref t = Ref::borrow(type);
  Py_XDECREF(type);
  Ref v = Ref::borrow(value);
  Py_XDECREF(value);
  std::string kind;
  if (t && PyType_Check(t.get())) {
    Ref n = Ref::steal(PyType_GetName(reinterpret_cast<PyTypeObject*>(t.get())));
    kind = str_of(n.get());
  }
  std::string prefix;
  if (kind == "ColumnNotFoundError") prefix = "not found: ";
  else if (kind == "DuplicateError") prefix = "duplicate: ";
  else if (kind == "NoDataError") prefix = "no data: ";
  else if (kind == "SchemaFieldNotFoundError" || kind == "StructFieldNotFoundError") prefix = "field not found: ";
  else if (kind == "ShapeError") prefix = "lengths don't match: ";
  else if (kind == "StringCacheMismatchError") prefix = "string caches don't match: ";
  return prefix + (v ? str_of(v.get()) : std::string());
}

namespace {

// Room for the library's export of the input frame, which first makes one
// chunk of every column it holds in several (a copy of each such column).
void check_export_room(PyObject* df) {
  if (!address_space_room()) return;
  const auto what = [] { return std::string("Polars' export of the input frame"); };
  check_host_room(0, what);  // the least any call into the library needs
  Ref columns = call_method0(df, "get_columns");
  const Py_ssize_t n = PyList_Size(columns.get());
  if (n < 0) throw PythonError{};
  std::size_t bytes = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* column = PyList_GetItem(columns.get(), i);  // borrowed
    Ref chunks = call_method0(column, "n_chunks");
    const long long count = PyLong_AsLongLong(chunks.get());
    if (count == -1 && PyErr_Occurred()) throw PythonError{};
    if (count <= 1) continue;
    Ref size = call_method0(column, "estimated_size");
    const std::size_t column_bytes = PyLong_AsSize_t(size.get());
    if (column_bytes == static_cast<std::size_t>(-1) && PyErr_Occurred()) throw PythonError{};
    bytes += column_bytes;
  }
  check_host_room(bytes, what);
}

// The library's text form of one column: df.get_column(name).cast(String,
// strict=False), or the cast's failure text.
arrow::HostText host_text_of(PyObject* df, PyObject* pl, const std::string& name) {
  Ref py_name = py_str(name);
  Ref column = Ref::steal(PyObject_CallMethod(df, "get_column", "O", py_name.get()));
  check_text_room(column.get(), name);
  Ref string_type = attr(pl, "String");
  Ref cast = attr(column.get(), "cast");
  Ref args = Ref::steal(PyTuple_Pack(1, string_type.get()));
  Ref kwargs = Ref::steal(PyDict_New());
  if (PyDict_SetItemString(kwargs.get(), "strict", Py_False) != 0) throw PythonError{};
  PyObject* cast_result = PyObject_Call(cast.get(), args.get(), kwargs.get());
  arrow::HostText out;
  if (cast_result == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PythonError{};
    out.failure = failure_text_of_current_exception();
    return out;
  }
  Ref cast_column = Ref::steal(cast_result);
  Ref capsule = call_method0(cast_column.get(), "__arrow_c_stream__");
  ArrowArrayStream stream = take_stream(capsule.get());
  try {
    out.column = arrow::import_arrow_column(stream, name);
  } catch (const arrow::ArrowImportError& e) {
    throw Failure::message(fmt::format("the input frame could not be read: {}", e.what()));
  }
  return out;
}

void destroy_schema_capsule(PyObject* capsule) {
  auto* s = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, "arrow_schema"));
  if (s == nullptr) {
    PyErr_Clear();
    return;
  }
  if (s->release != nullptr) s->release(s);
  delete s;
}

void destroy_array_capsule(PyObject* capsule) {
  auto* a = static_cast<ArrowArray*>(PyCapsule_GetPointer(capsule, "arrow_array"));
  if (a == nullptr) {
    PyErr_Clear();
    return;
  }
  if (a->release != nullptr) a->release(a);
  delete a;
}

// __arrow_c_array__(requested_schema=None) of a one-use holder: returns the
// capsule pair it was made with (its `self`).
PyObject* return_capsules(PyObject* self, PyObject* /*args*/, PyObject* /*kwargs*/) {
  Py_INCREF(self);
  return self;
}

PyMethodDef g_arrow_c_array_def = {
    "__arrow_c_array__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&return_capsules)),
    METH_VARARGS | METH_KEYWORDS, nullptr};

// An object whose __arrow_c_array__ hands over `capsules`.
Ref arrow_array_holder(Ref capsules) {
  Ref fn = Ref::steal(PyCFunction_NewEx(&g_arrow_c_array_def, capsules.get(), nullptr));
  Ref types = import_module("types");
  Ref ns_type = attr(types.get(), "SimpleNamespace");
  Ref kwargs = Ref::steal(PyDict_New());
  if (PyDict_SetItemString(kwargs.get(), "__arrow_c_array__", fn.get()) != 0) throw PythonError{};
  Ref empty = Ref::steal(PyTuple_New(0));
  return Ref::steal(PyObject_Call(ns_type.get(), empty.get(), kwargs.get()));
}

}  // namespace

std::string not_a_frame_text(PyObject* obj) {
  const std::string found = type_name_of(obj);
  std::string text = fmt::format("expected a polars DataFrame, got {}", found);
  // The frames newcomers most often pass instead, told by their type's module.
  std::string module_name;
  if (Ref module = type_module(obj); module && PyUnicode_Check(module.get())) {
    Py_ssize_t n = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(module.get(), &n))
      module_name.assign(s, static_cast<std::size_t>(n));
    else
      PyErr_Clear();
  }
  const std::string_view top = std::string_view(module_name).substr(0, module_name.find('.'));
  if (top == "pandas" && found == "DataFrame")
    text = "expected a polars DataFrame, got a pandas DataFrame: convert it with pl.from_pandas(df), which "
           "needs pyarrow installed unless every column is a plain numpy one (string columns are not)";
  else if (top == "polars" && found == "LazyFrame")
    text += ": collect it first (lazy_frame.collect())";
  return text;
}

namespace {

// Every column a spec names, in any of the roles extraction reads or looks
// up (feature, target, relative_to, clock, weight, session, group).
core::TextSet columns_named_by(spec::SpecList specs) {
  core::TextSet out;
  for (const spec::Spec& s : specs) {
    for (const std::string& f : s.features) out.insert(f);
    for (const spec::Target& t : s.targets) {
      out.insert(t.column);
      if (t.relative_to) out.insert(*t.relative_to);
    }
    for (const std::optional<std::string>* c : {&s.clock, &s.weight, &s.session, &s.group})
      if (*c) out.insert(**c);
  }
  return out;
}

// The UTF-8 text of a str, valid while the str lives.
std::string_view text_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(str, &size);
  if (text == nullptr) throw PythonError{};
  return std::string_view(text, static_cast<std::size_t>(size));
}

}  // namespace

arrow::ArrowFrame frame_from_polars(PyObject* df, spec::SpecList specs) {
  Ref pl = import_module("polars");
  Ref frame_type = attr(pl.get(), "DataFrame");
  const int is_frame = PyObject_IsInstance(df, frame_type.get());
  if (is_frame < 0) throw PythonError{};
  if (is_frame == 0) {
    PyErr_SetString(PyExc_TypeError, not_a_frame_text(df).c_str());
    throw PythonError{};
  }
  check_export_room(df);
  // The Arrow interface carries names as C strings, and the library's export
  // ends the process on a name holding a NUL, which no spec can name: such a
  // column never crosses. Nor do a wide frame's unread columns, whose export
  // would cost more than leaving them out. Every name, in frame order, still
  // comes from the library: extraction lists them and checks the specs'
  // names against them.
  Ref py_names = attr(df, "columns");
  if (!PyList_Check(py_names.get())) py_names = Ref::steal(PySequence_List(py_names.get()));
  const Py_ssize_t n_names = PyList_Size(py_names.get());
  if (n_names < 0) throw PythonError{};
  const core::TextSet named = columns_named_by(specs);
  std::vector<std::string_view> names;  // held by py_names
  std::vector<bool> read;
  names.reserve(static_cast<std::size_t>(n_names));
  read.reserve(static_cast<std::size_t>(n_names));
  std::size_t n_unread = 0;
  bool nul_unread = false;
  for (Py_ssize_t i = 0; i < n_names; ++i) {
    PyObject* name = PyList_GetItem(py_names.get(), i);  // borrowed
    if (name == nullptr) throw PythonError{};
    names.push_back(text_of(name));
    read.push_back(named.contains(names.back()));
    if (!read.back()) {
      ++n_unread;
      nul_unread = nul_unread || names.back().find('\0') != std::string_view::npos;
    }
  }
  // Selecting the read columns costs about as much as exporting 64 columns
  // more, and two more for each one selected.
  const std::size_t n_read = names.size() - n_unread;
  const bool select = nul_unread || n_unread >= 64 + 2 * n_read;
  Ref source = Ref::borrow(df);
  if (select) {
    Ref wanted = Ref::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < n_names; ++i)
      if (read[static_cast<std::size_t>(i)] && PyList_Append(wanted.get(), PyList_GetItem(py_names.get(), i)) != 0)
        throw PythonError{};
    source = Ref::steal(PyObject_GetItem(df, wanted.get()));
  }
  Ref capsule = call_method0(source.get(), "__arrow_c_stream__");
  ArrowArrayStream stream = take_stream(capsule.get());
  arrow::ArrowFrame frame;
  try {
    frame = arrow::import_arrow_frame(stream);
  } catch (const arrow::ArrowImportError& e) {
    throw Failure::message(fmt::format("the input frame could not be read: {}", e.what()));
  }
  if (frame.columns.empty()) {
    // A frame without columns sends no batches; its height is its own.
    Ref height = attr(df, "height");
    const long long h = PyLong_AsLongLong(height.get());
    if (h == -1 && PyErr_Occurred()) throw PythonError{};
    frame.height = h;
  }
  if (frame.columns.size() != names.size() - (select ? n_unread : 0))
    throw Failure::breach("the input frame's Arrow stream holds other columns than were asked of it");
  if (select) {
    // The unread columns in their places, as names alone: their type stays
    // unknown, and no reading ever looks them up.
    std::vector<arrow::ArrowColumn> crossed = std::move(frame.columns);
    frame.columns.clear();
    frame.columns.reserve(names.size());
    for (std::size_t i = 0, next = 0; i < names.size(); ++i) {
      if (read[i]) {
        frame.columns.push_back(std::move(crossed[next++]));
      } else {
        arrow::ArrowColumn& unread = frame.columns.emplace_back();
        unread.name = names[i];
        unread.length = frame.height;
      }
    }
  }
  for (const std::string& name : bank::input::host_text_columns(frame, specs)) {
    frame.host_text.emplace_back(name, host_text_of(df, pl.get(), name));
  }
  return frame;
}

Ref arrow_capsules(std::string_view name, arrow::OwnedArray& array, Exporter exporter) {
  // Empty structs (no release) until the export fills them.
  auto schema = std::make_unique<ArrowSchema>();
  auto exported = std::make_unique<ArrowArray>();
  ArrowSchema* const schema_at = schema.get();
  ArrowArray* const array_at = exported.get();
  Ref schema_capsule = Ref::steal(PyCapsule_New(schema_at, "arrow_schema", &destroy_schema_capsule));
  schema.release();
  Ref array_capsule = Ref::steal(PyCapsule_New(array_at, "arrow_array", &destroy_array_capsule));
  exported.release();
  Ref pair = Ref::steal(PyTuple_Pack(2, schema_capsule.get(), array_capsule.get()));
  std::tie(*schema_at, *array_at) = exporter(name, std::move(array));
  return pair;
}

namespace {

// The address space the process maps now (the first field of statm, in
// pages); nullopt when it cannot be read.
std::optional<std::size_t> mapped_bytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::size_t pages = 0;
  if (std::from_chars(text, text + n, pages).ec != std::errc()) return std::nullopt;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// What the library copies of an array it is handed: text becomes its own
// view layout (a view a row and the text), an enum's keys and categories are
// copied; numbers, flags, lists and validity are taken as they are (our
// structs carry no validity of their own for it to push into their fields).
// Measured, it maps about a third of this for text and enums.
constexpr std::size_t kViewBytes = 16;
constexpr std::size_t kEnumKeyBytes = sizeof(std::uint32_t);

template <class Texts>
std::size_t category_bytes(const Texts& categories) {
  std::size_t bytes = 0;
  for (const auto& c : categories) bytes += kViewBytes + c.size();
  return bytes;
}

std::size_t host_copy_bytes(const arrow::OwnedArray& a) {
  std::size_t bytes = 0;
  switch (a.type) {
    case arrow::OwnedArray::Type::Str: bytes = kViewBytes * a.length + a.chars.size(); break;
    case arrow::OwnedArray::Type::Enum: bytes = kEnumKeyBytes * a.length + category_bytes(a.categories); break;
    default: break;
  }
  for (const arrow::OwnedArray& child : a.children) bytes += host_copy_bytes(child);
  return bytes;
}

// The longest text a text field of the spec holds: a selected instance's
// label or a class, as the run takes them.
std::size_t longest_text(const bank::run::PerSpec& s) {
  std::size_t longest = 0;
  for (const std::string& label : s.plan.labels) longest = std::max(longest, label.size());
  if (const auto* o = s.spec.model.get_if<spec::EwClassOptions>())
    for (const std::string& c : o->classes) longest = std::max(longest, c.size());
  return longest;
}

// host_copy_bytes of the spec's output of `rows` rows, before it is made:
// from its layout, every text at its longest.
std::size_t expected_copy_bytes(const bank::run::PerSpec& s, std::size_t rows) {
  const spec::OutputIndex& index = s.plan.index;
  std::size_t texts = 0, enums = 0;
  for (std::size_t i = 0; i < index.size(); ++i) {
    switch (index.source(i).dtype()) {
      case spec::Dtype::Str: ++texts; break;
      case spec::Dtype::Enum: ++enums; break;
      default: break;
    }
  }
  if (texts == 0 && enums == 0) return 0;
  const std::size_t per_row = texts * (kViewBytes + longest_text(s)) + enums * kEnumKeyBytes;
  return core::sat_add(bytes_of_rows(rows, per_row), enums * category_bytes(spec::kWithheldReasons));
}

}  // namespace

std::size_t bytes_of_rows(std::size_t rows, std::size_t per_row) {
  return core::checked_mul(rows, per_row).value_or(core::kU64Max);
}

void check_text_room(PyObject* column, const std::string& name) {
  if (!address_space_room()) return;
  const Py_ssize_t rows = PyObject_Length(column);
  if (rows < 0) throw PythonError{};
  check_host_room(64 * static_cast<std::size_t>(rows),
                  [&] { return fmt::format("Polars' text of the input column {}", unicode::quoted(name)); });
}

void ImportRoom::release() noexcept {
  if (at_ != nullptr) ::munmap(at_, bytes_);
  at_ = nullptr;
  bytes_ = 0;
}

ImportRoom reserve_import_room(const bank::run::Bank& bank, std::size_t rows, std::string_view method) {
  ImportRoom room;
  if (bank.stopped || !address_space_room()) return room;
  // The margin once for the copies, and once for the Series' own objects
  // (the library's and the interpreter's blocks, up to a MiB or two each).
  std::size_t bytes = 2 * kHostRoomMargin;
  for (const bank::run::PerSpec& s : bank.specs) bytes = core::sat_add(bytes, expected_copy_bytes(s, rows));
  // Mapped without access it costs no memory, only the address space that
  // the limit counts.
  void* at = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (at == MAP_FAILED)
    throw AllocationFailure(fmt::format("out of memory while allocating the Polars Series of {}'s outputs", method));
  room.at_ = at;
  room.bytes_ = bytes;
  return room;
}

bool null_object_panic() {
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  bool found = false;
  if (type != nullptr && value != nullptr && PyType_Check(type)) {
    PyObject* name = PyType_GetName(reinterpret_cast<PyTypeObject*>(type));
    PyObject* text = name != nullptr ? PyObject_Str(value) : nullptr;
    found = text != nullptr && PyUnicode_CompareWithASCIIString(name, "PanicException") == 0 &&
            PyUnicode_CompareWithASCIIString(text, "PyObject pointer is null") == 0;
    Py_XDECREF(name);
    Py_XDECREF(text);
    PyErr_Clear();  // a name or text that could not be made
  }
  PyErr_Restore(type, value, trace);
  return found;
}

bool lost_exception_report() {
  // The interpreter raises the class itself, never a subclass.
  return PyErr_ExceptionMatches(PyExc_SystemError) != 0 &&
         current_error_reads(PyExc_SystemError, [](std::string_view said) {
           return said == "error return without exception set" ||
                  said.ends_with(" returned NULL without setting an exception");
         });
}

bool out_of_memory_raised() {
  return PyErr_ExceptionMatches(PyExc_MemoryError) != 0 || null_object_panic() || lost_exception_report();
}

void raise_named_memory_error(std::string_view what) {
  const std::string text = fmt::format("out of memory while allocating {}", what);
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  if (value != nullptr && trace != nullptr) PyException_SetTraceback(value, trace);
  Py_XDECREF(type);
  Py_XDECREF(trace);
  PyErr_SetString(PyExc_MemoryError, text.c_str());
  if (value != nullptr) {
    PyObject *named_type = nullptr, *named = nullptr, *named_trace = nullptr;
    PyErr_Fetch(&named_type, &named, &named_trace);
    PyErr_NormalizeException(&named_type, &named, &named_trace);
    if (named != nullptr) PyException_SetCause(named, value);  // steals `value`
    else Py_DECREF(value);
    PyErr_Restore(named_type, named, named_trace);
  }
  throw PythonError{};
}

std::optional<std::size_t> address_space_room() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const std::size_t cap = static_cast<std::size_t>(limit.rlim_cur);
  // Unreadable: as if nothing were left, so the library is not handed work
  // it may not survive.
  const std::size_t mapped = mapped_bytes().value_or(cap);
  return cap - std::min(cap, mapped);
}

namespace {

// How a struct's field is handed to the library. On import it walks some
// fields row by row, alone on the calling thread: a list with nulls (pushing
// the struct's nulls down, it visits every null row's list) and an enum (it
// looks every row's category text up again, whatever the keys' width). A
// list imported alone is taken as it is; a mostly null enum is a null column
// cast to the enum, with its few valid rows scattered in. Built from such
// columns, the struct is the one its own import makes.
enum class FieldRoute : std::uint8_t { InStruct, Alone, SparseEnum };

// An enum with no more valid rows than this share of its rows is scattered:
// both majors measured, scattering a quarter of the rows costs well under
// the import of the whole column, and half of them about as much.
constexpr std::size_t kSparseEnumShare = 4;

FieldRoute route_of(const arrow::OwnedArray& f) {
  using Type = arrow::OwnedArray::Type;
  if (f.type == Type::ListF64 && f.null_count > 0) return FieldRoute::Alone;
  if (f.type == Type::Enum && f.length - f.null_count <= f.length / kSparseEnumShare) return FieldRoute::SparseEnum;
  return FieldRoute::InStruct;
}

// Whether the struct goes to the library by its fields. They are joined as
// the columns of a frame, which refuses a name it holds already; a struct
// with such names goes whole.
bool split_for_host(const arrow::OwnedArray& a) {
  if (a.type != arrow::OwnedArray::Type::Struct || a.length == 0) return false;
  if (std::none_of(a.children.begin(), a.children.end(),
                   [](const arrow::OwnedArray& f) { return route_of(f) != FieldRoute::InStruct; }))
    return false;
  std::vector<std::string_view> names(a.names.begin(), a.names.end());
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) == names.end();
}

// The library's Series of `array`, named as the field is named.
Ref import_series(PyObject* series_type, std::string_view name, arrow::OwnedArray&& array) {
  Ref capsules = arrow_capsules(name, array);
  Ref holder = arrow_array_holder(std::move(capsules));
  return Ref::steal(PyObject_CallFunctionObjArgs(series_type, holder.get(), nullptr));
}

// A mostly null enum column: its valid rows' keys, imported (the enum
// dtype the whole column imports as), scattered over a null column cast to
// that dtype.
Ref sparse_enum_series(PyObject* series_type, std::string_view name, arrow::OwnedArray&& e) {
  const std::size_t n = e.length;
  const std::size_t k = n - e.null_count;
  arrow::OwnedArray values;
  values.type = arrow::OwnedArray::Type::Enum;
  values.length = k;
  values.keys.reserve(k);
  arrow::OwnedArray rows;
  rows.type = arrow::OwnedArray::Type::I64;
  rows.length = k;
  rows.i64.reserve(k);
  // Eight rows a byte: a null byte is skipped whole.
  for (std::size_t byte = 0; byte < e.validity.size() && rows.i64.size() < k; ++byte) {
    for (unsigned bits = e.validity[byte]; bits != 0; bits &= bits - 1) {
      const std::size_t i = byte * 8 + static_cast<std::size_t>(std::countr_zero(bits));
      if (i >= n) throw Failure::breach("an enum column's validity marks a row past its rows");
      values.keys.push_back(e.keys[i]);
      rows.i64.push_back(static_cast<std::int64_t>(i));
    }
  }
  if (rows.i64.size() != k) throw Failure::breach("an enum column's null count differs from its validity");
  values.categories = std::move(e.categories);
  Ref valued = import_series(series_type, name, std::move(values));
  arrow::OwnedArray nulls;
  nulls.type = arrow::OwnedArray::Type::Null;
  nulls.length = n;
  nulls.null_count = n;
  Ref column = import_series(series_type, name, std::move(nulls));
  Ref dtype = attr(valued.get(), "dtype");
  column = Ref::steal(PyObject_CallMethod(column.get(), "cast", "O", dtype.get()));
  if (k == 0) return column;
  Ref at = import_series(series_type, "", std::move(rows));
  // In place; it returns the column.
  return Ref::steal(PyObject_CallMethod(column.get(), "scatter", "OO", at.get(), valued.get()));
}

// The struct `name` the library builds from `s`'s fields (split_for_host
// holds): those it takes as they are through one struct of their own, the
// others each its own way, put in their places in the frame of the first.
// Each step is a call the whole import makes too (the Series constructor)
// or a method of the library's that only fails where the interpreter or the
// library runs out of memory, as the whole import's calls do; a failure is
// raised as it comes. What each step exported is the capsules' until the
// library takes it, the library's after: either releases it once. The frame
// is made by the frame's and the Series' own methods, never by the frame
// constructor: a failed allocation in the constructor's Python code can
// leave a reference to every column it was given held (both majors), and
// with them the exported buffers, to the end of the process.
Ref struct_from_fields(PyObject* pl, std::string_view name, arrow::OwnedArray&& s) {
  const std::size_t n_fields = s.children.size();
  std::vector<FieldRoute> routes;
  routes.reserve(n_fields);
  std::vector<std::string> kept_names;
  std::vector<arrow::OwnedArray> kept;
  for (std::size_t i = 0; i < n_fields; ++i) {
    routes.push_back(route_of(s.children[i]));
    if (routes.back() != FieldRoute::InStruct) continue;
    kept_names.push_back(s.names[i]);
    kept.push_back(std::move(s.children[i]));
  }
  Ref series_type = attr(pl, "Series");
  Ref frame;
  if (!kept.empty()) {
    Ref together = import_series(series_type.get(), "",
                                 arrow::OwnedArray::struct_of(std::move(kept_names), std::move(kept), s.length));
    Ref ns = attr(together.get(), "struct");
    frame = call_method0(ns.get(), "unnest");
  }
  // In field order: each goes in after every field before it.
  for (std::size_t i = 0; i < n_fields; ++i) {
    Ref column;
    switch (routes[i]) {
      case FieldRoute::InStruct: continue;
      case FieldRoute::Alone: column = import_series(series_type.get(), s.names[i], std::move(s.children[i])); break;
      case FieldRoute::SparseEnum:
        column = sparse_enum_series(series_type.get(), s.names[i], std::move(s.children[i]));
        break;
    }
    if (!frame) {
      frame = call_method0(column.get(), "to_frame");
    } else {
      // In place; it returns the frame.
      frame = Ref::steal(
          PyObject_CallMethod(frame.get(), "insert_column", "nO", static_cast<Py_ssize_t>(i), column.get()));
    }
  }
  Ref py_name = py_str(name);
  return Ref::steal(PyObject_CallMethod(frame.get(), "to_struct", "O", py_name.get()));
}

}  // namespace

Ref series_from_array(std::string_view name, arrow::OwnedArray&& array) {
  check_host_room(host_copy_bytes(array),
                  [&] { return fmt::format("the Polars Series {}", unicode::quoted(name)); });
  if (split_for_host(array)) {
    Ref pl = import_module("polars");
    return struct_from_fields(pl.get(), name, std::move(array));
  }
  Ref capsules = arrow_capsules(name, array);
  Ref holder = arrow_array_holder(std::move(capsules));
  Ref pl = import_module("polars");
  Ref series_type = attr(pl.get(), "Series");
  Ref py_name = py_str(name);
  Ref args = Ref::steal(PyTuple_Pack(2, py_name.get(), holder.get()));
  Ref series = Ref::steal(PyObject_Call(series_type.get(), args.get(), nullptr));
  return Ref::steal(PyObject_CallMethod(series.get(), "alias", "O", py_name.get()));
}

Ref series_list(spec::SpecList specs, std::vector<arrow::OwnedArray>&& outputs) {
  if (specs.size() != outputs.size()) throw Failure::breach("one output per spec");
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(specs.size())));
  for (std::size_t i = 0; i < specs.size(); ++i) {
    list_set(list.get(), i, series_from_array(specs[i].name, std::move(outputs[i])));
  }
  return list;
}

Ref frame_from_columns(std::vector<bank::run::NamedArray>&& columns, std::size_t height) {
  std::vector<std::string> names;
  std::vector<arrow::OwnedArray> arrays;
  names.reserve(columns.size());
  arrays.reserve(columns.size());
  for (bank::run::NamedArray& c : columns) {
    names.push_back(std::move(c.name));
    arrays.push_back(std::move(c.array));
  }
  Ref series = series_from_array("", arrow::OwnedArray::struct_of(std::move(names), std::move(arrays), height));
  Ref ns = attr(series.get(), "struct");
  return call_method0(ns.get(), "unnest");
}

}  // namespace kestrune::python
