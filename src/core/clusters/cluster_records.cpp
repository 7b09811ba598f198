// The one compiled copy of this family's record readers and writers.
#include "codec/json_stream_reader.h"
#include "core/clusters/cluster_records.h"

KESTRUNE_CLUSTER_RECORDS(KESTRUNE_INSTANTIATE_RECORD)
