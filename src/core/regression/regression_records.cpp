// The one compiled copy of this family's record readers and writers.
#include "codec/json_stream_reader.h"
#include "core/regression/regression_records.h"

KESTRUNE_REGRESSION_RECORDS(KESTRUNE_INSTANTIATE_RECORD)
