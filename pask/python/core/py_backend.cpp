/*
 * Exposes the Backend handle to Python as a class whose methods forward to the C++ Backend, plus
 * read-only properties that read fields of its node. resolveBackendClass takes a Python class,
 * reads its type_key and asks the global reflection table to create an object for it. It then
 * checks that the object is a BackendNode before returning it as a Backend. The static Create
 * chains that lookup with init on a network view and device. The docstrings are kept as constants
 * and passed to each definition.
 */
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include "bind.h"
#include "norvik/pask/backend.h"
#include "norvik/utils/check.h"

namespace norvik::pask {

using python::bind_default_init;
using python::bind_handle_basics;

namespace {

// The docstrings go to pybind11 as they are, so their tabs and newlines are part of what Python's
// help shows.
constexpr const char* kGetInitFuncDoc =
    "\n\t\t\t\t获取指定算子的初始化函数.\n\t\t\t\t:param op:\t\t指定的算子\n\t\t\t\t:return:\t\t初始化函数(可选)\n\t\t\t\t";
constexpr const char* kGetForwardFuncOpDoc =
    "\n\t\t\t\t获取指定算子的前向函数.\n\t\t\t\t:param op:\t\t指定的算子\n\t\t\t\t:return:\t\t算子的前向函数(可选)\n\t\t\t\t";
constexpr const char* kGetForwardFuncDoc = "\n\t\t\t\t获取后端的前向函数.\n\t\t\t\t:return:\t\t后端的前向函数(可选)\n\t\t\t\t";
constexpr const char* kIsOpSupportedDoc =
    "\n\t\t\t\t检查指定算子是否被支持.\n\t\t\t\t:param op:\t\t指定的算子\n\t\t\t\t:return:\t\t如果后端具有该算子的前向实现，返回"
    "True\n\t\t\t\t";
constexpr const char* kInitOpDoc = "\n\t\t\t\t初始化指定的算子.\n\t\t\t\t:param op:\t\t指定的算子\n\t\t\t\t";
constexpr const char* kForwardOpDoc =
    "\n\t\t\t\t前向指定的算子.\n\t\t\t\t:param op:\t\t指定的算子\n\t\t\t\t:param inputs:\t输入的Tensor\n\t\t\t\t:param "
    "outputs:\t输出的Tensor\n\t\t\t\t:return:\t\t前向的结果\n\t\t\t\t";
constexpr const char* kInitDoc =
    "\n\t\t\t\t初始化Backend.\n\t\t\t\t:param network_view:\t网络\n\t\t\t\t:param device:\t\t\t设备\n\t\t\t\t";
constexpr const char* kSetTimeElapsesDoc =
    "\n\t\t\t\t记录指定算子的前向时间（用于Backend的TimeProfile实现）.\n\t\t\t\t:param op_id:\t\t\t指定的算子id\n\t\t\t\t:param "
    "memcpy_time:\t数据拷贝时间\n\t\t\t\t:param hard_time:\t\t硬件计算时间\n\t\t\t\t";
constexpr const char* kSetDeviceDoc = "\n\t\t\t\t为Backend绑定Device.\n\t\t\t\t:param device:\t\t设备\n\t\t\t\t";
constexpr const char* kCreateDoc =
    "\n\t\t\t\t创建指定类型的Backend.\n\t\t\t\t:param backend_type:\t后端的类型\n\t\t\t\t:param network_view:\t网络\n\t\t\t\t:param "
    "device:\t\t\t设备\n\t\t\t\t:return:\t\t\t\t创建的Backend\n\t\t\t\t";

// What the reflection table made for a key, tested like a node pointer.
struct CreatedNode {
  // Left undefined when the table has no such key, so isInstance then returns false.
  gorn::ObjectRef ref;
  template <typename N>
  bool isInstance() const {
    // ref.defined() is tested first so an empty ref never reaches ref.get(). IsDerived also
    // accepts any type registered as derived from N.
    return ref.defined() && gorn::TypeRegistry::IsDerived(ref.get()->typeIndex(), N::RuntimeTypeIndex());
  }
};

}  // namespace

Backend resolveBackendClass(const py::type& backend_type) {
  // An error of the lookup (AttributeError) propagates; a value that is not text raises
  // the cast error.
  std::string type_key = backend_type.attr("type_key").cast<std::string>();
  auto& table = gorn::ReflectionTable::Global();
  // createInitObject runs only for a registered key. An unknown key and a key whose object is not
  // a BackendNode both end at the check below with code 11010. For a type_key "foo" missing from
  // the table, the message is "type_key: foo is NOT a Backend Type".
  CreatedNode created{table.has(type_key) ? table.createInitObject(type_key) : gorn::ObjectRef()};
  const CreatedNode* ptr = &created;
  NORVIK_CHECK_CODE(11010, ptr->isInstance<BackendNode>(), "type_key: {} is NOT a Backend Type", type_key);
  // The check above makes this downcast hold; the ref is moved into the result.
  return gorn::downcastRef<Backend>(std::move(created.ref));
}

void bind_backend(py::module_& m) {
  // Based on gorn::ObjectRef, so a Backend is accepted wherever the bound ObjectRef is.
  py::class_<Backend, gorn::ObjectRef> cls(m, "Backend", "表示后端的类型");
  bind_default_init<Backend>(cls);
  // pybind11 tries same-named overloads in the order they are defined, so getForwardFunc(op) and
  // getForwardFunc() are told apart by their argument count. forwardOp's outputs default to an
  // empty list, so forwardOp(op, inputs) passes no output tensors.
  cls.def("getInitFunc", [](const Backend& self, const gorn::Operation& op) { return self.getInitFunc(op); },
          py::arg("op"), kGetInitFuncDoc)
      .def("getForwardFunc", [](const Backend& self, const gorn::Operation& op) { return self.getForwardFunc(op); },
           py::arg("op"), kGetForwardFuncOpDoc)
      .def("getForwardFunc", [](const Backend& self) { return self.getForwardFunc(); }, kGetForwardFuncDoc)
      .def("isOpSupported", [](const Backend& self, const gorn::Operation& op) { return self.isOpSupported(op); },
           py::arg("op"), kIsOpSupportedDoc)
      .def("initOp", [](Backend& self, const gorn::Operation& op) { self.initOp(op); }, py::arg("op"), kInitOpDoc)
      .def(
          "forwardOp",
          [](Backend& self, const gorn::Operation& op, const std::vector<Tensor>& inputs,
             const std::vector<Tensor>& outputs) { return self.forwardOp(op, inputs, outputs); },
          py::arg("op"), py::arg("inputs"), py::arg("outputs") = py::list(), kForwardOpDoc)
      .def(
          "init",
          [](Backend& self, const gorn::NetworkView& network_view, const Device& device) {
            // init binds the network view and device, which the network_view and device properties
            // below later read back from the node.
            self.init(network_view, device);
          },
          py::arg("network_view"), py::arg("device"), kInitDoc)
      .def("deinit", [](Backend& self) { self.deinit(); }, "释放Backend.")
      .def("apply", [](Backend& self) { self.apply(); }, "应用Backend的一些选项")
      .def("enableTimeProfile", [](Backend& self, bool enable) { self.enableTimeProfile(enable); }, py::arg("enable"),
           "使能时间分析")
      .def(
          "setTimeElapses",
          [](Backend& self, int64_t op_id, double memcpy_time, double hard_time) {
            // The op id and both times are handed through unconverted; their units are whatever
            // the backend's time profile uses.
            self.setTimeElapses(op_id, memcpy_time, hard_time);
          },
          py::arg("op_id"), py::arg("memcpy_time"), py::arg("hard_time"), kSetTimeElapsesDoc)
      .def("fork", [](const Backend& self) { return self.fork(); }, "复制一个Backend用于多线程")
      .def("setDevice", [](Backend& self, Device device) -> Backend& { return self.setDevice(std::move(device)); },
           py::arg("device"), kSetDeviceDoc)
      .def_static(
          "Create",
          [](const py::type& backend_type, const gorn::NetworkView& network_view, const Device& device) {
            // Create is resolveBackendClass followed by init. If either one throws, Python gets
            // the exception and no backend.
            Backend backend = resolveBackendClass(backend_type);
            backend.init(network_view, device);
            return backend;
          },
          py::arg("backend_type"), py::arg("network_view"), py::arg("device"), kCreateDoc)
      .def_property_readonly(
          "network_view", [](const Backend& self) { return self.node("Backend::network_view")->network_view; },
          "绑定到该后端的网络视图")
      .def_property_readonly(
          "device", [](const Backend& self) { return self.node("Backend::device")->device; }, "绑定到该后端的设备")
      .def_property_readonly(
          "time_profile", [](const Backend& self) { return self.node("Backend::time_profile")->time_profile; },
          "是否开启时间分析")
      .def_property_readonly(
          "snapshot", [](const Backend& self) { return self.node("Backend::snapshot")->snapshot; }, "是否是快照模式");
  bind_handle_basics<Backend>(cls);
}

}  // namespace norvik::pask
