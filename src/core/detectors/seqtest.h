#pragma once
// An anytime-valid sequential test of the sign of each target: two betting
// e-processes per target, one gaining when positive values outnumber negative
// ones and one in the opposite case, with stakes set from the counts before
// the row. Only a value's sign counts, not its size or the row weight. No
// clock decay; no features.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codec/result.h"

namespace kestrune::core {

struct SeqTestCfg {
  // Saved fields, in record order.
  std::uint64_t n_targets = 0;
  double min_periods = 0.0;  // weight before any output

  // The first failing rule.
  Status check() const;
  bool operator==(const SeqTestCfg&) const = default;
};

struct SeqTest {
  // Saved fields, in record order; one entry per target in every list.
  SeqTestCfg cfg;
  std::vector<double> n_pos;      // positive values learned
  std::vector<double> n_neg;      // negative values learned
  std::vector<double> log_e_pos;  // ln of the e-process betting on positive signs
  std::vector<double> log_e_neg;  // ln of the e-process betting on negative signs
  double w_sum = 0.0;             // weight of the rows learned

  static constexpr std::string_view kind = "seqtest";

  // The model as configured, or the configuration check's message.
  static Result<SeqTest> build(SeqTestCfg cfg);

  // The outputs from the state before the row, then learns the sign of each
  // target's value (absent, zero and NaN values are no trial); returns w_sum
  // before the row. x and dt are not used.
  double learn(std::span<const double> x, std::span<const std::optional<double>> y, double dt,
               double w, std::vector<double>& values);
  // Per target: log_e_pos, log_e_neg, n_pos, n_neg (NaN while fewer than
  // min_periods of weight were learned); returns w_sum. Reads no row.
  double score(std::span<const double> x, double dt, std::vector<double>& values) const;

  double effective_weight() const { return w_sum; }
  std::uint64_t output_width() const;

  // The saved form: the record itself.
  SeqTest to_state() const { return *this; }
  // A saved model: the layout version, then one entry per target in every
  // list.
  static Result<SeqTest> from_state(std::uint32_t schema_version, SeqTest saved);

  bool operator==(const SeqTest&) const = default;
};

}  // namespace kestrune::core
