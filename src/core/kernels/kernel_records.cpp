// The one compiled copy of this family's record readers and writers.
#include "codec/json_stream_reader.h"
#include "core/kernels/kernel_records.h"

KESTRUNE_KERNEL_RECORDS(KESTRUNE_INSTANTIATE_RECORD)
