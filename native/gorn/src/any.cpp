/*
 * Gives Any nodes their type index, interns one shared type record per id, prints an Any and
 * reports failed casts.
 */
#include "norvik/gorn/any.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "norvik/utils/log.h"

namespace norvik::gorn {

uint32_t AnyNode::RuntimeTypeIndex() {
  // Registered once, on the first call, with Object as the parent type.
  static const uint32_t index = TypeRegistry::Register(TypeKeyStatic(), Object::RuntimeTypeIndex());
  return index;
}

const AnyTypeInfo* InternAnyType(std::string_view id, std::string_view name) {
  static std::mutex mutex;
  // Never destroyed: Any nodes may outlive static teardown.
  static auto* types = new std::unordered_map<std::string, std::unique_ptr<AnyTypeInfo>>();
  std::lock_guard<std::mutex> lock(mutex);
  auto& slot = (*types)[std::string(id)];
  // A new id gets an empty slot from the lookup above; the first name given for an id is kept, and
  // later calls with that id return the same record.
  if (!slot) slot.reset(new AnyTypeInfo{std::string(name)});
  return slot.get();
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
