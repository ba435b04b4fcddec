#include "bind.h"

namespace norvik::pask {

void define_selobackend_module(py::module_& m) {
  m.attr("__doc__") = py::str("norvik selobackend python interface");
  // Only makes sure that pask (and through it gorn) has registered its classes.
  try {
    py::module_::import("norvik.pask");
  } catch (py::error_already_set&) {
    py::module_::import("pask");
  }
  bind_selo_backend(m);
}

}  // namespace norvik::pask

// The standard module entry: refuses an interpreter other than the one the module was
// built for, joins the shared registry, creates the module and runs the init body.
PYBIND11_MODULE(selobackend, m) { norvik::pask::define_selobackend_module(m); }
