#pragma once

// Checks that operators' validate() share.

#include <cstddef>

#include "norvik/gorn/op_node.h"

namespace norvik::gorn::check {

// Exactly `count` inputs, each defined.
NORVIK_API void InputCount(const OperationNode& node, size_t count);
// At least `count` inputs, each defined.
NORVIK_API void MinInputCount(const OperationNode& node, size_t count);

// The enumeration attribute holds one of its members.
template <typename E>
void EnumMember(const OperationNode& node, const char* name, E value) {
  NORVIK_CHECK(detail::enumName(value) != nullptr, "{}: {} holds {}, which is no member", node.typeKey(), name,
               static_cast<int64_t>(value));
}

}  // namespace norvik::gorn::check
