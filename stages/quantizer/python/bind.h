#pragma once

#include <pybind11/pybind11.h>

#include "norvik/python/caster.h"
#include "norvik/quantize/logger.h"

NORVIK_VALUE_RECORD(norvik::qt::logger::FtmpInfo);
NORVIK_VALUE_RECORD(norvik::qt::logger::RawInfo);

namespace norvik::qt {

namespace py = pybind11;

// The registration functions, called by define_quantizer_module in this order.
void bind_quantizer_options(py::module_& m);  // py_options.cpp
void bind_quantizer_logger(py::module_& m);   // py_logger.cpp

void define_quantizer_module(py::module_& m);

}  // namespace norvik::qt
