#include "bind.h"
#include "norvik/gorn/ops/normalization.h"
#include "op_binding.h"
#include "op_list.h"

namespace norvik::gorn {

namespace {

constexpr const char* kBatchNormDoc =
    "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\tvariance:\t乘数因子\n\t\t\t\t\t:param\tmean:"
    "\t\t加数因子\n\t\t\t\t\t";
constexpr const char* kInstanceNormDoc =
    "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\teps:\t\t防止除以0的小浮点数，默认为1e-5\n"
    "\t\t\t\t\t:param\tgamma:\t\t输入\n\t\t\t\t\t:param\tbeta:\t\t输入\n\t\t\t\t\t";

}  // namespace

// Batch normalisation: every keyword is required.
void bind_batchnorm1d(py::module_& m) { OpBinding<BatchNorm1d>(m, "BatchNorm1d").withAttrs(kBatchNormDoc).finish(); }
void bind_batchnorm2d(py::module_& m) {
  OpBinding<BatchNorm2d>(m, "BatchNorm2d").withAttrs(kBatchNormDoc).finish("Batchnorm");
}
void bind_batchnorm3d(py::module_& m) { OpBinding<BatchNorm3d>(m, "BatchNorm3d").withAttrs(kBatchNormDoc).finish(); }

// Instance normalisation: eps, gamma and beta with their table defaults.
void bind_instancenorm1d(py::module_& m) {
  OpBinding<InstanceNorm1d>(m, "InstanceNorm1d").withAttrs(kInstanceNormDoc).finish();
}
void bind_instancenorm2d(py::module_& m) {
  OpBinding<InstanceNorm2d>(m, "InstanceNorm2d").withAttrs(kInstanceNormDoc).finish();
}
void bind_instancenorm3d(py::module_& m) {
  OpBinding<InstanceNorm3d>(m, "InstanceNorm3d").withAttrs(kInstanceNormDoc).finish();
}

void bind_layernorm(py::module_& m) {
  OpBinding<LayerNorm>(m, "LayerNorm")
      .withAttrs("\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t:param\taxis:\t\t待归一化的维度\n\t\t\t\t:"
                 "param\teps:\t\t防止除以0的小浮点数，默认为1e-5\n\t\t\t\t:param\tgamma:\t\t输入\n\t\t\t\t:param\tbeta:"
                 "\t\t输入\n\t\t\t\t")
      .finish("Layernorm");
}

// Softmax has a form without axis (the library's -1) and one with a required axis;
// LogSoftmax one form with axis defaulting to -1.
void bind_softmax(py::module_& m) {
  OpBinding<Softmax>(m, "Softmax")
      .inputOnly("\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t")
      .withAttrs("\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\taxis:\t\t指定Softmax的维度，"
                 "默认为-1，表示最后一维\n\t\t\t\t\t",
                 {"axis"})
      .finish();
}

void bind_logsoftmax(py::module_& m) {
  OpBinding<LogSoftmax>(m, "LogSoftmax")
      .withAttrs("\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\taxis:\t\t指定LogSoftmax的维"
                 "度，默认为-1，表示最后一维\n\t\t\t\t\t")
      .finish();
}

void bind_normalize(py::module_& m) {
  OpBinding<Normalize>(m, "Normalize")
      .withAttrs("\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\taxis:\t\t待归一化的维度（支持负"
                 "数索引）\n\t\t\t\t\t:param\tp:\t\t\t范数公式中的指数值，默认为2\n\t\t\t\t\t:param\teps:\t\t防止除以0的小浮点"
                 "数，默认为1e-12\n\t\t\t\t\t")
      .finish();
}

}  // namespace norvik::gorn
