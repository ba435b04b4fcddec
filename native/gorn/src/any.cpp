#include "norvik/gorn/any.h"

#include "norvik/utils/log.h"

namespace norvik::gorn {

uint32_t AnyNode::RuntimeTypeIndex() {
  static const uint32_t index = TypeRegistry::Register(TypeKeyStatic(), Object::RuntimeTypeIndex());
  return index;
}

std::string AnyNode::toString() const {
  return has_value() ? "Any(" + std::string(type_name()) + ")" : std::string("Any()");
}

void ThrowAnyCastMismatch(const Any& any, std::string_view target) {
  ::norvik::detail::LogExcept guard("base/any", 40, 1);
  guard.stream() << "cast type mismatch, source type is " << any.type_name() << ", but target type is "
                 << target;
  guard.raise();
}

}  // namespace norvik::gorn
