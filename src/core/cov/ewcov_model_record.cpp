// The one compiled copy of this family's record readers and writers.
#include "codec/json_stream_reader.h"
#include "core/cov/ewcov_model_record.h"

KESTRUNE_EWCOV_RECORDS(KESTRUNE_INSTANTIATE_RECORD)
