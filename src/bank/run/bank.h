#pragma once
// The whole state of one model bank: its checked specs with their clock
// rules, output plans and prototype models, one stream per (spec, group
// key), the closed-group rows not yet handed out, the marks kept between
// chunks, the collected notices and, once a run failed while learning, the
// reason it stopped.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "bank/run/closed.h"
#include "bank/run/stream_map.h"
#include "pool/iface.h"
#include "codec/result.h"
#include "bank/group/group_key.h"
#include "bank/stream/stream.h"
#include "core/kernels/clock_rules.h"
#include "core/cov/ewcov_model.h"
#include "spec/layout/plan.h"
#include "spec/spec.h"
#include "spec/spec_list.h"

namespace kestrune::bank::run {

// Whose principal components a Pca continues: a whole spec's instance, or
// one group's (the null group included).
struct PcaKey {
  bool by_group = false;
  group::GroupKey group;  // the null key when !by_group
  std::uint64_t spec = 0;
  std::string instance;
  bool operator==(const PcaKey&) const = default;
};
struct PcaKeyLess {
  bool operator()(const PcaKey& a, const PcaKey& b) const;
};
using PcaMemory = std::map<PcaKey, core::Pca, PcaKeyLess>;

// What a bank keeps of one spec: the spec, what its check made of it, its
// streams and, under group_close = "monotone", its mark.
struct PerSpec {
  spec::Spec spec;
  core::ClockParams clock_rules;
  spec::SpecPlan plan;
  // What its streams start from, their prototype models included.
  stream::SharedSpec prepared;
  // One stream per group key.
  StreamMap streams;
  // The largest key closed past, and the kind of key column it was set
  // under (KeyKind, or kKeyKindUnset).
  std::optional<group::GroupKey> high_water;
  std::uint8_t key_integer = group::kKeyKindUnset;
};

class Bank {
 public:
  // In spec order.
  std::vector<PerSpec> specs;
  std::vector<ClosedRow> closed;
  std::vector<std::string> notices;
  std::optional<std::string> stopped;
  // Stopped as it was loaded (a name its specs hold is no longer taken), not
  // by a refused chunk: it never learned a row it did not return.
  bool stopped_at_load = false;
  PcaMemory pca_memory;
  std::uint64_t rows_fed = 0;

  // Fills and checks the specs and builds a fresh bank; or the first
  // failure, an ordinary error with the spec message.
  static Result<Bank> create(std::vector<spec::Spec> specs);

  std::size_t spec_count() const { return specs.size(); }
  // The specs alone, in spec order.
  spec::SpecList spec_list() const { return spec::SpecList::over<PerSpec, &PerSpec::spec>(specs); }

  // Streams over every spec.
  std::size_t stream_count() const;
  // Frees every stream, in parallel over `pool`: a bank of many groups holds
  // thousands of models, slow to free one after another. The bank is left
  // without streams; only a bank being dropped calls this.
  void free_streams(pool::Pool& pool);

  // Orders a learning run's closed rows, fills the principal components of
  // those that ask for them (continuing each component's sign from the last
  // one of its key) and appends them to `closed`.
  void file_closed_rows(std::vector<ClosedRow> rows);

  // The key order of a spec's keys under its recorded key kind (text when
  // none is recorded).
  group::KeyKind key_kind(std::size_t spec) const {
    return specs[spec].key_integer == static_cast<std::uint8_t>(group::KeyKind::Integer) ? group::KeyKind::Integer
                                                                                    : group::KeyKind::Text;
  }
};

}  // namespace kestrune::bank::run
