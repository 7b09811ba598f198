#pragma once
// The spec kinds by tag alone: the one list of spec kinds, the tag it
// derives and each kind's type word. For code that asks which kind a spec is;
// the options records are in spec/options.h (all of them) and
// spec/kinds/*_options.h (one family), the kinds' KindTraits rows (and their
// values by tag, kind_facts) in spec/kinds/kind_traits.h.
#include <cstddef>
#include <cstdint>
#include <string_view>


namespace kestrune::spec {

// The one list of spec kinds, in their fixed order (the order of the
// "unknown variant" list, of ModelKindTag and of the options variant): the
// type word, then the name of its options record less "Options". The tag,
// the options variant and the type words are derived from it; each record's
// KindTraits row says the rest. What else a new kind needs, in order, is
// listed in bank/kinds/kind_list.h.
#define KESTRUNE_MODEL_KINDS(X)                                                                  \
  X(ew_ridge, EwRidge) X(lasso, Lasso) X(kalman, Kalman) X(huber, Huber) X(quantile, Quantile)   \
  X(ftrl, Ftrl) X(ew_cov, EwCov) X(sgd, Sgd) X(pa, Pa) X(holt, Holt) X(rls, Rls)                 \
  X(kmeans, KMeans) X(micro, Micro) X(ew_class, EwClass) X(seqtest, SeqTest)                     \
  X(marginal, Marginal) X(deco, Deco) X(rcov, Rcov) X(hmm, Hmm) X(corrchange, CorrChange)        \
  X(bocpd, Bocpd)

// Declared without its values in spec/model_kind.h.
#define KESTRUNE_KIND_TAG_(word, Name) word,
enum class ModelKindTag : std::uint8_t { KESTRUNE_MODEL_KINDS(KESTRUNE_KIND_TAG_) };
#undef KESTRUNE_KIND_TAG_

#define KESTRUNE_KIND_ONE_(word, Name) +1
inline constexpr std::size_t kModelKindCount = 0 KESTRUNE_MODEL_KINDS(KESTRUNE_KIND_ONE_);
#undef KESTRUNE_KIND_ONE_

std::string_view type_word_of(ModelKindTag tag);

}  // namespace kestrune::spec
