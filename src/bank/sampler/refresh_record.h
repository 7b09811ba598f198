#pragma once
// The saved-field declarations of the sampler's own state records: a
// series of a grid, a grid, the clock kind and a clock reading. The state
// file (bank/persist/refresh_file.h) is made of these.
#include <array>
#include <string_view>
#include <tuple>

#include "bank/sampler/refresh_time.h"
#include "codec/record_writer.h"
#include "codec/record_extern.h"

namespace kestrune::bank::sampler {

inline constexpr std::array<std::string_view, 2> kInstantNames{"Number", "Nanos"};

// {"Number": float} or {"Nanos": signed nanoseconds}.
using InstantForm = codec::form::Variant<kInstantNames, codec::form::F64, codec::form::I64>;

// A group key: null for the null group, else its text.
using GroupKeyForm = codec::form::Opt<codec::form::Str>;

}  // namespace kestrune::bank::sampler

namespace kestrune::codec {

template <>
struct form::EnumWords<bank::sampler::ClockKind> {
  static constexpr std::array<std::string_view, 2> words{"Numeric", "Temporal"};
};

template <>
struct RecordTraits<bank::sampler::SeriesState> {
  using R = bank::sampler::SeriesState;
  static constexpr std::string_view name = "struct SeriesState";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{required_field<form::F64>(&R::last, "last"),
                                            required_field<form::Bool>(&R::seen, "seen"),
                                            required_field<form::U64>(&R::ticks, "ticks")};
};

template <>
struct RecordTraits<bank::sampler::GridState> {
  using R = bank::sampler::GridState;
  static constexpr std::string_view name = "struct GridState";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required_field<form::Vec<form::Record<bank::sampler::SeriesState>>>(&R::series, "series"),
      required_field<form::Usize>(&R::pending, "pending")};
};

}  // namespace kestrune::codec

// Compiled once, in refresh_record.cpp.
#define KESTRUNE_SAMPLER_RECORDS(X) \
  X(kestrune::bank::sampler::SeriesState) \
  X(kestrune::bank::sampler::GridState)
KESTRUNE_SAMPLER_RECORDS(KESTRUNE_EXTERN_RECORD)
