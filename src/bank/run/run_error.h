#pragma once
// Run refusals are the shared Error; these names remain for the run code.
#include <variant>

#include "codec/result.h"

namespace kestrune::bank {

using RunError = Error;

// A value of a run step, or the refusal that ended it.
template <class T>
using RunResult = std::variant<T, RunError>;

}  // namespace kestrune::bank
