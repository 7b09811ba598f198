#pragma once
// Two doubles moved and combined lane by lane. Each lane is its own chain of
// operations, so a kernel written over pairs gives exactly the scalar bits in
// every lane; loads and stores go through memcpy, so no alignment is assumed.

namespace kestrune::core::lanes2 {

typedef double V2 __attribute__((vector_size(16)));

inline V2 load2(const double* p) {
  V2 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

inline void store2(double* p, V2 v) { __builtin_memcpy(p, &v, sizeof v); }

}  // namespace kestrune::core::lanes2
