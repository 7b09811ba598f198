#pragma once
// The value of a spec's `model` key: one of the 21 model kinds with its options.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "codec/json_reader.h"
#include "codec/read_error.h"
#include "spec/options.h"

namespace kestrune::spec {

// The one list of spec kinds, in their fixed order (the order of the
// "unknown variant" list, of ModelKindTag and of the options variant): the
// type word, then the name of its options record less "Options". The tag,
// the record aliases, the variant and the type words are derived from it;
// each record's KindTraits row (options.h) says the rest.
#define KESTRUNE_MODEL_KINDS(X)                                                                  \
  X(ew_ridge, EwRidge) X(lasso, Lasso) X(kalman, Kalman) X(huber, Huber) X(quantile, Quantile)   \
  X(ftrl, Ftrl) X(ew_cov, EwCov) X(sgd, Sgd) X(pa, Pa) X(holt, Holt) X(rls, Rls)                 \
  X(kmeans, KMeans) X(micro, Micro) X(ew_class, EwClass) X(seqtest, SeqTest)                     \
  X(marginal, Marginal) X(deco, Deco) X(rcov, Rcov) X(hmm, Hmm) X(corrchange, CorrChange)        \
  X(bocpd, Bocpd)

#define KESTRUNE_KIND_TAG_(word, Name) word,
enum class ModelKindTag : std::uint8_t { KESTRUNE_MODEL_KINDS(KESTRUNE_KIND_TAG_) };
#undef KESTRUNE_KIND_TAG_

// The options records as a list joined one row at a time.
template <class... Rec>
struct OptionsList {
  using Variant = std::variant<Rec...>;
};
template <class... Rec, class Next>
constexpr OptionsList<Rec..., Next> operator+(OptionsList<Rec...>, OptionsList<Next>) { return {}; }

#define KESTRUNE_KIND_ONE_(word, Name) +1
inline constexpr std::size_t kModelKindCount = 0 KESTRUNE_MODEL_KINDS(KESTRUNE_KIND_ONE_);
#undef KESTRUNE_KIND_ONE_

struct ModelKind {
#define KESTRUNE_KIND_ALIAS_(word, Name) using Name = Name##Options;
  KESTRUNE_MODEL_KINDS(KESTRUNE_KIND_ALIAS_)
#undef KESTRUNE_KIND_ALIAS_

  // Alternatives in ModelKindTag order.
#define KESTRUNE_KIND_ALT_(word, Name) +OptionsList<Name>{}
  using Options = decltype(OptionsList<>{} KESTRUNE_MODEL_KINDS(KESTRUNE_KIND_ALT_))::Variant;
#undef KESTRUNE_KIND_ALT_
  Options options;

  ModelKindTag tag() const { return static_cast<ModelKindTag>(options.index()); }
  template <class T> const T* get_if() const { return std::get_if<T>(&options); }
  template <class T> T* get_if() { return std::get_if<T>(&options); }

  // Reads the `model` value at the reader's position (consumes exactly it).
  // Errors carry `path` (the model value's path) unless a deeper reader set one.
  static ModelKind read_json(json::Reader& r, const codec::Path& path);
  // The kind's index for a type word, or "unknown variant" (no path).
  static ModelKindTag match_variant(std::string_view word);
  // Appends {"type":"...",options...} in declaration order.
  void write_json(std::string& out) const;
  std::string_view type_word() const;
  bool operator==(const ModelKind&) const = default;
};

std::string_view type_word_of(ModelKindTag tag);

// A kind's KindTraits row as a value, for code that holds only the tag.
struct KindFacts {
  bool target_less, residuals, window_option, reports_coefs, reads_config;
  MinPeriods min_periods;
  LayoutFamily layout;
  DecayUse decay;
  CoefRows coef_rows;
};
const KindFacts& kind_facts(ModelKindTag tag);

}  // namespace kestrune::spec
