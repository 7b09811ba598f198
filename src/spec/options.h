#pragma once
// Every spec kind's options record, joined in the kinds' order into the
// variant a spec's `model` holds. Included by the code that visits every
// kind (the readers and writers, the checks, the layouts, the model
// builders' dispatch); code that reads one kind's options includes its
// family's header (spec/kinds/*_options.h), code that asks for the kind
// alone spec/kinds/kind_tag.h.
#include <cstddef>
#include <variant>

#include "spec/kinds/clusters_options.h"
#include "spec/kinds/detectors_options.h"
#include "spec/kinds/ew_cov_options.h"
#include "spec/kinds/kind_tag.h"
#include "spec/kinds/learners_options.h"
#include "spec/kinds/marginal_options.h"
#include "spec/kinds/regression_options.h"
#include "spec/model_kind.h"

namespace kestrune::spec {

// The options records as a list joined one row at a time.
template <class... Rec>
struct OptionsList {
  using Variant = std::variant<Rec...>;
};
template <class... Rec, class Next>
constexpr OptionsList<Rec..., Next> operator+(OptionsList<Rec...>, OptionsList<Next>) { return {}; }

// Alternatives in ModelKindTag order.
#define KESTRUNE_KIND_ALT_(word, Name) +OptionsList<Name##Options>{}
using ModelOptionsVariant = decltype(OptionsList<>{} KESTRUNE_MODEL_KINDS(KESTRUNE_KIND_ALT_))::Variant;
#undef KESTRUNE_KIND_ALT_

// Every listed kind has its record and the record its OptionsTable (its
// KindTraits row is checked in spec/kinds/kind_traits.h).
#define KESTRUNE_KIND_TABLE_(word, Name)                                                      \
  static_assert(OptionsRecord<Name##Options>, #word ": " #Name "Options needs its OptionsTable " \
                                                    "beside it (spec/kinds/options_table.h)");
KESTRUNE_MODEL_KINDS(KESTRUNE_KIND_TABLE_)
#undef KESTRUNE_KIND_TABLE_

struct ModelOptions : ModelOptionsVariant {
  using ModelOptionsVariant::ModelOptionsVariant;
  using ModelOptionsVariant::operator=;
  bool operator==(const ModelOptions&) const = default;
};
static_assert(std::variant_size_v<ModelOptionsVariant> == kModelKindCount);

template <OptionsRecord Rec>
const Rec* ModelKind::get_if() const {
  return std::get_if<Rec>(static_cast<const ModelOptionsVariant*>(options_));
}
template <OptionsRecord Rec>
Rec* ModelKind::get_if() {
  return std::get_if<Rec>(static_cast<ModelOptionsVariant*>(options_));
}

}  // namespace kestrune::spec
