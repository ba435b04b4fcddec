#include "bind.h"
#include "norvik/gorn/ops/matrix.h"
#include "op_binding.h"
#include "op_list.h"

namespace norvik::gorn {

// inputs: a sequence of values (an operator object, which has no length, falls through
// to the down-cast); equation: str, bytes or bytearray.
void bind_einsum(py::module_& m) {
  OpBinding<Einsum>(m, "Einsum")
      .ctor([](const ValueList& inputs, const std::string& equation) { return Einsum(inputs.value, equation); },
            py::arg("inputs"), py::arg("equation"),
            IndentedDoc(5, {"构造函数", ":param\tinputs:\t\t输入", ":param \tequation:\t求和标记"}).c_str())
      .finish();
}

// b is required but may be None (no bias).
void bind_matmul(py::module_& m) {
  OpBinding<Matmul>(m, "Matmul")
      .ctor([](const Value& x, const Value& k, const Optional<Value>& b) { return Matmul(x, k, b); }, py::arg("x"),
            py::arg("k"), py::arg("b"),
            ParamDoc({5, 8}, {{"x", "因数之一"}, {"k", "因数之二"}, {"b", "偏置，可选"}}, "构造函数，y = x * k + b").c_str())
      .finish();
}

}  // namespace norvik::gorn
