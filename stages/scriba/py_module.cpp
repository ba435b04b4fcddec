#include "bind.h"

namespace norvik::scb {

void define_scriba_module(py::module_& m) {
  m.attr("__doc__") = py::str("norvik scriba python interface");
  // The bare name, with no fallback: gorn's exception translators.
  py::module_::import("gorn");
  bind_scriba_options(m);
  bind_scriba(m);
}

}  // namespace norvik::scb

// The standard module entry: refuses an interpreter other than the one the module was
// built for, joins the shared registry, creates the module and runs the init body.
PYBIND11_MODULE(scriba, m) { norvik::scb::define_scriba_module(m); }
