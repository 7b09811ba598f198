// The bank state reader's one pass on a pool of two threads, built with
// the load's small tuning (fuzz/CMakeLists.txt), so that an input of a few
// KiB spans many windows, parts and batches of the pair finder and restores
// streams ahead. The one pass accepts only what the full check accepts, and
// gives the bank it gives: the same saved bytes (or save refusal, and then
// the same JSON export or export refusal) and the same stop. A bank's own saved bytes
// always take the one pass, and load back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#define KESTRUNE_FUZZ_POOL_THREADS "2"

#include "bank/persist/bank_json.h"
#include "bank/persist/bank_load.h"
#include "bank/persist/bank_save.h"
#include "harness.h"

using namespace kestrune;

namespace {

// What a bank shows of itself: its saved bytes, or the save's refusal and
// then its export or the export's refusal; and its stop.
std::string shown(const bank::run::Bank& b) {
  std::string out;
  Result<std::string> saved = bank::persist::save_bytes(b);
  if (saved.ok()) {
    out = "saved " + saved.value();
  } else {
    out = "save refused " + saved.error().message;
    Result<std::string> text = bank::persist::save_json_string(b, false);
    out += text.ok() ? "\nexport " + text.value() : "\nexport refused " + text.error().message;
  }
  out += b.stopped ? "\nstopped " + *b.stopped : "\nrunning";
  out += b.stopped_at_load ? " at load" : "";
  return out;
}

int try_input(std::string_view bytes) {
  std::optional<bank::run::Bank> once = bank::persist::load_in_one_pass(bytes);
  Result<bank::run::Bank> full = bank::persist::load_by_full_check(bytes);
  if (!full.ok()) {
    fuzz::expect_message(full.error(), "a refused state without a message");
    if (once) fuzz::finding("the one pass takes what the full check refuses: " + full.error().message);
    return 0;
  }
  // A file the one pass gives up is the full check's alone.
  if (once && shown(*once) != shown(full.value())) fuzz::finding("the one pass gives another bank than the full check");
  Result<std::string> saved = bank::persist::save_bytes(full.value());
  if (!saved.ok()) return 0;
  std::optional<bank::run::Bank> again = bank::persist::load_in_one_pass(saved.value());
  if (!again) fuzz::finding("a bank's own bytes do not take the one pass");
  Result<std::string> resaved = bank::persist::save_bytes(*again);
  if (!resaved.ok() || resaved.value() != saved.value()) fuzz::finding("a bank's own bytes load back otherwise");
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::one_input(data, size, try_input);
}
