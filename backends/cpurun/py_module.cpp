#include "bind.h"

namespace norvik::cpurun {

void define_cpurun_module(py::module_& m) {
  m.attr("__doc__") = py::str("norvik cpurun python interface");
  // Registers the runtime's classes (Backend, Device, MemRegion, Tensor) and, through
  // pask's own import, gorn's classes and exception translators.
  try {
    py::module_::import("norvik.pask");
  } catch (py::error_already_set&) {
    py::module_::import("pask");
  }
  bind_cpurun(m);
  bind_cuda_device(m);
  bind_cpurun_utils(m);
}

}  // namespace norvik::cpurun

PYBIND11_MODULE(cpurun, m) { norvik::cpurun::define_cpurun_module(m); }
