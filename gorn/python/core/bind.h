#pragma once

#include <pybind11/pybind11.h>

#include "norvik/python/caster.h"

namespace norvik::gorn {

namespace py = pybind11;

// For handles returned by reference (chaining setters): the caster reuses that handle's Python object.
constexpr auto kCopyPolicy = py::return_value_policy::copy;

// One registration function per area (one source file each), called by
// define_gorn_module in this order.
void bind_error(py::module_& m);            // py_error.cpp
void bind_object_ref(py::module_& m);       // py_object.cpp
void bind_string(py::module_& m);           // py_string.cpp
void bind_version(py::module_& m);          // py_version.cpp
void bind_files(py::module_& m);            // py_files.cpp
void bind_mem_type(py::module_& m);         // py_mem_type.cpp
void bind_data_type(py::module_& m);        // py_data_type.cpp
void bind_tensor_type(py::module_& m);      // py_tensor_type.cpp
void bind_quantized_types(py::module_& m);  // py_quantized_type.cpp
void bind_quant_attr(py::module_& m);       // py_quant_attr.cpp
void bind_layout(py::module_& m);           // py_layout.cpp
void bind_data(py::module_& m);             // py_data.cpp
void bind_value(py::module_& m);            // py_value.cpp
void bind_params(py::module_& m);           // py_params.cpp
void bind_compile_targets(py::module_& m);  // py_compile_target.cpp
void bind_operation(py::module_& m);        // py_operation.cpp
void bind_io(py::module_& m);               // ../ops/io.cpp
void bind_ops(py::module_& m);              // ../ops/registry.cpp, from ../ops/op_list.h
void bind_pass(py::module_& m);             // py_pass.cpp
void bind_pattern(py::module_& m);          // py_pattern.cpp
void bind_network(py::module_& m);          // py_network.cpp

void define_gorn_module(py::module_& m);

}  // namespace norvik::gorn
