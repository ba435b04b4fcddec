#include "bind.h"
#include "norvik/gorn/ops/activation.h"
#include "op_binding.h"
#include "op_list.h"

namespace norvik::gorn {

namespace {

// Constructor docstrings; the layouts differ in their white space only.
constexpr const char* kDocA = "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t";
constexpr const char* kDocB = "\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t\t输入\n\t\t\t\t";
constexpr const char* kDocC = "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t\t输入\n\t\t\t\t\t";
constexpr const char* kDocD = "\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t";

template <typename H>
void bindPlain(py::module_& m, const char* name, const char* doc, const char* alias = nullptr) {
  OpBinding<H>(m, name).inputOnly(doc).finish(alias);
}

constexpr const char* kShrinkDoc =
    "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\tlambda:\t\t系数λ，默认为0.5\n\t\t\t\t\t";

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

// Activations with attributes: the keyword defaults come from the attribute tables.
void bind_clampscalar(py::module_& m) {
  OpBinding<ClampScalar>(m, "ClampScalar")
      .withAttrs("\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\tmin:\t\t裁剪的下限，默认负无穷\n"
                 "\t\t\t\t\t:param\tmax:\t\t裁剪的上限，默认正无穷\n\t\t\t\t\t")
      .finish();
}

void bind_elu(py::module_& m) {
  OpBinding<ELU>(m, "ELU")
      .withAttrs("\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t\t输入\n\t\t\t\t:param\talpha:\t\t\t负半轴的系数\n\t\t\t\t")
      .finish("Elu");
}

void bind_hardsigmoid(py::module_& m) {
  OpBinding<Hardsigmoid>(m, "Hardsigmoid")
      .withAttrs("\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t输入\n\t\t\t\t\t:param\talpha:\tHardsigmoid的系数α，默认为1/"
                 "6\n\t\t\t\t\t:param\tbeta:\tHardsigmoid的系数β，默认为0.5\n\t\t\t\t\t")
      .finish();
}

void bind_hardtanh(py::module_& m) {
  OpBinding<Hardtanh>(m, "Hardtanh")
      .withAttrs("\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\tmin_val:\tHardtanh的最小值，"
                 "默认为 -1.0\n\t\t\t\t\t:param\tmax_val:\tHardtanh的最大值，默认为  1.0\n\t\t\t\t\t")
      .finish();
}

void bind_softplus(py::module_& m) {
  OpBinding<Softplus>(m, "Softplus", "默认构造函数.")
      .withAttrs("\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\tbeta:\t\t系数β，默认为1.0\n"
                 "\t\t\t\t\t:param\tthreshold:\t阈值，默认为20.0\n\t\t\t\t\t")
      .finish();
}

// Shrink and rectifier activations.
void bind_hardshrink(py::module_& m) { OpBinding<Hardshrink>(m, "Hardshrink").withAttrs(kShrinkDoc).finish(); }
void bind_softshrink(py::module_& m) { OpBinding<Softshrink>(m, "Softshrink").withAttrs(kShrinkDoc).finish(); }

void bind_relu(py::module_& m) {
  OpBinding<ReLU>(m, "ReLU")
      .inputOnly("\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t\t输入\n\t\t\t\t")
      .withAttrs("\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t\t输入\n\t\t\t\t:param\talpha:\t\t\t系数\n\t\t\t\t:"
                 "param\tmax_value:\t\t最大值\n\t\t\t\t:param\tthreshold:\t\t转折点\n\t\t\t\t",
                 {"alpha"})
      .finish("Relu");
}

void bind_prelu(py::module_& m) {
  OpBinding<PReLU>(m, "PReLU")
      .withAttrs("\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t:param\talpha:\t\t系数\n\t\t\t\t")
      .finish("Prelu");
}

}  // namespace norvik::gorn
