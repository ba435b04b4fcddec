#pragma once

#include <pybind11/pybind11.h>

#include "norvik/python/caster.h"
#include "norvik/scriba/scriba.h"

NORVIK_VALUE_RECORD(norvik::scb::ScribaOptions);

namespace norvik::scb {

namespace py = pybind11;

// Registration functions, called by define_scriba_module in this order.
void bind_scriba_options(py::module_& m);
void bind_scriba(py::module_& m);

void define_scriba_module(py::module_& m);

}  // namespace norvik::scb
