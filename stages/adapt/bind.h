#pragma once

#include <pybind11/pybind11.h>

#include "norvik/adapter/adapter.h"
#include "norvik/python/caster.h"

NORVIK_VALUE_RECORD(norvik::adapter::AdapterOptions);

namespace norvik::adapter {

namespace py = pybind11;

// Registration functions, called by define_adapt_module in this order.
void bind_adapter_options(py::module_& m);
void bind_excute_pass(py::module_& m);

void define_adapt_module(py::module_& m);

}  // namespace norvik::adapter
