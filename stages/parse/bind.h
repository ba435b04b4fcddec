#pragma once

#include <pybind11/pybind11.h>

#include "norvik/parser/parser.h"
#include "norvik/python/caster.h"
#include "norvik/utils/error.h"

NORVIK_VALUE_RECORD(norvik::parser::NetParams);

namespace norvik::parser {

namespace py = pybind11;

// Registration functions, called by define_parse_module in this order.
void bind_net_params(py::module_& m);
void bind_parse(py::module_& m);

void define_parse_module(py::module_& m);

}  // namespace norvik::parser
