// Network editing: inserting, removing, replacing and connecting operations.

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "network_impl.h"
#include "norvik/gorn/small_vector.h"

namespace norvik::gorn {

using namespace network_impl;

// ---------------------------------------------------------------------------------------
// Editing
void Network::checkInsertable(int64_t index, const Operation& op, const OperationNode* replacing) {
  auto* self = get();
  NORVIK_CHECK(op.defined(), "Network::insertOp: the operation is undefined");
  auto* n = opNode(op);
  NORVIK_CHECK(n->network != self, "Network::insertOp: the operation is already in this network");
  NORVIK_CHECK(n->network == nullptr, "Network::insertOp: the operation was added to another network");
  // The list as it will be around the new operation: without `replacing` (at index).
  int64_t size = self->ops.size() - (replacing != nullptr ? 1 : 0);
  auto firstIsInput = [&] {
    const OperationNode* first = self->ops.firstOp(replacing);
    return first != nullptr && isInputOp(first);
  };
  NORVIK_CHECK(0 <= index && index <= size, "Network::insertOp: index {} out of range for {} operations", index, size);
  if (isInputOp(n)) {
    NORVIK_CHECK(size == 0 || (index == 0 && !firstIsInput()),
                 "Network::insertOp: an Input operation can only start an empty network");
  } else {
    NORVIK_CHECK(size > 0, "Network::insertOp: a network must start with an Input operation, not {}", n->typeKey());
    NORVIK_CHECK(index > 0 || !firstIsInput(), "Network::insertOp: nothing can be inserted before the Input operation");
    NORVIK_CHECK(!n->inputs.empty(), "Network::insertOp: the operation {} has no inputs", n->typeKey());
  }
  if (n->op_id >= 0)
    NORVIK_CHECK(self->findOp(n->op_id) == nullptr, "Network::insertOp: op_id {} is already allocated in the network",
                 n->op_id);
  const auto& outs = n->outputs.vec();
  // Repeats among the operation's own outputs: a scan of the earlier ones for the usual
  // few, a set for many.
  std::unordered_set<int64_t> new_ids;
  const bool many = outs.size() > 16;
  for (size_t i = 0; i < outs.size(); ++i) {
    const Value& v = outs[i];
    NORVIK_CHECK(v.defined(), "Network::insertOp: an output of the operation is undefined");
    auto* vn = valueNode(v);
    NORVIK_CHECK(vn->network == nullptr, "Network::insertOp: an output of the operation already belongs to a network");
    if (vn->v_id < 0) continue;
    bool repeated = many ? !new_ids.insert(vn->v_id).second
                         : std::any_of(outs.begin(), outs.begin() + static_cast<std::ptrdiff_t>(i),
                                       [&](const Value& o) { return valueNode(o)->v_id == vn->v_id; });
    bool taken = self->findValue(vn->v_id) != nullptr || repeated;
    NORVIK_CHECK(!taken, "Network::insertOp: v_id {} of an output is already allocated in the network", vn->v_id);
  }
  const auto& ins = n->inputs.vec();
  for (size_t i = 0; i < ins.size(); ++i) {
    const Value& v = ins[i];
    NORVIK_CHECK(v.defined(), "Network::insertOp: an input of the operation is undefined");
    auto* vn = valueNode(v);
    if (v.isInstance<Params>()) {
      NORVIK_CHECK(vn->network == nullptr || vn->network == self,
                   "Network::insertOp: a parameter input belongs to another network");
      // A new parameter block joins the network under its id: that id must be free, also
      // of the operation's outputs and of its other new blocks.
      if (vn->network == nullptr && vn->v_id >= 0) {
        auto sameId = [&](const Value& o) { return o.defined() && !o.same_as(v) && valueNode(o)->v_id == vn->v_id; };
        bool taken = self->findValue(vn->v_id) != nullptr || std::any_of(outs.begin(), outs.end(), sameId) ||
                     std::any_of(ins.begin(), ins.begin() + static_cast<std::ptrdiff_t>(i), [&](const Value& o) {
                       return o.defined() && o.isInstance<Params>() && valueNode(o)->network == nullptr && sameId(o);
                     });
        NORVIK_CHECK(!taken, "Network::insertOp: v_id {} of a parameter input is already allocated in the network",
                     vn->v_id);
      }
      continue;
    }
    NORVIK_CHECK(vn->network == self, "Network::insertOp: input value {} is not made in this network", vn->v_id);
  }
}

void Network::assignIds(OperationNode* n) {
  auto* self = get();
  if (n->op_id < 0) {
    NORVIK_CHECK(self->next_op_id < std::numeric_limits<int64_t>::max(), "Network::insertOp: no free op_id");
    n->op_id = self->next_op_id;
  }
  // Values without an id take one from the process-wide count, which no other source
  // repeats; it lies beyond the operation's own ids too.
  for (const auto& v : n->outputs.vec()) Value::reserveId(v->v_id);
  for (const auto& v : n->outputs.vec())
    if (v->v_id < 0) valueNode(v)->v_id = Value::genId();
}

void Network::insertChecked(int64_t index, Operation op) {
  auto* self = get();
  assignIds(opNode(op));
  self->bindOp(opNode(op));
  self->ops.insert(index, std::move(op));
}

Network& Network::insertOp(int64_t op_index, Operation op) {
  node("Network::insertOp");
  checkInsertable(op_index, op);
  insertChecked(op_index, std::move(op));
  return *this;
}

Network& Network::insertOpById(int64_t op_id, Operation op) {
  auto* self = node("Network::insertOpById");
  int64_t index = self->indexOf(requireOp(op_id, "Network::insertOpById"));
  return insertOp(index, std::move(op));
}

Network& Network::addOp(Operation op) {
  int64_t size = node("Network::addOp")->ops.size();
  return insertOp(size, std::move(op));
}

void Network::remove(OperationNode* op) {
  auto* self = get();
  Operation keep(op);  // the list may hold the last count
  self->ops.removeSlot(op->slot);
  self->unbindOp(op);
}

Network& Network::removeOpById(int64_t op_id) {
  node("Network::removeOpById");
  remove(requireOp(op_id, "Network::removeOpById"));
  return *this;
}

Network& Network::removeOpsIf(const std::function<bool(const Operation&)>& f) {
  auto* self = node("Network::removeOp");
  const std::vector<Operation> snapshot = arrayToVector(self->ops);
  for (const auto& op : snapshot) {
    // f may have edited the network: only an operation still in it is removed.
    if (f(op) && opNode(op)->network == self) remove(opNode(op));
  }
  return *this;
}

Network& Network::replaceAt(OperationNode* s, const Operation& dest, bool keep_uses) {
  auto* self = get();
  NORVIK_CHECK(dest.defined(), "Network::replaceOp: the operation is undefined");
  Operation src(s);
  NORVIK_CHECK(!dest.same_as(src), "Network::replaceOp: an operation cannot replace itself");
  auto* d = opNode(dest);
  NORVIK_CHECK(d->network == nullptr, "Network::replaceOp: the new operation is already in a network");

  // Consumers of src's outputs (within this network) and the slots to rewire: found
  // through the outputs' use lists, so the cost is the degree of src.
  SmallVector<std::tuple<Operation, int64_t, int64_t>, 2> rewires;  // consumer, input, output
  if (keep_uses) {
    if (d->inputs.empty() && !s->inputs.empty()) Operation(dest).setInputs(s->inputs);
    // A new operation without results gets them from its type inference.
    if (d->outputs.empty() && !s->outputs.empty()) Operation(dest).inferResults(false);
    for (const auto& v : s->outputs.vec()) {
      if (!v.defined() || valueNode(v)->producer != s) continue;
      int64_t out_index = static_cast<int64_t>(valueNode(v)->index);
      for (const ValueUse& use : valueNode(v)->uses) {
        auto* u = static_cast<OperationNode*>(use.op);
        if (u == s || u->network != self) continue;
        NORVIK_CHECK(out_index < d->outputs.size(),
                     "Network::replaceOpKeepUses: the new operation has no output {} to keep a use of", out_index);
        rewires.push_back({Operation(u), static_cast<int64_t>(use.input), out_index});
      }
    }
  }
  const int64_t slot = s->slot;
  // The check tells only the first position from the others: no need to count holes.
  const int64_t index = self->ops.firstOp() == s ? 0 : std::min<int64_t>(1, self->ops.size() - 1);
  // The new operation takes the replaced one's id when it has none of its own.
  const bool took_id = d->op_id < 0;
  if (took_id) d->op_id = s->op_id;
  // Checked as if src were gone; put back as it was when the check fails.
  self->unbindOp(s);
  try {
    checkInsertable(index, dest, s);
  } catch (...) {
    if (took_id) d->op_id = -1;
    self->bindOp(s);
    self->ops.setSlot(slot, src);
    throw;
  }
  assignIds(d);
  self->bindOp(d);
  self->ops.setSlot(slot, dest);
  for (size_t r = 0; r < rewires.size(); ++r) {
    auto& [op, k, o] = rewires[r];
    op.setInput(k, d->outputs[o]);
  }
  return *this;
}

Network& Network::replaceOpById(int64_t op_id, Operation op) {
  node("Network::replaceOpById");
  return replaceAt(requireOp(op_id, "Network::replaceOpById"), op, false);
}

Network& Network::replaceOpByIdKeepUses(int64_t op_id, Operation op) {
  node("Network::replaceOpByIdKeepUses");
  return replaceAt(requireOp(op_id, "Network::replaceOpByIdKeepUses"), op, true);
}

namespace {
OperationNode* memberOf(const NetworkNode* net, const Operation& op, const char* where) {
  NORVIK_CHECK(op.defined(), "{}: the operation is undefined", where);
  NORVIK_CHECK(opNode(op)->network == net, "{}: the operation is not in the network", where);
  return opNode(op);
}
}  // namespace

Network& Network::replaceOp(Operation src, Operation dest) {
  return replaceAt(memberOf(node("Network::replaceOp"), src, "Network::replaceOp"), dest, false);
}

Network& Network::replaceOpKeepUses(Operation src, Operation dest) {
  return replaceAt(memberOf(node("Network::replaceOpKeepUses"), src, "Network::replaceOpKeepUses"), dest, true);
}

Network& Network::collapse(const std::vector<Operation>& members, Operation dest, const std::vector<Value>& given) {
  auto* self = node("Network::collapse");
  NORVIK_CHECK(!members.empty(), "Network::collapse: no operations to replace");
  std::unordered_set<const Object*> inside;
  for (const auto& op : members) inside.insert(memberOf(self, op, "Network::collapse"));
  OperationNode* last = opNode(members.back());
  checkInsertable(self->indexOf(last) + 1, dest);
  assignIds(opNode(dest));
  self->bindOp(opNode(dest));
  // In the last member's slot: nothing else moves. It leaves the network after the users
  // of the group's values are rewired, the others after it, in reverse order.
  const Operation keep = members.back();
  self->ops.setSlot(last->slot, dest);
  for (size_t k = 0; k < given.size(); ++k) {
    const Value out = opNode(dest)->outputs[static_cast<int64_t>(k)];
    for (const auto& [user, slots] : getUsesInfo(given[k])) {
      if (inside.count(user.get()) != 0) continue;
      for (int64_t slot : slots) connect(out, user, static_cast<uint64_t>(slot));
    }
  }
  self->unbindOp(last);
  for (auto it = members.rbegin() + 1; it != members.rend(); ++it) remove(opNode(*it));
  return *this;
}

ValueUsesInfo Network::getUsesInfo(const Value& v) const {
  auto* self = node("Network::getUsesInfo");
  NORVIK_CHECK(v.defined(), "Network::getUsesInfo: the value is undefined");
  // The operations of this network among the value's uses, in execution order (by slot),
  // each with its input positions: O(uses log uses).
  std::vector<std::pair<int64_t, OperationNode*>> users;
  for (const ValueUse& use : valueNode(v)->uses) {
    auto* u = static_cast<OperationNode*>(use.op);
    if (u->network == self) users.emplace_back(self->orderOf(u), u);
  }
  std::sort(users.begin(), users.end());
  ValueUsesInfo out;
  for (size_t i = 0; i < users.size(); ++i) {
    if (i > 0 && users[i].second == users[i - 1].second) continue;
    std::set<int64_t> slots;
    const auto& ins = users[i].second->inputs.vec();
    for (size_t k = 0; k < ins.size(); ++k)
      if (ins[k].same_as(v)) slots.insert(static_cast<int64_t>(k));
    out.emplace_back(Operation(users[i].second), std::move(slots));
  }
  return out;
}

Network& Network::connect(const Value& from, Operation to, uint64_t index) {
  auto* self = node("Network::connect");
  NORVIK_CHECK(from.defined(), "Network::connect: the value is undefined");
  memberOf(self, to, "Network::connect");
  auto* vn = valueNode(from);
  NORVIK_CHECK(vn->network == self || (from.isInstance<Params>() && vn->network == nullptr),
               "Network::connect: value {} is not in the network", vn->v_id);
  NORVIK_CHECK(index <= static_cast<uint64_t>(opNode(to)->inputs.size()), "Network::connect: input index {} out of range for {} inputs",
               index, opNode(to)->inputs.size());
  // A new parameter block joins the network under its id, which must be free.
  NORVIK_CHECK(vn->network == self || vn->v_id < 0 || self->findValue(vn->v_id) == nullptr,
               "Network::connect: v_id {} of the parameter block is already allocated in the network", vn->v_id);
  Value v = from;
  to.connectInput(static_cast<int64_t>(index), v);
  if (from.isInstance<Params>()) self->bindValue(from);
  return *this;
}

Network& Network::connect(const Value& from, Operation to) {
  NORVIK_CHECK(to.defined(), "Network::connect: the operation is undefined");
  uint64_t n = static_cast<uint64_t>(opNode(to)->inputs.size());
  return connect(from, std::move(to), n);
}

Network& Network::connect(const Value& from, const ValueUsesInfo& to) {
  for (const auto& [op, slots] : to)
    for (int64_t k : slots) {
      NORVIK_CHECK(k >= 0, "Network::connect: negative input index {}", k);
      connect(from, op, static_cast<uint64_t>(k));
    }
  return *this;
}

}  // namespace norvik::gorn
