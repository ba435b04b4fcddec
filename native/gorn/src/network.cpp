// The network graph: its nodes, the binding of operations and values to it (the indexes
// by id), construction, properties and the whole-graph check.

#include "norvik/gorn/network.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <unordered_set>

#include "network_impl.h"
#include "norvik/gorn/md5.h"

namespace norvik::gorn {

using namespace network_impl;

// ---------------------------------------------------------------------------------------
// A new network's list starts with room for four operations.
OpList::OpList() : arr_(Array<Operation>::withCapacity(4)) {}

OpList::OpList(const OpList& other) : arr_(static_cast<const Array<Operation>&>(other)) {}

OpList& OpList::operator=(const OpList& other) {
  if (this != &other) *this = static_cast<const Array<Operation>&>(other);
  return *this;
}

OpList& OpList::operator=(const Array<Operation>& ops) {
  arr_ = ops;
  holes_ = 0;
  live_.clear();
  renumber(0);
  return *this;
}

void OpList::compact() const {
  live_.clear();
  if (holes_ == 0) return;
  auto& d = arr_.mutableNode()->data;
  d.erase(std::remove_if(d.begin(), d.end(), [](const Operation& op) { return !op.defined(); }), d.end());
  holes_ = 0;
  renumber(0);
}

void OpList::renumber(size_t from) const {
  if (owner_ == nullptr) return;
  const auto& d = arr_.vec();
  for (size_t i = from; i < d.size(); ++i) {
    auto* n = opNode(d[i]);
    if (n != nullptr && n->network == owner_) n->slot = static_cast<int64_t>(i);
  }
}

Operation OpList::operator[](int64_t index) const {
  if (holes_ == 0) return arr_[index];
  const int64_t i = index < 0 ? index + size() : index;
  if (i < 0 || i >= size()) {  // the dense list's own range error
    compact();
    return arr_[index];
  }
  return atSlot(slotAt(i));
}

void OpList::buildLive() const {
  const auto& d = arr_.vec();
  live_.assign(d.size() + 1, 0);
  for (size_t i = 1; i <= d.size(); ++i) {
    live_[i] += d[i - 1].defined() ? 1 : 0;
    size_t j = i + (i & (~i + 1));
    if (j <= d.size()) live_[j] += live_[i];
  }
}

void OpList::addLive(int64_t slot, int64_t delta) const {
  if (live_.empty()) return;
  for (auto i = static_cast<size_t>(slot) + 1; i < live_.size(); i += i & (~i + 1)) live_[i] += delta;
}

int64_t OpList::positionOf(int64_t slot) const {
  if (holes_ == 0) return slot;
  if (live_.empty()) buildLive();
  int64_t before = 0;
  for (auto i = static_cast<size_t>(slot); i > 0; i -= i & (~i + 1)) before += live_[i];
  return before;
}

int64_t OpList::slotAt(int64_t index) const {
  if (holes_ == 0) return index;
  if (live_.empty()) buildLive();
  // Descends the tree to the last slot with at most `index` live ones up to it.
  size_t pos = 0, step = 1;
  while (step * 2 < live_.size()) step *= 2;
  int64_t left = index + 1;
  for (; step > 0; step /= 2)
    if (pos + step < live_.size() && live_[pos + step] < left) {
      pos += step;
      left -= live_[pos];
    }
  return static_cast<int64_t>(pos);
}

void OpList::insert(int64_t index, Operation op) {
  compact();
  if (index == arr_.size()) return push_back(std::move(op));
  arr_.insert(index, std::move(op));
  renumber(static_cast<size_t>(index));
}

void OpList::push_back(Operation op) {
  auto* n = opNode(op);
  const bool live = op.defined();
  arr_.push_back(std::move(op));
  if (!live_.empty()) {
    // The new last node covers (i - lowbit(i), i]: its own count and those before it.
    size_t i = live_.size(), low = i & (~i + 1);
    int64_t sum = live ? 1 : 0;
    for (size_t j = i - 1; j > i - low; j -= j & (~j + 1)) sum += live_[j];
    live_.push_back(sum);
  }
  if (owner_ != nullptr && n != nullptr && n->network == owner_) n->slot = arr_.size() - 1;
}

void OpList::removeSlot(int64_t slot) {
  if (slot + 1 == arr_.size()) {
    auto& d = arr_.mutableNode()->data;
    d.pop_back();
    // Holes at the end go with it. The tree's nodes cover only slots up to their own.
    while (!d.empty() && !d.back().defined()) {
      d.pop_back();
      --holes_;
    }
    if (!live_.empty()) live_.resize(d.size() + 1);
    return;
  }
  arr_.set(slot, Operation());
  ++holes_;
  addLive(slot, -1);
  // Compacting renumbers (touches) every live operation: at half the slots that is one
  // touch per removal, amortised.
  if (holes_ > 64 && holes_ * 2 > arr_.size()) compact();
}

const OperationNode* OpList::firstOp(const OperationNode* skip) const {
  for (const auto& op : arr_.vec()) {
    const auto* n = opNode(op);
    if (n != nullptr && n != skip) return n;
  }
  return nullptr;
}

void OpList::setSlot(int64_t slot, Operation op) {
  auto* n = opNode(op);
  addLive(slot, int64_t{op.defined()} - int64_t{atSlot(slot).defined()});
  arr_.set(slot, std::move(op));
  if (owner_ != nullptr && n != nullptr && n->network == owner_) n->slot = slot;
}

// ---------------------------------------------------------------------------------------
std::unique_ptr<IdIndex::Slot[], IdIndex::FreeSlots> IdIndex::allocate(size_t size) {
  static_assert(std::is_trivially_destructible_v<Slot>, "slots are freed without destruction");
  auto* p = static_cast<Slot*>(std::calloc(size, sizeof(Slot)));
  if (p == nullptr) throw std::bad_alloc();
  return std::unique_ptr<Slot[], FreeSlots>(p);
}

void IdIndex::FreeSlots::operator()(Slot* p) const { std::free(p); }

void IdIndex::put(Kind kind, int64_t id, Object* node) {
  // Ids in sequence fill one run of slots, whatever the table's size: such a table grows
  // by four (fewer passes over it), a hashed one, filled throughout, by two.
  if (2 * (count_ + 1) > size_) rebuild(std::max<size_t>(64, size_ * (hashed_ ? 2 : 4)));
  const uint64_t key = keyOf(kind, id);
  // Up to the first empty slot or the first entry nearer its home: there the key would be.
  size_t i = home(key), dist = 0;
  for (;; ++dist, i = (i + 1) & mask()) {
    Slot& slot = slots_[i];
    if (slot.node == nullptr || distance(i, slot.key) < dist) break;
    if (slot.key == key) {
      slot.node = node;
      return;
    }
  }
  ++count_;
  if (slots_[i].node == nullptr) {  // the usual case: an id after the last one
    slots_[i] = Slot{key, node};
    return;
  }
  if (place(Slot{key, node}, i, dist) && !hashed_) {
    hashed_ = true;
    rebuild(hashedSize());
  }
}

bool IdIndex::place(Slot entry, size_t i, size_t dist) {
  bool long_probe = false;
  for (;; ++dist, i = (i + 1) & mask()) {
    if (dist > kLongProbe) long_probe = true;
    Slot& slot = slots_[i];
    if (slot.node == nullptr) {
      slot = entry;
      return long_probe;
    }
    // The entry farther from its home takes the slot; the other one moves on.
    const size_t held = distance(i, slot.key);
    if (held < dist) {
      std::swap(slot, entry);
      dist = held;
    }
  }
}

size_t IdIndex::hashedSize() const {
  size_t size = 64;
  while (size < 4 * (count_ + 1)) size *= 2;
  return size;
}

void IdIndex::reset(size_t size) {
  slots_ = allocate(size);
  size_ = size;
  shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(size));
}

void IdIndex::rebuild(size_t size) {
  auto old = std::move(slots_);
  const size_t old_size = size_;
  reset(size);
  for (bool again = true; again;) {
    again = false;
    for (size_t k = 0; k < old_size; ++k) {
      const Slot& slot = old[k];
      if (slot.node == nullptr) continue;
      const size_t h = home(slot.key);
      if (slots_[h].node == nullptr) {
        slots_[h] = slot;
        continue;
      }
      if (!place(slot, h, 0) || hashed_) continue;
      // Crowded homes: start over with hashed ones.
      hashed_ = again = true;
      reset(hashedSize());
      break;
    }
  }
}

void IdIndex::erase(Kind kind, int64_t id, const Object* node) {
  if (count_ == 0) return;
  const uint64_t key = keyOf(kind, id);
  size_t i = home(key);
  for (size_t dist = 0;; ++dist, i = (i + 1) & mask()) {
    const Slot& slot = slots_[i];
    if (slot.node == nullptr || distance(i, slot.key) < dist) return;
    if (slot.key == key) break;
  }
  if (slots_[i].node != node) return;
  // Backward shift: the entries after the hole move back one slot until an empty slot or
  // an entry at its home.
  for (size_t j = (i + 1) & mask(); slots_[j].node != nullptr && distance(j, slots_[j].key) != 0;
       j = (j + 1) & mask()) {
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i] = Slot{};
  --count_;
}

// ---------------------------------------------------------------------------------------
NetworkBaseNode::NetworkBaseNode() : ai_target(SeloTarget::Init()) {}

Array<Value> NetworkBaseNode::inputs() const { return Array<Value>(); }
Array<Value> NetworkBaseNode::outputs() const { return Array<Value>(); }

NetworkNode::NetworkNode() : params_md5(MD5::Hex("", 0)) { ops.setOwner(this); }

NetworkNode::NetworkNode(const NetworkNode& other)
    : NodeBase(other),
      name(other.name),
      framework_kind(other.framework_kind),
      framework_version(other.framework_version),
      norvik_gorn_version(other.norvik_gorn_version),
      norvik_version(other.norvik_version),
      swap_mode(other.swap_mode),
      llm_mode(other.llm_mode),
      params_bytes(other.params_bytes),
      params_md5(other.params_md5),
      tags(other.tags),
      next_op_id(other.next_op_id) {
  ops.setOwner(this);
}

NetworkNode::~NetworkNode() {
  // Each operation and value is let go right after it is unbound, while its node is in
  // cache: when the network held the last count, it is freed then and touched once. A list
  // shared with a copy of the network is left whole.
  Array<Operation>& list = ops.array();
  const bool own_list = list.unique();
  if (list.defined())
    for (auto& op : list.get()->data) {
      auto* n = opNode(op);
      if (n != nullptr && n->network == this) {
        n->network = nullptr;
        n->slot = -1;
      }
      if (own_list) op.release();
    }
  for (auto& v : bound_values) {
    if (valueNode(v)->network == this) {
      valueNode(v)->network = nullptr;
      valueNode(v)->bound_slot = -1;
    }
    v.release();
  }
}

Object* NetworkNode::cloneNode(int64_t depth) const {
  auto* copy = static_cast<NetworkNode*>(NodeBase::cloneNode(depth));
  if (depth > 1) copy->bindAll();
  return copy;
}

void NetworkNode::bindOp(OperationNode* op) {
  op->network = this;
  op->attachInputs();
  if (op->op_id >= 0) {
    ids.put(IdIndex::kOp, op->op_id, op);
    next_op_id = std::max(next_op_id, idAfter(op->op_id));
  }
  for (const auto& v : op->outputs.vec())
    if (v.defined()) bindValue(v);
  for (const auto& v : op->inputs.vec())
    if (v.defined() && v.isInstance<Params>()) bindValue(v);
  // Blocks held as attributes are not indexed, but their ids are the network's too.
  op->visitParamsAttrs(true, [](const Params& p, void*) { Value::reserveId(p->v_id); }, nullptr);
}

void NetworkNode::bindValue(const Value& v) {
  auto* vn = valueNode(v);
  // Values already held by another network (shared with a copy) are not taken over.
  if (vn->network != nullptr && vn->network != this) return;
  vn->network = this;
  if (!holdsBound(vn)) {
    vn->bound_slot = static_cast<int64_t>(bound_values.size());
    bound_values.push_back(v);
  }
  if (vn->v_id >= 0) {
    ids.put(IdIndex::kValue, vn->v_id, vn);
    Value::reserveId(vn->v_id);  // loaded or given ids are never handed out again
  }
}

void NetworkNode::unbindOp(OperationNode* op) {
  if (op->network == this) {
    op->network = nullptr;
    op->slot = -1;
  }
  ids.erase(IdIndex::kOp, op->op_id, op);
  auto release = [&](const Value& v) {
    auto* vn = valueNode(v);
    if (vn->network != this) return;
    // A parameter block stays bound while another operation of this network uses it.
    if (v.isInstance<Params>()) {
      for (Object* user : vn->uses) {
        auto* u = static_cast<OperationNode*>(user);
        if (u != op && u->network == this) return;
      }
    }
    vn->network = nullptr;
    ids.erase(IdIndex::kValue, vn->v_id, vn);
    dropBound(vn);
  };
  // The arrays are held (not copied) while releasing, which may drop another holder of a
  // value; releasing never edits them.
  const Array<Value> outs = op->outputs, ins = op->inputs;
  for (const auto& v : outs.vec())
    if (v.defined()) release(v);
  for (const auto& v : ins.vec())
    if (v.defined() && v.isInstance<Params>()) release(v);
  // Out of the network, the operation no longer counts as a use of the values it read.
  op->detachInputs();
}

void NetworkNode::bindAll() {
  // The operations of a copy are new and unbound: one met bound here already is a repeat.
  for (const auto& op : ops.vec()) {
    if (!op.defined()) throw Error("Network: an operation of the list is undefined");
    auto* n = opNode(op);
    if (n->network == this) throw Error("Network: an operation appears twice in the list");
    if (n->network == nullptr) bindOp(n);
  }
  ops.renumber(0);
}

void NetworkNode::reindexOp(OperationNode* op, int64_t op_id) {
  if (op->network != this || op->op_id == op_id) return;
  // Another operation's id would repoint the look-up.
  NORVIK_CHECK(op_id < 0 || findOp(op_id) == nullptr, "Operation::setId: op_id {} is already allocated in the network",
               op_id);
  ids.erase(IdIndex::kOp, op->op_id, op);
  if (op_id >= 0) {
    ids.put(IdIndex::kOp, op_id, op);
    next_op_id = std::max(next_op_id, idAfter(op_id));
  }
}

void NetworkNode::reindexValue(ValueNode* v, int64_t v_id) {
  if (v->network != this || v->v_id == v_id) return;
  NORVIK_CHECK(v_id < 0 || findValue(v_id) == nullptr, "Value::setId: v_id {} is already allocated in the network", v_id);
  ids.erase(IdIndex::kValue, v->v_id, v);
  if (v_id >= 0) {
    ids.put(IdIndex::kValue, v_id, v);
    Value::reserveId(v_id);
  }
}

OperationNode* NetworkNode::findOp(int64_t op_id) const {
  auto* n = static_cast<OperationNode*>(ids.find(IdIndex::kOp, op_id));
  return n != nullptr && n->network == this && n->op_id == op_id ? n : nullptr;
}

ValueNode* NetworkNode::findValue(int64_t v_id) const {
  auto* n = static_cast<ValueNode*>(ids.find(IdIndex::kValue, v_id));
  return n != nullptr && n->network == this && n->v_id == v_id ? n : nullptr;
}

bool NetworkNode::holdsBound(const ValueNode* vn) const {
  const int64_t slot = vn->bound_slot;
  return slot >= 0 && slot < static_cast<int64_t>(bound_values.size()) && bound_values[slot].get() == vn;
}

void NetworkNode::dropBound(ValueNode* vn) {
  if (!holdsBound(vn)) return;
  const int64_t slot = vn->bound_slot;
  vn->bound_slot = -1;
  Value gone = std::move(bound_values[slot]);  // released last: it may hold the last count
  if (slot + 1 != static_cast<int64_t>(bound_values.size())) {
    bound_values[slot] = std::move(bound_values.back());
    valueNode(bound_values[slot])->bound_slot = slot;
  }
  bound_values.pop_back();
}

int64_t NetworkNode::indexOf(const OperationNode* op) const { return ops.positionOf(op->slot); }

Operation NetworkNode::neighbour(const OperationNode* op, int step) const {
  // Steps over the holes between the slots.
  const int dir = step < 0 ? -1 : 1;
  int64_t j = op->slot;
  for (int left = step < 0 ? -step : step; left > 0;) {
    j += dir;
    if (j < 0 || j >= ops.slotCount()) return Operation();
    if (ops.atSlot(j).defined()) --left;
  }
  return ops.atSlot(j);
}

Array<Value> NetworkNode::inputs() const {
  std::vector<Value> out;
  for (const auto& op : ops.vec())
    if (isInputOp(op.get()))
      for (const auto& v : opNode(op)->outputs.vec()) out.push_back(v);
  return Array<Value>(std::move(out));
}

Array<Value> NetworkNode::outputs() const {
  std::vector<Value> out;
  for (const auto& op : ops.vec())
    if (isOutputOp(op.get()))
      for (const auto& v : opNode(op)->inputs.vec()) out.push_back(v);
  return Array<Value>(std::move(out));
}

NORVIK_REGISTER_NODE(NetworkBaseNode);
NORVIK_REGISTER_NODE(NetworkNode);
NORVIK_REGISTER_NODE(NetworkViewNode);

// ---------------------------------------------------------------------------------------
// Construction and properties
Network::Network(const std::string& name, Framework framework_kind, const std::string& framework_version,
                 bool swap_mode, bool llm_mode, CompileTarget ai_target) {
  NORVIK_CHECK(ai_target.defined(), "Network::Network: undefined target");
  auto* n = new NetworkNode();
  *this = Network(n);
  n->name = name;
  n->framework_kind = framework_kind;
  n->framework_version = framework_version;
  n->swap_mode = swap_mode;
  n->llm_mode = llm_mode;
  n->ai_target = std::move(ai_target);
}

Network::Network(const std::string& name, Framework framework_kind, const std::string& framework_version,
                 bool swap_mode, CompileTarget ai_target)
    : Network(name, framework_kind, framework_version, swap_mode, false, std::move(ai_target)) {}

Network::Network(const std::string& name, Framework framework_kind, const std::string& framework_version,
                 CompileTarget ai_target)
    : Network(name, framework_kind, framework_version, false, false, std::move(ai_target)) {}

Network Network::Init() { return makeRef<Network, NetworkNode>(); }

Network& Network::setName(const std::string& name) {
  node("Network::setName")->name = name;
  return *this;
}

Network& Network::setLLMMode(bool llm_mode) {
  node("Network::setLLMMode")->llm_mode = llm_mode;
  return *this;
}

Network& Network::setTag(const std::string& key, const ObjectRef& value) {
  node("Network::setTag")->tags.set(String(key), value);
  return *this;
}

Optional<ObjectRef> Network::getTag(const std::string& key) const { return node("Network::getTag")->tags.find(String(key)); }

bool Network::removeTag(const std::string& key) { return node("Network::removeTag")->tags.erase(String(key)); }

void Network::validate() const {
  auto* self = node("Network::validate");
  std::unordered_set<int64_t> op_ids, v_ids;
  std::unordered_set<const Object*> made;
  const auto& ops = self->ops.vec();
  for (size_t i = 0; i < ops.size(); ++i) {
    NORVIK_CHECK(ops[i].defined(), "Network::validate: operation {} is undefined", i);
    auto* n = opNode(ops[i]);
    NORVIK_CHECK(n->network == self, "Network::validate: operation {} is not bound to the network", n->op_id);
    NORVIK_CHECK(op_ids.insert(n->op_id).second, "Network::validate: op_id {} is used twice", n->op_id);
    NORVIK_CHECK(!isInputOp(n) || i == 0, "Network::validate: Input operation {} is not the first", n->op_id);
    for (const auto& v : n->inputs.vec()) {
      NORVIK_CHECK(v.defined(), "Network::validate: operation {} has an undefined input", n->op_id);
      if (v.isInstance<Params>()) continue;
      NORVIK_CHECK(made.count(v.get()) != 0, "Network::validate: input {} of operation {} is not made before it",
                   v->v_id, n->op_id);
    }
    for (const auto& v : n->outputs.vec()) {
      NORVIK_CHECK(v.defined(), "Network::validate: operation {} has an undefined output", n->op_id);
      NORVIK_CHECK(v_ids.insert(v->v_id).second, "Network::validate: v_id {} is used twice", v->v_id);
      made.insert(v.get());
    }
    n->validate();
  }
}

}  // namespace norvik::gorn
