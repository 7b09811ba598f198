// The one compiled copy of this family's record readers and writers.
#include "codec/json_stream_reader.h"
#include "core/learners/learner_records.h"

KESTRUNE_LEARNER_RECORDS(KESTRUNE_INSTANTIATE_RECORD)
