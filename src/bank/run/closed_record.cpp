// The one compiled copy of these records' readers and writers.
#include "bank/run/closed_record.h"

#include "codec/json_stream_reader.h"

KESTRUNE_CLOSED_RECORDS(KESTRUNE_INSTANTIATE_RECORD)
