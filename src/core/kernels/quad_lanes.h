#pragma once
// Quadratic forms of several systems side by side. A triangular solve is a
// chain of divisions, each waiting on the one before; solving a few
// independent systems together lets those chains overlap.
#include <cstddef>
#include <span>
#include <vector>

#include "core/kernels/solve.h"

namespace kestrune::core {

// out[j] = b_j' (L_j L_j')^-1 b_j for the c = facs.size() systems, b_j at
// rows[j*n .. j*n + n) and L_j the factor *facs[j] (one factor may serve
// several systems; all have the same n). Each system takes exactly the
// operations of facs[j]->quad_forms_into on b_j alone, so the forms are its
// to the bit. `work` grows to 4n values once.
void quad_forms_side_by_side(std::span<const JitteredCholesky* const> facs, std::span<const double> rows,
                             std::span<double> out, std::vector<double>& work);

}  // namespace kestrune::core
