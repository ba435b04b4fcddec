/*
 * Exposes the data classes to Python: Data with its type setters and storage queries, ScalarImm
 * beneath it, and the three immediate kinds IntImm, Bool and FloatImm beneath ScalarImm. Each
 * class is registered right after its base, because pybind11 needs the base class to be known when
 * a derived py::class_ names it. Immediates convert to and from Python numbers through __int__,
 * __float__, __bool__ and implicit conversions, so a plain int or float can be passed where an
 * IntImm or FloatImm parameter is expected.
 */
#include "bind.h"
#include "norvik/gorn/data.h"
#include "norvik/python/handle.h"

namespace norvik::gorn {

void bind_data(py::module_& m) {
  // ---- Data ------------------------------------------------------------------------------
  py::class_<Data, ObjectRef> data(m, "Data", "表示数据的类型");
  python::bind_default_init<Data>(data);
  // The setter returns a reference so calls can chain; pybind11 finds the Python instance already
  // registered at that address and returns it, so data.setDType(t).setMType(m) keeps acting on one
  // object.
  data.def(
      "setDType", [](Data& self, const DataType& dtype) -> Data& { return self.setDType(dtype); }, "设置数据类型");
  data.def(
      "setMType", [](Data& self, const MemType& mtype) -> Data& { return self.setMType(mtype); }, "设置存储类型");
  data.def(
      "storageBits", [](const Data& self) { return self.storageBits(); }, "获取存储位数");
  data.def(
      "storageBytes", [](const Data& self) { return self.storageBytes(); }, "获取存储字节数");
  // The field is read from the held node on every access and is not cached in the Python object.
  data.def_property_readonly(
      "dtype", [](const Data& self) { return self.node("Data::dtype")->dtype; }, "数据类型");
  data.def_property_readonly(
      "mtype", [](const Data& self) { return self.node("Data::mtype")->mtype; }, "存储类型");
  python::bind_handle_basics<Data>(data);

  // ---- ScalarImm -------------------------------------------------------------------------
  py::class_<ScalarImm, Data> scalar(m, "ScalarImm", "表示标量立即数");
  python::bind_default_init<ScalarImm>(scalar, "表示标量立即数");
  // pybind11 tries these overloads in registration order, and its integer caster never accepts a
  // Python float, so ScalarImm(3) takes the int64_t overload and ScalarImm(3.5) takes the float
  // one.
  scalar.def(py::init([](int64_t value) { return new ScalarImm(value); }), "构造函数，从int构造");
  scalar.def(py::init([](float value) { return new ScalarImm(value); }), "构造函数，从float构造");
  scalar.def(
      "scalarType", [](const ScalarImm& self) { return self.scalarType(); }, "获取ScalarType类型的数据类型");
  python::bind_handle_basics<ScalarImm>(scalar);

  // ---- IntImm ----------------------------------------------------------------------------
  py::class_<IntImm, ScalarImm> int_imm(m, "IntImm", "表示整型立即数");
  python::bind_default_init<IntImm>(int_imm);
  // The mtype default HostMem::Init() is converted once, when the module is defined, so every call
  // that leaves it out shares that one default object.
  int_imm.def(py::init([](int64_t value, const ScalarType& dtype, const MemType& mtype) {
                return new IntImm(value, dtype, mtype);
              }),
              py::arg("value"), py::arg("dtype"), py::arg("mtype") = HostMem::Init(),
              "\n\t\t\t\t构造函数\n\t\t\t\t:param value:\t\t立即数的值\n\t\t\t\t:param dtype:\t\t立即数的数据类型\n\t\t\t\t:"
              "param mtype:\t\t立即数的存储类型\n\t\t\t\t");
  // When dtype is missing or is not a ScalarType the overload above fails, so IntImm(5) and
  // IntImm(5, mtype) both land here.
  int_imm.def(py::init([](int64_t value, const MemType& mtype) { return new IntImm(value, mtype); }),
              py::arg("value"), py::arg("mtype") = HostMem::Init(),
              "\n\t\t\t\t构造函数\n\t\t\t\t:param value:\t\t立即数的值\n\t\t\t\t:param mtype:\t\t立即数的存储类型\n\t\t\t\t");
  int_imm.def(
      "__int__", [](const IntImm& self) { return static_cast<int64_t>(self); }, "将整型立即数转换为int64_t");
  int_imm.def_property_readonly(
      "value", [](const IntImm& self) { return self.node("IntImm::value")->value; }, "立即数的值");
  python::bind_handle_basics<IntImm>(int_imm);
  python::bind_init<IntImm>(int_imm);
  // Lets a Python int be passed where an IntImm parameter is expected; pybind11 builds the IntImm
  // by calling its constructor with that one value, which only the (value, mtype) overload
  // accepts, so the host default is used.
  py::implicitly_convertible<int64_t, IntImm>();

  // ---- Bool ------------------------------------------------------------------------------
  py::class_<Bool, ScalarImm> bool_imm(m, "Bool", "表示布尔值立即数");
  python::bind_default_init<Bool>(bool_imm);
  bool_imm.def(py::init([](bool value) { return new Bool(value); }), "构造函数");
  bool_imm.def(
      "__not__", [](const Bool& self) { return !self; }, "重载逻辑非操作符");
  // Python's not, if, and the and/or keywords all go through __bool__, which reads the C++ bool
  // conversion.
  bool_imm.def(
      "__bool__", [](const Bool& self) { return static_cast<bool>(self); }, "类型转换为bool");
  // Each operator gets three overloads mixing bool and Bool, tried in this order, and every result
  // is a new Bool, e.g. Bool(False) | True gives Bool(True).
  bool_imm.def(
      "__or__", [](const Bool& self, bool other) { return Bool(static_cast<bool>(self) || other); },
      "重载逻辑或操作符");
  bool_imm.def(
      "__or__", [](bool self, const Bool& other) { return Bool(self || static_cast<bool>(other)); },
      "重载逻辑或操作符");
  bool_imm.def(
      "__or__",
      [](const Bool& self, const Bool& other) { return Bool(static_cast<bool>(self) || static_cast<bool>(other)); },
      "重载逻辑或操作符");
  bool_imm.def(
      "__and__", [](const Bool& self, bool other) { return Bool(static_cast<bool>(self) && other); },
      "重载逻辑与操作符");
  bool_imm.def(
      "__and__", [](bool self, const Bool& other) { return Bool(self && static_cast<bool>(other)); },
      "重载逻辑与操作符");
  bool_imm.def(
      "__and__",
      [](const Bool& self, const Bool& other) { return Bool(static_cast<bool>(self) && static_cast<bool>(other)); },
      "重载逻辑与操作符");
  // __eq__ returns a plain Python bool, not a Bool, unlike __or__ and __and__.
  bool_imm.def(
      "__eq__", [](const Bool& self, bool other) { return static_cast<bool>(self) == other; }, "重载等于操作符");
  bool_imm.def(
      "__eq__", [](bool self, const Bool& other) { return self == static_cast<bool>(other); }, "重载等于操作符");
  bool_imm.def(
      "__eq__", [](const Bool& self, const Bool& other) { return static_cast<bool>(self) == static_cast<bool>(other); },
      "重载等于操作符");
  python::bind_handle_basics<Bool>(bool_imm);
  python::bind_init<Bool>(bool_imm);

  // ---- FloatImm --------------------------------------------------------------------------
  py::class_<FloatImm, ScalarImm> float_imm(m, "FloatImm", "表示浮点立即数");
  python::bind_default_init<FloatImm>(float_imm);
  float_imm.def(py::init([](float value, const ScalarType& dtype, const MemType& mtype) {
                  return new FloatImm(value, dtype, mtype);
                }),
                py::arg("value"), py::arg("dtype"), py::arg("mtype") = HostMem::Init(),
                "\n\t\t\t\t构造函数\n\t\t\t\t:param value:\t\t立即数的值\n\t\t\t\t:param dtype:\t\t立即数的数据类型\n\t\t\t\t:"
                "param mtype:\t\t立即数的存储类型\n\t\t\t\t");
  float_imm.def(py::init([](float value, const MemType& mtype) { return new FloatImm(value, mtype); }),
                py::arg("value"), py::arg("mtype") = HostMem::Init(),
                "\n\t\t\t\t构造函数\n\t\t\t\t:param value:\t\t立即数的值\n\t\t\t\t:param mtype:\t\t立即数的存储类型\n\t\t\t\t");
  // The stored value is a float, widened to double for Python: FloatImm(0.1) keeps 0.1f and reads
  // back as 0.10000000149011612.
  float_imm.def(
      "__float__", [](const FloatImm& self) { return static_cast<double>(static_cast<float>(self)); },
      "将浮点立即数转换为float");
  float_imm.def_property_readonly(
      "value", [](const FloatImm& self) { return static_cast<double>(self.node("FloatImm::value")->value); },
      "立即数的值");
  python::bind_handle_basics<FloatImm>(float_imm);
  python::bind_init<FloatImm>(float_imm);
  // pybind11 checks the source object without conversion here, so only a Python float, not an int,
  // is turned into a FloatImm, through the (value, mtype) constructor with the host default.
  py::implicitly_convertible<float, FloatImm>();
}

}  // namespace norvik::gorn
