#pragma once
// The JSON export of a bank: the state file's record written as JSON text,
// pretty or compact, and proved to read back as that same record before it
// is handed out. An export that would lose a value (a non-finite float in a
// field whose JSON form has no text for it) is refused, never returned.
#include <string>
#include <string_view>

#include "bank/persist/bank_file.h"
#include "bank/run/bank.h"
#include "codec/result.h"

namespace kestrune::bank::persist {

// The export, or the refusal text. Reads the bank only; a stopped bank
// still gives its export. Running out of memory while writing the text or
// reading it back throws std::bad_alloc: it is no refusal of the state.
Result<std::string> save_json_string(const run::Bank& bank, bool pretty);

// Nothing when `text` reads back as `file` (every NaN counting as one), or
// the loss or mismatch refusal; std::bad_alloc when the read runs out of
// memory.
Status check_json_export(const BankFile& file, std::string_view text);

// Every float of a MessagePack text whose bits are a NaN set to the one
// quiet NaN, in place; the rest untouched. Only for comparing two encodings.
void canonicalize_msgpack_nans(std::string& bytes);

}  // namespace kestrune::bank::persist
