#include "norvik/gorn/network.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "norvik/gorn/md5.h"

namespace norvik::gorn {

namespace {

constexpr const char* kInputKey = "norvik::gorn::InputNode";
constexpr const char* kOutputKey = "norvik::gorn::OutputNode";

bool isInputOp(const Object* op) { return op != nullptr && op->typeKey() == kInputKey; }
bool isOutputOp(const Object* op) { return op != nullptr && op->typeKey() == kOutputKey; }

OperationNode* opNode(const Operation& op) { return static_cast<OperationNode*>(op.get()); }
ValueNode* valueNode(const Value& v) { return static_cast<ValueNode*>(v.get()); }

// The operations of the network node `net` for the operation area's neighbour queries.
Array<Operation> networkOps(Object* net) { return static_cast<NetworkBaseNode*>(net)->ops; }

const bool kNetworkOpsInstalled = [] {
  SetNetworkOpsFunc(&networkOps);
  return true;
}();

// The id after `id`, saturating: ids come from Python and may be the largest int64.
int64_t idAfter(int64_t id) { return id == std::numeric_limits<int64_t>::max() ? id : id + 1; }

int64_t normalizeIndex(int64_t index, int64_t size, bool allow_end, const char* where) {
  int64_t i = index < 0 ? index + size : index;
  int64_t limit = allow_end ? size : size - 1;
  if (i < 0 || i > limit) throw Error(fmt::format("{}: index {} out of range for {} operations", where, index, size));
  return i;
}

}  // namespace

// ---------------------------------------------------------------------------------------
NetworkBaseNode::NetworkBaseNode() : ai_target(SeloTarget::Init()) {}

Array<Value> NetworkBaseNode::inputs() const { return Array<Value>(); }
Array<Value> NetworkBaseNode::outputs() const { return Array<Value>(); }

NetworkNode::NetworkNode() : params_md5(MD5::Hex("", 0)) {}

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
      next_op_id(other.next_op_id),
      next_value_id(other.next_value_id) {}

NetworkNode::~NetworkNode() {
  for (const auto& op : ops.vec()) {
    auto* n = opNode(op);
    if (n != nullptr && n->network == this) n->network = nullptr;
  }
  for (auto& [node, v] : bound_values)
    if (valueNode(v)->network == this) valueNode(v)->network = nullptr;
}

Object* NetworkNode::cloneNode(int64_t depth) const {
  auto* copy = static_cast<NetworkNode*>(NodeBase::cloneNode(depth));
  if (depth > 1) copy->bindAll();
  return copy;
}

void NetworkNode::bindOp(OperationNode* op) {
  op->network = this;
  if (op->op_id >= 0) {
    op_ids[op->op_id] = Operation(op);
    next_op_id = std::max(next_op_id, idAfter(op->op_id));
  }
  for (const auto& v : op->outputs.vec())
    if (v.defined()) bindValue(v);
  for (const auto& v : op->inputs.vec())
    if (v.defined() && v.isInstance<Params>()) bindValue(v);
}

void NetworkNode::bindValue(const Value& v) {
  auto* vn = valueNode(v);
  // Values already held by another network (shared with a copy) are not taken over.
  if (vn->network != nullptr && vn->network != this) return;
  vn->network = this;
  bound_values[vn] = v;
  if (vn->v_id >= 0) {
    value_ids[vn->v_id] = v;
    next_value_id = std::max(next_value_id, idAfter(vn->v_id));
  }
}

void NetworkNode::unbindOp(OperationNode* op) {
  if (op->network == this) op->network = nullptr;
  auto it = op_ids.find(op->op_id);
  if (it != op_ids.end() && it->second.get() == op) op_ids.erase(it);
  auto release = [&](const Value& v) {
    auto* vn = valueNode(v);
    if (vn->network != this) return;
    // A parameter block stays bound while another operation of this network uses it.
    for (Object* user : vn->uses) {
      auto* u = static_cast<OperationNode*>(user);
      if (u != op && u->network == this && v.isInstance<Params>()) return;
    }
    vn->network = nullptr;
    auto vit = value_ids.find(vn->v_id);
    if (vit != value_ids.end() && vit->second.get() == vn) value_ids.erase(vit);
    bound_values.erase(vn);
  };
  // Copies: releasing may drop the last other holder of a value.
  std::vector<Value> outs = op->outputs.vec();
  std::vector<Value> ins = op->inputs.vec();
  for (const auto& v : outs)
    if (v.defined()) release(v);
  for (const auto& v : ins)
    if (v.defined() && v.isInstance<Params>()) release(v);
}

void NetworkNode::bindAll() {
  std::unordered_set<Object*> seen;
  for (const auto& op : ops.vec()) {
    if (!op.defined()) throw Error("Network: an operation of the list is undefined");
    if (!seen.insert(op.get()).second) throw Error("Network: an operation appears twice in the list");
    auto* n = opNode(op);
    if (n->network == nullptr) bindOp(n);
  }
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
// Queries
NetworkBase NetworkBase::Init() { return makeRef<NetworkBase, NetworkBaseNode>(); }

int64_t NetworkBase::findIndex(int64_t op_id) const {
  const auto& v = node("NetworkBase::getOpById")->ops.vec();
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i].defined() && opNode(v[i])->op_id == op_id) return static_cast<int64_t>(i);
  return -1;
}

Operation NetworkBase::operator[](int64_t index) const {
  const auto& ops = node("NetworkBase::operator[]")->ops;
  return ops[normalizeIndex(index, ops.size(), false, "NetworkBase::operator[]")];
}

Array<Value> NetworkBase::inputs() const { return node("NetworkBase::inputs")->inputs(); }
Array<Value> NetworkBase::outputs() const { return node("NetworkBase::outputs")->outputs(); }

Operation NetworkBase::getOpById(int64_t op_id) const {
  int64_t i = findIndex(op_id);
  NORVIK_CHECK(i >= 0, "NetworkBase::getOpById: no operation with op_id {}", op_id);
  return get()->ops[i];
}

Array<Operation> NetworkBase::getOpsById(const Array<int64_t>& op_ids) const {
  std::vector<Operation> out;
  for (int64_t id : op_ids.vec()) out.push_back(getOpById(id));
  return Array<Operation>(std::move(out));
}

Value NetworkBase::getValueById(int64_t v_id) const {
  for (const auto& op : node("NetworkBase::getValueById")->ops.vec()) {
    if (!op.defined()) continue;
    for (const auto& v : opNode(op)->outputs.vec())
      if (v.defined() && v->v_id == v_id) return v;
    for (const auto& v : opNode(op)->inputs.vec())
      if (v.defined() && v->v_id == v_id) return v;
  }
  NORVIK_CHECK(false, "NetworkBase::getValueById: no value with v_id {}", v_id);
  return Value();
}

Array<Value> NetworkBase::getValuesById(const Array<int64_t>& v_ids) const {
  std::vector<Value> out;
  for (int64_t id : v_ids.vec()) out.push_back(getValueById(id));
  return Array<Value>(std::move(out));
}

bool NetworkBase::containsValueById(int64_t v_id) const {
  for (const auto& op : node("NetworkBase::containsValueById")->ops.vec()) {
    if (!op.defined()) continue;
    for (const auto& v : opNode(op)->outputs.vec())
      if (v.defined() && v->v_id == v_id) return true;
    for (const auto& v : opNode(op)->inputs.vec())
      if (v.defined() && v->v_id == v_id) return true;
  }
  return false;
}

Array<Operation> NetworkBase::getUsesOpByValueId(int64_t v_id) const {
  Value v = getValueById(v_id);
  std::vector<Operation> out;
  for (const auto& op : get()->ops.vec()) {
    if (!op.defined()) continue;
    for (const auto& in : opNode(op)->inputs.vec()) {
      if (in.same_as(v)) {
        out.push_back(op);
        break;
      }
    }
  }
  return Array<Operation>(std::move(out));
}

uint64_t NetworkBase::getUsesNumByValueId(int64_t v_id) const {
  return static_cast<uint64_t>(getUsesOpByValueId(v_id).size());
}

int64_t NetworkBase::getOpIndexById(int64_t op_id) const {
  int64_t i = findIndex(op_id);
  NORVIK_CHECK(i >= 0, "NetworkBase::getOpIndexById: no operation with op_id {}", op_id);
  return i;
}

Operation NetworkBase::getPreOpById(int64_t op_id) const {
  int64_t i = getOpIndexById(op_id);
  return i > 0 ? get()->ops[i - 1] : Operation();
}

Operation NetworkBase::getNextOpById(int64_t op_id) const {
  int64_t i = getOpIndexById(op_id);
  return i + 1 < get()->ops.size() ? get()->ops[i + 1] : Operation();
}

namespace {

// Positions of the operations of a list, for sorting by execution order.
std::unordered_map<const Object*, int64_t> positions(const Array<Operation>& ops) {
  std::unordered_map<const Object*, int64_t> pos;
  const auto& v = ops.vec();
  for (size_t i = 0; i < v.size(); ++i) pos.emplace(v[i].get(), static_cast<int64_t>(i));
  return pos;
}

void sortByPosition(std::vector<Operation>& list, const Array<Operation>& ops) {
  auto pos = positions(ops);
  std::stable_sort(list.begin(), list.end(),
                   [&](const Operation& a, const Operation& b) { return pos[a.get()] < pos[b.get()]; });
}

}  // namespace

Array<Operation> NetworkBase::getProducersByOpId(int64_t op_id, bool sorted) const {
  Operation op = getOpById(op_id);
  auto pos = positions(get()->ops);
  std::vector<Operation> out;
  for (const auto& v : opNode(op)->inputs.vec()) {
    if (!v.defined()) continue;
    Object* p = valueNode(v)->producer;
    if (p == nullptr || pos.count(p) == 0) continue;
    if (std::none_of(out.begin(), out.end(), [&](const Operation& o) { return o.get() == p; })) out.emplace_back(p);
  }
  if (sorted) sortByPosition(out, get()->ops);
  return Array<Operation>(std::move(out));
}

Array<Operation> NetworkBase::getConsumersByOpId(int64_t op_id, bool sorted) const {
  Operation op = getOpById(op_id);
  auto pos = positions(get()->ops);
  std::vector<Operation> out;
  for (const auto& v : opNode(op)->outputs.vec()) {
    if (!v.defined()) continue;
    for (Object* u : valueNode(v)->uses) {
      if (pos.count(u) == 0) continue;
      if (std::none_of(out.begin(), out.end(), [&](const Operation& o) { return o.get() == u; })) out.emplace_back(u);
    }
  }
  if (sorted) sortByPosition(out, get()->ops);
  return Array<Operation>(std::move(out));
}

// ---------------------------------------------------------------------------------------
// Views
NetworkView NetworkBase::makeView(const std::vector<Operation>& chosen) const {
  auto* self = node("NetworkBase::view");
  auto view = makeRef<NetworkView, NetworkViewNode>();
  auto* vn = view.get();
  vn->ai_target = self->ai_target;
  if (isInstance<Network>()) {
    vn->network = Network(self);
  } else if (isInstance<NetworkView>()) {
    vn->network = static_cast<NetworkViewNode*>(self)->network;
  }
  // Keep the network's execution order.
  std::vector<Operation> ordered = chosen;
  sortByPosition(ordered, self->ops);
  std::unordered_set<const Object*> inside;
  for (const auto& op : ordered) inside.insert(op.get());

  std::vector<Value> ins, outs;
  auto addOnce = [](std::vector<Value>& list, const Value& v) {
    if (std::none_of(list.begin(), list.end(), [&](const Value& x) { return x.same_as(v); })) list.push_back(v);
  };
  // Inputs: values used inside the view and made outside it (parameter blocks excluded),
  // plus the outputs of Input operations of the view.
  // Outputs: values made inside the view and used outside it or by an Output operation,
  // or used by nothing at all.
  for (const auto& op : ordered) {
    auto* n = opNode(op);
    if (isInputOp(n))
      for (const auto& v : n->outputs.vec()) addOnce(ins, v);
    for (const auto& v : n->inputs.vec()) {
      if (!v.defined() || v.isInstance<Params>()) continue;
      if (inside.count(valueNode(v)->producer) == 0) addOnce(ins, v);
    }
  }
  for (const auto& op : ordered) {
    auto* n = opNode(op);
    if (isOutputOp(n)) {
      for (const auto& v : n->inputs.vec()) addOnce(outs, v);
      continue;
    }
    for (const auto& v : n->outputs.vec()) {
      if (!v.defined()) continue;
      const auto& uses = valueNode(v)->uses;
      bool used_outside = uses.empty();
      for (Object* u : uses) {
        if (inside.count(u) == 0 || isOutputOp(u)) used_outside = true;
      }
      if (used_outside) addOnce(outs, v);
    }
  }
  vn->ops = Array<Operation>(std::move(ordered));
  vn->view_inputs = Array<Value>(std::move(ins));
  vn->view_outputs = Array<Value>(std::move(outs));
  return view;
}

NetworkView NetworkBase::view(const Array<Operation>& ops) const {
  auto* self = node("NetworkBase::view");
  auto pos = positions(self->ops);
  std::vector<Operation> chosen;
  std::unordered_set<const Object*> seen;
  for (const auto& op : ops.vec()) {
    NORVIK_CHECK(op.defined() && pos.count(op.get()) != 0, "NetworkBase::view: the operation is not in the network");
    if (seen.insert(op.get()).second) chosen.push_back(op);
  }
  return makeView(chosen);
}

NetworkView NetworkBase::view(const std::vector<int64_t>& op_ids) const {
  std::vector<Operation> chosen;
  std::unordered_set<const Object*> seen;
  for (int64_t id : op_ids) {
    Operation op = getOpById(id);
    if (seen.insert(op.get()).second) chosen.push_back(op);
  }
  return makeView(chosen);
}

NetworkView NetworkBase::viewExcept(const std::vector<int64_t>& op_ids) const {
  auto* self = node("NetworkBase::viewExcept");
  std::unordered_set<const Object*> excluded;
  for (int64_t id : op_ids) excluded.insert(getOpById(id).get());
  std::vector<Operation> chosen;
  for (const auto& op : self->ops.vec())
    if (excluded.count(op.get()) == 0) chosen.push_back(op);
  return makeView(chosen);
}

NetworkView NetworkBase::view(int64_t start_index, int64_t end_index) const {
  const auto& ops = node("NetworkBase::view")->ops;
  int64_t n = ops.size();
  int64_t s = normalizeIndex(start_index, n, true, "NetworkBase::view");
  int64_t e = normalizeIndex(end_index, n, true, "NetworkBase::view");
  NORVIK_CHECK(s <= e, "NetworkBase::view: start {} lies after end {}", start_index, end_index);
  return makeView(std::vector<Operation>(ops.vec().begin() + s, ops.vec().begin() + e));
}

NetworkView NetworkBase::viewByOpId(int64_t start_op_id, int64_t end_op_id) const {
  int64_t s = getOpIndexById(start_op_id);
  int64_t e = getOpIndexById(end_op_id);
  NORVIK_CHECK(s <= e, "NetworkBase::viewByOpId: operation {} comes after operation {}", start_op_id, end_op_id);
  const auto& v = get()->ops.vec();
  return makeView(std::vector<Operation>(v.begin() + s, v.begin() + e + 1));
}

NetworkView NetworkBase::view(int64_t start_index) const {
  int64_t n = node("NetworkBase::view")->ops.size();
  return view(start_index, n);
}

NetworkView NetworkBase::view(const std::function<bool(const Operation&)>& judge) const {
  // The walk goes over a copy: the judge may edit the network.
  std::vector<Operation> all = node("NetworkBase::view")->ops.vec();
  std::vector<Operation> chosen;
  for (const auto& op : all)
    if (judge(op)) chosen.push_back(op);
  return makeView(chosen);
}

NetworkBase& NetworkBase::setAITarget(const CompileTarget& ai_target) {
  NORVIK_CHECK(ai_target.defined(), "NetworkBase::setAITarget: undefined target");
  node("NetworkBase::setAITarget")->ai_target = ai_target;
  return *this;
}

NetworkView NetworkView::Init() { return makeRef<NetworkView, NetworkViewNode>(); }

NetworkView NetworkView::Of(const Network& network) {
  if (!network.defined()) return NetworkView();
  return network.view(static_cast<int64_t>(0));
}

Network NetworkView::network() const { return node("NetworkView::network")->network; }

NetworkView& NetworkView::setOutputsOrderByValueIds(const std::vector<int64_t>& v_ids) {
  auto* n = node("NetworkView::setOutputsOrderByValueIds");
  const auto& now = n->view_outputs.vec();
  NORVIK_CHECK(v_ids.size() == now.size(), "NetworkView::setOutputsOrderByValueIds: {} ids for {} outputs",
               v_ids.size(), now.size());
  std::vector<Value> ordered;
  std::vector<bool> taken(now.size(), false);
  for (int64_t id : v_ids) {
    bool found = false;
    for (size_t i = 0; i < now.size(); ++i) {
      if (!taken[i] && now[i].defined() && now[i]->v_id == id) {
        taken[i] = true;
        ordered.push_back(now[i]);
        found = true;
        break;
      }
    }
    NORVIK_CHECK(found, "NetworkView::setOutputsOrderByValueIds: {} is not the id of an output of the view", id);
  }
  n->view_outputs = Array<Value>(std::move(ordered));
  return *this;
}

Network NetworkView::toNetwork() const {
  auto* vn = node("NetworkView::toNetwork");
  Network out = Network::Init();
  auto* nn = out.get();
  if (vn->network.defined()) {
    auto* src = vn->network.get();
    nn->name = src->name;
    nn->framework_kind = src->framework_kind;
    nn->framework_version = src->framework_version;
    nn->norvik_gorn_version = src->norvik_gorn_version;
    nn->norvik_version = src->norvik_version;
    nn->swap_mode = src->swap_mode;
    nn->llm_mode = src->llm_mode;
    nn->tags = Map(src->tags.items().empty() ? Map() : Map(new MapNode(*src->tags.get())));
  }
  nn->ai_target = vn->ai_target;

  // Every value gets a copy (same id, name and types); parameter blocks copy their data.
  std::unordered_map<const Object*, Value> copies;
  auto copyOf = [&](const Value& v) -> Value {
    if (!v.defined()) return v;
    auto it = copies.find(v.get());
    if (it != copies.end()) return it->second;
    Value c(v->cloneNode(1));
    copies.emplace(v.get(), c);
    return c;
  };

  std::vector<Operation> ops = vn->ops.vec();
  bool has_input = !ops.empty() && isInputOp(ops.front().get());
  std::vector<Value> missing_inputs;
  for (const auto& v : vn->view_inputs.vec()) {
    Object* p = v.defined() ? valueNode(v)->producer : nullptr;
    bool made_by_view_input = has_input && p == ops.front().get();
    if (!made_by_view_input) missing_inputs.push_back(v);
  }
  if (!missing_inputs.empty()) {
    NORVIK_CHECK(!has_input, "NetworkView::toNetwork: the view has an Input operation and further inputs");
    Operation input(ReflectionTable::Global().createInitObject(kInputKey).get());
    std::vector<Value> outs;
    for (const auto& v : missing_inputs) outs.push_back(copyOf(v));
    input.setOutputs(Array<Value>(std::move(outs)));
    out.addOp(input);
  }
  for (const auto& op : ops) {
    Operation c(op->cloneNode(1));
    std::vector<Value> ins, outs;
    for (const auto& v : opNode(op)->inputs.vec()) ins.push_back(copyOf(v));
    for (const auto& v : opNode(op)->outputs.vec()) outs.push_back(copyOf(v));
    // A copy of an operation shares its lists; give it its own before binding.
    c.setOutputs(Array<Value>(std::move(outs)));
    c.setInputs(Array<Value>(std::move(ins)));
    out.addOp(c);
  }
  bool has_output = !ops.empty() && isOutputOp(ops.back().get());
  if (!has_output && !vn->view_outputs.empty()) {
    Operation output(ReflectionTable::Global().createInitObject(kOutputKey).get());
    std::vector<Value> ins;
    for (const auto& v : vn->view_outputs.vec()) ins.push_back(copyOf(v));
    output.setInputs(Array<Value>(std::move(ins)));
    out.addOp(output);
  }
  return out;
}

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
