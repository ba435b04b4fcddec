#include "bind.h"
#include "norvik/gorn/containers.h"
#include "norvik/python/handle.h"

namespace norvik::gorn {

void bind_string(py::module_& m) {
  py::class_<String, ObjectRef> cls(m, "String");
  // One constructor for str, bytes and bytearray: the string conversion takes the UTF-8
  // encoding of a str and the raw bytes of the other two.
  cls.def(py::init([]() { return new String(); }))
      .def(py::init([](std::string s) { return new String(std::move(s)); }))
      .def(
          "empty", [](const String& self) { return self.empty(); }, "检查字符串是否为空");
  python::bind_type_key<String>(cls, "String的type_key");
}

}  // namespace norvik::gorn
