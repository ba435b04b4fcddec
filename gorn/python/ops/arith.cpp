/*
 * Registers the Python classes of the arithmetic operators, each an OpBinding chain that ends in
 * finish(). Copy takes only its input, Cast its input plus every attribute from the node's table,
 * and Maximum, Minimum and Multiply use bindBinary's single lhs/rhs form. Where and Add spell out
 * their forms with ctor(), each lambda returning the operator handle. Their docstrings come from
 * ParamDoc with the tab layouts set here.
 */
#include "bind.h"
#include "norvik/gorn/ops/arith.h"
#include "op_binding.h"
#include "op_list.h"

namespace norvik::gorn {

namespace {

constexpr DocLayout kDoc{5, 12};
// Under kDoc, "lhs" plus its colon is 4 wide, so (12 - 4 + 3) / 4 = 2 tabs bring its text to
// column 12; as a namespace-scope string its c_str() outlives every registration that uses it.
const std::string kLhsRhsDoc = ParamDoc(kDoc, {{"lhs", "左操作数"}, {"rhs", "右操作数"}});

}  // namespace

void bind_copy(py::module_& m) {
  // inputOnly also makes finish() install the type slot that builds Copy(x) directly when x is
  // exactly one constructed gorn.Value.
  OpBinding<Copy>(m, "Copy").inputOnly({5, 8}).finish();
}

void bind_cast(py::module_& m) {
  OpBinding<Cast>(m, "Cast").withAttrs({5, 16}).finish();
}

void bind_maximum(py::module_& m) { bindBinary<Maximum>(m, "Maximum", kLhsRhsDoc.c_str()); }
void bind_minimum(py::module_& m) { bindBinary<Minimum>(m, "Minimum", kLhsRhsDoc.c_str()); }

void bind_where(py::module_& m) {
  OpBinding<Where>(m, "Where")
      .ctor([](const Value& lhs, const Value& rhs, const Value& condition) { return Where(lhs, rhs, condition); },
            py::arg("lhs"), py::arg("rhs"), py::arg("condition"),
            ParamDoc(kDoc, {{"lhs", "左操作数"}, {"rhs", "右操作数"}, {"condition", "判断条件"}}).c_str())
      .finish();
}

// Add: two scalar coefficients, none (1.0 each), or two lists of them; tried in this
// order, so a bare number matches no form.
void bind_add(py::module_& m) {
  const std::vector<std::pair<std::string, std::string>> params{
      {"lhs", "左操作数"}, {"rhs", "右操作数"}, {"alpha", "左操作数的系数"}, {"beta", "右操作数的系数"}};
  const std::string coefficients_doc = ParamDoc(kDoc, params);
  const std::string scalar_doc = ParamDoc(kDoc, params, "构造函数（兼容标量输入）");
  OpBinding<Add>(m, "Add")
      .ctor([](const Value& lhs, const Value& rhs, const ScalarImm& alpha,
               const ScalarImm& beta) { return Add(lhs, rhs, alpha, beta); },
            py::arg("lhs"), py::arg("rhs"), py::arg("alpha"), py::arg("beta"), scalar_doc.c_str())
      .ctor([](const Value& lhs, const Value& rhs) { return Add(lhs, rhs, ScalarImm(1.0f), ScalarImm(1.0f)); },
            py::arg("lhs"), py::arg("rhs"), kLhsRhsDoc.c_str())
      .ctor([](const Value& lhs, const Value& rhs, const Array<ScalarImm>& alpha,
               const Array<ScalarImm>& beta) { return Add(lhs, rhs, alpha, beta); },
            py::arg("lhs"), py::arg("rhs"), py::arg("alpha"), py::arg("beta"), coefficients_doc.c_str())
      .finish();
}

void bind_multiply(py::module_& m) {
  // The wider column 16 gives "lhs" (4 wide) (16 - 4 + 3) / 4 = 3 tabs instead of kDoc's 2.
  bindBinary<Multiply>(m, "Multiply", ParamDoc({5, 16}, {{"lhs", "左操作数"}, {"rhs", "右操作数"}}).c_str());
}

}  // namespace norvik::gorn
