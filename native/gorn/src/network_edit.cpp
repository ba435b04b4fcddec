// Network editing: inserting, removing, replacing and connecting operations.

#include <unordered_set>

#include "network_impl.h"

namespace norvik::gorn {

using namespace network_impl;

// ---------------------------------------------------------------------------------------
// Editing
void Network::checkInsertable(int64_t index, const Operation& op) {
  auto* self = get();
  NORVIK_CHECK(op.defined(), "Network::insertOp: the operation is undefined");
  auto* n = opNode(op);
  NORVIK_CHECK(n->network != self, "Network::insertOp: the operation is already in this network");
  NORVIK_CHECK(n->network == nullptr, "Network::insertOp: the operation was added to another network");
  int64_t size = self->ops.size();
  NORVIK_CHECK(0 <= index && index <= size, "Network::insertOp: index {} out of range for {} operations", index, size);
  if (isInputOp(n)) {
    NORVIK_CHECK(size == 0 || (index == 0 && !isInputOp(self->ops[0].get())),
                 "Network::insertOp: an Input operation can only start an empty network");
  } else {
    NORVIK_CHECK(size > 0, "Network::insertOp: a network must start with an Input operation, not {}", n->typeKey());
    NORVIK_CHECK(index > 0 || !isInputOp(self->ops[0].get()),
                 "Network::insertOp: nothing can be inserted before the Input operation");
    NORVIK_CHECK(!n->inputs.empty(), "Network::insertOp: the operation {} has no inputs", n->typeKey());
  }
  if (n->op_id >= 0) {
    auto it = self->op_ids.find(n->op_id);
    bool taken = it != self->op_ids.end() && it->second->op_id == n->op_id && it->second->network == self;
    NORVIK_CHECK(!taken, "Network::insertOp: op_id {} is already allocated in the network", n->op_id);
  }
  std::unordered_set<int64_t> new_ids;
  for (const auto& v : n->outputs.vec()) {
    NORVIK_CHECK(v.defined(), "Network::insertOp: an output of the operation is undefined");
    auto* vn = valueNode(v);
    NORVIK_CHECK(vn->network == nullptr, "Network::insertOp: an output of the operation already belongs to a network");
    if (vn->v_id < 0) continue;
    auto it = self->value_ids.find(vn->v_id);
    bool taken = (it != self->value_ids.end() && it->second->v_id == vn->v_id &&
                  valueNode(it->second)->network == self) ||
                 !new_ids.insert(vn->v_id).second;
    NORVIK_CHECK(!taken, "Network::insertOp: v_id {} of an output is already allocated in the network", vn->v_id);
  }
  for (const auto& v : n->inputs.vec()) {
    NORVIK_CHECK(v.defined(), "Network::insertOp: an input of the operation is undefined");
    auto* vn = valueNode(v);
    if (v.isInstance<Params>()) {
      NORVIK_CHECK(vn->network == nullptr || vn->network == self,
                   "Network::insertOp: a parameter input belongs to another network");
      continue;
    }
    NORVIK_CHECK(vn->network == self, "Network::insertOp: input value {} is not made in this network", vn->v_id);
  }
}

void Network::insertChecked(int64_t index, const Operation& op) {
  auto* self = get();
  auto* n = opNode(op);
  if (n->op_id < 0) {
    NORVIK_CHECK(self->next_op_id < std::numeric_limits<int64_t>::max(), "Network::insertOp: no free op_id");
    n->op_id = self->next_op_id;
  }
  for (const auto& v : n->outputs.vec())  // new ids lie beyond the op's own ones too
    self->next_value_id = std::max(self->next_value_id, idAfter(v->v_id));
  for (const auto& v : n->outputs.vec()) {
    if (v->v_id >= 0) continue;
    NORVIK_CHECK(self->next_value_id < std::numeric_limits<int64_t>::max(), "Network::insertOp: no free value id");
    valueNode(v)->v_id = self->next_value_id++;
  }
  self->ops.insert(index, op);
  self->bindOp(n);
}

Network& Network::insertOp(int64_t op_index, Operation op) {
  node("Network::insertOp");
  checkInsertable(op_index, op);
  insertChecked(op_index, op);
  return *this;
}

Network& Network::insertOpById(int64_t op_id, Operation op) {
  node("Network::insertOpById");
  int64_t index = findIndex(op_id);
  NORVIK_CHECK(index >= 0, "Network::insertOpById: no operation with op_id {}", op_id);
  return insertOp(index, std::move(op));
}

Network& Network::addOp(Operation op) {
  int64_t size = node("Network::addOp")->ops.size();
  return insertOp(size, std::move(op));
}

void Network::removeAt(int64_t index) {
  auto* self = get();
  Operation op = self->ops[index];
  self->ops.erase(index);
  self->unbindOp(opNode(op));
}

Network& Network::removeOpById(int64_t op_id) {
  node("Network::removeOpById");
  int64_t index = findIndex(op_id);
  NORVIK_CHECK(index >= 0, "Network::removeOpById: no operation with op_id {}", op_id);
  removeAt(index);
  return *this;
}

Network& Network::removeOpsIf(const std::function<bool(const Operation&)>& f) {
  auto* self = node("Network::removeOp");
  const std::vector<Operation> snapshot = self->ops.vec();
  for (const auto& op : snapshot) {
    if (!f(op)) continue;
    // f may have edited the network: find the operation's current position.
    const auto& now = self->ops.vec();
    for (size_t i = 0; i < now.size(); ++i) {
      if (now[i].same_as(op)) {
        removeAt(static_cast<int64_t>(i));
        break;
      }
    }
  }
  return *this;
}

Network& Network::replaceAt(int64_t index, const Operation& dest, bool keep_uses) {
  auto* self = get();
  NORVIK_CHECK(dest.defined(), "Network::replaceOp: the operation is undefined");
  Operation src = self->ops[index];
  NORVIK_CHECK(!dest.same_as(src), "Network::replaceOp: an operation cannot replace itself");
  auto* s = opNode(src);
  auto* d = opNode(dest);
  NORVIK_CHECK(d->network == nullptr, "Network::replaceOp: the new operation is already in a network");

  std::vector<std::pair<Operation, std::vector<std::pair<int64_t, int64_t>>>> rewires;  // consumer, (input, output)
  if (keep_uses) {
    if (d->inputs.empty() && !s->inputs.empty()) Operation(dest).setInputs(s->inputs);
    // A new operation without results gets them from its type inference.
    if (d->outputs.empty() && !s->outputs.empty()) Operation(dest).inferResults(false);
    for (const auto& op : self->ops.vec()) {
      if (op.same_as(src)) continue;
      std::vector<std::pair<int64_t, int64_t>> slots;
      const auto& ins = opNode(op)->inputs.vec();
      for (size_t k = 0; k < ins.size(); ++k) {
        if (ins[k].defined() && valueNode(ins[k])->producer == s) {
          int64_t out_index = static_cast<int64_t>(valueNode(ins[k])->index);
          NORVIK_CHECK(out_index < d->outputs.size(),
                       "Network::replaceOpKeepUses: the new operation has no output {} to keep a use of", out_index);
          slots.emplace_back(static_cast<int64_t>(k), out_index);
        }
      }
      if (!slots.empty()) rewires.emplace_back(op, std::move(slots));
    }
  }
  removeAt(index);
  // The new operation takes the replaced one's id when it has none of its own.
  bool took_id = d->op_id < 0;
  if (took_id) d->op_id = s->op_id;
  try {
    checkInsertable(index, dest);
  } catch (...) {
    if (took_id) d->op_id = -1;
    self->ops.insert(index, src);
    self->bindOp(s);
    throw;
  }
  insertChecked(index, dest);
  for (auto& [op, slots] : rewires)
    for (auto [k, o] : slots) op.setInput(k, d->outputs[o]);
  return *this;
}

Network& Network::replaceOpById(int64_t op_id, Operation op) {
  node("Network::replaceOpById");
  int64_t index = findIndex(op_id);
  NORVIK_CHECK(index >= 0, "Network::replaceOpById: no operation with op_id {}", op_id);
  return replaceAt(index, op, false);
}

Network& Network::replaceOpByIdKeepUses(int64_t op_id, Operation op) {
  node("Network::replaceOpByIdKeepUses");
  int64_t index = findIndex(op_id);
  NORVIK_CHECK(index >= 0, "Network::replaceOpByIdKeepUses: no operation with op_id {}", op_id);
  return replaceAt(index, op, true);
}

namespace {
int64_t indexOfOp(const NetworkBaseNode* net, const Operation& op, const char* where) {
  NORVIK_CHECK(op.defined(), "{}: the operation is undefined", where);
  const auto& v = net->ops.vec();
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i].same_as(op)) return static_cast<int64_t>(i);
  NORVIK_CHECK(false, "{}: the operation is not in the network", where);
  return -1;
}
}  // namespace

Network& Network::replaceOp(Operation src, Operation dest) {
  int64_t index = indexOfOp(node("Network::replaceOp"), src, "Network::replaceOp");
  return replaceAt(index, dest, false);
}

Network& Network::replaceOpKeepUses(Operation src, Operation dest) {
  int64_t index = indexOfOp(node("Network::replaceOpKeepUses"), src, "Network::replaceOpKeepUses");
  return replaceAt(index, dest, true);
}

ValueUsesInfo Network::getUsesInfo(const Value& v) const {
  auto* self = node("Network::getUsesInfo");
  NORVIK_CHECK(v.defined(), "Network::getUsesInfo: the value is undefined");
  ValueUsesInfo out;
  for (const auto& op : self->ops.vec()) {
    if (!op.defined()) continue;
    std::set<int64_t> slots;
    const auto& ins = opNode(op)->inputs.vec();
    for (size_t k = 0; k < ins.size(); ++k)
      if (ins[k].same_as(v)) slots.insert(static_cast<int64_t>(k));
    if (!slots.empty()) out.emplace_back(op, std::move(slots));
  }
  return out;
}

Network& Network::connect(const Value& from, Operation to, uint64_t index) {
  auto* self = node("Network::connect");
  NORVIK_CHECK(from.defined(), "Network::connect: the value is undefined");
  indexOfOp(self, to, "Network::connect");
  auto* vn = valueNode(from);
  NORVIK_CHECK(vn->network == self || (from.isInstance<Params>() && vn->network == nullptr),
               "Network::connect: value {} is not in the network", vn->v_id);
  NORVIK_CHECK(index <= static_cast<uint64_t>(opNode(to)->inputs.size()), "Network::connect: input index {} out of range for {} inputs",
               index, opNode(to)->inputs.size());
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
