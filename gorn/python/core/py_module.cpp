#include "bind.h"

namespace norvik::gorn {

void define_gorn_module(py::module_& m) {
  m.attr("__doc__") = py::str("norvik gorn python interface");
  bind_error(m);
  bind_object_ref(m);
  bind_string(m);
  bind_version(m);
  bind_mem_type(m);
  bind_data_type(m);
  bind_quant_attr(m);
  bind_layout(m);
  bind_data(m);
  bind_compile_targets(m);
  bind_operation(m);
  bind_ops(m);
  bind_pass(m);
  bind_pattern(m);
  bind_network(m);
}

}  // namespace norvik::gorn

// The standard module entry: refuses an interpreter other than the one the module was
// built for, joins the shared registry, creates the module and runs the init body.
PYBIND11_MODULE(gorn, m) { norvik::gorn::define_gorn_module(m); }
