#pragma once
// The hand reader of the spec text's enum words (on_clock_reset, a target's
// relative): it reads exactly one value (with the blanks before it) and
// throws codec::ReadError on refusal, its path `path` unless a deeper reader
// filled it first.
#include <string>
#include <string_view>

#include "codec/json_reader.h"
#include "codec/read_error.h"

namespace kestrune::spec {

// The word of an enum given either as "word" or as the one-entry table
// {"word": null}. `check` must throw (message only) for a word that names no
// variant; it runs before the table entry's value is looked at. A value other
// than null in the table form is refused with the path extended by the word.
using VariantCheck = void (*)(std::string_view word);
std::string read_variant_word_json(json::Reader& r, const codec::Path& path, VariantCheck check);

}  // namespace kestrune::spec
