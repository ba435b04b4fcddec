#pragma once

// Members shared by every bound handle class: the default and down-cast constructors,
// the static type_key, clone and Init.

#include <pybind11/pybind11.h>

#include "norvik/python/caster.h"

#include <string>

#include "norvik/gorn/object.h"

namespace norvik::python {

namespace py = pybind11;

inline constexpr const char* kDefaultInitDoc = "默认构造函数";
inline constexpr const char* kCloneDoc =
    "\n\t\t\t\t克隆一份该对象\n\t\t\t\t:param depth:\t克隆的深度，默认为1，即浅克隆\n\t\t\t\t:return:\t\t克隆得到的新对象\n\t\t\t\t";
inline constexpr const char* kDowncastDoc = "将父类强制转换为子类（该类型）";
inline constexpr const char* kInitDoc = "创建一个初始化(非空)对象";

// __init__() giving an undefined handle; registered before the class's own constructors.
template <typename T, typename Cls>
void bind_default_init(Cls& cls, const char* doc = kDefaultInitDoc) {
  cls.def(py::init([]() { return new T(); }), doc);
}

// Static read-only property type_key: the class's node type key, captured once.
template <typename T, typename Cls>
void bind_type_key(Cls& cls, const char* doc = nullptr) {
  std::string key(T::ContainerType::TypeKeyStatic());
  if (doc)
    cls.def_property_readonly_static("type_key", [key](py::object) { return key; }, doc);
  else
    cls.def_property_readonly_static("type_key", [key](py::object) { return key; });
}

// type_key, clone and the down-cast constructor, in this order.
template <typename T, typename Cls>
void bind_handle_basics(Cls& cls) {
  bind_type_key<T>(cls);
  cls.def(
      "clone",
      [](const T& self, int64_t depth) { return gorn::downcastRef<T>(self.clone(depth)); },
      py::arg("depth") = 1, kCloneDoc);
  cls.def(py::init([](const gorn::ObjectRef& parent) { return new T(gorn::downcastRef<T>(parent)); }),
          kDowncastDoc);
}

// Static Init(): a new node of the class with its default fields.
template <typename T, typename Cls>
void bind_init(Cls& cls) {
  cls.def_static(
      "Init", []() { return gorn::makeRef<T, typename T::ContainerType>(); }, kInitDoc);
}

}  // namespace norvik::python
