#include "bind.h"
#include "norvik/gorn/ops/normalization.h"
#include "op_binding.h"
#include "op_list.h"

namespace norvik::gorn {

namespace {
constexpr DocLayout kDoc{5, 12};
}  // namespace

// Batch normalisation: every keyword is required.
void bind_batchnorm1d(py::module_& m) { OpBinding<BatchNorm1d>(m, "BatchNorm1d").withAttrs(kDoc).finish(); }
void bind_batchnorm2d(py::module_& m) {
  OpBinding<BatchNorm2d>(m, "BatchNorm2d").withAttrs(kDoc).finish("Batchnorm");
}
void bind_batchnorm3d(py::module_& m) { OpBinding<BatchNorm3d>(m, "BatchNorm3d").withAttrs(kDoc).finish(); }

// Instance normalisation: eps, gamma and beta with their table defaults.
void bind_instancenorm1d(py::module_& m) {
  OpBinding<InstanceNorm1d>(m, "InstanceNorm1d").withAttrs(kDoc).finish();
}
void bind_instancenorm2d(py::module_& m) {
  OpBinding<InstanceNorm2d>(m, "InstanceNorm2d").withAttrs(kDoc).finish();
}
void bind_instancenorm3d(py::module_& m) {
  OpBinding<InstanceNorm3d>(m, "InstanceNorm3d").withAttrs(kDoc).finish();
}

void bind_layernorm(py::module_& m) {
  OpBinding<LayerNorm>(m, "LayerNorm").withAttrs({4, 12}).finish("Layernorm");
}

// Softmax has a form without axis (the library's -1) and one with a required axis;
// LogSoftmax one form with axis defaulting to -1.
void bind_softmax(py::module_& m) {
  OpBinding<Softmax>(m, "Softmax").inputOnly(kDoc).withAttrs(kDoc, {"axis"}).finish();
}

void bind_logsoftmax(py::module_& m) {
  OpBinding<LogSoftmax>(m, "LogSoftmax").withAttrs(kDoc).finish();
}

void bind_normalize(py::module_& m) {
  OpBinding<Normalize>(m, "Normalize").withAttrs(kDoc).finish();
}

}  // namespace norvik::gorn
