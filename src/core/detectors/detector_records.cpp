// The one compiled copy of this family's record readers and writers.
#include "codec/json_stream_reader.h"
#include "core/detectors/detector_records.h"

KESTRUNE_DETECTOR_RECORDS(KESTRUNE_INSTANTIATE_RECORD)
