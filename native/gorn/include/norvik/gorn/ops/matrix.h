#pragma once

// Matrix operators: einsum equations and the matrix product with bias.
//
// Every constructor creates one output; its tensor type is inferred when the input types
// are known (ops/shape_infer.h) and undefined otherwise. validate() checks the inputs,
// the equation and the shapes.

#include "norvik/gorn/op_node.h"
#include "norvik/gorn/quant_attr.h"

namespace norvik::gorn {

// Combines its inputs by a summation equation.
//   equation: numpy's einsum notation, for example "ij,jk->ik": one term of letters per
//     input, separated by ",", at most one "..." per term, and optionally "->" and the
//     output's term; without "->" the output is "..." (when an input has it) followed by
//     the letters that occur once, in alphabetical order. Letters repeated within the
//     inputs and absent from the output are summed over.
// The output has the first input's element type.
class NORVIK_API EinsumNode : public OpNodeBase<EinsumNode> {
 public:
  std::string equation;
  static const auto& Attrs() {
    static const auto table = std::make_tuple(AttrDef("equation", &EinsumNode::equation).doc("求和标记"));
    return table;
  }
  NORVIK_OP_NODE(EinsumNode)
  void validate() const override;
};

// Inputs x, k and, optionally, b: y = x * k + b, the matrix product with numpy's rules
// (the last two dimensions multiply, leading ones broadcast, a 1-D x is a row and a 1-D k
// a column) plus the bias b, which broadcasts onto the product's shape.
//   cut_scale: the scales with which an accelerator truncates the result to its output
//     type; host computation does not use them.
// The output has x's element type.
class NORVIK_API MatmulNode : public OpNodeBase<MatmulNode> {
 public:
  QuantizedScaleArray cut_scale;
  static const auto& Attrs() {
    static const auto table = std::make_tuple(AttrDef("cut_scale", &MatmulNode::cut_scale).doc("硬件截位时的系数"));
    return table;
  }
  NORVIK_OP_NODE(MatmulNode)
  void validate() const override;

  // k's output channels lie along its last axis; each output element sums as many
  // products as x's last dimension has elements.
  static constexpr int64_t kWeightInput = 1;
  static constexpr int64_t kBiasInput = 2;
  std::optional<int64_t> weightAxis() const { return -1; }
  uint64_t macs() const;
};

class NORVIK_API Einsum : public Operation {
  NORVIK_OBJECT_REF(Einsum, Operation, EinsumNode)
  Einsum(const Array<Value>& inputs, const std::string& equation);
};

class NORVIK_API Matmul : public Operation {
  NORVIK_OBJECT_REF(Matmul, Operation, MatmulNode)
  // The inputs are x, k and, when given, b.
  Matmul(const Value& x, const Value& k, const Optional<Value>& b);
};

}  // namespace norvik::gorn
