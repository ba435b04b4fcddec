// Network search and rewrite. Edits go through the network's own editing members, so
// that its bookkeeping stays right; operations are read one at a time by position,
// because a constraint or a callback may change the network while a search runs.

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "pattern/matcher.h"
#include "norvik/gorn/network.h"

namespace norvik::gorn {

namespace {

// The first match whose root operation is at position `start` or later; `at` receives
// the root's position. The list is read afresh at each position, as a constraint may
// change it.
bool findFrom(const NetworkNode* net, const Pattern& pattern, size_t start, MatchGroup& group, size_t& at) {
  PatternMatcher matcher(net);
  for (size_t i = start; i < static_cast<size_t>(net->ops.size()); ++i) {
    const Operation op = net->ops[static_cast<int64_t>(i)];
    if (op.defined() && matcher.matchAt(pattern, op, group)) {
      at = i;
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<MatchGroup> Network::search(const Pattern& pattern) const {
  auto* self = node("Network::search");
  CheckSearchRoot(pattern, "Network::search");
  std::vector<MatchGroup> found;
  MatchGroup group;
  size_t at = 0;
  for (size_t start = 0; findFrom(self, pattern, start, group, at); start = at + 1) found.push_back(std::move(group));
  return found;
}

MatchGroup Network::searchOnce(const Pattern& pattern) const {
  auto* self = node("Network::searchOnce");
  CheckSearchRoot(pattern, "Network::searchOnce");
  MatchGroup group;
  size_t at = 0;
  if (!findFrom(self, pattern, 0, group, at)) return MatchGroup();
  return group;
}

void Network::rewrite(const Pattern& pattern, RewriteCallback callback, uint64_t times) {
  auto* self = node("Network::rewrite");
  if (!callback) throw Error("Network::rewrite: the callback is empty");
  CheckSearchRoot(pattern, "Network::rewrite");
  size_t start = 0;
  for (uint64_t searched = 0; searched < times; ++searched) {
    MatchGroup group;
    size_t at = 0;
    if (!findFrom(self, pattern, start, group, at)) break;
    const Operation root = self->ops[static_cast<int64_t>(at)];
    self->rewriter = NetworkRewriter();
    callback(*this, group);
    if (self->rewriter.break_flag) break;
    if (!self->rewriter.continue_flag) {
      start = 0;
    } else if (root.get()->network == self) {
      start = static_cast<size_t>(getOpIndexById(root.get()->op_id)) + 1;
    } else {
      start = at;  // the root is gone: what followed it has moved up to its place
    }
  }
}

Network& Network::replaceGroup(const MatchGroup& group, Operation dest) {
  auto* self = node("Network::replaceGroup");
  if (group.empty()) throw Error("Network::replaceGroup: the match group is empty");
  if (!dest.defined()) throw Error("Network::replaceGroup: the new operation is undefined");
  if (dest.get()->network != nullptr) throw Error("Network::replaceGroup: the new operation is already in a network");

  // The matched operations in execution order, each once.
  std::vector<std::pair<int64_t, Operation>> members;
  std::unordered_set<const Object*> inside;
  for (const auto& [pattern, op] : group) {
    if (!op.defined()) throw Error("Network::replaceGroup: an operation of the group is undefined");
    if (op.get()->network != self) throw Error("Network::replaceGroup: an operation of the group is not in the network");
    if (inside.insert(op.get()).second) members.emplace_back(getOpIndexById(op.get()->op_id), op);
  }
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const int64_t insert_at = members.back().first + 1;

  // Values the group takes from outside, and values it makes that are used outside.
  std::vector<Value> taken, given;
  auto addOnce = [](std::vector<Value>& list, const Value& v) {
    if (std::none_of(list.begin(), list.end(), [&](const Value& x) { return x.same_as(v); })) list.push_back(v);
  };
  for (const auto& [index, op] : members) {
    for (const auto& v : op.get()->inputs.vec())
      if (v.defined() && inside.count(v.get()->producer) == 0) addOnce(taken, v);
  }
  for (const auto& [index, op] : members) {
    for (const auto& v : op.get()->outputs.vec()) {
      if (!v.defined()) continue;
      for (const Object* user : v.get()->uses) {
        auto* u = static_cast<const OperationNode*>(user);
        if (u->network != self || inside.count(u) != 0) continue;
        // The new operation comes after the group: its outputs cannot reach an operation
        // that lies between the group's operations.
        if (getOpIndexById(u->op_id) < insert_at)
          throw Error("Network::replaceGroup: an operation between the group's operations uses a value of the group");
        addOnce(given, v);
      }
    }
  }

  if (dest.get()->inputs.empty() && !taken.empty()) dest.setInputs(Array<Value>(taken));
  for (const auto& v : dest.get()->inputs.vec()) {
    if (!v.defined()) throw Error("Network::replaceGroup: an input of the new operation is undefined");
    const Object* producer = v.get()->producer;
    if (inside.count(producer) != 0)
      throw Error("Network::replaceGroup: the new operation takes a value made inside the group");
    if (producer != nullptr && static_cast<const OperationNode*>(producer)->network == self &&
        getOpIndexById(static_cast<const OperationNode*>(producer)->op_id) >= insert_at)
      throw Error("Network::replaceGroup: the new operation takes a value made after the group");
  }
  if (dest.get()->outputs.empty() && !given.empty()) dest.inferResults(false);
  if (dest.get()->outputs.size() < static_cast<int64_t>(given.size()))
    throw Error(fmt::format("Network::replaceGroup: the new operation has {} outputs for the {} values used outside the group",
                            dest.get()->outputs.size(), given.size()));

  std::vector<Operation> ordered;
  ordered.reserve(members.size());
  for (const auto& [index, op] : members) ordered.push_back(op);
  return collapse(ordered, dest, given);
}

ValueUsesInfo Network::getUsesInfoExceptMatch(const Value& v, const MatchGroup& match) const {
  ValueUsesInfo uses = getUsesInfo(v);
  std::unordered_set<const Object*> matched;
  for (const auto& entry : match) matched.insert(entry.second.get());
  uses.erase(std::remove_if(uses.begin(), uses.end(), [&](const auto& use) { return matched.count(use.first.get()) != 0; }),
             uses.end());
  return uses;
}

NetworkRewriter& Network::rewriter() const { return node("Network::rewriter")->rewriter; }

}  // namespace norvik::gorn
