/*
 * Gives the operators that have no class yet definitions with empty bodies. Each registration
 * function named in ops.h therefore links, and bind_ops can call every row of the list without a
 * check; these operators simply add nothing to the module. ops.h is included so the definitions
 * share the declared signature. A definition whose signature drifted would be a separate overload
 * and would leave the declared one unresolved at link time.
 */
#include "bind.h"
#include "ops.h"

namespace norvik::gorn {

// Operators whose classes are not bound yet: their registration functions register
// nothing. Each moves out of this file when its operator is bound.
void bind_add(py::module_&) {}
// The module parameter is left unnamed because nothing uses it, which keeps unused-parameter
// warnings quiet.
void bind_alignaxis(py::module_&) {}
void bind_argmax(py::module_&) {}
void bind_argmin(py::module_&) {}
void bind_avgpool1d(py::module_&) {}
void bind_avgpool2d(py::module_&) {}
void bind_avgpool3d(py::module_&) {}
void bind_batchnorm1d(py::module_&) {}
void bind_batchnorm2d(py::module_&) {}
void bind_batchnorm3d(py::module_&) {}
void bind_cast(py::module_&) {}
void bind_channelshuffle(py::module_&) {}
void bind_concat(py::module_&) {}
void bind_convtranspose1d(py::module_&) {}
void bind_convtranspose2d(py::module_&) {}
void bind_convtranspose3d(py::module_&) {}
void bind_conv1d(py::module_&) {}
// Until conv2d is bound, the module exposes no Conv2d class. The call is still made in its place
// in the order and does nothing.
void bind_conv2d(py::module_&) {}
void bind_conv3d(py::module_&) {}
void bind_copy(py::module_&) {}
void bind_div(py::module_&) {}
void bind_dividescalar(py::module_&) {}
void bind_einsum(py::module_&) {}
void bind_equal(py::module_&) {}
void bind_expand(py::module_&) {}
void bind_greater(py::module_&) {}
void bind_greaterequal(py::module_&) {}
void bind_hardop(py::module_&) {}
void bind_instancenorm1d(py::module_&) {}
void bind_instancenorm2d(py::module_&) {}
void bind_instancenorm3d(py::module_&) {}
void bind_layernorm(py::module_&) {}
void bind_less(py::module_&) {}
void bind_lessequal(py::module_&) {}
void bind_logsoftmax(py::module_&) {}
void bind_matmul(py::module_&) {}
void bind_max(py::module_&) {}
void bind_maximum(py::module_&) {}
void bind_maxpool1d(py::module_&) {}
void bind_maxpool2d(py::module_&) {}
void bind_maxpool3d(py::module_&) {}
void bind_mean(py::module_&) {}
void bind_min(py::module_&) {}
void bind_minimum(py::module_&) {}
void bind_multiply(py::module_&) {}
void bind_normalize(py::module_&) {}
void bind_notequal(py::module_&) {}
void bind_pad(py::module_&) {}
void bind_pixelshuffle(py::module_&) {}
void bind_pruneaxis(py::module_&) {}
void bind_reshape(py::module_&) {}
void bind_resize(py::module_&) {}
void bind_roll(py::module_&) {}
void bind_slice(py::module_&) {}
void bind_softmax(py::module_&) {}
void bind_split(py::module_&) {}
void bind_squeeze(py::module_&) {}
void bind_stack(py::module_&) {}
void bind_sum(py::module_&) {}
void bind_swaporder(py::module_&) {}
void bind_transpose(py::module_&) {}
void bind_unstack(py::module_&) {}
void bind_upsample(py::module_&) {}
// The list ends with where, matching the last row of ops.h. These empty definitions follow the
// registration order, though nothing here depends on their order.
void bind_where(py::module_&) {}

}  // namespace norvik::gorn
