#pragma once

// The operator registry's list: one row per operator, in the fixed order in which the
// module registers them. Each row names the operator's registration function
// (bind_<name>). The declarations below and the calls of bind_ops (registry.cpp) are
// generated from it.
//
// Adding an operator, for example Conv2d:
//   1. The node: native/gorn/include/norvik/gorn/ops/<family>.h declares the class (fields,
//      the attribute table Attrs() with one AttrDef row per attribute carrying its default,
//      lower bound and property docstring, NORVIK_OP_NODE, validate, and the facts of
//      op_facts.h that apply: weights, bias, multiply-accumulates) and its handle;
//      native/gorn/src/ops/<family>.cpp registers it with NORVIK_REGISTER_OP and its type
//      inference. Its Python class: the row OP(conv2d) here, at its place in the
//      registration order, and bind_conv2d in gorn/python/ops/<family>.cpp naming its
//      constructor forms (OpBinding<Conv2d>(m, "Conv2d").withAttrs({5, 12}).finish(alias));
//      keywords, defaults and docstring texts come from the AttrDef rows.
//   2. Its kernel: native/cpurun/src/kernels/<family>.cpp, RegisterKernel(type key, maker),
//      or RegisterKernel(type key, maker, integer maker) when it also has an integer kernel
//      for quantized operands (the arithmetic those share is in fixed_point.h there).
//   3. Its parser row: ConverterTable in native/parser/src/onnx_ops.cpp, when an ONNX
//      operator maps to it.
// Then scripts/optables.py lists it in the README (its prose in scripts/optables_rows.py);
// tests/test_optables.py fails until it is listed, and tests/test_robustness.py walks the
// new class unasked.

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
