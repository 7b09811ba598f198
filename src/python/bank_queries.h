#pragma once
// The query methods of ModelBank: what a bank has learned, its specs and
// outputs, its notices and closed groups, and the dropping of groups.
#include <Python.h>

#include <span>

namespace kestrune::python {

// The method records, in registration order (no sentinel).
std::span<const PyMethodDef> bank_query_methods();

// Builds and drops a query frame of every report dtype, in each shape of cells
// that the library builds its own way (none, values and nulls, nulls only, an
// empty list): what the library makes once on a frame's first build is then
// made. Raises as a frame query does.
void make_report_frame_cells();

}  // namespace kestrune::python
