// The bank state reader as ModelBank.load_bytes calls it. A refusal is an
// error value with a message; a bank that loads saves bytes that load back
// and save the same, and its JSON export is given or refused with a message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bank/persist/bank_json.h"
#include "bank/persist/bank_load.h"
#include "bank/persist/bank_save.h"
#include "harness.h"

using namespace kestrune;

namespace {

int try_input(std::string_view bytes) {
  Result<bank::run::Bank> loaded = bank::persist::load_bytes(bytes);
  if (!loaded.ok()) {
    fuzz::expect_message(loaded.error(), "a refused state without a message");
    return 0;
  }
  Result<std::string> saved = bank::persist::save_bytes(loaded.value());
  if (!saved.ok()) {
    // A loaded bank may still be one that saving refuses (stopped); it says why.
    fuzz::expect_message(saved.error(), "a refused save without a message");
    return 0;
  }
  Result<bank::run::Bank> again = bank::persist::load_bytes(saved.value());
  if (!again.ok()) fuzz::finding("a loaded bank's bytes are refused: " + again.error().message);
  Result<std::string> resaved = bank::persist::save_bytes(again.value());
  if (!resaved.ok() || resaved.value() != saved.value())
    fuzz::finding("a loaded bank's bytes do not load back the same");
  Result<std::string> text = bank::persist::save_json_string(loaded.value(), false);
  if (!text.ok()) fuzz::expect_message(text.error(), "a refused export without a message");
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::one_input(data, size, try_input);
}
