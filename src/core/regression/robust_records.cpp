// The one compiled copy of the Kalman and robust records' readers and writers.
#include "codec/json_stream_reader.h"
#include "core/regression/regression_records.h"

KESTRUNE_KALMAN_ROBUST_RECORDS(KESTRUNE_INSTANTIATE_RECORD)
