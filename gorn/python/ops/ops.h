/*
 * Declares the module's per-operator registration functions, each of which takes the Python module
 * that one operator class is added to. The declarations repeat, name for name and in the same
 * order, what NORVIK_GORN_OPS in op_list.h generates, so a file including either header sees the
 * same prototypes. A row added to that list needs a matching line here at the same place. Some of
 * these functions are defined with empty bodies in pending.cpp.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace norvik::gorn {

namespace py = pybind11;

// One registration function per operator class, called by bind_ops in this order.
void bind_abs(py::module_& m);
// Every declaration has the same signature, so bind_ops can call the rows one after another in a
// single uniform sequence.
void bind_acos(py::module_& m);
void bind_acosh(py::module_& m);
void bind_add(py::module_& m);
void bind_alignaxis(py::module_& m);
void bind_argmax(py::module_& m);
void bind_argmin(py::module_& m);
void bind_asin(py::module_& m);
void bind_asinh(py::module_& m);
void bind_atan(py::module_& m);
void bind_atanh(py::module_& m);
void bind_avgpool1d(py::module_& m);
void bind_avgpool2d(py::module_& m);
void bind_avgpool3d(py::module_& m);
void bind_batchnorm1d(py::module_& m);
void bind_batchnorm2d(py::module_& m);
void bind_batchnorm3d(py::module_& m);
void bind_cast(py::module_& m);
void bind_channelshuffle(py::module_& m);
void bind_clampscalar(py::module_& m);
void bind_concat(py::module_& m);
// The transposed convolutions come before the plain ones, as they do in NORVIK_GORN_OPS. The order
// is the registration order, not an alphabetical one, so keep it when sorting or inserting rows.
void bind_convtranspose1d(py::module_& m);
void bind_convtranspose2d(py::module_& m);
void bind_convtranspose3d(py::module_& m);
void bind_conv1d(py::module_& m);
void bind_conv2d(py::module_& m);
void bind_conv3d(py::module_& m);
void bind_copy(py::module_& m);
void bind_cos(py::module_& m);
void bind_cosh(py::module_& m);
void bind_div(py::module_& m);
void bind_dividescalar(py::module_& m);
void bind_einsum(py::module_& m);
void bind_elu(py::module_& m);
void bind_equal(py::module_& m);
void bind_expand(py::module_& m);
void bind_gelu(py::module_& m);
void bind_greater(py::module_& m);
void bind_greaterequal(py::module_& m);
void bind_hardshrink(py::module_& m);
void bind_hardsigmoid(py::module_& m);
void bind_hardswish(py::module_& m);
void bind_hardtanh(py::module_& m);
// hardop follows hardtanh instead of sorting before hardshrink, which matches its place in the
// operator list.
void bind_hardop(py::module_& m);
void bind_instancenorm1d(py::module_& m);
void bind_instancenorm2d(py::module_& m);
void bind_instancenorm3d(py::module_& m);
void bind_layernorm(py::module_& m);
void bind_less(py::module_& m);
void bind_lessequal(py::module_& m);
void bind_log(py::module_& m);
void bind_logsigmoid(py::module_& m);
void bind_logsoftmax(py::module_& m);
void bind_matmul(py::module_& m);
void bind_max(py::module_& m);
void bind_maximum(py::module_& m);
void bind_maxpool1d(py::module_& m);
void bind_maxpool2d(py::module_& m);
void bind_maxpool3d(py::module_& m);
void bind_mean(py::module_& m);
void bind_min(py::module_& m);
void bind_minimum(py::module_& m);
void bind_mish(py::module_& m);
void bind_multiply(py::module_& m);
void bind_neg(py::module_& m);
void bind_normalize(py::module_& m);
void bind_notequal(py::module_& m);
void bind_pad(py::module_& m);
void bind_pixelshuffle(py::module_& m);
void bind_prelu(py::module_& m);
void bind_pruneaxis(py::module_& m);
void bind_relu(py::module_& m);
void bind_reshape(py::module_& m);
void bind_resize(py::module_& m);
void bind_roll(py::module_& m);
void bind_sigmoid(py::module_& m);
void bind_silu(py::module_& m);
void bind_sin(py::module_& m);
void bind_sinh(py::module_& m);
void bind_slice(py::module_& m);
void bind_softmax(py::module_& m);
void bind_softplus(py::module_& m);
void bind_softshrink(py::module_& m);
void bind_softsign(py::module_& m);
void bind_split(py::module_& m);
void bind_sqrt(py::module_& m);
void bind_squeeze(py::module_& m);
void bind_stack(py::module_& m);
void bind_sum(py::module_& m);
void bind_swaporder(py::module_& m);
void bind_tan(py::module_& m);
void bind_tanh(py::module_& m);
void bind_tanhshrink(py::module_& m);
void bind_transpose(py::module_& m);
void bind_unstack(py::module_& m);
void bind_upsample(py::module_& m);
// This is the last row. An operator registered after where takes its declaration below this line
// and its row at the end of NORVIK_GORN_OPS.
void bind_where(py::module_& m);

}  // namespace norvik::gorn
