#pragma once

#include <pybind11/pybind11.h>

#include "norvik/python/handle.h"

namespace norvik::pask {

namespace py = pybind11;

// Registers Segment, the record classes and SeloBackend, in this order.
void bind_selo_backend(py::module_& m);

void define_selobackend_module(py::module_& m);

}  // namespace norvik::pask
