/*
 * Holds the out-of-line throwers used by attribute bound checks and enum casts, plus the default
 * same-as-input type inference. InferSameAsInput and InferNewOutputs both build the output with
 * sameAsInput, which gives a copy of the first input's tensor type. InferNewOutputs finds the
 * infer function by type index. It appends the same-as-input output directly and passes any other
 * function's results to setOutputs.
 */
#include "norvik/gorn/op_node.h"

#include <fmt/format.h>

#include "norvik/gorn/mem_type.h"
#include "norvik/utils/log.h"

namespace norvik::gorn {
namespace detail {

std::string formatFloatBound(float v) { return fmt::format("{}", v); }

void ThrowBoundViolation(std::string_view type_key, const char* name, const std::string& value,
                         const std::string& bound) {
  ::norvik::detail::LogExcept guard("core/attrs", 161, 1);
  guard.stream() << "Check failed: (begin <= _value) is false\n"
                 << fmt::format("{}.{}: vaule {} is smaller than the lower bound {}", type_key, name, value, bound);
  guard.raise();
}

void ThrowEnumName(const std::string& text) {
  ::norvik::detail::LogExcept guard("core/reflection", 52, 1);
  guard.stream() << "Check failed: (v.has_value()) is false\n" << "can't cast " << text;
  guard.raise();
}

}  // namespace detail

namespace {

// The output of an element-wise operator: a value with its own copy of the first input's
// tensor type (so that retyping one leaves the other); undefined when there is none.
Value sameAsInput(const OperationNode* n) {
  if (n->inputs.empty()) return Value();
  const Value& input = n->inputs.vec()[0];
  if (!input.defined()) return Value();
  const DataType& type = input.get()->dtype;
  if (!type.isInstance<TensorType>()) return Value();
  // The new value has an empty name and host memory, and no producer until an operation claims it.
  return Value(std::string(), TensorType(type.get()->cloneNode(1)), HostMem::Shared());
}

}  // namespace

Array<Value> InferSameAsInput(const Operation& op) {
  Value out = sameAsInput(op.node("Operation::inferResults"));
  return out.defined() ? Array<Value>({std::move(out)}) : Array<Value>();
}

void InferNewOutputs(OperationNode* op, uint32_t type_index) {
  TypeInferFunc infer = FindTypeInfer(type_index);
  if (infer != nullptr) InferNewOutputs(op, infer);
}

void InferNewOutputs(OperationNode* op, TypeInferFunc infer) {
  // The same-as-input case bypasses setOutputs. The fresh value has no producer, so push_back
  // followed by syncLinks binds it to this operation directly. It appends to the outputs rather
  // than replacing them.
  if (infer == &InferSameAsInput) {
    Value out = sameAsInput(op);
    if (!out.defined()) return;
    op->outputs.push_back(std::move(out));
    op->syncLinks();
    return;
  }
  Array<Value> results = infer(Operation(op));
  // Empty results leave the existing outputs untouched.
  if (!results.empty()) Operation(op).setOutputs(results);
}

}  // namespace norvik::gorn
