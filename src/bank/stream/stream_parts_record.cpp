// The stream record's parts, instantiated apart from the stream record
// itself (stream_record.cpp) so neither unit holds the whole tree at once.
#include "bank/stream/stream_record.h"

#include "codec/json_stream_reader.h"

KESTRUNE_STREAM_PART_RECORDS(KESTRUNE_INSTANTIATE_RECORD)
