/*
 * Registers the activation operation classes through OpBinding. Ops without attributes get only an
 * input constructor through bindPlain. Ops with attributes get a constructor from withAttrs. ReLU
 * gets both. Every chain ends with finish, which is given an extra name for GELU, SiLU, ELU, ReLU
 * and PReLU. Each op has its own bind_ function, so the caller decides which ones are registered.
 */
#include "bind.h"
#include "norvik/gorn/ops/activation.h"
#include "op_binding.h"
#include "op_list.h"

namespace norvik::gorn {

namespace {

// Constructor docstring layouts; the classes differ in their white space only.
constexpr DocLayout kDocA{5, 12};
constexpr DocLayout kDocB{4, 16};
constexpr DocLayout kDocC{5, 16};
constexpr DocLayout kDocD{4, 12};

// Shorthand for ops without attributes. alias defaults to nullptr and is forwarded to finish
// unchanged.
template <typename H>
void bindPlain(py::module_& m, const char* name, DocLayout doc, const char* alias = nullptr) {
  OpBinding<H>(m, name).inputOnly(doc).finish(alias);
}

}  // namespace

// Activations without attributes.
void bind_abs(py::module_& m) { bindPlain<Abs>(m, "Abs", kDocA); }
void bind_acos(py::module_& m) { bindPlain<ACos>(m, "ACos", kDocA); }
void bind_acosh(py::module_& m) { bindPlain<ACosh>(m, "ACosh", kDocA); }
void bind_asin(py::module_& m) { bindPlain<ASin>(m, "ASin", kDocA); }
void bind_asinh(py::module_& m) { bindPlain<ASinh>(m, "ASinh", kDocA); }
void bind_atan(py::module_& m) { bindPlain<ATan>(m, "ATan", kDocA); }
void bind_atanh(py::module_& m) { bindPlain<ATanh>(m, "ATanh", kDocA); }
void bind_cos(py::module_& m) { bindPlain<Cos>(m, "Cos", kDocA); }
void bind_cosh(py::module_& m) { bindPlain<Cosh>(m, "Cosh", kDocA); }
void bind_gelu(py::module_& m) { bindPlain<GELU>(m, "GELU", kDocB, "Gelu"); }
void bind_hardswish(py::module_& m) { bindPlain<Hardswish>(m, "Hardswish", kDocC); }
void bind_log(py::module_& m) { bindPlain<Log>(m, "Log", kDocA); }
void bind_logsigmoid(py::module_& m) { bindPlain<LogSigmoid>(m, "LogSigmoid", kDocA); }
void bind_mish(py::module_& m) { bindPlain<Mish>(m, "Mish", kDocC); }
void bind_neg(py::module_& m) { bindPlain<Neg>(m, "Neg", kDocA); }
void bind_sigmoid(py::module_& m) { bindPlain<Sigmoid>(m, "Sigmoid", kDocA); }
void bind_silu(py::module_& m) { bindPlain<SiLU>(m, "SiLU", kDocD, "Silu"); }
void bind_sin(py::module_& m) { bindPlain<Sin>(m, "Sin", kDocA); }
void bind_sinh(py::module_& m) { bindPlain<Sinh>(m, "Sinh", kDocA); }
void bind_softsign(py::module_& m) { bindPlain<Softsign>(m, "Softsign", kDocA); }
void bind_sqrt(py::module_& m) { bindPlain<Sqrt>(m, "Sqrt", kDocA); }
void bind_tan(py::module_& m) { bindPlain<Tan>(m, "Tan", kDocA); }
void bind_tanh(py::module_& m) { bindPlain<Tanh>(m, "Tanh", kDocD); }
void bind_tanhshrink(py::module_& m) { bindPlain<Tanhshrink>(m, "Tanhshrink", kDocA); }

// Activations with attributes: keyword defaults and docstring texts come from the
// attribute tables.
void bind_clampscalar(py::module_& m) { OpBinding<ClampScalar>(m, "ClampScalar").withAttrs(kDocA).finish(); }
void bind_elu(py::module_& m) { OpBinding<ELU>(m, "ELU").withAttrs(kDocB).finish("Elu"); }
// Passes its own layout literal instead of one of the named constants.
void bind_hardsigmoid(py::module_& m) { OpBinding<Hardsigmoid>(m, "Hardsigmoid").withAttrs({5, 8}).finish(); }
void bind_hardtanh(py::module_& m) { OpBinding<Hardtanh>(m, "Hardtanh").withAttrs(kDocA).finish(); }
void bind_softplus(py::module_& m) {
  // Softplus alone passes a third argument, a docstring, to the OpBinding constructor.
  OpBinding<Softplus>(m, "Softplus", "默认构造函数.").withAttrs(kDocA).finish();
}
void bind_hardshrink(py::module_& m) { OpBinding<Hardshrink>(m, "Hardshrink").withAttrs(kDocA).finish(); }
void bind_softshrink(py::module_& m) { OpBinding<Softshrink>(m, "Softshrink").withAttrs(kDocA).finish(); }

// ReLU: a form with the input only and one with every attribute (alpha required).
void bind_relu(py::module_& m) {
  // Both constructors are added to one class before finish, so Python overload resolution chooses
  // between the input-only form and the attribute form.
  OpBinding<ReLU>(m, "ReLU").inputOnly(kDocB).withAttrs(kDocB, {"alpha"}).finish("Relu");
}

// PReLU has only the attribute form, with no input-only constructor.
void bind_prelu(py::module_& m) { OpBinding<PReLU>(m, "PReLU").withAttrs(kDocD).finish("Prelu"); }

}  // namespace norvik::gorn
