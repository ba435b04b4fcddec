#include "bind.h"

namespace norvik::adapter {

void define_adapt_module(py::module_& m) {
  m.attr("__doc__") = py::str("norvik selo adapt python interface");
  // The bare name, with no fallback: gorn's Network and exception translators.
  py::module_::import("gorn");
  bind_adapter_options(m);
  bind_excute_pass(m);
}

}  // namespace norvik::adapter

// The standard module entry: refuses an interpreter other than the one the module was
// built for, joins the shared registry, creates the module and runs the init body.
PYBIND11_MODULE(adapt, m) { norvik::adapter::define_adapt_module(m); }
