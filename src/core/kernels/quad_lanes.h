#pragma once
// Quadratic forms of several systems side by side. A triangular solve is a
// chain of divisions, each waiting on the one before; solving a few
// independent systems together lets those chains overlap. One kernel takes
// the systems in either of two layouts: factors interleaved by lane (a model
// that keeps its factors for that purpose), or one factor per system where
// it already lives. Every system takes exactly the operations of its
// factor's own JitteredCholesky::quad_forms_into, so its form is the same to
// the bit whatever its neighbours and whichever layout.
#include <cstddef>
#include <span>
#include <vector>

#include "core/kernels/solve.h"

namespace kestrune::core {

// Systems taken in one pass.
inline constexpr std::size_t kQuadLanes = 4;

// Interleaved by lane: entry (i, j) of lane q's n x n lower factor at
// (i * n + j) * kQuadLanes + q (i >= j; the upper triangle is never read),
// entry i of lane q's vector at i * kQuadLanes + q.

// The lower Cholesky factors of kQuadLanes interleaved matrices, in place
// (only the lower triangles are read), each by the steps of
// cholesky_lower_in_place: column by column, entry (i, j) is a_ij minus
// l_ik * l_jk for k = 0, 1, ... in turn, then a root (diagonal) or a
// division by l_jj. A lane whose pivot fails is marked in `bad` and goes on
// with a unit pivot; its values are not to be used. A lane that holds the
// unit matrix stays one.
void cholesky_lanes(double* m, std::size_t n, bool bad[kQuadLanes]);

// out[q] = d_q' (L_q L_q')^-1 d_q for lanes q < `lanes` (1 .. kQuadLanes) of
// the interleaved factors `l` and vectors `d`; `y` takes n * kQuadLanes
// values. `out` takes kQuadLanes values: those past `lanes` are not meaningful.
void quad_forms_lanes(const double* l, const double* d, std::size_t n, std::size_t lanes, double* y,
                      double* out);

// The same for two rows of vectors, d0 and d1, against the same factors:
// each row's forms are those quad_forms_lanes gives it, to the bit. `y` takes
// 2 * n * kQuadLanes values; out0 and out1 kQuadLanes each.
void quad_forms_lanes_rows2(const double* l, const double* d0, const double* d1, std::size_t n,
                            std::size_t lanes, double* y, double* out0, double* out1);

// out[j] = b_j' (L_j L_j')^-1 b_j for the c = facs.size() systems, b_j at
// rows[j*n .. j*n + n) and L_j the factor *facs[j] (one factor may serve
// several systems; all have the same n). `work` grows to kQuadLanes * n
// values once.
void quad_forms_side_by_side(std::span<const JitteredCholesky* const> facs, std::span<const double> rows,
                             std::span<double> out, std::vector<double>& work);

}  // namespace kestrune::core
