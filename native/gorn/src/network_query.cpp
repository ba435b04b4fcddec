// Network queries: operations and values by id and index, neighbours, and views.

#include <algorithm>
#include <unordered_set>

#include "network_impl.h"
#include "norvik/gorn/prefetch.h"

namespace norvik::gorn {

using namespace network_impl;

// ---------------------------------------------------------------------------------------
// Queries
NetworkBase NetworkBase::Init() { return makeRef<NetworkBase, NetworkBaseNode>(); }

// Returns null when no operation has the id. A network answers through its own findOp lookup, and
// any other node scans its operation list.
OperationNode* NetworkBase::findOp(int64_t op_id) const {
  auto* self = node("NetworkBase::getOpById");
  if (isInstance<Network>()) return static_cast<NetworkNode*>(self)->findOp(op_id);
  // A view holds a selection of another network's operations: it is searched.
  for (const auto& op : self->ops.vec())
    if (op.defined() && opNode(op)->op_id == op_id) return opNode(op);
  return nullptr;
}

// Raises with the caller's name when findOp finds nothing, so callers always get a non-null node
// back.
OperationNode* NetworkBase::requireOp(int64_t op_id, const char* where) const {
  OperationNode* n = findOp(op_id);
  NORVIK_CHECK(n != nullptr, "{}: no operation with op_id {}", where, op_id);
  return n;
}

namespace {

// The position of an operation of the network or view `net` in its execution order.
int64_t positionIn(const NetworkBaseNode* net, const OperationNode* op) {
  // Only an operation bound to `net` itself takes the network's indexOf path. Any other is found
  // by a linear scan of the list, and -1 means it is not there.
  if (op->network == net) return static_cast<const NetworkNode*>(net)->indexOf(op);
  const auto& v = net->ops.vec();
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i].get() == op) return static_cast<int64_t>(i);
  return -1;
}

// A key ordering the operations of `net` as they run: the slot in a network (O(1), holes
// left by removals kept), the position in a view; -1 for an operation not in it.
int64_t orderIn(const NetworkBaseNode* net, const OperationNode* op) {
  // The slot may skip numbers, so this key only compares operations and must not be used as an
  // index into the list.
  if (op->network == net) return static_cast<const NetworkNode*>(net)->orderOf(op);
  return positionIn(net, op);
}

}  // namespace

// A negative index counts from the end. With 5 operations, -1 gives 4, and 5 raises IndexError
// because the end is not allowed here.
Operation NetworkBase::operator[](int64_t index) const {
  const auto& ops = node("NetworkBase::operator[]")->ops;
  return ops[normalizeIndex(index, ops.size(), false, "NetworkBase::operator[]")];
}

Array<Value> NetworkBase::inputs() const { return node("NetworkBase::inputs")->inputs(); }
Array<Value> NetworkBase::outputs() const { return node("NetworkBase::outputs")->outputs(); }

// requireOp raises for an unknown id, so the result is always a defined operation.
Operation NetworkBase::getOpById(int64_t op_id) const {
  return Operation(requireOp(op_id, "NetworkBase::getOpById"));
}

// Keeps the order of the ids and returns a repeated id twice. The first unknown id raises, and
// nothing is returned.
Array<Operation> NetworkBase::getOpsById(const Array<int64_t>& op_ids) const {
  std::vector<Operation> out;
  for (int64_t id : op_ids.vec()) out.push_back(getOpById(id));
  return Array<Operation>(std::move(out));
}

// A network uses its own findValue. Any other node scans the outputs and then the inputs of each
// operation, so values made outside the view but read inside it are found too.
Value NetworkBase::getValueById(int64_t v_id) const {
  auto* self = node("NetworkBase::getValueById");
  if (isInstance<Network>()) {
    if (ValueNode* v = static_cast<NetworkNode*>(self)->findValue(v_id)) return Value(v);
  } else {
    for (const auto& op : self->ops.vec()) {
      if (!op.defined()) continue;
      for (const auto& v : opNode(op)->outputs.vec())
        if (v.defined() && v->v_id == v_id) return v;
      for (const auto& v : opNode(op)->inputs.vec())
        if (v.defined() && v->v_id == v_id) return v;
    }
  }
  // The check always fails here, so it raises. The return below only satisfies the compiler.
  NORVIK_CHECK(false, "NetworkBase::getValueById: no value with v_id {}", v_id);
  return Value();
}

Array<Value> NetworkBase::getValuesById(const Array<int64_t>& v_ids) const {
  std::vector<Value> out;
  for (int64_t id : v_ids.vec()) out.push_back(getValueById(id));
  return Array<Value>(std::move(out));
}

// Searches the same way as getValueById, but answers false where that would raise.
bool NetworkBase::containsValueById(int64_t v_id) const {
  auto* self = node("NetworkBase::containsValueById");
  if (isInstance<Network>()) return static_cast<NetworkNode*>(self)->findValue(v_id) != nullptr;
  for (const auto& op : self->ops.vec()) {
    if (!op.defined()) continue;
    for (const auto& v : opNode(op)->outputs.vec())
      if (v.defined() && v->v_id == v_id) return true;
    for (const auto& v : opNode(op)->inputs.vec())
      if (v.defined() && v->v_id == v_id) return true;
  }
  return false;
}

// The operations of this network or view that use the value, each once, in execution
// order: from the value's use list, O(uses log uses) in a network.
Array<Operation> NetworkBase::getUsesOpByValueId(int64_t v_id) const {
  // Raises when the id is unknown here, before any use is examined.
  Value v = getValueById(v_id);
  auto* self = get();
  std::vector<std::pair<int64_t, OperationNode*>> users;
  for (const ValueUse& use : valueNode(v)->uses) {
    auto* u = static_cast<OperationNode*>(use.op);
    // In a network, only uses by operations bound to it count, keyed by slot. In any other node,
    // orderIn gives the position in the list, or -1 for an operation outside it.
    int64_t at = u->network == self || !isInstance<Network>() ? orderIn(self, u) : -1;
    if (at >= 0) users.emplace_back(at, u);
  }
  // Sorting by (order, node) puts the pairs from one operation side by side, so unique can drop
  // them. For example, an operation at slot 4 reading the value at inputs 0 and 2 yields two equal
  // (4, op) pairs, and one is kept.
  std::sort(users.begin(), users.end());
  users.erase(std::unique(users.begin(), users.end()), users.end());
  std::vector<Operation> out;
  out.reserve(users.size());
  for (const auto& [at, u] : users) out.emplace_back(u);
  return Array<Operation>(std::move(out));
}

// Counts distinct operations, not input slots: the example above counts as 1.
uint64_t NetworkBase::getUsesNumByValueId(int64_t v_id) const {
  return static_cast<uint64_t>(getUsesOpByValueId(v_id).size());
}

// Gives a position in the list, not a slot, so the result can index `ops` directly.
int64_t NetworkBase::getOpIndexById(int64_t op_id) const {
  return positionIn(get(), requireOp(op_id, "NetworkBase::getOpIndexById"));
}

// The first operation has no predecessor, so an undefined Operation is returned. In a view, both
// the index and the neighbour come from the view's own list.
Operation NetworkBase::getPreOpById(int64_t op_id) const {
  int64_t i = getOpIndexById(op_id);
  return i > 0 ? get()->ops[i - 1] : Operation();
}

// The last operation has no successor, so an undefined Operation is returned.
Operation NetworkBase::getNextOpById(int64_t op_id) const {
  int64_t i = getOpIndexById(op_id);
  return i + 1 < get()->ops.size() ? get()->ops[i + 1] : Operation();
}

namespace {

// Adds each operation once, keeping the order of first appearance; with `sorted`, orders
// them by position in `net`. O(k log k) for k operations.
Array<Operation> distinctOps(const NetworkBaseNode* net, std::vector<OperationNode*> found, bool sorted) {
  // `seen` drops repeats before they get a key, and operations outside `net` (orderIn -1) are
  // skipped. Without `sorted`, the key is the running count, which keeps the order of first
  // appearance. Keys are never equal because each node enters once.
  std::vector<std::pair<int64_t, OperationNode*>> keyed;
  std::unordered_set<const OperationNode*> seen;
  for (OperationNode* n : found) {
    if (!seen.insert(n).second) continue;
    int64_t at = orderIn(net, n);
    if (at < 0) continue;
    keyed.emplace_back(sorted ? at : static_cast<int64_t>(keyed.size()), n);
  }
  if (sorted) std::sort(keyed.begin(), keyed.end());
  std::vector<Operation> out;
  out.reserve(keyed.size());
  for (const auto& [at, n] : keyed) out.emplace_back(n);
  return Array<Operation>(std::move(out));
}

}  // namespace

// Inputs with no producer are skipped. Producers outside a view are dropped by distinctOps.
Array<Operation> NetworkBase::getProducersByOpId(int64_t op_id, bool sorted) const {
  OperationNode* op = requireOp(op_id, "NetworkBase::getProducersByOpId");
  std::vector<OperationNode*> found;
  for (const auto& v : op->inputs.vec())
    if (v.defined() && valueNode(v)->producer != nullptr) found.push_back(static_cast<OperationNode*>(valueNode(v)->producer));
  return distinctOps(get(), std::move(found), sorted);
}

// Collects every use of every defined output. distinctOps then removes repeats and users that lie
// outside this network or view.
Array<Operation> NetworkBase::getConsumersByOpId(int64_t op_id, bool sorted) const {
  OperationNode* op = requireOp(op_id, "NetworkBase::getConsumersByOpId");
  std::vector<OperationNode*> found;
  for (const auto& v : op->outputs.vec())
    if (v.defined())
      for (const ValueUse& use : valueNode(v)->uses) found.push_back(static_cast<OperationNode*>(use.op));
  return distinctOps(get(), std::move(found), sorted);
}

// ---------------------------------------------------------------------------------------
// Views
NetworkView NetworkBase::makeView(std::vector<Operation> ordered, bool in_order) const {
  // Builds a view over `ordered`, whose entries must already be free of repeats, and works out its
  // inputs and outputs from the use lists.
  auto* self = node("NetworkBase::view");
  auto view = makeRef<NetworkView, NetworkViewNode>();
  auto* vn = view.get();
  vn->ai_target = self->ai_target;
  // A view of a view points at the same underlying network. Any other base leaves `network`
  // undefined, which makes `net` null below, and then every use counts.
  if (isInstance<Network>()) {
    vn->network = Network(self);
  } else if (isInstance<NetworkView>()) {
    vn->network = static_cast<NetworkViewNode*>(self)->network;
  }
  // Keep the network's execution order.
  if (!in_order) sortByPosition(ordered, self->ops);
  // Membership by binary search in one sorted array: no node per operation.
  std::vector<const Object*> inside_nodes;
  inside_nodes.reserve(ordered.size());
  for (const auto& op : ordered) inside_nodes.push_back(op.get());
  // Sorted once, so each membership test is a binary search. A value with no producer is never
  // found, so it counts as made outside the view.
  std::sort(inside_nodes.begin(), inside_nodes.end(), std::less<const Object*>());
  auto inside = [&](const Object* n) {
    return std::binary_search(inside_nodes.begin(), inside_nodes.end(), n, std::less<const Object*>());
  };

  std::vector<Value> ins, outs;
  auto addOnce = [](std::vector<Value>& list, const Value& v) {
    if (std::none_of(list.begin(), list.end(), [&](const Value& x) { return x.same_as(v); })) list.push_back(v);
  };
  // Inputs: values used inside the view and made outside it (parameter blocks excluded),
  // plus the outputs of Input operations of the view.
  // Outputs: in a view of the whole network that declares outputs (Output operations),
  // those, in the network's order. Otherwise the values made inside the view and used
  // outside it or by an Output operation, or used by nothing at all (an input of the
  // network that nothing reads excepted), in execution order. Only operations of the
  // network count as uses.
  for (size_t k = 0; k < ordered.size(); ++k) {
    PrefetchOperations(ordered, k, false, 3);
    auto* n = opNode(ordered[k]);
    if (isInputOp(n))
      for (const auto& v : n->outputs.vec()) addOnce(ins, v);
    for (const auto& v : n->inputs.vec()) {
      if (!v.defined() || v.isInstance<Params>()) continue;
      // For example, in a view of B and C where C reads an output of A, that output becomes an
      // input of the view.
      if (!inside(valueNode(v)->producer)) addOnce(ins, v);
    }
  }
  const NetworkNode* net = vn->network.get();
  // The counts match and every operation is bound to `net`. Since `ordered` has no repeats, this
  // means it covers the whole list.
  const bool whole = net != nullptr && static_cast<int64_t>(ordered.size()) == net->ops.size() &&
                     std::all_of(ordered.begin(), ordered.end(),
                                 [&](const Operation& op) { return opNode(op)->network == net; });
  const Array<Value> declared = whole ? net->outputs() : Array<Value>();
  for (const auto& v : declared.vec()) addOnce(outs, v);
  // When declared outputs exist, the loop condition is false from the start, and no value is
  // derived from the uses.
  for (size_t k = 0; declared.empty() && k < ordered.size(); ++k) {
    auto* n = opNode(ordered[k]);
    if (isOutputOp(n)) {
      for (const auto& v : n->inputs.vec()) addOnce(outs, v);
      continue;
    }
    for (const auto& v : n->outputs.vec()) {
      if (!v.defined()) continue;
      bool used = false, used_outside = false;
      for (Object* u : valueNode(v)->uses) {
        // Uses by operations of other networks, such as copies, are ignored when the view has a
        // network.
        if (net != nullptr && static_cast<OperationNode*>(u)->network != net) continue;
        used = true;
        // An Output operation inside the view still counts as an outside use, so the values it
        // reads become outputs.
        if (!inside(u) || isOutputOp(u)) used_outside = true;
      }
      // A value nothing reads is an output, unless an Input operation made it.
      if (used_outside || (!used && !isInputOp(n))) addOnce(outs, v);
    }
  }
  vn->ops = Array<Operation>(std::move(ordered));
  vn->view_inputs = Array<Value>(std::move(ins));
  vn->view_outputs = Array<Value>(std::move(outs));
  return view;
}

// An undefined operation, or one that is not in this list, raises. Since equal positions mean the
// same operation, comparing positions alone is enough for the sort.
NetworkView NetworkBase::view(const Array<Operation>& ops) const {
  auto* self = node("NetworkBase::view");
  // One position map checks membership and gives the order; a repeat has the position of
  // its first occurrence and is dropped after the sort.
  auto pos = positions(self->ops);
  std::vector<std::pair<int64_t, Operation>> keyed;
  keyed.reserve(static_cast<size_t>(ops.size()));
  for (const auto& op : ops.vec()) {
    auto it = op.defined() ? pos.find(op.get()) : pos.end();
    NORVIK_CHECK(it != pos.end(), "NetworkBase::view: the operation is not in the network");
    keyed.emplace_back(it->second, op);
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Operation> chosen;
  chosen.reserve(keyed.size());
  for (size_t i = 0; i < keyed.size(); ++i)
    if (i == 0 || keyed[i].first != keyed[i - 1].first) chosen.push_back(std::move(keyed[i].second));
  return makeView(std::move(chosen), true);
}

// An unknown id raises, and a repeated id is kept once. Ids may come in any order, so makeView
// sorts them into execution order.
NetworkView NetworkBase::view(const std::vector<int64_t>& op_ids) const {
  std::vector<Operation> chosen;
  std::unordered_set<const Object*> seen;
  for (int64_t id : op_ids) {
    Operation op = getOpById(id);
    if (seen.insert(op.get()).second) chosen.push_back(op);
  }
  return makeView(std::move(chosen), false);
}

// An unknown id raises. Walking the list keeps execution order, and an empty `op_ids` gives a view
// of every operation.
NetworkView NetworkBase::viewExcept(const std::vector<int64_t>& op_ids) const {
  auto* self = node("NetworkBase::viewExcept");
  std::unordered_set<const Object*> excluded;
  for (int64_t id : op_ids) excluded.insert(getOpById(id).get());
  std::vector<Operation> chosen;
  for (const auto& op : self->ops.vec())
    if (excluded.count(op.get()) == 0) chosen.push_back(op);
  return makeView(std::move(chosen), true);
}

// Covers the half-open range [s, e), and the end position is allowed. For example, with 5
// operations, view(-2, 5) gives s=3 and e=5, so operations 3 and 4. When s equals e, the view is
// empty.
NetworkView NetworkBase::view(int64_t start_index, int64_t end_index) const {
  const auto& ops = node("NetworkBase::view")->ops;
  int64_t n = ops.size();
  int64_t s = normalizeIndex(start_index, n, true, "NetworkBase::view");
  int64_t e = normalizeIndex(end_index, n, true, "NetworkBase::view");
  NORVIK_CHECK(s <= e, "NetworkBase::view: start {} lies after end {}", start_index, end_index);
  return makeView(std::vector<Operation>(ops.vec().begin() + s, ops.vec().begin() + e), true);
}

// Includes both ends, so the same id twice gives a view of one operation.
NetworkView NetworkBase::viewByOpId(int64_t start_op_id, int64_t end_op_id) const {
  int64_t s = getOpIndexById(start_op_id);
  int64_t e = getOpIndexById(end_op_id);
  NORVIK_CHECK(s <= e, "NetworkBase::viewByOpId: operation {} comes after operation {}", start_op_id, end_op_id);
  const auto& v = get()->ops.vec();
  return makeView(std::vector<Operation>(v.begin() + s, v.begin() + e + 1), true);
}

// Runs from start_index up to and including the last operation.
NetworkView NetworkBase::view(int64_t start_index) const {
  int64_t n = node("NetworkBase::view")->ops.size();
  return view(start_index, n);
}

NetworkView NetworkBase::view(const std::function<bool(const Operation&)>& judge) const {
  // The walk goes over a copy: the judge may edit the network.
  std::vector<Operation> all = arrayToVector(node("NetworkBase::view")->ops);
  std::vector<Operation> chosen;
  for (const auto& op : all)
    if (judge(op)) chosen.push_back(op);
  return makeView(std::move(chosen), false);
}

// An undefined target raises before the node is looked up.
NetworkBase& NetworkBase::setAITarget(const CompileTarget& ai_target) {
  NORVIK_CHECK(ai_target.defined(), "NetworkBase::setAITarget: undefined target");
  node("NetworkBase::setAITarget")->ai_target = ai_target;
  return *this;
}

NetworkView NetworkView::Init() { return makeRef<NetworkView, NetworkViewNode>(); }

// An undefined network gives an undefined view. Otherwise the result is a view of the whole list,
// starting at 0.
NetworkView NetworkView::Of(const Network& network) {
  if (!network.defined()) return NetworkView();
  return network.view(static_cast<int64_t>(0));
}

Network NetworkView::network() const { return node("NetworkView::network")->network; }

// The ids must be a reordering of the current output ids. The counts must match, and each id takes
// one output not yet taken.
NetworkView& NetworkView::setOutputsOrderByValueIds(const std::vector<int64_t>& v_ids) {
  auto* n = node("NetworkView::setOutputsOrderByValueIds");
  const auto& now = n->view_outputs.vec();
  NORVIK_CHECK(v_ids.size() == now.size(), "NetworkView::setOutputsOrderByValueIds: {} ids for {} outputs",
               v_ids.size(), now.size());
  std::vector<Value> ordered;
  // `taken` lets two outputs with the same id each be matched once. An id given more often than it
  // appears raises.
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
  // Assigned only after every id has matched, so a failed call leaves the outputs unchanged.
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
    // The copy gets a new MapNode built from the source tags, or an empty Map when there are none.
    nn->tags = Map(src->tags.items().empty() ? Map() : Map(new MapNode(*src->tags.get())));
  }
  nn->ai_target = vn->ai_target;

  // Every value gets a copy (same id, name and types); parameter blocks copy their data.
  std::unordered_map<const Object*, Value> copies;
  // Memoised by source node, so a value shared by several operations maps to one copy. This keeps
  // the producer and consumer links between the copies.
  auto copyOf = [&](const Value& v) -> Value {
    if (!v.defined()) return v;
    auto it = copies.find(v.get());
    if (it != copies.end()) return it->second;
    Value c(v->cloneNode(1));
    copies.emplace(v.get(), c);
    return c;
  };

  std::vector<Operation> ops = arrayToVector(vn->ops);
  // View inputs made by the view's own leading Input operation need no new Input.
  bool has_input = !ops.empty() && isInputOp(ops.front().get());
  std::vector<Value> missing_inputs;
  for (const auto& v : vn->view_inputs.vec()) {
    Object* p = v.defined() ? valueNode(v)->producer : nullptr;
    bool made_by_view_input = has_input && p == ops.front().get();
    if (!made_by_view_input) missing_inputs.push_back(v);
  }
  if (!missing_inputs.empty()) {
    // A network may hold only one Input, and only at its start, so a view with an Input and other
    // outside inputs cannot be rebuilt.
    NORVIK_CHECK(!has_input, "NetworkView::toNetwork: the view has an Input operation and further inputs");
    // The new Input is added first because addOp refuses any other first operation. Its outputs
    // are the copies of the outside inputs, so later operations find them bound.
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
    // addOp checks that every input copy is already bound, either as an output of an earlier copy
    // or of the new Input, or as a parameter block.
    out.addOp(c);
  }
  // An Output operation reading copies of the view outputs is appended, unless the view already
  // ends in one.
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

}  // namespace norvik::gorn
