/*
 * Registers Value as a subclass of Data. It gets three constructors, methods that report whether
 * and where the value is bound to an operation or a network, two chaining setters, and read-only
 * id and name properties. When a name is not given, an empty std::string is used. When a memory
 * type is not given, HostMem::Init() is used.
 */
#include <pybind11/stl.h>

#include <string>

#include "bind.h"
#include "norvik/gorn/data.h"
#include "norvik/gorn/network.h"
#include "norvik/gorn/operation.h"
#include "norvik/python/handle.h"

namespace norvik::gorn {

void bind_value(py::module_& m) {
  // ---- Value -----------------------------------------------------------------------------
  py::class_<Value, Data> value(m, "Value", "表示算子输入输出的数据");
  python::bind_default_init<Value>(value);
  // The HostMem::Init() default is converted once, when the binding is defined.
  value.def(py::init([](const std::string& name, const TensorType& dtype, const MemType& mtype) {
              return new Value(name, dtype, mtype);
            }),
            py::arg("name"), py::arg("dtype"), py::arg("mtype") = HostMem::Init(),
            "\n\t\t\t\t构造函数\n\t\t\t\t:param name:\t\t数据名字\n\t\t\t\t:param dtype:\t\t数据类型\n\t\t\t\t:param "
            "mtype:\t\t存储类型\n\t\t\t\t");
  // Both dtype-first constructors pass an empty name, so the value starts unnamed.
  value.def(py::init([](const TensorType& dtype) { return new Value(std::string(), dtype, HostMem::Init()); }),
            py::arg("dtype"), "\n\t\t\t\t构造函数\n\t\t\t\t:param dtype:\t\t数据类型\n\t\t\t\t");
  value.def(py::init([](const TensorType& dtype, const MemType& mtype) {
              return new Value(std::string(), dtype, mtype);
            }),
            py::arg("dtype"), py::arg("mtype"),
            "\n\t\t\t\t构造函数\n\t\t\t\t:param dtype:\t\t数据类型\n\t\t\t\t:param mtype:\t\t存储类型\n\t\t\t\t");
  value.def(
      "tensorType", [](const Value& self) { return self.tensorType(); }, "获取TensorType类型的数据类型");
  value.def(
      "isParams", [](const Value& self) { return self.isParams(); }, "检查该数据是否是Params");
  // Returns the reference from the C++ setter, so calls such as v.setId(1).setName("x") chain.
  value.def(
      "setId", [](Value& self, int64_t v_id) -> Value& { return self.setId(v_id); }, py::arg("v_id"),
      "设置数据的ID");
  value.def(
      "setName", [](Value& self, const std::string& name) -> Value& { return self.setName(name); },
      py::arg("name"), "设置数据的名字");
  value.def(
      "isBoundToOp", [](const Value& self) { return self.isBoundToOp(); }, "检查数据是否被绑定到了Op");
  // Operation and Network are registered later in the init body; their Python classes
  // only have to exist by the time these members are called.
  value.def(
      "op", [](const Value& self) { return ProducerOf(self); }, "获取产生该数据的Op");
  value.def(
      "index", [](const Value& self) { return self.index(); }, "获取该数据在Op中的index");
  value.def(
      "isBoundToNetwork", [](const Value& self) { return self.isBoundToNetwork(); }, "检查数据是否被绑定到了网络");
  // downcastRef<Network> turns the reference returned by networkRef() into a Network before it
  // reaches Python.
  value.def(
      "network", [](const Value& self) { return downcastRef<Network>(self.networkRef()); },
      "获取该数据绑定的网络");
  value.def(
      "getUsesOp", [](const Value& self) { return UsesOf(self); }, "获取使用该数据作为输入的Op列表");
  value.def(
      "getUsesNum", [](const Value& self) { return self.getUsesNum(); }, "获取该数据被使用的次数");
  value.def_property_readonly(
      "v_id", [](const Value& self) { return self.node("Value::v_id")->v_id; }, "数据的ID");
  value.def_property_readonly(
      "name", [](const Value& self) { return self.node("Value::name")->name; }, "数据的名字");
  python::bind_handle_basics<Value>(value);
  python::bind_init<Value>(value);
}

}  // namespace norvik::gorn
