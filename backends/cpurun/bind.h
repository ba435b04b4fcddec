#pragma once

#include <pybind11/pybind11.h>

#include "norvik/python/handle.h"

namespace norvik::cpurun {

namespace py = pybind11;

// One registration function per area, called by define_cpurun_module in this order.
void bind_cpurun(py::module_& m);
void bind_cuda_device(py::module_& m);
void bind_cpurun_utils(py::module_& m);

void define_cpurun_module(py::module_& m);

}  // namespace norvik::cpurun
