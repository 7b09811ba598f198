#pragma once
// Streaming readers of the spec's own value forms. Each reads exactly one
// value (with the blanks before it) at the reader's position and throws
// codec::ReadError on refusal; the error's path slot gets `path` unless a
// deeper reader (a list element) filled it first.
//
// Optional readers give std::nullopt for null; a list keeps its elements in
// text order. These readers judge the form only, never ranges.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/json_reader.h"
#include "codec/read_error.h"
#include "spec/value_forms.h"

namespace kestrune::spec {

// --- text, switches, counts ------------------------------------------------
std::string read_string_json(json::Reader& r, const codec::Path& path);
std::optional<std::string> read_option_string_json(json::Reader& r, const codec::Path& path);
std::vector<std::string> read_vec_string_json(json::Reader& r, const codec::Path& path);
bool read_bool_json(json::Reader& r, const codec::Path& path);
std::uint32_t read_u32_json(json::Reader& r, const codec::Path& path);
std::optional<std::uint64_t> read_option_usize_json(json::Reader& r, const codec::Path& path);

// --- word-valued enums -------------------------------------------------------
// The word of an enum given either as "word" or as the one-entry table
// {"word": null}. `check` must throw (message only) for a word that names no
// variant; it runs before the table entry's value is looked at. A value other
// than null in the table form is refused with the path extended by the word.
using VariantCheck = void (*)(std::string_view word);
std::string read_variant_word_json(json::Reader& r, const codec::Path& path, VariantCheck check);
OnClockReset read_on_clock_reset_json(json::Reader& r, const codec::Path& path);

// --- numbers and clock spans --------------------------------------------------
// SpecNumber: a JSON number or a number word ("inf", "-inf", "nan", ...).
double read_spec_number_json(json::Reader& r, const codec::Path& path);
std::optional<double> read_option_f64_tagged_json(json::Reader& r, const codec::Path& path);
// PlainNumber: a JSON number only.
double read_f64_json(json::Reader& r, const codec::Path& path);
std::optional<double> read_option_f64_json(json::Reader& r, const codec::Path& path);
std::optional<std::vector<double>> read_option_f64_list_json(json::Reader& r, const codec::Path& path);

ClockSpan read_clock_span_json(json::Reader& r, const codec::Path& path);
std::optional<ClockSpan> read_option_clock_span_json(json::Reader& r, const codec::Path& path);
std::optional<ClockSpanList> read_clock_span_list_json(json::Reader& r, const codec::Path& path);

// --- number lists and session gaps -------------------------------------------
std::optional<NumberList> read_number_list_json(json::Reader& r, const codec::Path& path);
std::optional<SessionGap> read_session_gap_json(json::Reader& r, const codec::Path& path);

}  // namespace kestrune::spec
