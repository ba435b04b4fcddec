#pragma once

// The operator registry's list: one row per operator, in the fixed order in which the
// module registers them. Each row names the operator's registration function
// (bind_<name>). The declarations below and the calls of bind_ops (registry.cpp) are
// generated from it.
//
// Adding an operator, for example Conv2d:
//   1. native/gorn/include/norvik/gorn/ops/<family>.h: the node class (fields, the
//      attribute table Attrs() with one AttrDef row per attribute carrying its default,
//      lower bound and property docstring, NORVIK_OP_NODE, validate) and its handle.
//   2. native/gorn/src/ops/<family>.cpp: NORVIK_REGISTER_OP(Conv2dNode, <type inference>)
//      and whatever the node computes.
//   3. This list: the row OP(conv2d), at the operator's place in the registration order.
//   4. gorn/python/ops/<family>.cpp: void bind_conv2d(py::module_& m) with
//      OpBinding<Conv2d>(m, "Conv2d").withAttrs(doc).finish(alias); the keyword defaults
//      come from the AttrDef rows (withAttrs only names keywords that must be given).
//   5. tests/gorn/test_<family>.py; tests/test_robustness.py walks the new class unasked.
// Nothing else changes: the registry follows the list.

#include <pybind11/pybind11.h>

#define NORVIK_GORN_OPS(OP) \
  OP(abs)                                \
  OP(acos)                               \
  OP(acosh)                              \
  OP(add)                                \
  OP(alignaxis)                          \
  OP(argmax)                             \
  OP(argmin)                             \
  OP(asin)                               \
  OP(asinh)                              \
  OP(atan)                               \
  OP(atanh)                              \
  OP(avgpool1d)                          \
  OP(avgpool2d)                          \
  OP(avgpool3d)                          \
  OP(batchnorm1d)                        \
  OP(batchnorm2d)                        \
  OP(batchnorm3d)                        \
  OP(cast)                               \
  OP(channelshuffle)                     \
  OP(clampscalar)                        \
  OP(concat)                             \
  OP(convtranspose1d)                    \
  OP(convtranspose2d)                    \
  OP(convtranspose3d)                    \
  OP(conv1d)                             \
  OP(conv2d)                             \
  OP(conv3d)                             \
  OP(copy)                               \
  OP(cos)                                \
  OP(cosh)                               \
  OP(div)                                \
  OP(dividescalar)                       \
  OP(einsum)                             \
  OP(elu)                                \
  OP(equal)                              \
  OP(expand)                             \
  OP(gelu)                               \
  OP(greater)                            \
  OP(greaterequal)                       \
  OP(hardshrink)                         \
  OP(hardsigmoid)                        \
  OP(hardswish)                          \
  OP(hardtanh)                           \
  OP(hardop)                             \
  OP(instancenorm1d)                     \
  OP(instancenorm2d)                     \
  OP(instancenorm3d)                     \
  OP(layernorm)                          \
  OP(less)                               \
  OP(lessequal)                          \
  OP(log)                                \
  OP(logsigmoid)                         \
  OP(logsoftmax)                         \
  OP(matmul)                             \
  OP(max)                                \
  OP(maximum)                            \
  OP(maxpool1d)                          \
  OP(maxpool2d)                          \
  OP(maxpool3d)                          \
  OP(mean)                               \
  OP(min)                                \
  OP(minimum)                            \
  OP(mish)                               \
  OP(multiply)                           \
  OP(neg)                                \
  OP(normalize)                          \
  OP(notequal)                           \
  OP(pad)                                \
  OP(pixelshuffle)                       \
  OP(prelu)                              \
  OP(pruneaxis)                          \
  OP(relu)                               \
  OP(reshape)                            \
  OP(resize)                             \
  OP(roll)                               \
  OP(sigmoid)                            \
  OP(silu)                               \
  OP(sin)                                \
  OP(sinh)                               \
  OP(slice)                              \
  OP(softmax)                            \
  OP(softplus)                           \
  OP(softshrink)                         \
  OP(softsign)                           \
  OP(split)                              \
  OP(sqrt)                               \
  OP(squeeze)                            \
  OP(stack)                              \
  OP(sum)                                \
  OP(swaporder)                          \
  OP(tan)                                \
  OP(tanh)                               \
  OP(tanhshrink)                         \
  OP(transpose)                          \
  OP(unstack)                            \
  OP(upsample)                           \
  OP(where)         

namespace norvik::gorn {

namespace py = pybind11;

#define NORVIK_DECLARE_OP(name) void bind_##name(py::module_& m);
NORVIK_GORN_OPS(NORVIK_DECLARE_OP)
#undef NORVIK_DECLARE_OP

}  // namespace norvik::gorn
