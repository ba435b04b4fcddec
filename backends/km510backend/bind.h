#pragma once

#include <pybind11/pybind11.h>

#include "norvik/python/handle.h"

namespace norvik::pask::km510 {

namespace py = pybind11;

// Registers the enumerations, the record classes and KM510Backend, in this order.
void bind_km510_backend(py::module_& m);

void define_km510backend_module(py::module_& m);

}  // namespace norvik::pask::km510
