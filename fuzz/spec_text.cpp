// Spec text on the module's roads: read as a list (ModelBank) and as one
// spec (validate_spec and the spec functions), each spec read run through
// the checks a lone spec gets and, when it passes, its output names, index
// and coefficient texts; a list that reads builds a bank. A refusal is a
// reading failure or an error value with a message; a list that reads is
// written to a text that reads back and writes the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bank/run/bank.h"
#include "bank/stream/build_models.h"
#include "codec/read_error.h"
#include "harness.h"
#include "spec/check/spec_check.h"
#include "spec/layout/output_index.h"
#include "spec/spec.h"
#include "spec/spec_api.h"

using namespace kestrune;

namespace {

void expect_read_message(const codec::ReadError& e) {
  if (e.message.empty() || spec::format_spec_error(e).empty()) fuzz::finding("a refused spec without a message");
}

void check_lone(spec::Spec s) {
  Result<spec::PreparedSpec> prepared = spec::check_lone_spec(s, bank::stream::described_model_checks());
  if (!prepared.ok()) {
    fuzz::expect_message(prepared.error(), "a refused spec check without a message");
    return;
  }
  const auto& decays = prepared.value().decays;
  (void)spec::output_fields(s, decays);
  (void)spec::write_output_index_json(spec::output_index(s, decays));
  (void)spec::write_coef_fields_json(spec::coef_fields(s, decays));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    check_lone(spec::read_one_spec(text));
  } catch (const codec::ReadError& e) {
    expect_read_message(e);
  }

  std::vector<spec::Spec> specs;
  try {
    specs = spec::read_spec_list(text);
  } catch (const codec::ReadError& e) {
    expect_read_message(e);
    return 0;
  }
  const std::string written = spec::write_spec_list(specs);
  try {
    if (spec::write_spec_list(spec::read_spec_list(written)) != written)
      fuzz::finding("a written spec list reads back otherwise");
  } catch (const codec::ReadError& e) {
    fuzz::finding("a written spec list does not read: " + e.message);
  }
  for (const spec::Spec& s : specs) check_lone(s);
  Result<bank::run::Bank> made = bank::run::Bank::create(std::move(specs));
  if (!made.ok()) fuzz::expect_message(made.error(), "a refused bank without a message");
  return 0;
}
