#pragma once

#include <pybind11/pybind11.h>

#include "norvik/python/handle.h"

namespace norvik::pask {

namespace py = pybind11;

// One registration function per area, called by define_pask_module in this order.
void bind_device(py::module_& m);
void bind_tensor(py::module_& m);
void bind_backend(py::module_& m);
void bind_session(py::module_& m);
void bind_host_device(py::module_& m);
void bind_selo_device(py::module_& m);
void bind_km510_device(py::module_& m);

void define_pask_module(py::module_& m);

class Backend;
// A backend, not yet initialised, of the kind a Python class names by its type_key.
Backend resolveBackendClass(const py::type& backend_type);

}  // namespace norvik::pask
