#pragma once

// What the network sources share: operator kinds, node access, ids and positions.

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "norvik/gorn/network.h"

namespace norvik::gorn::network_impl {

inline constexpr const char* kInputKey = "norvik::gorn::InputNode";
inline constexpr const char* kOutputKey = "norvik::gorn::OutputNode";

inline bool isInputOp(const Object* op) { return op != nullptr && op->typeKey() == kInputKey; }
inline bool isOutputOp(const Object* op) { return op != nullptr && op->typeKey() == kOutputKey; }

inline OperationNode* opNode(const Operation& op) { return static_cast<OperationNode*>(op.get()); }
inline ValueNode* valueNode(const Value& v) { return static_cast<ValueNode*>(v.get()); }

// The id after `id`, saturating: ids come from Python and may be the largest int64.
inline int64_t idAfter(int64_t id) { return id == std::numeric_limits<int64_t>::max() ? id : id + 1; }

// A position of the execution order (negative ones count from the end); one outside it
// raises IndexError.
inline int64_t normalizeIndex(int64_t index, int64_t size, bool allow_end, const char* where) {
  int64_t i = index < 0 ? index + size : index;
  int64_t limit = allow_end ? size : size - 1;
  if (i < 0 || i > limit)
    throw IndexError(fmt::format("{}: index {} out of range for {} operations", where, index, size));
  return i;
}

// Positions of the operations of a list, for sorting by execution order.
inline std::unordered_map<const Object*, int64_t> positions(const Array<Operation>& ops) {
  std::unordered_map<const Object*, int64_t> pos;
  const auto& v = ops.vec();
  for (size_t i = 0; i < v.size(); ++i) pos.emplace(v[i].get(), static_cast<int64_t>(i));
  return pos;
}

// Orders `list` as `ops` runs them, stably; operations outside `ops` count as position 0.
// A run of consecutive operations (a range of the network) is already in order and is
// recognised without an index; otherwise each position is looked up once, not per comparison.
inline void sortByPosition(std::vector<Operation>& list, const Array<Operation>& ops) {
  const auto& all = ops.vec();
  if (list.empty()) return;
  auto start = std::find_if(all.begin(), all.end(), [&](const Operation& op) { return op.get() == list[0].get(); });
  if (static_cast<size_t>(all.end() - start) >= list.size() &&
      std::equal(list.begin(), list.end(), start, [](const Operation& a, const Operation& b) { return a.get() == b.get(); }))
    return;
  auto pos = positions(ops);
  std::vector<std::pair<int64_t, size_t>> keyed(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    auto it = pos.find(list[i].get());
    keyed[i] = {it == pos.end() ? 0 : it->second, i};
  }
  std::sort(keyed.begin(), keyed.end());  // the index breaks ties: stable
  std::vector<Operation> sorted;
  sorted.reserve(list.size());
  for (const auto& [at, i] : keyed) sorted.push_back(std::move(list[i]));
  list = std::move(sorted);
}

}  // namespace norvik::gorn::network_impl
