// The one compiled copy of this family's record readers and writers.
#include "codec/json_stream_reader.h"
#include "core/marginal/marginal_records.h"

KESTRUNE_MARGINAL_RECORDS(KESTRUNE_INSTANTIATE_RECORD)
