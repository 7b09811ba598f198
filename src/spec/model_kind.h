#pragma once
// The value of a spec's `model` key: one spec kind with its options. The
// options sit behind a pointer, so that code reading a spec's names, columns
// or clocks sees no options record: spec/kinds/kind_tag.h gives the tag's
// values, a family's spec/kinds/*_options.h its records (for get_if), and
// spec/options.h all of them (for a visit).
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/json_reader.h"
#include "codec/read_error.h"

namespace kestrune::spec {

// The kind of a spec; its values are listed in spec/kinds/kind_tag.h.
enum class ModelKindTag : std::uint8_t;
// Every kind's options record in one variant, in tag order (spec/options.h).
struct ModelOptions;
template <class Rec>
struct OptionsTable;

// A kind's options record (its OptionsTable stands beside it).
template <class Rec>
concept OptionsRecord = requires { OptionsTable<Rec>::fields; };

class ModelKind {
 public:
  using Options = ModelOptions;

  // The first kind with its defaults.
  ModelKind();
  explicit ModelKind(Options options);
  ModelKind(const ModelKind& other);
  // Leaves `other` to be assigned or destroyed only.
  ModelKind(ModelKind&& other) noexcept;
  ModelKind& operator=(const ModelKind& other);
  ModelKind& operator=(ModelKind&& other) noexcept;
  ~ModelKind();

  ModelKindTag tag() const;
  // The options when the spec is of the record's kind, else null. Compiled
  // once for every listed kind (model_kind.cpp).
  template <OptionsRecord Rec>
  const Rec* get_if() const;
  template <OptionsRecord Rec>
  Rec* get_if();
  // The options as a variant to visit (complete in spec/options.h).
  const Options& options() const { return *options_; }
  Options& options() { return *options_; }

  // Reads the `model` value at the reader's position (consumes exactly it).
  // Errors carry `path` (the model value's path) unless a deeper reader set one.
  static ModelKind read_json(json::Reader& r, const codec::Path& path);
  // The kind's index for a type word, or "unknown variant" (no path).
  static ModelKindTag match_variant(std::string_view word);
  // Appends {"type":"...",options...} in declaration order.
  void write_json(std::string& out) const;
  std::string_view type_word() const;
  bool operator==(const ModelKind& other) const;

 private:
  Options* options_;
};

}  // namespace kestrune::spec
