/*
 * Turns a model's `State` into MessagePack, which can report a failure, or into JSON text, which
 * is returned directly; a live model goes through to_state() first.
 */
#include "bank/kinds/model_state_record.h"

#include "codec/json_stream_reader.h"

namespace kestrune::bank::kinds {

Result<std::string> state_msgpack(const State& state) { return codec::record_to_msgpack(state); }

std::string state_json(const State& state, codec::JsonLayout layout, std::size_t depth) {
  return codec::record_to_json(state, layout, depth);
}

Result<std::string> model_state_msgpack(const stream::LiveModel& model) { return state_msgpack(model.to_state()); }

}  // namespace kestrune::bank::kinds

KESTRUNE_MODEL_STATE_RECORDS(KESTRUNE_INSTANTIATE_RECORD)
