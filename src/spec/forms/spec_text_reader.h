#pragma once
// The spec text as a source of the declared-record readers
// (codec/record_reader.h): JSON text read as the JSON export is, with every
// failure given the path of the value it stands in ("[2].model",
// "features[1]", "targets[0].?"), since the spec text's messages name the
// value and not the position. The spec's own value forms read this source
// with the spec text's texts (spec_record.h, option_forms.h). Only the units
// that read spec text include it: it brings the record walkers.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "codec/json_stream_reader.h"
#include "codec/read_error.h"

namespace kestrune::spec {

class SpecTextReader : public codec::JsonStreamReader {
 public:
  using JsonStreamReader::JsonStreamReader;

  // The path of the value being read.
  codec::Path path() const;

  // The record walker's hooks: a table entry's value (and the refusal of its
  // key) stands at the key, a list element at its index. A failure no deeper
  // reader placed gets that path. The path is only put together for a
  // failure or a hand reader: a spec is read entry by entry, and most
  // readings fail nowhere.
  template <class F>
  decltype(auto) in_entry(const codec::JsonKey& key, F&& f) {
    return within(Step{false, 0, key.bytes}, f);
  }
  template <class F>
  decltype(auto) in_element(std::size_t i, F&& f) {
    return within(Step{true, i, {}}, f);
  }
  // A key's own syntax failure belongs to no field: "?".
  std::optional<codec::JsonKey> next_key(Cursor& c) {
    try {
      return JsonStreamReader::next_key(c);
    } catch (codec::ReadError& e) {
      e.set_path_once(path().keyless());
      throw;
    }
  }

  // Gives a string decision's refusal (it has no position of its own) the
  // reader's position.
  template <class F>
  decltype(auto) positioned_here(F&& f) {
    try {
      return f();
    } catch (const codec::ReadError& e) {
      if (e.has_position) throw;
      reader().fail(e);
    }
  }

 private:
  // One step down: a key (viewing the text the walker holds for the entry)
  // or an index.
  struct Step {
    bool is_index;
    std::size_t index;
    std::string_view key;
  };
  struct Pop {
    std::vector<Step>& steps;
    ~Pop() { steps.pop_back(); }
  };
  template <class F>
  decltype(auto) within(Step step, F&& f) {
    steps_.push_back(step);
    Pop pop{steps_};
    try {
      return f();
    } catch (codec::ReadError& e) {
      if (!e.has_path) e.set_path_once(path());
      throw;
    }
  }
  std::vector<Step> steps_;
};

}  // namespace kestrune::spec
