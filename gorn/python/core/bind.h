#pragma once

#include <pybind11/pybind11.h>

#include "norvik/python/caster.h"

namespace norvik::gorn {

namespace py = pybind11;

// One registration function per area, called by define_gorn_module in this order.
void bind_error(py::module_& m);
void bind_object_ref(py::module_& m);
void bind_string(py::module_& m);
void bind_version(py::module_& m);
void bind_mem_type(py::module_& m);
void bind_data_type(py::module_& m);
// Called by bind_data_type after the scalar types (tensor and quantized types).
void bind_tensor_type(py::module_& m);
void bind_quantized_types(py::module_& m);
void bind_quant_attr(py::module_& m);
void bind_layout(py::module_& m);
void bind_data(py::module_& m);
void bind_compile_targets(py::module_& m);
void bind_operation(py::module_& m);
void bind_ops(py::module_& m);
void bind_pass(py::module_& m);
void bind_pattern(py::module_& m);
void bind_network(py::module_& m);

void define_gorn_module(py::module_& m);

}  // namespace norvik::gorn
