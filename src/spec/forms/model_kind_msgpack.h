#pragma once
// The `model` value of a spec in the state file: the kind named by its
// "type" entry, then the kind's options from the other entries (keys by
// text, bytes or position) or from the elements after the kind's word.
#include "codec/msgpack_reader.h"
#include "spec/model_kind.h"

namespace kestrune::spec {

// Reads the value at the reader's position; refusals are thrown as
// codec::ReadError with the message alone.
ModelKind read_model_kind_msgpack(codec::MsgpackReader& r);

}  // namespace kestrune::spec
