/*
 * Registers the Input and Output nodes: an Input takes no inputs and gets results of the given
 * tensor types, and an Output has no outputs and takes the given values as inputs.
 */
#include "norvik/gorn/ops/io.h"

namespace norvik::gorn {

NORVIK_REGISTER_NODE(InputNode);
NORVIK_REGISTER_NODE(OutputNode);

void InputNode::validate() const {
  NORVIK_CHECK(inputs.empty(), "{} takes no input", typeKey());
}

void OutputNode::validate() const {
  NORVIK_CHECK(outputs.empty(), "{} has no output", typeKey());
}

Input::Input(const Array<TensorType>& dtypes) : Input(makeRef<Input, InputNode>()) {
  Operation(*this).inferResults(dtypes, true);
}

Output::Output(const Array<Value>& values) : Output(makeRef<Output, OutputNode>()) {
  Operation(*this).setInputs(values);
}

}  // namespace norvik::gorn
