/*
 * Writes one stream's state as msgpack bytes or JSON text by handing it to the codec's generic
 * record writers, driven by its RecordTraits field list.
 */
#include "bank/stream/stream_record.h"

#include "codec/json_stream_reader.h"

namespace kestrune::bank::stream {

Result<std::string> stream_state_msgpack(const StreamState& state) { return codec::record_to_msgpack(state); }

std::string stream_state_json(const StreamState& state, codec::JsonLayout layout, std::size_t depth) {
  return codec::record_to_json(state, layout, depth);
}

}  // namespace kestrune::bank::stream

KESTRUNE_INSTANTIATE_RECORD(kestrune::bank::stream::StreamState)
