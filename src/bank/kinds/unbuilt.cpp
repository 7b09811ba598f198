// The kinds whose models are not in this build. Their option words are
// still read, so their refusals are the ones the finished kinds will give;
// then they refuse with "{kind}: not available in this build". Each moves
// to its own builder file when its model arrives.
#include <fmt/format.h>

#include <initializer_list>
#include <string_view>

#include "bank/kinds/common.h"
#include "codec/unicode.h"

namespace kestrune::bank::kinds {

namespace {

Error not_available(const BuildContext& ctx) {
  return Error::compute(fmt::format("{}: not available in this build", ctx.spec.model.type_word()));
}

// "{what} {word}{expected_tail}" unless the word is absent or accepted.
Status known_word(std::string_view what, const std::optional<std::string>& word,
                  std::initializer_list<std::string_view> accepted, std::string_view expected_tail) {
  if (!word) return {};
  for (std::string_view a : accepted)
    if (*word == a) return {};
  return Error::compute(fmt::format("{} {}{}", what, unicode::quoted(*word), expected_tail));
}

}  // namespace

Result<LiveModel> build(const BuildContext& ctx, const spec::MarginalOptions& o) {
  KS_TRY(known_word("marginal: unknown serial_rule", o.serial_rule,
                    {"truncated", "geometric", "bartlett"},
                    "; expected \"truncated\", \"bartlett\" or \"geometric\""));
  KS_TRY(known_word("marginal: unknown bin_rule", o.bin_rule, {"quantile", "fixed"},
                    "; expected \"quantile\" or \"fixed\""));
  KS_TRY(known_word("marginal: unknown feature_moments", o.feature_moments,
                    {"per_target", "shared"}, "; expected \"per_target\" or \"shared\""));
  return not_available(ctx);
}

}  // namespace kestrune::bank::kinds
