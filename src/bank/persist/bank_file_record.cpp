// The one compiled copy of these records' readers and writers.
#include "bank/persist/bank_file_record.h"

#include "codec/json_stream_reader.h"

KESTRUNE_BANK_FILE_RECORDS(KESTRUNE_INSTANTIATE_RECORD)
