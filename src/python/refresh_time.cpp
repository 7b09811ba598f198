// The RefreshTime class. A feed runs with the interpreter lock held: the
// chunk's columns are read through Polars (its lookups and non-strict
// casts), the sampler checks and applies the rows, and the completed points
// come back as a Polars frame. Everything that can refuse the chunk,
// the output frame's own refusals included, is settled before the sampler
// changes, so a refused feed leaves it as it was.
#include "python/refresh_time.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "arrow/export.h"
#include "arrow/import.h"
#include "bank/input/readings.h"
#include "bank/persist/refresh_file.h"
#include "bank/sampler/refresh_time.h"
#include "codec/unicode.h"
#include "core/kernels/keyed_hash.h"
#include "python/boundary.h"
#include "python/busy.h"
#include "python/frame_io.h"
#include "python/model_bank.h"

namespace kestrune::python {
namespace {

namespace sampler = bank::sampler;

struct RefreshTimePayload {
  sampler::RefreshTime sampler;
  std::string series;
  std::string clock;
  std::string value;
  std::optional<std::string> group;
  std::vector<std::string> keep;
};

using RefreshTimeObject = GuardedObject<RefreshTimePayload>;

// ---- arguments -------------------------------------------------------------------

[[noreturn]] void conversion_error(PyObject* cls, const std::string& text, const char* param) {
  PyErr_SetString(cls, text.c_str());
  conversion_failed(param);
}

// A sequence of str. A str is refused: taken as a sequence it would be a
// list of one-character names.
std::vector<std::string> arg_str_list(PyObject* obj, const char* param) {
  if (PyUnicode_Check(obj))
    conversion_error(PyExc_TypeError,
                     "expected a sequence of str, got str (a str is not taken as a list of names)",
                     param);
  if (!PySequence_Check(obj))
    conversion_error(PyExc_TypeError,
                     fmt::format("expected a sequence of str, got {}", type_name_of(obj)), param);
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) conversion_failed(param);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* raw = PySequence_GetItem(obj, i);
    if (raw == nullptr) conversion_failed(param);
    Ref item = Ref::steal(raw);
    out.emplace_back(arg_str(item.get(), param));
  }
  return out;
}

// A Python bool, or a numpy bool scalar by its truth value; an int is refused.
bool arg_bool(PyObject* obj, const char* param) {
  if (PyBool_Check(obj)) return obj == Py_True;
  Ref module = type_module(obj);
  const std::string name = type_name_of(obj);
  const bool numpy_bool = module && PyUnicode_Check(module.get()) &&
                          PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
                          (name == "bool" || name == "bool_");
  if (numpy_bool) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) conversion_failed(param);
    return truth == 1;
  }
  conversion_error(PyExc_TypeError, fmt::format("expected bool, got {}", qualified_type_name(obj)), param);
}

std::optional<std::string> arg_opt_str(PyObject* obj, const char* param) {
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  return std::string(arg_str(obj, param));
}

std::optional<std::uint64_t> arg_limit(PyObject* obj) {
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  return arg_u64(obj, "limit");
}

// ---- Polars calls ------------------------------------------------------------------

// Runs Polars calls; an exception Polars raises becomes the feed's failure
// with Polars' own text. Running out of memory is not Polars' refusal: a
// MemoryError, a failure with nothing raised and the interpreter's
// SystemError for one (lost_exception_report) pass on, and the feed names
// them as out of memory (naming_result). A SystemError of Polars' own passes
// on too, with its class.
template <class F>
auto host(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const PythonError&) {
    if (PyErr_ExceptionMatches(PyExc_Exception) == 0 || PyErr_ExceptionMatches(PyExc_MemoryError) != 0 ||
        PyErr_ExceptionMatches(PyExc_SystemError) != 0)
      throw;
    throw Failure::message(failure_text_of_current_exception());
  }
}

Ref cast(PyObject* series, PyObject* dtype) {
  Ref fn = attr(series, "cast");
  Ref args = Ref::steal(PyTuple_Pack(1, dtype));
  Ref kwargs = Ref::steal(PyDict_New());
  if (PyDict_SetItemString(kwargs.get(), "strict", Py_False) != 0) throw PythonError{};
  return Ref::steal(PyObject_Call(fn.get(), args.get(), kwargs.get()));
}

Ref call1(PyObject* obj, const char* method, PyObject* arg) {
  return Ref::steal(PyObject_CallMethod(obj, method, "O", arg));
}

// Polars ends the process when an allocation of its own fails, so under an
// address-space limit every call that makes a column is checked for room
// first (nothing is checked without a limit).
std::size_t rows_of(PyObject* series) {
  const Py_ssize_t n = PyObject_Length(series);
  if (n < 0) throw PythonError{};
  return static_cast<std::size_t>(n);
}

// A Float64 cast of an input column: 8 bytes a row and its validity.
void check_float_room(PyObject* column, const std::string& name) {
  if (!address_space_room()) return;
  check_host_room(bytes_of_rows(rows_of(column), 9), [&] {
    return fmt::format("Polars' Float64 copy of the input column {}", unicode::quoted(name));
  });
}

// `rows` rows gathered from `series` into the output column `name`: at the
// series' own bytes a row, and the new column's offsets and validity.
void check_gather_room(PyObject* series, std::size_t rows, std::string_view name) {
  if (!address_space_room()) return;
  const std::size_t have = rows_of(series);
  Ref size = Ref::steal(PyObject_CallMethod(series, "estimated_size", nullptr));
  const std::size_t bytes = PyLong_AsSize_t(size.get());
  if (bytes == static_cast<std::size_t>(-1) && PyErr_Occurred()) throw PythonError{};
  const std::size_t per_row = (have == 0 ? 0 : bytes / have + 1) + 16;
  check_host_room(bytes_of_rows(rows, per_row),
                  [&] { return fmt::format("the Polars Series {}", unicode::quoted(name)); });
}

// The least any call into the library needs.
void check_call_room(std::string_view what) {
  check_host_room(0, [&] { return std::string(what); });
}

// A Series' data as an imported column (through the Arrow C stream).
arrow::ArrowColumn column_of(PyObject* series, std::string name) {
  check_call_room("Polars' export of the input frame");
  Ref capsule = Ref::steal(PyObject_CallMethod(series, "__arrow_c_stream__", nullptr));
  auto* p = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.get(), "arrow_array_stream"));
  if (p == nullptr) throw PythonError{};
  ArrowArrayStream stream = *p;
  p->release = nullptr;
  try {
    return arrow::import_arrow_column(stream, std::move(name));
  } catch (const arrow::ArrowImportError& e) {
    throw Failure::message(fmt::format("the input frame could not be read: {}", e.what()));
  }
}

template <class T>
T ok_or_refuse(Result<T> r) {
  if (!r.ok()) throw Failure::message(r.error().display());
  return std::move(r).value();
}

void ok_or_refuse(const Status& s) {
  if (!s.ok()) throw Failure::message(s.error().display());
}

Error column_not_found(std::string_view name) {
  return Error::column_not_found(fmt::format("column {}", unicode::quoted(name)));
}

// The chunk as one feed reads it.
class Chunk {
 public:
  Chunk(PyObject* df, PyObject* pl) : df_(df), pl_(pl) {
    columns_ = host([&] { return attr(df, "columns"); });
  }

  bool has(std::string_view name) const {
    Ref text = py_str(name);
    const int found = PySequence_Contains(columns_.get(), text.get());
    if (found < 0) throw PythonError{};
    return found == 1;
  }
  // The column as a Series; a missing one is refused as Polars refuses it.
  Ref get(std::string_view name) const {
    if (!has(name)) throw Failure::message(column_not_found(name).display());
    Ref text = py_str(name);
    return host([&] { return call1(df_, "get_column", text.get()); });
  }
  Ref dtype(const char* name) const { return attr(pl_, name); }

 private:
  PyObject* df_;
  PyObject* pl_;
  Ref columns_;
};

// Output arrays of the engine's own, without nulls.
arrow::OwnedArray f64_array(std::vector<double> values) {
  arrow::OwnedArray a;
  a.type = arrow::OwnedArray::Type::F64;
  a.length = values.size();
  a.f64.assign(values.begin(), values.end());
  return a;
}

arrow::OwnedArray i64_array(const std::vector<std::int64_t>& values) {
  arrow::OwnedArray a;
  a.type = arrow::OwnedArray::Type::I64;
  a.length = values.size();
  a.i64.assign(values.begin(), values.end());
  return a;
}

Ref gather(PyObject* series, PyObject* index) { return call1(series, "gather", index); }

// The output columns' names, in frame order.
std::vector<std::string> output_names(const RefreshTimePayload& p) {
  std::vector<std::string> out;
  if (p.group) out.push_back(*p.group);
  if (!p.sampler.pair_list.empty()) out.emplace_back("pair");
  out.emplace_back("time_refresh");
  if (p.sampler.pair_list.empty()) {
    for (const std::string& n : p.sampler.names) out.push_back(n + "_value");
    for (const std::string& n : p.sampler.names) out.push_back("n_obs_" + n);
  } else {
    for (const char* n : {"a_value", "b_value", "n_obs_a", "n_obs_b"}) out.emplace_back(n);
  }
  out.emplace_back("retained_fraction");
  for (const std::string& k : p.keep) out.push_back(k);
  return out;
}

// What the output frame needs from the chunk, taken before the sampler
// changes: a refusal here refuses the chunk.
struct FrameInputs {
  Ref clock_f64;              // the clock as Float64
  Ref group;                  // the group column as given (grouped only)
  std::vector<Ref> keep;      // the keep columns, in order
};

void prepare_frame(const Chunk& chunk, const RefreshTimePayload& p, FrameInputs& f) {
  // The output's keys are the group column's own values, gathered like the
  // keep columns: text cast back to a dtype may not give them back.
  if (p.group) f.group = chunk.get(*p.group);
  for (const std::string& k : p.keep) f.keep.push_back(chunk.get(k));
  core::TextSet seen;
  const std::vector<std::string> names = output_names(p);
  for (const std::string& n : names) {
    if (!seen.insert(n).second)
      throw Failure::message(
          Error::duplicate(fmt::format("column with name '{}' has more than one occurrence", n))
              .display());
  }
}

// The frame of the points: one row per point, in completion order.
Ref grid_frame(PyObject* pl, const RefreshTimePayload& p, const FrameInputs& f,
               const sampler::GridPoints& points) {
  const std::size_t n = points.size();
  const std::size_t width = p.sampler.width();
  std::vector<std::int64_t> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = static_cast<std::int64_t>(points.row[i]);
  Ref index = series_from_array("", i64_array(rows));

  std::vector<Ref> columns;
  if (p.group) {
    check_gather_room(f.group.get(), n, *p.group);
    Ref keys = host([&] { return gather(f.group.get(), index.get()); });
    Ref name = py_str(*p.group);
    columns.push_back(call1(keys.get(), "alias", name.get()));
  }
  if (!p.sampler.pair_list.empty()) {
    std::vector<std::string> labels;
    labels.reserve(p.sampler.pair_list.size());
    for (std::size_t k = 0; k < p.sampler.pair_list.size(); ++k)
      labels.push_back(p.sampler.pair_label(k));
    Ref label_list = py_str_list(labels);
    check_call_room(fmt::format("the Polars Series {}", unicode::quoted("pair")));
    Ref string = attr(pl, "String");
    Ref name = py_str("pair");
    Ref series_type = attr(pl, "Series");
    Ref all = Ref::steal(
        PyObject_CallFunctionObjArgs(series_type.get(), name.get(), label_list.get(), string.get(), nullptr));
    std::vector<std::int64_t> grids(n);
    for (std::size_t i = 0; i < n; ++i) grids[i] = static_cast<std::int64_t>(points.grid[i]);
    Ref grid_index = series_from_array("", i64_array(grids));
    check_gather_room(all.get(), n, "pair");
    columns.push_back(gather(all.get(), grid_index.get()));
  }
  {
    check_gather_room(f.clock_f64.get(), n, "time_refresh");
    Ref clock_times = host([&] { return gather(f.clock_f64.get(), index.get()); });
    Ref name = py_str("time_refresh");
    columns.push_back(call1(clock_times.get(), "alias", name.get()));
  }
  const std::vector<std::string> names = output_names(p);
  const std::size_t first_value = (p.group ? 1 : 0) + (p.sampler.pair_list.empty() ? 0 : 1) + 1;
  for (std::size_t j = 0; j < width; ++j) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = points.values_of(i)[j];
    columns.push_back(series_from_array(names[first_value + j], f64_array(std::move(v))));
  }
  for (std::size_t j = 0; j < width; ++j) {
    std::vector<std::int64_t> c(n);
    for (std::size_t i = 0; i < n; ++i) c[i] = static_cast<std::int64_t>(points.counts_of(i)[j]);
    columns.push_back(series_from_array(names[first_value + width + j], i64_array(c)));
  }
  {
    std::vector<double> retained(n);
    for (std::size_t i = 0; i < n; ++i) {
      double sum = 0.0;
      for (std::uint64_t c : points.counts_of(i)) sum += static_cast<double>(c);
      retained[i] = sum == 0.0 ? std::numeric_limits<double>::quiet_NaN()
                               : static_cast<double>(width) / sum;
    }
    columns.push_back(series_from_array("retained_fraction", f64_array(std::move(retained))));
  }
  for (std::size_t i = 0; i < f.keep.size(); ++i) {
    check_gather_room(f.keep[i].get(), n, p.keep[i]);
    columns.push_back(host([&] { return gather(f.keep[i].get(), index.get()); }));
  }

  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(columns.size())));
  for (std::size_t i = 0; i < columns.size(); ++i) list_set(list.get(), i, std::move(columns[i]));
  Ref frame_type = attr(pl, "DataFrame");
  check_call_room("the Polars DataFrame of the points");
  return host([&] { return Ref::steal(PyObject_CallFunctionObjArgs(frame_type.get(), list.get(), nullptr)); });
}

// RefreshTime::feed_limited.
Ref feed_limited(RefreshTimePayload& p, PyObject* df, std::optional<std::uint64_t> limit) {
  Ref pl = Ref::steal(PyImport_ImportModule("polars"));
  Chunk chunk(df, pl.get());
  sampler::RefreshTime& rt = p.sampler;

  Ref series = chunk.get(p.series);
  Ref string = chunk.dtype("String");
  Ref float64 = chunk.dtype("Float64");
  check_text_room(series.get(), p.series);
  Ref series_text = host([&] { return cast(series.get(), string.get()); });
  const bank::input::TextReading series_reading =
      bank::input::read_text(column_of(series_text.get(), p.series));

  Ref clock = chunk.get(p.clock);
  ok_or_refuse(rt.check_group_setting(p.group.has_value()));

  FrameInputs frame_inputs;
  std::optional<sampler::FloatColumn> clock_numbers;
  std::optional<bank::input::ClockInstants> clock_nanos;
  sampler::ClockText clock_text;
  Ref dtype = attr(clock.get(), "dtype");
  Ref temporal = Ref::steal(PyObject_CallMethod(dtype.get(), "is_temporal", nullptr));
  if (PyObject_IsTrue(temporal.get()) == 1) {
    const arrow::ArrowColumn raw = column_of(clock.get(), p.clock);
    clock_nanos = ok_or_refuse(bank::input::read_clock_instants(raw, rt.rows_read));
    switch (raw.type.id) {
      case arrow::TypeId::Date: clock_text.form = sampler::ClockText::Form::Date; break;
      case arrow::TypeId::Duration: clock_text.form = sampler::ClockText::Form::Duration; break;
      default: clock_text.form = sampler::ClockText::Form::Datetime; break;
    }
    if (raw.type.id == arrow::TypeId::Datetime && raw.type.has_time_zone) {
      // Zone rules are Polars': it renders the instant in the column's zone.
      std::string zone = raw.type.time_zone;
      PyObject* polars = pl.get();
      clock_text.zoned = [polars, zone](std::int64_t ns) {
        Ref datetime = attr(polars, "Datetime");
        Ref unit = py_str("ns");
        Ref tz = py_str(zone);
        Ref zoned = Ref::steal(PyObject_CallFunctionObjArgs(datetime.get(), unit.get(), tz.get(), nullptr));
        Ref series_type = attr(polars, "Series");
        Ref values = Ref::steal(Py_BuildValue("[L]", static_cast<long long>(ns)));
        Ref s = Ref::steal(PyObject_CallFunctionObjArgs(series_type.get(), values.get(), nullptr));
        Ref as_dt = cast(s.get(), zoned.get());
        Ref dt = attr(as_dt.get(), "dt");
        Ref format = py_str("%Y-%m-%d %H:%M:%S%.f %Z");
        Ref texts = call1(dt.get(), "to_string", format.get());
        Ref first = Ref::steal(PySequence_GetItem(texts.get(), 0));
        return std::string(arg_str(first.get(), "clock"));
      };
    }
    check_float_room(clock.get(), p.clock);
    frame_inputs.clock_f64 = host([&] { return cast(clock.get(), float64.get()); });
  } else {
    check_float_room(clock.get(), p.clock);
    frame_inputs.clock_f64 = host([&] { return cast(clock.get(), float64.get()); });
    clock_numbers = ok_or_refuse(sampler::read_float64(column_of(frame_inputs.clock_f64.get(), p.clock)));
  }

  Ref value = chunk.get(p.value);
  check_float_room(value.get(), p.value);
  Ref value_f64 = host([&] { return cast(value.get(), float64.get()); });
  const sampler::FloatColumn value_reading =
      ok_or_refuse(sampler::read_float64(column_of(value_f64.get(), p.value)));

  std::optional<bank::input::TextReading> group_reading;
  if (p.group) {
    Ref group = chunk.get(*p.group);
    check_text_room(group.get(), *p.group);
    Ref group_text = host([&] { return cast(group.get(), string.get()); });
    group_reading = bank::input::read_text(column_of(group_text.get(), *p.group));
  }

  sampler::FeedInput in;
  in.series_column = p.series;
  in.clock_column = p.clock;
  in.series = &series_reading;
  in.clock_numbers = clock_numbers ? &*clock_numbers : nullptr;
  in.clock_nanos = clock_nanos ? &*clock_nanos : nullptr;
  in.clock_text = std::move(clock_text);
  in.value = &value_reading;
  in.group = group_reading ? &*group_reading : nullptr;
  in.rows = series_reading.size();

  // The frame's own refusals are raised from inside, before any row applies.
  sampler::RefreshTime::FeedUndo undo;
  sampler::GridPoints points = ok_or_refuse(rt.feed(
      in, limit,
      [&]() -> Status {
        prepare_frame(chunk, p, frame_inputs);
        return {};
      },
      undo));
  // Points that never reach the caller are not kept: a frame that cannot be
  // built takes the feed back, so the chunk can be fed again.
  try {
    return grid_frame(pl.get(), p, frame_inputs, points);
  } catch (...) {
    rt.take_back(undo);
    throw;
  }
}

// ---- the class -----------------------------------------------------------------------

// Checked once the sampler is made: its own refusals of names and state come first.
Status check_column_names(const RefreshTimePayload& p) {
  return sampler::check_column_names(p.series, p.clock, p.value, p.group);
}

// What a sampler is made or resumed with: its names and pairs, and the
// column settings of its payload.
struct SamplerArgs {
  std::vector<std::string> names;
  bool pairs = false;
  RefreshTimePayload payload;
};

// Reads the arguments names, series, clock, value, group, pairs and keep,
// which stand in that order from `in` on.
SamplerArgs sampler_args(PyObject* const* in) {
  SamplerArgs a;
  a.names = arg_str_list(in[0], "names");
  a.payload.series = std::string(arg_str(in[1], "series"));
  a.payload.clock = std::string(arg_str(in[2], "clock"));
  a.payload.value = std::string(arg_str(in[3], "value"));
  a.payload.group = arg_opt_str(in[4], "group");
  a.pairs = in[5] != nullptr && arg_bool(in[5], "pairs");
  if (in[6] != nullptr && in[6] != Py_None) a.payload.keep = arg_str_list(in[6], "keep");
  return a;
}

constexpr std::array<const char*, 7> kCtorParams = {"names", "series", "clock", "value",
                                                    "group", "pairs",  "keep"};

PyObject* refresh_time_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    return naming_result("the sampler (its names and pairs)", [&] {
      std::array<PyObject*, 7> in{};
      parse_call_args(Params{"RefreshTime", kCtorParams, 4}, args, kwargs, in);
      SamplerArgs a = sampler_args(in.data());
      a.payload.sampler = ok_or_refuse(sampler::RefreshTime::create(std::move(a.names), a.pairs));
      // Grouped from the start, so a state saved before the first feed resumes grouped.
      a.payload.sampler.grouped = a.payload.group.has_value();
      ok_or_refuse(check_column_names(a.payload));
      return RefreshTimeObject::create(type, std::move(a.payload));
    });
  });
}

PyObject* feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* out = guarded([&] {
    static constexpr std::array<const char*, 2> names = {"df", "limit"};
    std::array<PyObject*, 2> in{};
    parse_args(Params{"feed", names, 1}, args, nargs, kwnames, in);
    return naming_result("the working memory and points of RefreshTime.feed", [&] {
      Ref pl = Ref::steal(PyImport_ImportModule("polars"));
      Ref frame_type = attr(pl.get(), "DataFrame");
      const int is_frame = PyObject_IsInstance(in[0], frame_type.get());
      if (is_frame < 0) throw PythonError{};
      if (is_frame == 0) conversion_error(PyExc_TypeError, not_a_frame_text(in[0]), "df");
      const std::optional<std::uint64_t> limit = arg_limit(in[1]);

      RefreshTimeObject* o = RefreshTimeObject::of(self);
      Borrow borrow(o->borrow, Borrow::Mode::Exclusive, [] {
        return Failure::busy(
            "RefreshTime.feed: the sampler is in use on another thread; a sampler reads one ordered "
            "stream and cannot be fed from two places at once. Wait for the call to return, or give "
            "each thread its own sampler.");
      });
      Ref frame = feed_limited(o->payload, in[0], limit);
      borrow.release();
      return frame;
    }).release();
  });
  // A feed runs on the calling thread alone: no thread count to lower.
  if (out == nullptr) advise_on_memory_error(false);
  return out;
}

// Writes the sampler's state whole or not at all; a file-system failure is
// the OSError of its kind, the path first.
PyObject* save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 1> names = {"path"};
    std::array<PyObject*, 1> in{};
    parse_args(Params{"save", names, 1}, args, nargs, kwnames, in);
    const std::string_view path = arg_str(in[0], "path");
    RefreshTimeObject* o = RefreshTimeObject::of(self);
    Borrow borrow(o->borrow, Borrow::Mode::Shared, [] {
      return Failure::busy(
          "RefreshTime.save: the sampler is in use on another thread; a feed in progress holds it. "
          "Wait for the feed to return, or give each thread its own sampler.");
    });
    const bank::persist::FileStatus status = bank::persist::save(o->payload.sampler, path);
    borrow.release();
    if (!status.ok()) {
      const bank::persist::FileFailure& f = status.failure();
      throw Failure::file_system(path, f.kind == bank::persist::FileFailure::Kind::os ? f.error_number : 0, f.text);
    }
    Py_RETURN_NONE;
  });
}

// Static: a new sampler going on from a saved state, with this call's
// column settings (they are not saved).
PyObject* load_bytes(PyObject* /*unused*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr std::array<const char*, 8> params = {"state", "names", "series", "clock",
                                                          "value", "group", "pairs",  "keep"};
    std::array<PyObject*, 8> in{};
    parse_args(Params{"load_bytes", params, 5}, args, nargs, kwnames, in);
    // Its names and column settings are the loaded sampler's too.
    return naming_result("the loaded sampler", [&] {
      const std::string_view state = arg_bytes(in[0], "state");
      SamplerArgs a = sampler_args(in.data() + 1);
      a.payload.sampler =
          ok_or_refuse(bank::persist::load_bytes(state, std::move(a.names), a.pairs, a.payload.group.has_value()));
      ok_or_refuse(check_column_names(a.payload));
      return RefreshTimeObject::create(refresh_time_type(), std::move(a.payload));
    });
  });
}

PyMethodDef refresh_time_methods[] = {
    kw_method("load_bytes", load_bytes,
              "load_bytes(state, names, series, clock, value, group=None, pairs=False, keep=None)\n--\n\n"
              "A sampler that goes on from a saved state (the bytes of a file written by `save`). "
              "`names` and `pairs` must be the ones the state was saved with, and `group` given exactly "
              "when the state was saved grouped (a state that has taken no rows resumes either way); "
              "otherwise ValueError.", METH_STATIC),
    kw_method("save", save,
              "save($self, path)\n--\n\n"
              "Writes the sampler's state to `path`, whole or not at all: the file there afterwards is the "
              "old one or the complete new one. A file-system error becomes the OSError of its kind, its "
              "text starting with the path.\n\n"
              "An error that reads \"saved; the directory could not be synced: ...\" came after the new "
              "file took the path's place: the file is there and whole, but a power loss may still bring "
              "back the old one."),
    kw_method("feed", feed,
              "feed($self, df, limit=None)\n--\n\n"
              "Reads one chunk of the long input and returns the grid points it completed, in the order "
              "they completed, as a DataFrame.\n\n"
              "Rows must be in clock order within each group. With `limit`, reading stops once that many "
              "points have completed: the rows after the one that completed the `limit`-th point are not "
              "read. A refused chunk leaves the sampler as it was, and so does a feed that runs out "
              "of memory (MemoryError)."),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kRefreshTimeDoc =
    "RefreshTime(names, series, clock, value, group=None, pairs=False, keep=None)\n--\n\n"
    "Refresh-time sampling of a long input with one row per tick.\n\n"
    "Fed frames of the long input in stream order, it returns the grid points each chunk "
    "completed: a point is taken at the row where every series of a grid has ticked since the "
    "grid's previous point, with that row's clock, each series' latest value and its tick count. "
    "The state lives across calls, so any chunking of the input gives one grid. With `pairs`, "
    "every pair of `names` keeps a grid of its own; with `group`, every group value does.\n\n"
    "`names` are the series to sample: the values of the `series` column whose ticks count. "
    "`series`, `clock` and `value` name the input's columns that say which series a row ticks, "
    "its clock and its value; `group` names the column whose values keep grids apart. A point's "
    "row holds the group, the pair (\"a|b\" with `pairs`), `time_refresh` (the clock of the row "
    "that completed it), each series' latest value and tick count ({name}_value, n_obs_{name}; "
    "a_value, b_value, n_obs_a, n_obs_b with `pairs`), `retained_fraction` and the `keep` "
    "columns of the row that completed it.";

PyType_Slot refresh_time_slots[] = {
    {Py_tp_doc, const_cast<char*>(kRefreshTimeDoc)},
    {Py_tp_new, reinterpret_cast<void*>(refresh_time_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(RefreshTimeObject::dealloc)},
    {Py_tp_methods, refresh_time_methods},
    {0, nullptr},
};

PyType_Spec refresh_time_spec = {
    "kestrune._kestrune.RefreshTime",
    static_cast<int>(sizeof(RefreshTimeObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    refresh_time_slots,
};

}  // namespace

PyTypeObject* refresh_time_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyType_FromSpec(&refresh_time_spec);
    if (type == nullptr) throw PythonError{};
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace kestrune::python
