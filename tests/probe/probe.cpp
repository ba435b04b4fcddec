// Test-only helper: reads the native node counter and keeps native copies of handles.
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "norvik/gorn/containers.h"

#include "norvik/gorn/object.h"
#include "norvik/gorn/operation.h"
#include "norvik/python/caster.h"
#include "norvik/utils/check.h"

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

  // Native failures raised from a module other than gorn, to check that gorn's
  // translators serve every module.
  m.def("throw_error", [](const std::string& msg) { throw norvik::Error(msg); });
  m.def("throw_error_bytes", [](const pybind11::bytes& msg) { throw norvik::Error(std::string(msg)); });
  m.def("throw_internal", [](const std::string& msg) { throw norvik::InternalError(msg); });
  m.def("throw_std", [](const std::string& msg) { throw std::runtime_error(msg); });
  m.def("check_positive", [](int64_t n) {
    NORVIK_CHECK(n > 0, "value {} is not positive", n);
    return n;
  });
  m.def("negative_array", [](int64_t n) { return norvik::gorn::Array<int64_t>(n, 0).size(); });

  // Library containers through the shared casters.
  using norvik::gorn::Array;
  m.def("int_array", [](const Array<int64_t>& a) { return a; });
  m.def("float_array", [](const Array<float>& a) { return a; });
  m.def("bool_array", [](const Array<bool>& a) { return a; });
  m.def("handle_array", [](const Array<ObjectRef>& a) { return a; });
  m.def("array_capacity", [](const Array<int64_t>& a) { return a.capacity(); });
  m.def("array_item", [](const Array<int64_t>& a, int64_t index) { return a[index]; });
  m.def("optional_handle", [](const norvik::gorn::Optional<ObjectRef>& o) { return o; });
  m.def("optional_value", [](const norvik::gorn::Optional<ObjectRef>& o) { return o.value(); });
  m.def("map_roundtrip", [](const norvik::gorn::Map& mp) { return mp; });
  m.def("map_with_handle_key", [](const ObjectRef& key, const ObjectRef& value) {
    norvik::gorn::Map mp;
    mp.set(key, value);
    return mp;
  });
  // Operator reflection that no binding reaches: field information, the node's bulk
  // setter (floats and ints) and structural comparison.
  m.def("attr_field_infos", [](const norvik::gorn::Operation& op) {
    pybind11::list out;
    for (const auto& f : op.node("probe")->attrFieldInfos())
      out.append(pybind11::make_tuple(f.get()->name, f.get()->type_info, f.get()->description));
    return out;
  });
  m.def("set_attrs_bulk", [](const norvik::gorn::Operation& op, const pybind11::dict& d) {
    norvik::gorn::AttrInputMap map;
    for (auto [k, v] : d) {
      if (pybind11::isinstance<pybind11::float_>(v))
        map[k.cast<std::string>()] = norvik::gorn::Any::From(v.cast<float>());
      else
        map[k.cast<std::string>()] = norvik::gorn::Any::From(v.cast<int64_t>());
    }
    op.node("probe")->setAttrs(map);
  });
  m.def("structural_equal", [](const ObjectRef& a, const ObjectRef& b) { return norvik::gorn::StructuralEqual(a, b); });
}
