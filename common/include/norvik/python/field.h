#pragma once

// Read-write properties over the fields of value records (option and parameter records).

#include <pybind11/pybind11.h>

#include <utility>

namespace norvik::python {

// A read-write property over one field: the getter converts a copy, the setter replaces
// the whole field.
template <typename Cls, typename Rec, typename T>
void bind_field(Cls& cls, const char* name, T Rec::*member, const char* doc) {
  cls.def_property(
      name, [member](const Rec& self) { return self.*member; },
      [member](Rec& self, T value) { self.*member = std::move(value); }, doc);
}

}  // namespace norvik::python
