#pragma once
// What the module makes once per process, made as it is imported.

namespace kestrune::bank {

// Makes every store the module keeps for the whole process, in this layer and
// those below it, and registers their fork handlers (see
// core/kernels/process_state.h for why none is made on a first use). Throws
// std::bad_alloc; a later call makes what is left.
void make_process_stores();

}  // namespace kestrune::bank
