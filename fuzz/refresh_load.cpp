// The refresh-time sampler's state reader as RefreshTime.load_bytes calls
// it. The caller's names, pairs and grouping are taken from the file when
// its record reads (so the checks past them are reached), else fixed ones.
// A refusal is an error value with a message; a state that loads saves
// bytes that load back and save the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bank/persist/refresh_file.h"
#include "codec/record_reader.h"
#include "harness.h"

using namespace kestrune;

namespace {

int try_input(std::string_view bytes) {
  std::vector<std::string> names{"a", "b"};
  bool pairs = false;
  bool grouped = false;
  if (Result<bank::persist::RefreshFile> file = codec::record_from_msgpack<bank::persist::RefreshFile>(bytes);
      file.ok()) {
    names = file.value().names;
    pairs = file.value().pairs;
    grouped = file.value().grouped;
  }
  Result<bank::sampler::RefreshTime> loaded = bank::persist::load_bytes(bytes, names, pairs, grouped);
  if (!loaded.ok()) {
    fuzz::expect_message(loaded.error(), "a refused state without a message");
    return 0;
  }
  Result<std::string> saved = bank::persist::save_bytes(loaded.value());
  if (!saved.ok()) fuzz::finding("a loaded sampler does not save: " + saved.error().message);
  Result<bank::sampler::RefreshTime> again = bank::persist::load_bytes(saved.value(), names, pairs, grouped);
  if (!again.ok()) fuzz::finding("a loaded sampler's bytes are refused: " + again.error().message);
  Result<std::string> resaved = bank::persist::save_bytes(again.value());
  if (!resaved.ok() || resaved.value() != saved.value())
    fuzz::finding("a loaded sampler's bytes do not load back the same");
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::one_input(data, size, try_input);
}
