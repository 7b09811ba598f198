// The one compiled copy of these records' readers and writers.
#include "bank/sampler/refresh_record.h"

#include "codec/json_stream_reader.h"

KESTRUNE_SAMPLER_RECORDS(KESTRUNE_INSTANTIATE_RECORD)
