// The one compiled copy of the least-squares records' readers and writers.
#include "codec/json_stream_reader.h"
#include "core/regression/regression_records.h"

KESTRUNE_LEAST_SQUARES_RECORDS(KESTRUNE_INSTANTIATE_RECORD)
