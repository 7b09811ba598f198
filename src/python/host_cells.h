#pragma once
// What the module's own calls make once inside the DataFrame library, made
// as the module is imported.

namespace kestrune::python {

// The library makes some things once per process on their first use (pyo3's
// interned names and its handle on the library's module, the registry of
// enum categories, a shared zeroed buffer), and a fork landing while another
// thread is in the middle of such a making leaves the child waiting on it for
// good. Those the module's calls are the first to reach are made here: each
// Series and frame shape that the runs and queries hand out is built and
// dropped once, and a frame is read as a run reads one. Nothing of it is
// kept. Needs the interpreter lock; does nothing when the library is not
// imported. A step that fails (for want of memory above all) leaves the rest
// to the first calls, and the import goes on; only an interruption (a
// KeyboardInterrupt or SystemExit raised in the library's code) is raised.
void make_host_cells();

}  // namespace kestrune::python
