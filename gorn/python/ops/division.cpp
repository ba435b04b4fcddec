#include "bind.h"
#include "norvik/gorn/ops/arith.h"
#include "op_binding.h"
#include "op_list.h"

namespace norvik::gorn {

namespace {
// RoundingMode is registered after Div (with DivideScalar): its name for Div's signature.
struct RoundingModeName {
  static constexpr auto name = py::detail::const_name("norvik.gorn.RoundingMode");
};
using DivMode = EnumByValue<DivNode::Mode, DivideScalarNode::RoundingMode, RoundingModeName>;
}  // namespace

// Div's own mode enumeration has no Python class: it takes RoundingMode members, mapped
// by value (the two enumerations have the same members).
void bind_div(py::module_& m) {
  OpBinding<Div>(m, "Div")
      .ctor([](const Value& lhs, const Value& rhs, DivMode mode) { return Div(lhs, rhs, mode.value); },
            py::arg("lhs"), py::arg("rhs"), py::arg("rounding_mode"),
            ParamDoc({5, 12}, {{"input", "输入"}}).c_str())
      .finish();
}

// RoundingMode first: the constructor's default is one of its members.
void bind_dividescalar(py::module_& m) {
  bindOpEnum<DivideScalarNode::RoundingMode>(
      m, "RoundingMode", "取整模式",
      {"对应true divide", "对应c语言风格的整除", "对应python风格\"//\"符号，或floor divide"});
  OpBinding<DivideScalar>(m, "DivideScalar").withAttrs({5, 16}).finish();
}

}  // namespace norvik::gorn
