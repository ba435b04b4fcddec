/*
 * Provides the input-count checks shared by operator validate methods: InputCount requires an
 * exact count and MinInputCount a lower bound, and both then require every input to be defined.
 */
#include "norvik/gorn/ops/op_check.h"

namespace norvik::gorn::check {

namespace {

void allDefined(const OperationNode& node) {
  for (int64_t i = 0; i < node.inputs.size(); ++i)
    NORVIK_CHECK(node.inputs[i].defined(), "{}: input {} is undefined", node.typeKey(), i);
}

}  // namespace

void InputCount(const OperationNode& node, size_t count) {
  // The message uses the plural "inputs" unless count is 1.
  NORVIK_CHECK(node.inputs.size() == static_cast<int64_t>(count), "{} takes {} input{}, got {}", node.typeKey(), count,
               count == 1 ? "" : "s", node.inputs.size());
  allDefined(node);
}

void MinInputCount(const OperationNode& node, size_t count) {
  NORVIK_CHECK(node.inputs.size() >= static_cast<int64_t>(count), "{} takes at least {} input{}, got {}",
               node.typeKey(), count, count == 1 ? "" : "s", node.inputs.size());
  allDefined(node);
}

}  // namespace norvik::gorn::check
