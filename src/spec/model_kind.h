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

// The kinds in their fixed order (the order of the "unknown variant" list).
enum class ModelKindTag : std::uint8_t {
  ew_ridge, lasso, kalman, huber, quantile, ftrl, ew_cov, sgd, pa, holt, rls,
  kmeans, micro, ew_class, seqtest, marginal, deco, rcov, hmm, corrchange, bocpd
};
inline constexpr std::size_t kModelKindCount = 21;

struct ModelKind {
  using EwRidge = EwRidgeOptions;
  using Lasso = LassoOptions;
  using Kalman = KalmanOptions;
  using Huber = HuberOptions;
  using Quantile = QuantileOptions;
  using Ftrl = FtrlOptions;
  using EwCov = EwCovOptions;
  using Sgd = SgdOptions;
  using Pa = PaOptions;
  using Holt = HoltOptions;
  using Rls = RlsOptions;
  using KMeans = KMeansOptions;
  using Micro = MicroOptions;
  using EwClass = EwClassOptions;
  using SeqTest = SeqTestOptions;
  using Marginal = MarginalOptions;
  using Deco = DecoOptions;
  using Rcov = RcovOptions;
  using Hmm = HmmOptions;
  using CorrChange = CorrChangeOptions;
  using Bocpd = BocpdOptions;

  // Alternatives in ModelKindTag order.
  using Options = std::variant<EwRidge, Lasso, Kalman, Huber, Quantile, Ftrl, EwCov, Sgd, Pa,
                               Holt, Rls, KMeans, Micro, EwClass, SeqTest, Marginal, Deco, Rcov,
                               Hmm, CorrChange, Bocpd>;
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

}  // namespace kestrune::spec
