/*
 * Registers the single-input activation and element-wise math operators with InferSameAsInput, so
 * each output gets its own copy of the first input's tensor type, and provides the shared check
 * that such an operator has exactly one defined input.
 */
#include "norvik/gorn/ops/activation.h"

namespace norvik::gorn {

void ValidateActivation(const OperationNode& node) {
  // The count is checked first, so inputs[0] is read only when it exists. Both failures name the
  // operator's type key.
  NORVIK_CHECK(node.inputs.size() == 1, "{} takes one input, got {}", node.typeKey(), node.inputs.size());
  NORVIK_CHECK(node.inputs[0].defined(), "{}: the input is undefined", node.typeKey());
}

NORVIK_REGISTER_OP(AbsNode, InferSameAsInput);
NORVIK_REGISTER_OP(ACosNode, InferSameAsInput);
NORVIK_REGISTER_OP(ACoshNode, InferSameAsInput);
NORVIK_REGISTER_OP(ASinNode, InferSameAsInput);
NORVIK_REGISTER_OP(ASinhNode, InferSameAsInput);
NORVIK_REGISTER_OP(ATanNode, InferSameAsInput);
NORVIK_REGISTER_OP(ATanhNode, InferSameAsInput);
NORVIK_REGISTER_OP(CosNode, InferSameAsInput);
NORVIK_REGISTER_OP(CoshNode, InferSameAsInput);
NORVIK_REGISTER_OP(GELUNode, InferSameAsInput);
NORVIK_REGISTER_OP(HardswishNode, InferSameAsInput);
NORVIK_REGISTER_OP(LogNode, InferSameAsInput);
NORVIK_REGISTER_OP(LogSigmoidNode, InferSameAsInput);
NORVIK_REGISTER_OP(MishNode, InferSameAsInput);
NORVIK_REGISTER_OP(NegNode, InferSameAsInput);
NORVIK_REGISTER_OP(SigmoidNode, InferSameAsInput);
NORVIK_REGISTER_OP(SiLUNode, InferSameAsInput);
NORVIK_REGISTER_OP(SinNode, InferSameAsInput);
NORVIK_REGISTER_OP(SinhNode, InferSameAsInput);
NORVIK_REGISTER_OP(SoftsignNode, InferSameAsInput);
NORVIK_REGISTER_OP(SqrtNode, InferSameAsInput);
NORVIK_REGISTER_OP(TanNode, InferSameAsInput);
NORVIK_REGISTER_OP(TanhNode, InferSameAsInput);
NORVIK_REGISTER_OP(TanhshrinkNode, InferSameAsInput);
// The parameterised variants from here on also take their output type from the first input alone,
// so any extra input has no effect on the inferred type.
NORVIK_REGISTER_OP(ClampScalarNode, InferSameAsInput);
NORVIK_REGISTER_OP(ELUNode, InferSameAsInput);
NORVIK_REGISTER_OP(HardsigmoidNode, InferSameAsInput);
NORVIK_REGISTER_OP(HardtanhNode, InferSameAsInput);
NORVIK_REGISTER_OP(SoftplusNode, InferSameAsInput);
NORVIK_REGISTER_OP(HardshrinkNode, InferSameAsInput);
NORVIK_REGISTER_OP(SoftshrinkNode, InferSameAsInput);
NORVIK_REGISTER_OP(ReLUNode, InferSameAsInput);
NORVIK_REGISTER_OP(PReLUNode, InferSameAsInput);

}  // namespace norvik::gorn
