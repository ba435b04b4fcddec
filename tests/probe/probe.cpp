// Test-only helper: reads the native node counter and keeps native copies of handles.
#include <pybind11/pybind11.h>

#include <vector>

#include "norvik/gorn/object.h"
#include "norvik/python/caster.h"

namespace {

using norvik::gorn::ObjectRef;

// A native container of handle copies, standing for a library that keeps a node.
struct Holder {
  std::vector<ObjectRef> refs;
};

}  // namespace

PYBIND11_MODULE(_norvik_probe, m) {
  pybind11::module_::import("norvik.gorn");
  m.def("live_objects", &norvik::gorn::LiveObjectCount, "Number of native nodes alive in the process.");
  pybind11::class_<Holder>(m, "Holder")
      .def(pybind11::init<>())
      .def("hold", [](Holder& h, const ObjectRef& ref) { h.refs.push_back(ref); })
      .def("get", [](const Holder& h, size_t i) { return h.refs.at(i); })
      .def("clear", [](Holder& h) { h.refs.clear(); });
}
