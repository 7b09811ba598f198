/*
 * Creates the process-wide stores in one pass, the core layer's first; the getters are called only
 * so that what they return exists, hence the discarded results.
 */
#include "bank/process_stores.h"

#include "arrow/alloc.h"
#include "bank/group/kept_splits.h"
#include "bank/run/output_blocks.h"
#include "core/kernels/process_state.h"
#include "pool/iface.h"
#include "spec/check/size_bounds.h"

namespace kestrune::bank {

void make_process_stores() {
  core::make_process_stores();
  (void)spec::machine_memory_bytes();
  (void)arrow::engine_memory();
  (void)pool::serial_pool();
  group::make_kept_splits();
  (void)run::process_spares();
}

}  // namespace kestrune::bank
