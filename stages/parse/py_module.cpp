#include "bind.h"

namespace norvik::parser {

void define_parse_module(py::module_& m) {
  m.attr("__doc__") = py::str("norvik parser python interface");
  // The bare name, with no fallback: gorn's exception translators must be in place.
  py::module_::import("gorn");
  bind_net_params(m);
  bind_parse(m);
}

}  // namespace norvik::parser

// The standard module entry: refuses an interpreter other than the one the module was
// built for, joins the shared registry, creates the module and runs the init body.
PYBIND11_MODULE(parse, m) { norvik::parser::define_parse_module(m); }
