#pragma once
// What every kind's options record declares beside it: its OptionsTable (the
// options in declaration order, which the generic record reader and writer
// walk; the order of the array form, of the key list in "unknown field"
// messages and of writing). The records themselves live in one header per
// family (spec/kinds/*_options.h); spec/options.h joins them in the kinds'
// order. What the spec side knows of a kind beyond its options, its
// KindTraits row, is in spec/kinds/kind_traits.h, which only the code that
// reads those rows includes.
//
// Members of a record: a required option holds its value; an option that may
// be left out but refuses null holds its value with the left-out value as
// initialiser; every other option is a std::optional, empty when absent.
// Unknown keys are refused.
#include "codec/record.h"
#include "codec/result.h"
#include "spec/forms/option_forms.h"
#include "spec/forms/value_forms.h"

namespace kestrune::spec {

// Specialised beside each options record: its name as messages give it
// ("struct variant EwRidgeOptions") and its fields.
template <class Rec>
struct OptionsTable;

struct Spec;

}  // namespace kestrune::spec

// Every options table is the record declaration the generic codec reads.
namespace kestrune::codec {
template <class Rec>
  requires requires { spec::OptionsTable<Rec>::fields; }
struct RecordTraits<Rec> : spec::OptionsTable<Rec> {
  // Options name every key they know, wherever they are read.
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
};
}  // namespace kestrune::codec

namespace kestrune::spec {

using codec::default_field;
using codec::optional_field;
using codec::required_field;
using codec::WhenAbsent;

}  // namespace kestrune::spec
