#include "bind.h"
#include "console.h"
#include "release_error.h"

namespace norvik::pask {

void define_pask_module(py::module_& m) {
  m.attr("__doc__") = py::str("norvik pask python interface");
  // Only makes sure that gorn has registered its classes and exception translators.
  try {
    py::module_::import("norvik.gorn");
  } catch (py::error_already_set&) {
    py::module_::import("gorn");
  }
  installReleaseErrorHandler();
  installPythonConsole();
  bind_device(m);
  bind_tensor(m);
  bind_backend(m);
  bind_session(m);
  bind_host_device(m);
  bind_selo_device(m);
  bind_km510_device(m);
}

}  // namespace norvik::pask

// The standard module entry: refuses an interpreter other than the one the module was
// built for, joins the shared registry, creates the module and runs the init body.
PYBIND11_MODULE(pask, m) { norvik::pask::define_pask_module(m); }
