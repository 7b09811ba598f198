// The one compiled copy of the spec record's readers and writers.
#include "spec/forms/spec_record.h"

#include "codec/json_stream_reader.h"

KESTRUNE_INSTANTIATE_RECORD(kestrune::spec::Spec)
template kestrune::spec::Spec kestrune::codec::read_record<kestrune::spec::Spec, kestrune::spec::SpecTextReader>(
    kestrune::spec::SpecTextReader&);
