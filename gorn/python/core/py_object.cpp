/*
 * Exposes ObjectRef, the reference handle every GORN type derives from, to Python. Identity,
 * definedness, reference counts, comparison, string form and type key are forwarded to the native
 * handle through small lambdas. type_is takes a Python class, reads its type_key attribute through
 * classTypeKey and compares that with the referenced object's key.
 */
#include <pybind11/stl.h>

#include "bind.h"
#include "norvik/gorn/containers.h"
#include "norvik/python/handle.h"

namespace norvik::gorn {

using python::kCloneDoc;
using python::kDefaultInitDoc;

namespace {

// The class attribute type_key of a Python class as native bytes (str as UTF-8).
std::string classTypeKey(const py::type& cls) {
  // The attribute is read from the class object itself, so any Python class that defines type_key
  // can be passed; if the class lacks it, reading the attribute raises.
  py::object key = cls.attr("type_key");
  // Both bytes and str cast to std::string, so either branch yields the key's bytes; a value of
  // any other type makes the cast throw.
  if (py::isinstance<py::bytes>(key)) return key.cast<std::string>();
  return key.cast<std::string>();
}

}  // namespace

void bind_object_ref(py::module_& m) {
  py::class_<ObjectRef> cls(
      m, "ObjectRef",
      "表示GORN中的对象引用，可以认为是一个侵入式地智能指针，GORN中的所有类型都派生自此类");
  cls.def(py::init<>(), kDefaultInitDoc)
      .def(
          "clone", [](const ObjectRef& self, int64_t depth) { return self.clone(depth); },
          py::arg("depth") = 1, kCloneDoc)
      .def(
          "same_as", [](const ObjectRef& self, const ObjectRef& other) { return self.same_as(other); },
          "比较引用的实例是否相同，即对象的指针是否相同")
      .def(
          "defined", [](const ObjectRef& self) { return self.defined(); },
          "检查引用的实例是否存在，如果对象引用了空指针则返回false")
      .def(
          "unique", [](const ObjectRef& self) { return self.unique(); }, "判断引用是否唯一，即引用计数为1则返回true")
      .def(
          "use_count", [](const ObjectRef& self) { return self.use_count(); }, "获取引用计数")
      .def(
          "__eq__", [](const ObjectRef& self, const ObjectRef& other) { return self == other; }, "重载等于运算符")
      .def(
          "__ne__", [](const ObjectRef& self, const ObjectRef& other) { return self != other; }, "重载不等于运算符")
      .def(
          "__lt__ ", [](const ObjectRef& self, const ObjectRef& other) { return self < other; },
          "重载(地址)小于运算符")
      .def(
          "__str__", [](const ObjectRef& self) { return self.toString(); }, "获取对象的字符串表示")
      .def(
          "toString ", [](const ObjectRef& self) { return self.toString(); }, "获取对象的字符串表示")
      .def(
          "typeKey", [](const ObjectRef& self) { return std::string(self.typeKey()); },
          "获取所引用对象的type_key字符串，该字符串表示引用对象的类型");
  python::bind_type_key<ObjectRef>(cls, "ObjectRef的type_key");
  cls.def(
      "type_is",
      [](const ObjectRef& self, const py::type& cls) {
        std::string key = classTypeKey(cls);
        // The view is compared while the local string is still alive, and the match is exact: a
        // class whose key differs in any byte from the referenced object's key gives False.
        return std::string_view(key) == self.typeKey();
      },
      "检查类型是否是字符串指定的类型");
}

}  // namespace norvik::gorn
