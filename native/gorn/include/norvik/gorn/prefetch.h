#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "norvik/gorn/data.h"
#include "norvik/gorn/operation.h"
#include "norvik/gorn/tensor_type.h"

namespace norvik::gorn {

// The node of an entry of an operation list: an Operation or a node pointer.
inline const OperationNode* OperationNodeOf(const Operation& op) { return op.get(); }
inline const OperationNode* OperationNodeOf(const OperationNode* op) { return op; }

// Asks for every line that [begin, end) touches: the fields a walk reads of a node, from its
// start up to one past the last of them, or a whole node (`end` = node + 1). Nodes come from
// pools of 16-byte grain, so even the fields near a node's start often lie in the line after
// the one it starts in. `write`: they are about to be written.
inline void PrefetchSpan(const void* begin, const void* end, bool write = false) {
  const auto first = reinterpret_cast<uintptr_t>(begin) & ~uintptr_t{63};
  const auto last = reinterpret_cast<uintptr_t>(end);
  for (uintptr_t line = first; line < last; line += 64) {
    if (write)
      __builtin_prefetch(reinterpret_cast<const void*>(line), 1);
    else
      __builtin_prefetch(reinterpret_cast<const void*>(line));
  }
}

// Asks for the lines of [p, p + n), at most `cap` bytes of them (the hardware's own
// prefetching follows a longer run once it is read); `write`: they are about to be written.
inline void PrefetchBytes(const void* p, size_t n, bool write, size_t cap = 1024) {
  if (p != nullptr && n != 0) PrefetchSpan(p, static_cast<const char*>(p) + (n < cap ? n : cap), write);
}

// For a walk over `ops` that is at operation k: asks for what the walk will read of the
// next few operations, one link of the chain operation -> value lists -> values -> type
// -> shape -> dimensions per operation ahead, so that each request reads only lines an
// earlier step asked for. On a network larger than the caches a walk otherwise waits on
// memory at each link. `types`: the walk reads the values' types as well; `stride`:
// operations between two links, more for a walk that does little per operation (a link's
// lines have to arrive before the next link reads them).
// `ops`: any contiguous list of operations (a std::vector or an array's storage) or of
// operation node pointers.
template <typename Ops>
inline void PrefetchOperations(const Ops& ops, size_t k, bool types, size_t stride = 1) {
  const size_t n = ops.size();
  const size_t kNode = 7 * stride, kLists = 6 * stride, kItems = 5 * stride, kValues = 4 * stride,
               kTypes = 3 * stride, kShapes = 2 * stride, kDims = stride;
  auto lists = [&](size_t j) {
    const OperationNode* op = OperationNodeOf(ops[j]);
    return std::array<const ArrayNode<Value>*, 2>{op ? op->inputs.get() : nullptr, op ? op->outputs.get() : nullptr};
  };
  if (k + kNode < n)
    if (const OperationNode* op = OperationNodeOf(ops[k + kNode])) PrefetchSpan(op, &op->outputs + 1);
  if (k + kLists < n)
    for (const auto* list : lists(k + kLists))
      if (list) PrefetchSpan(list, &list->data + 1);
  if (k + kItems < n)
    for (const auto* list : lists(k + kItems))
      if (list && !list->data.empty()) __builtin_prefetch(list->data.data());
  if (k + kValues < n)
    for (const auto* list : lists(k + kValues))
      if (list)
        for (const Value& v : list->data)
          if (const ValueNode* vn = v.get()) PrefetchSpan(vn, &vn->v_id + 1);
  if (!types) return;
  if (k + kTypes < n)
    for (const auto* list : lists(k + kTypes))
      if (list)
        for (const Value& v : list->data)
          if (v.get()) __builtin_prefetch(v.get()->dtype.get());
  // The shape of a value's tensor type (null for another type).
  auto shape = [](const Value& v) -> const ArrayNode<int64_t>* {
    static const uint32_t tensor = TensorTypeNode::RuntimeTypeIndex();
    const ValueNode* vn = v.get();
    const Object* t = vn ? vn->dtype.get() : nullptr;
    return t && t->typeIndex() == tensor ? static_cast<const TensorTypeNode*>(t)->shape.get() : nullptr;
  };
  if (k + kShapes < n)
    for (const auto* list : lists(k + kShapes))
      if (list)
        for (const Value& v : list->data)
          if (const auto* dims = shape(v)) __builtin_prefetch(dims);
  if (k + kDims < n)
    for (const auto* list : lists(k + kDims))
      if (list)
        for (const Value& v : list->data)
          if (const auto* dims = shape(v); dims && !dims->data.empty()) __builtin_prefetch(dims->data.data());
}

}  // namespace norvik::gorn
