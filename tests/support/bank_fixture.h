#pragma once
// Shared by the bank and run tests: a bank of specs written with ' for ".
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <variant>

#include "bank/run/bank.h"
#include "spec/spec.h"
#include "spec_json.h"

namespace kestrune::bank::testing {

// The bank of a spec list; a refusal fails the test and ends the program,
// since every later step would use the bank.
inline run::Bank make_bank(const std::string& specs) {
  auto made = run::Bank::create(spec::read_spec_list(json_of(specs)));
  if (!made.ok()) {
    ADD_FAILURE() << made.error().message;
    std::abort();
  }
  return std::move(made).value();
}

}  // namespace kestrune::bank::testing
