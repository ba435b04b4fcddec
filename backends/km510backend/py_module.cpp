#include "bind.h"

namespace norvik::pask::km510 {

void define_km510backend_module(py::module_& m) {
  m.attr("__doc__") = py::str("norvik km510backend python interface");
  // Only makes sure that pask (and through it gorn) has registered its classes.
  try {
    py::module_::import("norvik.pask");
  } catch (py::error_already_set&) {
    py::module_::import("pask");
  }
  bind_km510_backend(m);
}

}  // namespace norvik::pask::km510

// The standard module entry: refuses an interpreter other than the one the module was
// built for, joins the shared registry, creates the module and runs the init body.
PYBIND11_MODULE(km510backend, m) { norvik::pask::km510::define_km510backend_module(m); }
