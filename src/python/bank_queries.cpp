// The query methods of ModelBank. Each converts its arguments, takes the
// object's borrow (shared, or exclusive for the three that change the bank
// and for closed_groups), calls one bank query and converts the result.
// Report frames are built through the DataFrame library's own Python API,
// so their dtypes and renderings are the library's.
#include "python/bank_queries.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bank/query/queries.h"
#include "bank/run/bank.h"
#include "codec/unicode.h"
#include "pool/pool.h"
#include "python/busy.h"
#include "python/frame_io.h"
#include "python/model_bank.h"
#include "spec/layout/output_index.h"
#include "spec/spec.h"

namespace kestrune::python {
namespace {

namespace q = bank::query;

// ---- arguments ------------------------------------------------------------------

[[noreturn]] void type_error(const char* param, const std::string& text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  conversion_failed(param);
}

// Groups are keyed by text whatever the group column's dtype: the groups of
// an integer column by their decimal text, as groups() lists them. For an
// integer given as a key, the key it stands for; empty otherwise.
std::string integer_key_hint(PyObject* item) {
  if (PyBool_Check(item) || !PyIndex_Check(item)) return {};
  std::string hint;
  if (Ref index = Ref::steal(PyNumber_Index(item))) {
    if (Ref decimal = Ref::steal(PyObject_Str(index.get()))) {
      Py_ssize_t n = 0;
      if (const char* s = PyUnicode_AsUTF8AndSize(decimal.get(), &n)) {
        const std::string_view digits(s, static_cast<std::size_t>(n));
        hint = fmt::format(" (the group {} of an integer key column is the key '{}')", digits, digits);
      }
    }
  }
  PyErr_Clear();  // the hint is only a hint
  return hint;
}

// A query's spec: its position in the bank. A newcomer passes the spec's
// name as often as not, so the refusal says what is taken and how to get it.
// `optional`: None is taken too (every spec).
std::uint64_t arg_spec(PyObject* obj, const char* method, bool optional = false) {
  // Made for a refusal only.
  const auto takes = [&] {
    return fmt::format("ModelBank.{}: argument 'spec' takes a spec's position in the bank (an int from 0, in "
                       "the order of spec_names(){})",
                       method, optional ? ", or None for every spec" : "");
  };
  if (PyUnicode_Check(obj)) {
    const std::string name = repr_text(obj);
    type_error("spec", fmt::format("{}, not a str; the spec named {} is at bank.spec_names().index({})",
                                   takes(), name, name));
  }
  return arg_u64_taking(obj, "spec", takes);
}

// An optional spec (absent or None: every spec).
std::optional<std::uint64_t> arg_opt_spec(PyObject* obj, const char* method) {
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  return arg_spec(obj, method, true);
}

std::optional<std::string> arg_group(PyObject* obj, const char* method) {
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  if (!PyUnicode_Check(obj))
    type_error("group", fmt::format("ModelBank.{}: argument 'group' takes a group key as text (str), "
                                    "or None for every group, not {}{}",
                                    method, qualified_type_name(obj), integer_key_hint(obj)));
  return std::string(arg_str(obj, "group"));
}

bool arg_bool(PyObject* obj, const char* param, bool absent) {
  if (obj == nullptr) return absent;
  if (!PyBool_Check(obj)) type_error(param, fmt::format("expected bool, got {}", qualified_type_name(obj)));
  return obj == Py_True;
}

// A key that is neither a str nor None.
[[noreturn]] void refuse_key(PyObject* item) {
  type_error("keys", fmt::format("ModelBank.drop_groups: argument 'keys' holds an item of type {}; a "
                                 "group key is a str or None{}",
                                 qualified_type_name(item), integer_key_hint(item)));
}

// Group keys: a sequence (not a str) of str or None.
std::vector<std::optional<std::string>> arg_keys(PyObject* obj) {
  if (PyUnicode_Check(obj)) type_error("keys", "Can't extract `str` to `Vec`");
  if (!PySequence_Check(obj)) type_error("keys", fmt::format("expected a sequence, got {}", type_name_of(obj)));
  std::vector<std::optional<std::string>> keys;
  const Py_ssize_t hint = PySequence_Size(obj);
  if (hint < 0)
    PyErr_Clear();  // only a capacity hint
  else
    keys.reserve(static_cast<std::size_t>(hint));
  PyObject* raw_it = PyObject_GetIter(obj);
  if (raw_it == nullptr) conversion_failed("keys");
  Ref it = Ref::steal(raw_it);
  while (true) {
    PyObject* raw = PyIter_Next(it.get());
    if (raw == nullptr) {
      if (PyErr_Occurred() != nullptr) conversion_failed("keys");
      break;
    }
    Ref item = Ref::steal(raw);
    if (item.get() == Py_None) {
      keys.emplace_back(std::nullopt);
    } else if (PyUnicode_Check(item.get())) {
      keys.emplace_back(std::string(arg_str(item.get(), "keys")));
    } else {
      refuse_key(item.get());
    }
  }
  return keys;
}

// ---- results --------------------------------------------------------------------

Ref py_opt_str(const std::optional<std::string>& s) {
  if (!s) return Ref::borrow(Py_None);
  return py_str(*s);
}
Ref py_u64(std::uint64_t v) { return Ref::steal(PyLong_FromUnsignedLongLong(v)); }
Ref py_f64(double v) { return Ref::steal(PyFloat_FromDouble(v)); }
template <class T, class Make>
Ref py_opt(const std::optional<T>& v, Make&& make) {
  if (!v) return Ref::borrow(Py_None);
  return make(*v);
}

template <class T, class Make>
Ref py_list(const std::vector<T>& items, Make&& make) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i) list_set(list.get(), i, make(items[i]));
  return list;
}
Ref py_f64_list(const std::vector<double>& v) { return py_list(v, py_f64); }

template <class... R>
Ref py_tuple(R&&... items) {
  Ref t = Ref::steal(PyTuple_New(sizeof...(R)));
  std::size_t i = 0;
  (tuple_set(t.get(), i++, std::forward<R>(items)), ...);
  return t;
}

// ---- frames ---------------------------------------------------------------------

Ref polars_module() { return Ref::steal(PyImport_ImportModule("polars")); }

Ref dtype_of(PyObject* pl, q::Dtype d) {
  const auto list_of = [&](Ref inner) {
    Ref list = attr(pl, "List");
    return Ref::steal(PyObject_CallFunctionObjArgs(list.get(), inner.get(), nullptr));
  };
  switch (d) {
    case q::Dtype::String: return attr(pl, "String");
    case q::Dtype::Float64: return attr(pl, "Float64");
    case q::Dtype::Int64: return attr(pl, "Int64");
    case q::Dtype::UInt64: return attr(pl, "UInt64");
    case q::Dtype::Boolean: return attr(pl, "Boolean");
    case q::Dtype::ListString: return list_of(attr(pl, "String"));
    case q::Dtype::ListFloat64: return list_of(attr(pl, "Float64"));
    case q::Dtype::ListInt64: return list_of(attr(pl, "Int64"));
    case q::Dtype::ListListFloat64: return list_of(list_of(attr(pl, "Float64")));
  }
  throw Failure::breach("a report dtype without a host type");
}

Ref py_value(const std::string& v) { return py_str(v); }
Ref py_value(double v) { return py_f64(v); }
Ref py_value(std::int64_t v) { return py_int(v); }
Ref py_value(std::uint64_t v) { return py_u64(v); }
Ref py_value(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
template <class T>
Ref py_value(const std::optional<T>& v);
template <class T>
Ref py_value(const std::vector<T>& v) {
  return py_list(v, [](const T& x) { return py_value(x); });
}
template <class T>
Ref py_value(const std::optional<T>& v) {
  if (!v) return Ref::borrow(Py_None);
  return py_value(*v);
}

// What the library maps to build a column from Python values, as measured
// (Polars 1 and 2, 10,000 to 400,000 rows):
//  - a cell of a number, a flag or a text: up to 2.4 times its own layout
//    (8 bytes a number, 1 a flag, 16 a text's view and the text);
//  - a list: the library makes a Series of every list value first, some 440
//    bytes, and 18 more for each number in it, up to 170 for each short text;
//  - a list holding a text longer than a view holds in place (12 bytes):
//    that Series starts its texts in a block of 8 KiB (9 KiB a list, seen).
// A list column of marginal() took 20 times what its layout does.
constexpr std::size_t kReportBuildFactor = 3;
constexpr std::size_t kListSeriesBytes = 512;
constexpr std::size_t kListTextBytes = 160;
constexpr std::size_t kInlineTextBytes = 12;
constexpr std::size_t kTextBlockBytes = (8 << 10) + 512;

std::size_t build_bytes(const std::string& v) { return kReportBuildFactor * (16 + v.size()); }
std::size_t build_bytes(double) { return kReportBuildFactor * 8; }
std::size_t build_bytes(std::int64_t) { return kReportBuildFactor * 8; }
std::size_t build_bytes(std::uint64_t) { return kReportBuildFactor * 8; }
std::size_t build_bytes(bool) { return kReportBuildFactor; }
template <class T>
std::size_t build_bytes(const std::vector<std::optional<T>>& list);
template <class T>
std::size_t build_bytes(const std::optional<T>& v) {
  return v ? build_bytes(*v) : kReportBuildFactor * 8;
}

// An item of a list: a text costs its Series more than a text cell does.
template <class T>
std::size_t item_bytes(const std::optional<T>& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (v) return kListTextBytes + v->size();
  }
  return build_bytes(v);
}

template <class T>
std::size_t build_bytes(const std::vector<std::optional<T>>& list) {
  std::size_t bytes = kListSeriesBytes;
  std::size_t long_texts = 0;
  bool has_long_text = false;
  for (const std::optional<T>& x : list) {
    bytes += item_bytes(x);
    if constexpr (std::is_same_v<T, std::string>) {
      if (x && x->size() > kInlineTextBytes) {
        has_long_text = true;
        long_texts += x->size();
      }
    }
  }
  return has_long_text ? bytes + kTextBlockBytes + long_texts : bytes;
}

// What the library maps to build a column of these cells.
template <class T>
std::size_t column_build_bytes(const std::vector<std::optional<T>>& cells) {
  std::size_t bytes = 0;
  for (const std::optional<T>& cell : cells) bytes += build_bytes(cell);
  return bytes;
}

// The frame as the DataFrame library builds it from Python values of each
// column's dtype. A refusal of the library raises as it came; a column the
// address-space limit leaves no room for is a MemoryError naming `what()`.
template <class Describe>
Ref frame_to_polars(const q::ReportFrame& frame, Describe&& what) {
  Ref pl = polars_module();
  Ref series_type = attr(pl.get(), "Series");
  Ref columns = Ref::steal(PyList_New(static_cast<Py_ssize_t>(frame.columns.size())));
  for (std::size_t i = 0; i < frame.columns.size(); ++i) {
    const q::ReportColumn& c = frame.columns[i];
    Ref values = std::visit([](const auto& cells) { return py_value(cells); }, c.cells);
    // Checked once the column's Python values stand, as they take room too.
    if (address_space_room()) {
      const std::size_t bytes = std::visit([](const auto& cells) { return column_build_bytes(cells); }, c.cells);
      check_host_room(bytes, what);
    }
    Ref name = py_str(c.name);
    Ref args = Ref::steal(PyTuple_Pack(2, name.get(), values.get()));
    Ref kwargs = Ref::steal(PyDict_New());
    Ref dtype = dtype_of(pl.get(), c.dtype());
    if (PyDict_SetItemString(kwargs.get(), "dtype", dtype.get()) < 0) throw PythonError{};
    if (PyDict_SetItemString(kwargs.get(), "strict", Py_True) < 0) throw PythonError{};
    list_set(columns.get(), i, Ref::steal(PyObject_Call(series_type.get(), args.get(), kwargs.get())));
  }
  Ref frame_type = attr(pl.get(), "DataFrame");
  return Ref::steal(PyObject_CallFunctionObjArgs(frame_type.get(), columns.get(), nullptr));
}

// The text of the exception being raised, which is cleared.
std::string take_exception_text() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  // Any of the three may be null (an exception raised from C has no trace).
  Py_XDECREF(type);
  Py_XDECREF(trace);
  if (value == nullptr) return "the DataFrame library failed without a message";
  Ref v = Ref::steal(value);
  Ref s = Ref::steal(PyObject_Str(v.get()));
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(s.get(), &size);
  if (text == nullptr) throw PythonError{};
  return std::string(text, static_cast<std::size_t>(size));
}

// The library failed while it built a query's result (`what`): running out
// of memory stays a MemoryError, naming `what`, and so does a call the
// interpreter reports as failed with nothing raised (it lost a MemoryError);
// any other failure becomes the query's, with the library's own text.
[[noreturn]] void library_failed(std::string_view what) {
  if (!out_of_memory_raised()) {
    std::optional<std::string> text;
    try {
      text = take_exception_text();
    } catch (const PythonError&) {
      // Its text could not be had for want of memory.
      if (PyErr_ExceptionMatches(PyExc_MemoryError) == 0) throw;
    }
    if (text) throw Failure::message(std::move(*text));
  }
  raise_named_memory_error(what);
}

// The frame of a query, as the library builds it.
Ref host_frame(const q::ReportFrame& frame, const char* method) {
  // Made only for a failure: making it takes memory too.
  const auto what = [method] { return fmt::format("the Polars frame of ModelBank.{}", method); };
  try {
    return frame_to_polars(frame, what);
  } catch (const PythonError&) {
    library_failed(what());
  }
}

// ---- made at import -----------------------------------------------------------------

// A cell's sample: texts short and past the 12 bytes a view holds in place,
// numbers at their ends, lists holding a null item or none at all. `other`
// picks the second of each.
template <class T>
T sample_value(bool other) {
  if constexpr (std::is_same_v<T, std::string>) {
    return other ? std::string("a text longer than a view holds") : std::string("a");
  } else if constexpr (std::is_same_v<T, double>) {
    return other ? std::numeric_limits<double>::infinity() : 0.5;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return other ? std::numeric_limits<std::int64_t>::min() : 1;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return other ? std::numeric_limits<std::uint64_t>::max() : 1;
  } else if constexpr (std::is_same_v<T, bool>) {
    return !other;
  } else {
    using Item = typename T::value_type::value_type;
    if (other) return T{};
    return T{sample_value<Item>(false), std::nullopt};
  }
}

// A column of the alternative `Column` of the cells: a cell per entry of
// `pattern` (0 a value, 1 the other value, 2 null).
template <class Column>
void add_sample_column(q::ReportFrame& frame, std::span<const int> pattern, std::size_t i) {
  using Cell = typename Column::value_type::value_type;
  Column cells;
  for (const int k : pattern) cells.push_back(k == 2 ? std::nullopt : std::optional<Cell>(sample_value<Cell>(k == 1)));
  frame.add(fmt::format("c{}", i), std::move(cells));
}

template <std::size_t... I>
void add_sample_columns(q::ReportFrame& frame, std::span<const int> pattern, std::index_sequence<I...>) {
  (add_sample_column<std::variant_alternative_t<I, q::ColumnCells>>(frame, pattern, I), ...);
}

}  // namespace

void make_report_frame_cells() {
  // Empty; values, a null and the others; nulls only; an empty list alone.
  static constexpr int kEmpty[] = {0};
  static constexpr int kMixed[] = {0, 2, 1};
  static constexpr int kNulls[] = {2, 2};
  static constexpr int kOther[] = {1};
  const std::span<const int> patterns[] = {std::span<const int>(kEmpty, 0), kMixed, kNulls, kOther};
  for (const std::span<const int> pattern : patterns) {
    q::ReportFrame frame;
    frame.height = pattern.size();
    add_sample_columns(frame, pattern, std::make_index_sequence<std::variant_size_v<q::ColumnCells>>());
    host_frame(frame, "summary");
  }
}

namespace {

// ---- shared by the methods ----------------------------------------------------------

template <class T>
T value_or_raise(Result<T>&& r) {
  if (!r.ok()) throw Failure::message(std::move(r).error().display());
  return std::move(r).value();
}

// Parses (spec, group=None) for the per-spec queries.
struct SpecGroup {
  std::uint64_t spec = 0;
  std::optional<std::string> group;
};
SpecGroup spec_group_args(const char* method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 2> names = {"spec", "group"};
  std::array<PyObject*, 2> in{};
  parse_args(Params{method, names, 1}, args, nargs, kwnames, in);
  SpecGroup out;
  out.spec = arg_spec(in[0], method);
  out.group = arg_group(in[1], method);
  return out;
}

Borrow shared(PyObject* self, const char* method) {
  return Borrow(BankObject::of(self)->borrow, Borrow::Mode::Shared, [&] { return bank_busy_error(method); });
}
Borrow exclusive(PyObject* self, const char* method) {
  return Borrow(BankObject::of(self)->borrow, Borrow::Mode::Exclusive, [&] { return bank_busy_error(method); });
}

// ---- coef and gram --------------------------------------------------------------------

PyObject* coef(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const SpecGroup a = spec_group_args("coef", args, nargs, kwnames);
    return naming_result("the rows of ModelBank.coef", [&] {
             std::vector<q::CoefRow> rows;
             {
               Borrow b = shared(self, "coef");
               rows = value_or_raise(q::coef(BankObject::of(self)->payload, a.spec, a.group));
             }
             return py_list(rows, [](const q::CoefRow& r) {
               return py_tuple(py_opt_str(r.group), py_str(r.instance), py_f64(r.weight),
                               py_opt(r.coef, py_f64_list));
             });
           })
        .release();
  });
}

Ref gram_tuple(const bank::run::Gram& g) {
  const auto rows = [](const std::vector<std::vector<double>>& v) { return py_list(v, py_f64_list); };
  Ref first = py_tuple(
      py_opt_str(g.group), py_str(g.instance), py_u64(g.k), py_f64(g.n_eff), py_opt(g.n_kish, py_f64),
      py_f64_list(g.means), py_f64_list(g.comoments), rows(g.cross_moments), py_f64_list(g.target_weights),
      py_opt(g.target_means, py_f64_list), py_opt(g.target_vars, py_f64_list),
      py_opt(g.target_n_kish, [](const std::vector<std::optional<double>>& v) {
        return py_list(v, [](const std::optional<double>& x) { return py_opt(x, py_f64); });
      }));
  Ref lag = Ref::borrow(Py_None);
  if (g.lags && g.lag_comoments) lag = py_tuple(py_list(*g.lags, py_u64), py_f64_list(*g.lag_comoments));
  Ref last = py_tuple(py_list(g.targets, py_u64), rows(g.means_by_target), rows(g.cross_centred));
  return py_tuple(std::move(first), std::move(lag), std::move(last));
}

PyObject* gram(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const SpecGroup a = spec_group_args("gram", args, nargs, kwnames);
    return naming_result("the rows of ModelBank.gram", [&] {
             std::vector<bank::run::Gram> rows;
             {
               Borrow b = shared(self, "gram");
               rows = value_or_raise(q::gram(BankObject::of(self)->payload, a.spec, a.group));
             }
             return py_list(rows, gram_tuple);
           })
        .release();
  });
}

// ---- frames of one spec ------------------------------------------------------------------

template <Result<q::ReportFrame> (*Query)(const bank::run::Bank&, std::uint64_t, const std::optional<std::string>&)>
PyObject* frame_query(const char* method, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  return guarded([&] {
    const SpecGroup a = spec_group_args(method, args, nargs, kwnames);
    q::ReportFrame frame;
    {
      Borrow b = shared(self, method);
      frame = value_or_raise(naming_allocation([&] { return fmt::format("the frame of ModelBank.{}", method); },
                                               [&] { return Query(BankObject::of(self)->payload, a.spec, a.group); }));
    }
    return host_frame(frame, method).release();
  });
}

PyObject* summary(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return frame_query<q::summary>("summary", self, args, nargs, kwnames);
}
PyObject* describe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return frame_query<q::describe>("describe", self, args, nargs, kwnames);
}
PyObject* marginal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return frame_query<q::marginal>("marginal", self, args, nargs, kwnames);
}

PyObject* last_row(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const SpecGroup a = spec_group_args("last_row", args, nargs, kwnames);
    // Running out of memory, from the query to the Series, names the call.
    const auto what = [] { return "the rows of ModelBank.last_row"; };
    q::LastRows rows;
    std::string name;
    {
      Borrow b = shared(self, "last_row");
      const bank::run::Bank& bk = BankObject::of(self)->payload;
      // The index is checked before the pool is asked for.
      if (auto st = q::check_spec_index(bk, a.spec); !st.ok()) throw Failure::message(st.error().display());
      rows = value_or_raise(naming_allocation(what, [&] {
        name = bk.specs[a.spec].spec.name;
        return pool::run_on_bank_pool<q::LastRows>([&]() -> Result<q::LastRows> {
          KS_ASSIGN(pool::BankPool* const pool, pool::bank_pool());
          return q::last_row(bk, a.spec, a.group, *pool);
        });
      }));
    }
    Ref keys = naming_result(what(), [&] { return py_list(rows.keys, py_opt_str); });
    // A state saved before output names holding a NUL were refused may hold
    // them, and field names cross the Arrow C interface as C strings, which
    // end at the NUL: they cross as their positions and are put back whole.
    std::vector<std::string> whole;
    if (std::ranges::any_of(rows.column.names, [](const std::string& n) { return n.find('\0') != n.npos; })) {
      naming_allocation(what, [&] {
        whole = rows.column.names;
        for (std::size_t i = 0; i < whole.size(); ++i) rows.column.names[i] = std::to_string(i);
      });
    }
    Ref series;
    try {
      series = naming_allocation(what, [&] { return series_from_array(name, std::move(rows.column)); });
      if (!whole.empty()) {
        Ref fields = attr(series.get(), "struct");
        Ref names = py_str_list(whole);
        series = Ref::steal(PyObject_CallMethod(fields.get(), "rename_fields", "O", names.get()));
      }
    } catch (const PythonError&) {
      library_failed(fmt::format("the Polars Series {}", unicode::quoted(name)));
    }
    return naming_result(what(), [&] { return py_tuple(std::move(keys), std::move(series)); }).release();
  });
}

// ---- bank-wide lists ------------------------------------------------------------------------

template <class Row, class Make>
Ref per_spec_list(const std::vector<std::vector<Row>>& lists, Make&& make) {
  return py_list(lists, [&](const std::vector<Row>& rows) { return py_list(rows, make); });
}

PyObject* groups(PyObject* self, PyObject* /*unused*/) {
  return guarded([&] {
    return naming_result("the lists of ModelBank.groups", [&] {
             std::vector<std::vector<q::GroupRow>> lists;
             {
               Borrow b = shared(self, "groups");
               lists = q::groups(BankObject::of(self)->payload);
             }
             return per_spec_list(lists, [](const q::GroupRow& r) {
               return py_tuple(py_opt_str(r.group), py_u64(r.rows_seen), py_opt(r.last_clock, py_f64));
             });
           })
        .release();
  });
}

PyObject* last_clocks(PyObject* self, PyObject* /*unused*/) {
  return guarded([&] {
    return naming_result("the lists of ModelBank.last_clocks", [&] {
             std::vector<std::vector<q::ClockRow>> lists;
             {
               Borrow b = shared(self, "last_clocks");
               lists = q::last_clocks(BankObject::of(self)->payload);
             }
             return per_spec_list(lists, [](const q::ClockRow& r) {
               return py_tuple(py_opt_str(r.group), py_opt(r.numeric, py_f64), py_opt(r.temporal, py_int));
             });
           })
        .release();
  });
}

PyObject* solve_failures(PyObject* self, PyObject* /*unused*/) {
  return guarded([&] {
    return naming_result("the lists of ModelBank.solve_failures", [&] {
             std::vector<std::vector<q::FailureRow>> lists;
             {
               Borrow b = shared(self, "solve_failures");
               lists = q::solve_failures(BankObject::of(self)->payload);
             }
             return per_spec_list(lists, [](const q::FailureRow& r) {
               return py_tuple(py_opt_str(r.group), py_u64(r.failures));
             });
           })
        .release();
  });
}

// ---- specs and counters -----------------------------------------------------------------------

PyObject* take_notices(PyObject* self, PyObject* /*unused*/) {
  return guarded([&] {
    Borrow b = exclusive(self, "take_notices");
    std::vector<std::string>& notices = BankObject::of(self)->payload.notices;
    Ref list = naming_result("the notices of ModelBank.take_notices", [&] { return py_str_list(notices); });
    // Taken only now that the list is whole: clearing cannot fail.
    std::vector<std::string>().swap(notices);
    return list.release();
  });
}

PyObject* output_fields(PyObject* self, PyObject* /*unused*/) {
  return guarded([&] {
    return naming_result("the lists of ModelBank.output_fields", [&] {
             std::vector<std::vector<std::string>> fields;
             {
               Borrow b = shared(self, "output_fields");
               for (const spec::Spec& s : BankObject::of(self)->payload.spec_list())
                 fields.push_back(spec::output_fields(s));
             }
             return py_list(fields, [](const std::vector<std::string>& f) { return py_str_list(f); });
           })
        .release();
  });
}

PyObject* spec_names(PyObject* self, PyObject* /*unused*/) {
  return guarded([&] {
    return naming_result("the list of ModelBank.spec_names", [&] {
             std::vector<std::string> names;
             {
               Borrow b = shared(self, "spec_names");
               for (const spec::Spec& s : BankObject::of(self)->payload.spec_list()) names.push_back(s.name);
             }
             return py_str_list(names);
           })
        .release();
  });
}

PyObject* specs_json(PyObject* self, PyObject* /*unused*/) {
  return guarded([&] {
    return naming_result("the text of ModelBank.specs_json", [&] {
             std::string text;
             {
               Borrow b = shared(self, "specs_json");
               text = spec::write_spec_list(BankObject::of(self)->payload.spec_list());
             }
             return py_str(text);
           })
        .release();
  });
}

PyObject* rows_seen(PyObject* self, PyObject* /*unused*/) {
  return guarded([&] {
    std::uint64_t n = 0;
    {
      Borrow b = shared(self, "rows_seen");
      n = BankObject::of(self)->payload.rows_fed;
    }
    return naming_result("the count of ModelBank.rows_seen", [&] { return py_u64(n); }).release();
  });
}

// ---- changing the bank --------------------------------------------------------------------------

PyObject* drop_groups(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr std::array<const char*, 2> names = {"keys", "spec"};
    std::array<PyObject*, 2> in{};
    parse_args(Params{"drop_groups", names, 1}, args, nargs, kwnames, in);
    const char* const what = "the keys of ModelBank.drop_groups";
    const std::vector<std::optional<std::string>> keys = naming_result(what, [&] { return arg_keys(in[0]); });
    const std::optional<std::uint64_t> spec = arg_opt_spec(in[1], "drop_groups");
    Borrow b = exclusive(self, "drop_groups");
    bank::run::Bank& bk = BankObject::of(self)->payload;
    const q::GroupDrop drop = value_or_raise(naming_result(what, [&] { return q::plan_drop_groups(bk, keys, spec); }));
    Ref removed = naming_result(what, [&] { return py_u64(drop.count); });
    // The streams go only once nothing is left to fail.
    q::drop_groups(bk, drop);
    return removed.release();
  });
}

PyObject* closed_groups(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr std::array<const char*, 2> names = {"spec", "drop"};
    std::array<PyObject*, 2> in{};
    parse_args(Params{"closed_groups", names, 0}, args, nargs, kwnames, in);
    const std::optional<std::uint64_t> spec = arg_opt_spec(in[0], "closed_groups");
    const bool drop = arg_bool(in[1], "drop", true);
    // The rows stay queued until their frame stands, the borrow held all
    // along: a frame that fails, ours or the library's, loses none.
    Borrow b = exclusive(self, "closed_groups");
    bank::run::Bank& bk = BankObject::of(self)->payload;
    const auto what = [] { return "the frame of ModelBank.closed_groups"; };
    const std::vector<std::size_t> positions =
        value_or_raise(naming_allocation(what, [&] { return q::closed_positions(bk, spec); }));
    Ref out;
    {
      const q::ReportFrame frame =
          naming_allocation(what, [&] { return q::closed_frame(bk.spec_list(), bk.closed, positions); });
      out = host_frame(frame, "closed_groups");
    }
    if (drop) q::drop_closed(bk, positions);
    return out.release();
  });
}

// ---- the table ------------------------------------------------------------------------------------

// The per-spec queries take a spec by its position in the bank (an int from
// 0, in the order of spec_names()) and optionally one group by its key text.
const PyMethodDef kQueryMethods[] = {
    noargs_method("take_notices", take_notices,
       "take_notices($self)\n--\n\n"
       "The readiness notices raised since the last call, for the Python layer to warn with: a "
       "list of str, oldest first. Taking them empties the list; each kind of notice is given at "
       "most once per model. A call that raises (MemoryError) takes none."),
    noargs_method("output_fields", output_fields,
       "output_fields($self)\n--\n\n"
       "The output struct field names per spec, in order, for schema inspection: one list of str "
       "per spec, in spec order."),
    noargs_method("solve_failures", solve_failures,
       "solve_failures($self)\n--\n\n"
       "Per spec, the count of jittered or failed solves per group key (None for the null "
       "group): one list of (group, count) per spec, groups in key order."
       "\n\nA stopped bank (a chunk refused after some of its rows were learned) answers from its state "
       "as it stopped, the part of that chunk it learned included, and says nothing of the stop: its next "
       "run or save does."),
    kw_method("gram", gram,
              "gram($self, spec, group=None)\n--\n\n"
              "The exponentially weighted accumulators behind a spec's fit, as flat tuples for the "
              "Python layer to reshape into arrays.\n\n"
              "`spec` is the spec's position in the bank (an int from 0, as in spec_names()); "
              "`group` a group key's text, or None for every group. One record per (group, model "
              "instance), groups in key order; only ew_ridge, lasso and ew_cov models keep "
              "accumulators, so other kinds give an empty list."
              "\n\nA stopped bank (a chunk refused after some of its rows were learned) answers from its state "
              "as it stopped, the part of that chunk it learned included, and says nothing of the stop: its "
              "next run or save does."),
    kw_method("coef", coef,
              "coef($self, spec, group=None)\n--\n\n"
              "The coefficients behind a spec's fit per (group, instance): the flat coefficient list "
              "the output reports, as of the last row learned from.\n\n"
              "`spec` is the spec's position in the bank (an int from 0, as in spec_names()); "
              "`group` a group key's text, or None for every group. Returns a list of (group, "
              "instance, n_eff, coefficients) tuples, groups in key order (the null group, None, "
              "first); coefficients is None for a model without any yet or a kind that has none."
              "\n\nA stopped bank (a chunk refused after some of its rows were learned) answers from its state "
              "as it stopped, the part of that chunk it learned included, and says nothing of the stop: its "
              "next run or save does."),
    kw_method("last_row", last_row,
              "last_row($self, spec, group=None)\n--\n\n"
              "The output struct on the last row each stream learned from, per group: the sorted group "
              "keys and a struct series with one row per key.\n\n"
              "`spec` is the spec's position in the bank (an int from 0); `group` a group key's text, "
              "or None for every group. The row is the group's last emitted output row; its `coef` "
              "and `support_coef` are there only when that row ended its group's rows in its chunk "
              "or met `coef_every`. A group that never emitted a row gives a row of nulls."
              "\n\nA stopped bank (a chunk refused after some of its rows were learned) answers from its state "
              "as it stopped, the part of that chunk it learned included, and says nothing of the stop: its "
              "next run or save does."),
    kw_method("summary", summary,
              "summary($self, spec, group=None)\n--\n\n"
              "What each group of a spec has been fed, one row per group: a polars DataFrame.\n\n"
              "`spec` is the spec's position in the bank (an int from 0); `group` a group key's text, "
              "or None for every group."
              "\n\nA stopped bank (a chunk refused after some of its rows were learned) answers from its state "
              "as it stopped, the part of that chunk it learned included, and says nothing of the stop: its "
              "next run or save does."),
    kw_method("describe", describe,
              "describe($self, spec, group=None)\n--\n\n"
              "Per-column statistics of what each group has been fed, one row per (group, column): "
              "a polars DataFrame.\n\n"
              "`spec` is the spec's position in the bank (an int from 0); `group` a group key's text, "
              "or None for every group."
              "\n\nA stopped bank (a chunk refused after some of its rows were learned) answers from its state "
              "as it stopped, the part of that chunk it learned included, and says nothing of the stop: its "
              "next run or save does."),
    kw_method("closed_groups", closed_groups,
              "closed_groups($self, spec=None, drop=True)\n--\n\n"
              "The groups that have closed and not been read, oldest first, as one long frame; `drop` "
              "removes them from the queue.\n\n"
              "`spec` (a spec's position, an int from 0) keeps to that spec's groups; None gives "
              "every spec's. With drop=False the rows stay queued for a later call, and so they do when "
              "the call raises (MemoryError): rows leave the queue only with the frame that holds them."),
    kw_method("marginal", marginal,
              "marginal($self, spec, group=None)\n--\n\n"
              "The pairs of a `marginal` spec, one row per (group, instance, feature, target): a "
              "polars DataFrame.\n\n"
              "`spec` is the spec's position in the bank (an int from 0); `group` a group key's text, "
              "or None for every group."
              "\n\nA stopped bank (a chunk refused after some of its rows were learned) answers from its state "
              "as it stopped, the part of that chunk it learned included, and says nothing of the stop: its "
              "next run or save does."),
    noargs_method("spec_names", spec_names,
       "spec_names($self)\n--\n\n"
       "The specs' names, in spec order: a name's position in this list is the `spec` argument "
       "the queries take (bank.spec_names().index(name))."),
    noargs_method("specs_json", specs_json,
       "specs_json($self)\n--\n\n"
       "The specs as JSON, so that a loaded bank can show them as dicts again."),
    noargs_method("groups", groups,
       "groups($self)\n--\n\n"
       "Per spec, (group, rows_processed, last_clock) for every group held: one list per spec, "
       "groups in key order. last_clock is the clock's last reading in clock units (seconds for "
       "a temporal clock), None before the first one and on a row-count clock."
       "\n\nA stopped bank (a chunk refused after some of its rows were learned) answers from its state "
       "as it stopped, the part of that chunk it learned included, and says nothing of the stop: its next "
       "run or save does."),
    noargs_method("last_clocks", last_clocks,
       "last_clocks($self)\n--\n\n"
       "Per spec, (group, numeric clock, temporal clock in ns) for every group held: one of the "
       "two clocks set, or neither before the first row and on a row-count clock."
       "\n\nA stopped bank (a chunk refused after some of its rows were learned) answers from its state "
       "as it stopped, the part of that chunk it learned included, and says nothing of the stop: its next "
       "run or save does."),
    kw_method("drop_groups", drop_groups,
              "drop_groups($self, keys, spec=None)\n--\n\n"
              "Forgets the given groups: their streams are removed, so a group fed again later "
              "starts afresh. Returns how many streams were removed.\n\n"
              "`keys` is a list of group keys as groups() lists them: str, or None for the null "
              "group (an integer key column's groups are keyed by their decimal text). `spec` (a "
              "spec's position, an int from 0) keeps to one spec; None drops the keys from every "
              "spec. A key that no stream has is no error. A call that raises (MemoryError) drops none."),
    noargs_method("rows_seen", rows_seen,
       "rows_seen($self)\n--\n\n"
       "The rows of every chunk the bank has learned from (fit_predict and fit_predict_arrow), "
       "over its whole life: saving and loading keep the count; predict adds nothing."
       " A chunk that stopped the bank (refused after some of its rows were learned) is not counted, "
       "though its streams hold the part of it they learned (groups() and summary() count it)."),
};

}  // namespace

std::span<const PyMethodDef> bank_query_methods() { return kQueryMethods; }

}  // namespace kestrune::python
