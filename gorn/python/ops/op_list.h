#pragma once

// The operator registry's list: one row per operator, in the fixed order in which the
// module registers them. Each row names the operator's registration function
// (bind_<name>) and says whether its class is bound yet (`bound`) or not (`pending`).
// The declarations below, the calls of bind_ops and the empty registration functions of
// the pending operators (registry.cpp) are all generated from it.
//
// Adding an operator, for example Conv2d:
//   1. native/gorn/include/norvik/gorn/ops/<family>.h: the node class (fields, the
//      attribute table Attrs() with one AttrDef row per attribute carrying its default,
//      lower bound and property docstring, NORVIK_OP_NODE, validate) and its handle.
//   2. native/gorn/src/ops/<family>.cpp: NORVIK_REGISTER_OP(Conv2dNode, <type inference>)
//      and whatever the node computes.
//   3. This list: `pending` becomes `bound` on the row OP(conv2d, ...).
//   4. gorn/python/ops/<family>.cpp: void bind_conv2d(py::module_& m) with
//      OpBinding<Conv2d>(m, "Conv2d").withAttrs(doc).finish(alias); the keyword defaults
//      come from the AttrDef rows (withAttrs only names keywords that must be given).
//   5. tests/gorn/test_<family>.py; tests/test_robustness.py walks the new class unasked.
// Nothing else changes: the registry and the placeholders follow the list.

#include <pybind11/pybind11.h>

#define NORVIK_GORN_OPS(OP) \
  OP(abs, bound)                         \
  OP(acos, bound)                        \
  OP(acosh, bound)                       \
  OP(add, bound)                         \
  OP(alignaxis, bound)                   \
  OP(argmax, bound)                      \
  OP(argmin, bound)                      \
  OP(asin, bound)                        \
  OP(asinh, bound)                       \
  OP(atan, bound)                        \
  OP(atanh, bound)                       \
  OP(avgpool1d, bound)                   \
  OP(avgpool2d, bound)                   \
  OP(avgpool3d, bound)                   \
  OP(batchnorm1d, bound)                 \
  OP(batchnorm2d, bound)                 \
  OP(batchnorm3d, bound)                 \
  OP(cast, bound)                        \
  OP(channelshuffle, bound)              \
  OP(clampscalar, bound)                 \
  OP(concat, bound)                      \
  OP(convtranspose1d, bound)             \
  OP(convtranspose2d, bound)             \
  OP(convtranspose3d, bound)             \
  OP(conv1d, bound)                      \
  OP(conv2d, bound)                      \
  OP(conv3d, bound)                      \
  OP(copy, bound)                        \
  OP(cos, bound)                         \
  OP(cosh, bound)                        \
  OP(div, bound)                         \
  OP(dividescalar, bound)                \
  OP(einsum, bound)                      \
  OP(elu, bound)                         \
  OP(equal, bound)                       \
  OP(expand, bound)                      \
  OP(gelu, bound)                        \
  OP(greater, bound)                     \
  OP(greaterequal, bound)                \
  OP(hardshrink, bound)                  \
  OP(hardsigmoid, bound)                 \
  OP(hardswish, bound)                   \
  OP(hardtanh, bound)                    \
  OP(hardop, bound)                      \
  OP(instancenorm1d, bound)              \
  OP(instancenorm2d, bound)              \
  OP(instancenorm3d, bound)              \
  OP(layernorm, bound)                   \
  OP(less, bound)                        \
  OP(lessequal, bound)                   \
  OP(log, bound)                         \
  OP(logsigmoid, bound)                  \
  OP(logsoftmax, bound)                  \
  OP(matmul, bound)                      \
  OP(max, bound)                         \
  OP(maximum, bound)                     \
  OP(maxpool1d, bound)                   \
  OP(maxpool2d, bound)                   \
  OP(maxpool3d, bound)                   \
  OP(mean, bound)                        \
  OP(min, bound)                         \
  OP(minimum, bound)                     \
  OP(mish, bound)                        \
  OP(multiply, bound)                    \
  OP(neg, bound)                         \
  OP(normalize, bound)                   \
  OP(notequal, bound)                    \
  OP(pad, bound)                         \
  OP(pixelshuffle, bound)                \
  OP(prelu, bound)                       \
  OP(pruneaxis, bound)                   \
  OP(relu, bound)                        \
  OP(reshape, bound)                     \
  OP(resize, bound)                      \
  OP(roll, bound)                        \
  OP(sigmoid, bound)                     \
  OP(silu, bound)                        \
  OP(sin, bound)                         \
  OP(sinh, bound)                        \
  OP(slice, bound)                       \
  OP(softmax, bound)                     \
  OP(softplus, bound)                    \
  OP(softshrink, bound)                  \
  OP(softsign, bound)                    \
  OP(split, bound)                       \
  OP(sqrt, bound)                        \
  OP(squeeze, bound)                     \
  OP(stack, bound)                       \
  OP(sum, bound)                         \
  OP(swaporder, bound)                   \
  OP(tan, bound)                         \
  OP(tanh, bound)                        \
  OP(tanhshrink, bound)                  \
  OP(transpose, bound)                   \
  OP(unstack, bound)                     \
  OP(upsample, bound)                    \
  OP(where, bound)  

namespace norvik::gorn {

namespace py = pybind11;

#define NORVIK_DECLARE_OP(name, state) void bind_##name(py::module_& m);
NORVIK_GORN_OPS(NORVIK_DECLARE_OP)
#undef NORVIK_DECLARE_OP

}  // namespace norvik::gorn
