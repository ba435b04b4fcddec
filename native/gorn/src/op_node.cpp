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

Array<Value> InferSameAsInput(const Operation& op) {
  const auto& inputs = op.node("Operation::inferResults")->inputs;
  if (inputs.empty() || !inputs[0].defined()) return Array<Value>();
  TensorType type = inputs[0].tensorType();
  if (!type.defined()) return Array<Value>();
  // The output gets its own copy of the type, so that retyping one leaves the other.
  return Array<Value>({Value(std::string(), downcastRef<TensorType>(type.clone(1)), HostMem::Init())});
}

}  // namespace norvik::gorn
