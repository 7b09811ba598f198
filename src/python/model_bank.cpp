// The ModelBank class: construction from a JSON list of specs, and the four
// runs over one chunk. A run converts its arguments, takes the object's
// borrow, runs the bank with the interpreter lock released, gives the borrow
// back and only then builds its Python result from owned output buffers.
#include "bank/tuning.h"
#include "python/model_bank.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "bank/run/bank.h"
#include "bank/input/extract.h"
#include "bank/run/run.h"
#include "core/kernels/mapped_memory.h"
#include "pool/pool.h"
#include "python/arrow_struct.h"
#include "python/bank_persist.h"
#include "python/bank_queries.h"
#include "python/busy.h"
#include "python/frame_io.h"
#include "python/spec_text.h"

namespace kestrune::python {
namespace {

PyObject* model_bank_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<const char*, 1> names = {"specs_json"};
    std::array<PyObject*, 1> in{};
    parse_call_args(Params{"ModelBank", names, 1}, args, kwargs, in);
    std::string_view text = arg_spec_text(in[0], "ModelBank", "specs_json", true);
    std::vector<spec::Spec> specs = parse_specs_json(text);
    auto made = naming_allocation([] { return "the bank (its specs' layouts and models)"; },
                                  [&] { return bank::run::Bank::create(std::move(specs)); });
    // A spec refusal is raised with its message as it stands.
    if (!made.ok()) throw Failure::message(std::move(made).error().message);
    return BankObject::create(type, std::move(made).value());
  });
}

// ---- runs ----------------------------------------------------------------------

enum class RunKind : std::uint8_t { FitPredict, Predict, FitPredictArrow, PredictArrow };

struct RunMethod {
  const char* name;
  bool learns;
  bool arrow;
};

constexpr RunMethod method_of(RunKind kind) {
  switch (kind) {
    case RunKind::FitPredict: return {"fit_predict", true, false};
    case RunKind::Predict: return {"predict", false, false};
    case RunKind::FitPredictArrow: return {"fit_predict_arrow", true, true};
    case RunKind::PredictArrow: return {"predict_arrow", false, true};
  }
  return {"", false, false};
}

using RunOutputs = Result<std::vector<arrow::OwnedArray>>;

// The note on a MemoryError after which the bank no longer runs.
constexpr const char* kStoppedNote =
    "the bank had begun to learn this chunk, so it is stopped: every later run and save is refused; "
    "rebuild it from its last save";

// Raises MemoryError with `text` and the stopped note.
[[noreturn]] void raise_stopped_memory_error(const std::string& text) {
  PyErr_SetString(PyExc_MemoryError, text.c_str());
  add_note_to_current(kStoppedNote);
  throw PythonError{};
}

// Stops a bank whose learning run's outputs could not be handed back: its
// state holds the chunk, whose outputs are lost. A text that cannot be made
// leaves a short one, held in place.
template <class Text>
void stop_unreturned(bank::run::Bank& b, Text&& text) {
  if (b.stopped) return;
  b.stopped.emplace("out of memory");
  try {
    *b.stopped = text();
  } catch (const std::bad_alloc&) {
  }
}

// The current Python exception as "{type}: {text}" ("{type}" when it has
// no text); the exception stays set.
std::string current_exception_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string out = "an exception";
  if (type != nullptr && PyType_Check(type)) {
    PyObject* name = PyType_GetName(reinterpret_cast<PyTypeObject*>(type));
    if (name != nullptr) {
      if (const char* n = PyUnicode_AsUTF8AndSize(name, nullptr)) out = n;
      Py_DECREF(name);
    }
  }
  if (value != nullptr) {
    PyObject* str = PyObject_Str(value);
    if (str != nullptr) {
      const char* t = PyUnicode_AsUTF8AndSize(str, nullptr);
      if (t != nullptr && *t != '\0') out += std::string(": ") + t;
      Py_DECREF(str);
    }
  }
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
  return out;
}

// What a run's hand-back that ran out of memory was building.
std::string outputs_text(const char* method, bool arrow) {
  return fmt::format("out of memory while building the {} of {}'s outputs", arrow ? "ArrowStruct objects" : "Series",
                     method);
}

// Raises MemoryError with `text` in place of the MemoryError being raised,
// which becomes its cause.
void rename_memory_error(const std::string& text) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyErr_SetString(PyExc_MemoryError, text.c_str());
  PyObject *ntype = nullptr, *nvalue = nullptr, *ntb = nullptr;
  PyErr_Fetch(&ntype, &nvalue, &ntb);
  PyErr_NormalizeException(&ntype, &nvalue, &ntb);
  if (nvalue != nullptr && value != nullptr) {
    if (tb != nullptr) PyException_SetTraceback(value, tb);
    PyException_SetCause(nvalue, value);  // steals `value`
    value = nullptr;
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  PyErr_Restore(ntype, nvalue, ntb);
}

// Turns a learning run's outputs into Python objects; `build` makes the
// list. Any failure then loses outputs of rows the bank has learned, so it
// stops the bank: running out of memory (a MemoryError, or the library's or
// the interpreter's report of one) is a MemoryError saying what it was
// building; another exception goes on as it was, noted.
// Building runs Python, which lets the lock go now and then: the forced
// unwind of a thread ended at exit matches no handler here and goes through.
template <class Build>
PyObject* hand_back_learned(bank::run::Bank& b, const char* method, bool arrow, Build&& build) {
  const auto what = [&] { return outputs_text(method, arrow); };
  try {
    return build();
  } catch (const PythonError&) {
    if (out_of_memory_raised()) {
      stop_unreturned(b, what);
      rename_memory_error(*b.stopped);
      add_note_to_current(kStoppedNote);
      throw;
    }
    const std::string text = current_exception_text();
    stop_unreturned(b, [&] { return fmt::format("the outputs of {} could not be handed back: {}", method, text); });
    add_note_to_current(kStoppedNote);
    throw;
  } catch (const AllocationFailure& e) {
    stop_unreturned(b, [&] { return std::string(e.what()); });
    raise_stopped_memory_error(*b.stopped);
  } catch (const std::bad_alloc&) {
    stop_unreturned(b, what);
    raise_stopped_memory_error(*b.stopped);
  } catch (const std::exception& e) {
    stop_unreturned(b, [&] { return std::string(e.what()); });
    throw;
  }
}

// Turns a scoring run's outputs into Python objects. `build` gives the
// borrow back before it makes anything, so nothing here reads the bank, and
// a failure loses nothing: running out of memory, as hand_back_learned reads
// it, is a MemoryError that only says what it was building.
template <class Build>
PyObject* hand_back_scores(const char* method, bool arrow, Build&& build) {
  try {
    return build();
  } catch (const PythonError&) {
    if (out_of_memory_raised()) rename_memory_error(outputs_text(method, arrow));
    throw;
  } catch (const AllocationFailure&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw AllocationFailure(outputs_text(method, arrow));
  }
}

// The run itself, without the interpreter lock. The Arrow forms enter the
// run after their own extraction (row numbers from 0), so a stopped bank is
// refused there, after extraction.
RunOutputs run_bank(bank::run::Bank& b, RunKind kind, const arrow::ArrowFrame& frame,
                    std::uint64_t row_base) {
  switch (kind) {
    case RunKind::FitPredict: return bank::run::fit_predict(b, frame, row_base);
    case RunKind::Predict: return bank::run::predict(b, frame, row_base);
    case RunKind::FitPredictArrow: return bank::run::fit_predict_arrow(b, frame);
    case RunKind::PredictArrow: return bank::run::predict_arrow(b, frame);
  }
  throw Failure::breach("a run of no known kind");
}

template <RunKind Kind>
PyObject* run_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* out = guarded([&] {
    constexpr RunMethod method = method_of(Kind);
    static constexpr std::array<const char*, 2> names = {"df", "row_base"};
    std::array<PyObject*, 2> in{};
    const std::size_t count = method.arrow ? 1 : 2;
    parse_args(Params{method.name, std::span(names).first(count), 1}, args, nargs, kwnames,
               std::span(in).first(count));

    BankObject* o = BankObject::of(self);
    // The specs never change once the bank is built, so the frame can be
    // taken over before the borrow (a conversion error wins over busy).
    arrow::ArrowFrame frame;
    try {
      frame = naming_allocation([&] { return fmt::format("the input columns of {}", method.name); },
                                [&] { return frame_from_polars(in[0], o->payload.spec_list()); });
    } catch (const PythonError&) {
      add_note_to_current("while processing 'df'");
      throw;
    }
    const std::uint64_t row_base =
        in[1] != nullptr
            ? arg_u64_taking(in[1], "row_base",
                             [&] {
                               return fmt::format("ModelBank.{}: argument 'row_base' takes the input row number of "
                                                  "the chunk's first row, from which messages number its rows (an "
                                                  "int from 0 to 2**64 - 1)",
                                                  method.name);
                             })
            : 0;

    Borrow borrow(o->borrow, method.learns ? Borrow::Mode::Exclusive : Borrow::Mode::Shared,
                  [&] { return bank_busy_error(method.name); });
    const bool stopped_before = o->payload.stopped.has_value();
    // Polars' import of a learning run's Series takes its room before any stream learns.
    ImportRoom import_room;
    if constexpr (method.learns && !method.arrow)
      import_room = reserve_import_room(o->payload, static_cast<std::size_t>(frame.height), method.name);
    RunOutputs result = [&] {
      try {
        return without_lock([&] {
          return naming_allocation(
              [&] { return fmt::format("the working memory and outputs of {}", method.name); },
              [&] { return run_bank(o->payload, Kind, frame, row_base); });
        });
      } catch (const std::bad_alloc&) {
        // Out of memory once the bank had begun to learn: it stopped.
        if (!method.learns || stopped_before || !o->payload.stopped) throw;
        const std::string text = *o->payload.stopped;
        borrow.release();
        raise_stopped_memory_error(text);
      }
    }();
    import_room.release();
    if (!result.ok()) {
      // A run refusal reads as the DataFrame library shows an error of its kind.
      std::string text = result.error().display();
      borrow.release();
      throw Failure::message(std::move(text));
    }
    // Copied under the borrow: nothing of the bank is read once it is given back.
    auto build = [&, names_only = !method.learns]() -> PyObject* {
      std::vector<std::string> spec_names;
      spec_names.reserve(o->payload.specs.size());
      for (const spec::Spec& sp : o->payload.spec_list()) spec_names.push_back(sp.name);
      // A scoring run's result is built without the borrow; a learning
      // run's under it, so that a failure can stop the bank that learned.
      if (names_only) borrow.release();
      auto& outputs = result.value();
      if (outputs.size() != spec_names.size())
        throw Failure::breach(fmt::format("a run returned {} outputs for {} specs", outputs.size(),
                                          spec_names.size()));
      if constexpr (method.arrow) {
        std::vector<ArrowStructPayload> payloads =
            arrow_structs_from_outputs(spec_names, std::move(outputs));
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(payloads.size())));
        for (std::size_t i = 0; i < payloads.size(); ++i)
          list_set(list.get(), i, new_arrow_struct(std::move(payloads[i])));
        return list.release();
      } else {
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(outputs.size())));
        for (std::size_t i = 0; i < outputs.size(); ++i)
          list_set(list.get(), i, series_from_array(spec_names[i], std::move(outputs[i])));
        return list.release();
      }
    };
    if constexpr (!method.learns) {
      return hand_back_scores(method.name, method.arrow, build);
    } else {
      PyObject* list = hand_back_learned(o->payload, method.name, method.arrow, build);
      borrow.release();
      return list;
    }
  });
  // Whatever ran out, the run's MemoryError says once what to do about it.
  if (out == nullptr) advise_on_memory_error(true);
  return out;
}

PyMethodDef model_bank_methods[] = {
    kw_method("fit_predict", run_entry<RunKind::FitPredict>,
              "fit_predict($self, df, row_base=0)\n--\n\n"
              "Runs every spec over one chunk, learning as it goes, and returns the output "
              "struct columns only: a list of Series, one per spec, in spec order, each named "
              "after its spec and as long as `df`.\n\n"
              "The interpreter lock is released for the run. A second caller is refused with "
              "RuntimeError while this runs: a bank is one ordered stream. `row_base` is the "
              "input row that the chunk's first row is, so an error names the input's row.\n\n"
              "Feed the chunks in stream order: a bank takes each as the continuation of the last. A "
              "chunk refused before any row is learned (ValueError) leaves the bank as it was; one "
              "refused after some rows were learned stops the bank, which then refuses every run "
              "and every save: rebuild it from its last save. Running out of memory raises "
              "MemoryError. The run takes the memory its outputs need before it learns, so such an "
              "error mostly leaves the bank as it was and the chunk can be fed again; when its note "
              "says the bank stopped, it came after rows were learned."),
    kw_method("predict", run_entry<RunKind::Predict>,
              "predict($self, df, row_base=0)\n--\n\n"
              "Scores one chunk against the bank's current state: the columns `fit_predict` "
              "would return, without learning.\n\n"
              "Runs under a shared borrow, so scoring threads never refuse each other; only a "
              "learning call in flight does. The interpreter lock is released for the run."),
    kw_method("fit_predict_arrow", run_entry<RunKind::FitPredictArrow>,
              "fit_predict_arrow($self, df)\n--\n\n"
              "`fit_predict`'s exact values as one ArrowStruct per spec, in spec order, readable "
              "by any consumer of the Arrow PyCapsule interface. The input frame still arrives "
              "through Polars. Row numbers in messages count from the chunk's first row.\n\n"
              "A spec's name may hold a NUL character, and each ArrowStruct's `name` holds it whole, "
              "but the struct handed over the interface is named by a C string, which ends at the "
              "first NUL: specs \"m\\0a\" and \"m\\0b\" both reach a consumer as \"m\". Tell "
              "the structs apart by their position or by `name`."),
    kw_method("predict_arrow", run_entry<RunKind::PredictArrow>,
              "predict_arrow($self, df)\n--\n\n"
              "To `predict` what `fit_predict_arrow` is to `fit_predict`: the scores as one "
              "ArrowStruct per spec. As there, a consumer of the interface gets each struct's name "
              "up to its first NUL character; `name` holds it whole."),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kModelBankDoc =
    "ModelBank(specs_json)\n--\n\n"
    "A chunk-fed model bank.\n\n"
    "Built from a JSON list of specs. Feed it the ordered chunks of one stream. Memory grows "
    "with the models' state, not with the data.\n\n"
    "fit_predict learns from a chunk and returns a list of struct Series, one for each spec in "
    "spec order, each named after its spec with one row per row of the chunk: "
    "`df.with_columns(out)` appends them to the chunk as struct columns, and "
    "`series.struct.unnest()` gives a spec's fields as a DataFrame. predict scores without "
    "learning. The queries (coef, gram, last_row, summary, describe, marginal) name a "
    "spec by its position, an int from 0 in the order of spec_names(), and a group by its key "
    "text. save_bytes, save and pickle keep the whole bank, specs included; load_bytes goes on "
    "from them.\n\n"
    "docs/reference.md in the kestrune source tree (the page is not installed with the module) "
    "describes every spec setting, every kind's options with their defaults, every output field "
    "and notice, and the fixes of common errors.";

// tp_dealloc. A bank of many groups frees its streams without the
// interpreter lock (they hold no Python object), when a run has built the
// pool already; the rest goes as any object's. They are freed on this thread,
// not over the pool: there each free of a block another thread's heap made
// takes that heap's lock against the others, and the drop cost 3 to 7 times
// the CPU time of this thread alone. A bank of many groups is freed with
// each small block merged as it goes (core::FreesMerged). Not noexcept:
// taking the lock back may end the thread at exit (see without_lock).
void model_bank_dealloc(PyObject* self) {
  bank::run::Bank& b = BankObject::of(self)->payload;
  std::optional<core::FreesMerged> merged;
  if (b.stream_count() >= bank::kMergedFreesFromStreams) merged.emplace();
  pool::BankPool* pool = pool::built_bank_pool();
  // (Only on a thread ready to throw: a drop is no call through the guard.)
  if (pool != nullptr && pool->thread_count() > 1 && b.stream_count() >= bank::kPooledFreeFromStreams &&
      core::thread_ready()) {
    // No collection may reach the object while the lock is let go.
    if (PyType_IS_GC(Py_TYPE(self))) PyObject_GC_UnTrack(self);
    try {
      without_lock([&] { b.free_streams(pool::serial_pool()); });
    } catch (...) {
      if (caught_forced_unwind()) throw;
      // What is left is freed with the bank below.
    }
  }
  BankObject::dealloc(self);
}

PyType_Slot model_bank_slots[] = {
    {Py_tp_doc, const_cast<char*>(kModelBankDoc)},
    {Py_tp_new, reinterpret_cast<void*>(model_bank_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(model_bank_dealloc)},
    {Py_tp_methods, model_bank_methods},
    {0, nullptr},
};

PyType_Spec model_bank_spec = {
    "kestrune._kestrune.ModelBank",
    static_cast<int>(sizeof(BankObject)),
    0,
    // Subclasses must work (a Python layer may wrap the class).
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    model_bank_slots,
};

}  // namespace

void parse_call_args(const Params& params, PyObject* args, PyObject* kwargs,
                     std::span<PyObject*> out) {
  const Py_ssize_t nargs = args != nullptr ? PyTuple_Size(args) : 0;
  if (nargs < 0) throw PythonError{};
  std::vector<PyObject*> vec;
  vec.reserve(static_cast<std::size_t>(nargs));
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    PyObject* item = PyTuple_GetItem(args, i);
    if (item == nullptr) throw PythonError{};
    vec.push_back(item);
  }
  Ref kwnames;
  const Py_ssize_t nkw = kwargs != nullptr ? PyDict_Size(kwargs) : 0;
  if (nkw < 0) throw PythonError{};
  if (nkw > 0) {
    kwnames = Ref::steal(PyTuple_New(nkw));
    Py_ssize_t pos = 0;
    Py_ssize_t k = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value) && k < nkw) {
      tuple_set(kwnames.get(), static_cast<std::size_t>(k++), Ref::borrow(key));
      vec.push_back(value);
    }
  }
  parse_args(params, vec.data(), nargs, kwnames.get(), out);
}

// The run methods, the persistence methods, then the queries, in
// registration order.
PyMethodDef* all_methods() {
  static std::vector<PyMethodDef> defs = [] {
    std::vector<PyMethodDef> v;
    for (const PyMethodDef& d : model_bank_methods)
      if (d.ml_name != nullptr) v.push_back(d);
    for (const PyMethodDef& d : bank_persist_methods()) v.push_back(d);
    for (const PyMethodDef& d : bank_query_methods()) v.push_back(d);
    v.push_back({nullptr, nullptr, 0, nullptr});
    return v;
  }();
  return defs.data();
}

PyTypeObject* model_bank_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    for (PyType_Slot& slot : model_bank_slots)
      if (slot.slot == Py_tp_methods) slot.pfunc = all_methods();
    type = PyType_FromSpec(&model_bank_spec);
    if (type == nullptr) throw PythonError{};
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace kestrune::python
