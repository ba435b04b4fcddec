#pragma once

#include "norvik/gorn/op_node.h"

namespace norvik::gorn {

// The operator whose outputs are the values a network starts from.
class NORVIK_API InputNode : public OpNodeBase<InputNode> {
 public:
  NORVIK_OP_NODE(InputNode)
  void validate() const override;
};

// The operator whose inputs are the values a network delivers.
class NORVIK_API OutputNode : public OpNodeBase<OutputNode> {
 public:
  NORVIK_OP_NODE(OutputNode)
  void validate() const override;
};

class NORVIK_API Input : public Operation {
  NORVIK_OBJECT_REF(Input, Operation, InputNode)
  // One new output value per data type, in order.
  explicit Input(const Array<TensorType>& dtypes);
};

class NORVIK_API Output : public Operation {
  NORVIK_OBJECT_REF(Output, Operation, OutputNode)
  // The values become the inputs, in order.
  explicit Output(const Array<Value>& values);
};

}  // namespace norvik::gorn
