#pragma once
// One compiled copy of each declared record's readers and writers.
//
// The walkers (record_reader.h, record_writer.h) are templates over record x
// source or writer; a unit that reads a root record would otherwise compile
// the whole tree of records below it again. Each family's records header
// names its records with KESTRUNE_EXTERN_RECORDS, and one source file of the
// family instantiates them with KESTRUNE_INSTANTIATE_RECORDS: every other
// unit, the family's own headers included, links that copy, and a nested
// record stops the walk of the record that holds it.
//
// Both stand at global scope, after the records' RecordTraits.

namespace kestrune::codec {

class MsgpackReader;     // msgpack_reader.h
class JsonStreamReader;  // json_stream_reader.h
class MsgpackWriter;     // msgpack_writer.h
class JsonTreeWriter;    // json_tree_writer.h

template <class Rec, class R>
Rec read_record(R& r);
template <class Rec, class R>
void read_record_into(R& r, Rec& rec);
template <class Rec, class W>
void write_record(W& w, const Rec& rec);

}  // namespace kestrune::codec

#define KESTRUNE_RECORD_CODEC_(kw, Rec)                                                                       \
  kw template Rec kestrune::codec::read_record<Rec, kestrune::codec::MsgpackReader>(kestrune::codec::MsgpackReader&); \
  kw template Rec kestrune::codec::read_record<Rec, kestrune::codec::JsonStreamReader>(                         \
      kestrune::codec::JsonStreamReader&);                                                                     \
  kw template void kestrune::codec::read_record_into<Rec, kestrune::codec::MsgpackReader>(                      \
      kestrune::codec::MsgpackReader&, Rec&);                                                                  \
  kw template void kestrune::codec::read_record_into<Rec, kestrune::codec::JsonStreamReader>(                   \
      kestrune::codec::JsonStreamReader&, Rec&);                                                               \
  kw template void kestrune::codec::write_record<Rec, kestrune::codec::MsgpackWriter>(                          \
      kestrune::codec::MsgpackWriter&, const Rec&);                                                            \
  kw template void kestrune::codec::write_record<Rec, kestrune::codec::JsonTreeWriter>(                         \
      kestrune::codec::JsonTreeWriter&, const Rec&);

// Each family keeps one list of its records, `#define FAMILY_RECORDS(X) X(A) X(B) ...`,
// and hands it these: FAMILY_RECORDS(KESTRUNE_EXTERN_RECORD) in its header,
// FAMILY_RECORDS(KESTRUNE_INSTANTIATE_RECORD) in its one source file. A
// record type with a comma in it goes in under an alias.
#define KESTRUNE_EXTERN_RECORD(Rec) KESTRUNE_RECORD_CODEC_(extern, Rec)
#define KESTRUNE_INSTANTIATE_RECORD(Rec) KESTRUNE_RECORD_CODEC_(, Rec)
