/*
 * Implements the graph bookkeeping behind operations. Each OperationNode mirrors its inputs array
 * into linked_inputs_, adding itself to each input value's uses list, and it claims its output
 * values as their producer. Every Operation method that edits inputs or outputs then calls
 * syncLinks. syncLinks compares the arrays with the links and changes only what differs, so the
 * use and producer pointers stay in step with the arrays. Type inference functions live in a
 * key-indexed table behind a per-type-index atomic cache. The remaining methods are handle helpers
 * for tags, attributes, network neighbours, producers and consumers, and creation by reflection
 * name.
 */
#include "norvik/gorn/operation.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "norvik/gorn/library.h"
#include "norvik/gorn/mem_type.h"
#include "norvik/gorn/network.h"
#include "norvik/gorn/op_node.h"
#include "norvik/utils/log.h"

namespace norvik::gorn {

NORVIK_REGISTER_NODE(AttrFieldInfoNode);

// A missing key throws std::out_of_range with the same text unordered_map::at would use.
const Any& AttrInputAt(const AttrInputMap& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
  return it->second;
}

void ThrowAttrKeyMissing(const std::string& key) {
  ::norvik::detail::LogExcept guard("core/operation", 487, 1);
  guard.stream() << "Check failed: (visitor._exist) is false\n" << "attr key: " << key << " does not exist!";
  guard.raise();
}

// ---------------------------------------------------------------------------------------
// The default target and the empty tag map are shared nodes: neither can be edited in
// place (targets have no fields, the map copies on write).
OperationNode::OperationNode() : compile_target(HostTarget::Shared()), tags(Map::SharedEmpty()) {}

// linked_inputs_ and linked_outputs_ are left out of the initializer list, so they start empty and
// syncLinks builds them from scratch for the copy.
OperationNode::OperationNode(const OperationNode& other)
    : NodeBase(other),
      op_id(other.op_id),
      inputs(other.inputs),
      outputs(other.outputs),
      name(other.name),
      compile_target(other.compile_target),
      tags(other.tags) {
  // The copy uses the same inputs; the outputs keep their producer.
  syncLinks();
}

// Destruction removes this node from every input's uses list and releases each output it still
// produces, so no value keeps a pointer to a dead operation.
OperationNode::~OperationNode() { unlinkAll(); }

// The use slot's position is stored in the link so that unlinkInput can find it without searching.
void OperationNode::linkInput(size_t k, const Value& v) {
  auto& uses = v.get()->uses;
  linked_inputs_[k].value = v;
  linked_inputs_[k].use = static_cast<uint32_t>(uses.size());
  uses.push_back(ValueUse{this, static_cast<uint32_t>(k)});
}

// Removes the use of input position k in O(1): the value's last use takes its place.
void OperationNode::unlinkInput(size_t k) {
  InputLink& link = linked_inputs_[k];
  if (!link.value.defined()) return;
  auto& uses = link.value.get()->uses;
  // Example: uses = [A:0, B:1, C:0] and this link sits at slot 0. C:0 moves into slot 0, C's link
  // for input 0 is told it now lives at slot 0, and the tail is popped. When this link is itself
  // the last slot, it overwrites itself before the pop.
  const ValueUse last = uses.back();
  uses[link.use] = last;
  static_cast<OperationNode*>(last.op)->linked_inputs_[last.input].use = link.use;
  uses.pop_back();
  // Releasing the value marks this position as unlinked, so a second call returns early.
  link.value.release();
}

void OperationNode::unlinkAll() {
  for (size_t k = 0; k < linked_inputs_.size(); ++k) unlinkInput(k);
  // Only outputs still produced by this node are released; an output that another operation has
  // taken over is left alone.
  for (size_t i = 0; i < linked_outputs_.size(); ++i)
    if (linked_outputs_[i].get()->producer == this) linked_outputs_[i].unbindProducer();
  linked_inputs_.clear();
  linked_outputs_.clear();
}

// The inputs array is kept. While the flag is set, syncLinks maintains only outputs, and
// attachInputs relinks everything.
void OperationNode::detachInputs() {
  inputs_detached_ = true;
  for (size_t k = 0; k < linked_inputs_.size(); ++k) unlinkInput(k);
  linked_inputs_.clear();
}

void OperationNode::attachInputs() {
  if (!inputs_detached_) return;
  inputs_detached_ = false;
  syncLinks();
}

void OperationNode::syncLinks() {
  const auto& ins = inputs.vec();
  if (!inputs_detached_) {
    // The links grow first, so every old and new position is visited. Positions past the new input
    // count compare against nullptr, get unlinked, and are then trimmed by the resize below.
    if (linked_inputs_.size() < ins.size()) linked_inputs_.resize(ins.size());
    for (size_t k = 0; k < linked_inputs_.size(); ++k) {
      Object* want = k < ins.size() ? ins[k].get() : nullptr;
      // Unchanged positions are skipped. Example: inputs [a, b] becoming [a, c] leaves a alone,
      // unlinks b at position 1 and links c there.
      if (linked_inputs_[k].value.get() == want) continue;
      unlinkInput(k);
      if (want != nullptr) linkInput(k, ins[k]);
    }
    linked_inputs_.resize(ins.size());
  }

  // An output is claimed when no other operation produces it (a copy of an operation
  // shares its outputs but does not take them over).
  const auto& outs = outputs.vec();
  // Fast path: nothing changes when the same values are linked in the same order, each already
  // bound to this node at its own index.
  bool same = outs.size() == linked_outputs_.size();
  for (size_t i = 0; same && i < outs.size(); ++i)
    same = outs[i].same_as(linked_outputs_[i]) && outs[i].get()->producer == this && outs[i].get()->index == i;
  if (same) return;
  SmallVector<Value, 1> now_outputs;
  for (size_t i = 0; i < outs.size(); ++i) {
    const Value& v = outs[i];
    if (!v.defined()) continue;
    Object* producer = v.get()->producer;
    // The index bound is the position in outputs, counting undefined entries. Outputs produced by
    // another operation are not claimed.
    if (producer == nullptr || producer == this) {
      const_cast<Value&>(v).bindProducer(this, i);
      now_outputs.push_back(v);
    }
  }
  // Any value claimed before that is no longer an output loses this node as its producer.
  for (size_t i = 0; i < linked_outputs_.size(); ++i) {
    Value& v = linked_outputs_[i];
    bool kept = false;
    for (size_t j = 0; j < now_outputs.size() && !kept; ++j) kept = now_outputs[j].same_as(v);
    if (!kept && v.get()->producer == this) v.unbindProducer();
  }
  linked_outputs_ = std::move(now_outputs);
}

void OperationNode::accept(AttrVisitor& visitor) {
  NodeBase::accept(visitor);
  // A read-only visitor leaves the node untouched. A writing visitor may have replaced inputs or
  // outputs, so the links are brought back in line.
  if (!visitor.readOnly()) syncLinks();
}

bool OperationNode::hasAttr(const std::string&, const Any&) const { return false; }
Any OperationNode::getAttr(const std::string&) const { return Any(); }
AttrMap OperationNode::attrs() const { return {}; }
// The values are gathered through visitParamsAttrs with a callback that appends to out; the base
// visits nothing, so it returns an empty array.
Array<Params> OperationNode::paramsAttrs(bool is_defined) const {
  Array<Params> out;
  visitParamsAttrs(
      is_defined, [](const Params& p, void* list) { static_cast<Array<Params>*>(list)->push_back(p); }, &out);
  return out;
}
void OperationNode::visitParamsAttrs(bool, ParamsVisitor, void*) const {}
// The base node has no attributes, so setting or checking any key throws.
void OperationNode::setAttr(const std::string& key, const Any&) { ThrowAttrKeyMissing(key); }
void OperationNode::checkAttr(const std::string& key, const Any&) const { ThrowAttrKeyMissing(key); }
void OperationNode::setAttrs(const AttrInputMap&) {}
Array<AttrFieldInfo> OperationNode::attrFieldInfos() const { return Array<AttrFieldInfo>(); }
void OperationNode::checkBound() const {}
void OperationNode::checkNull() const {}
void OperationNode::validate() const {}
bool OperationNode::isActivate() const { return false; }

// ---------------------------------------------------------------------------------------
namespace {

std::mutex g_infer_mutex;

std::unordered_map<std::string, TypeInferFunc>& inferTable() {
  static auto* table = new std::unordered_map<std::string, TypeInferFunc>();
  return *table;
}

// The functions by node type index, resolved by key on the first look-up of a class:
// 0 unresolved, 1 none registered, otherwise the function. Written under the mutex; a
// registration makes every entry unresolved again.
constexpr uintptr_t kUnresolved = 0, kNoInfer = 1;
std::atomic<uintptr_t> g_infer_by_index[TypeRegistry::kMaxTypes];

// Makes `dst` hold the values of `src` as an array of its own: the node's array is filled
// in place when nothing else holds it and it has room, otherwise it gets a new one (never
// the caller's, so that later edits of either leave the other).
void assignValues(Array<Value>& dst, const Array<Value>& src) {
  // When src is dst's own array, clearing in place would empty src as well, so that case always
  // takes the copy path.
  if (src.get() != dst.get() && dst.unique() && dst.capacity() >= static_cast<size_t>(src.size())) {
    dst.clear();
    for (const auto& v : src) dst.push_back(v);
  } else {
    dst = Array<Value>(src.vec());
  }
}

// Where the library's node of `op` is read, for the undefined-handle message.
OperationNode* nodeOf(const Operation& op, const char* where) { return op.node(where); }

}  // namespace

void RegisterTypeInfer(std::string_view type_key, TypeInferFunc func) {
  std::lock_guard<std::mutex> lock(g_infer_mutex);
  inferTable()[std::string(type_key)] = func;
  // The cache is keyed by index, not by key, so every slot is reset; each class resolves again on
  // its next lookup.
  for (auto& entry : g_infer_by_index) entry.store(kUnresolved, std::memory_order_relaxed);
}

TypeInferFunc FindTypeInfer(uint32_t type_index) {
  // Indices beyond the cache size skip it and search by name on every call.
  if (type_index >= TypeRegistry::kMaxTypes) return FindTypeInfer(TypeRegistry::Name(type_index));
  uintptr_t known = g_infer_by_index[type_index].load(std::memory_order_acquire);
  if (known == kUnresolved) {
    std::lock_guard<std::mutex> lock(g_infer_mutex);
    auto it = inferTable().find(std::string(TypeRegistry::Name(type_index)));
    // A registered null function is cached as kNoInfer, the same as having no entry. Later lookups
    // for this index then cost one atomic load and take no lock.
    known = it == inferTable().end() || it->second == nullptr ? kNoInfer : reinterpret_cast<uintptr_t>(it->second);
    g_infer_by_index[type_index].store(known, std::memory_order_release);
  }
  return known == kNoInfer ? nullptr : reinterpret_cast<TypeInferFunc>(known);
}

TypeInferFunc FindTypeInfer(std::string_view type_key) {
  std::lock_guard<std::mutex> lock(g_infer_mutex);
  auto it = inferTable().find(std::string(type_key));
  return it == inferTable().end() ? nullptr : it->second;
}


Operation ProducerOf(const Value& v) {
  // A value with no producer yields an undefined Operation.
  Object* p = v.node("Value::op")->producer;
  return Operation(p);
}

Array<Operation> UsesOf(const Value& v) {
  std::vector<Operation> out;
  // There is one entry per use, so an operation that reads the value at two input positions
  // appears twice.
  for (Object* u : v.node("Value::getUsesOp")->uses) out.emplace_back(u);
  return Array<Operation>(std::move(out));
}

// ---------------------------------------------------------------------------------------
Array<Value> Operation::nonParamsInputs() const {
  std::vector<Value> out;
  for (const auto& v : nodeOf(*this, "Operation::nonParamsInputs")->inputs)
    if (!v.isInstance<Params>()) out.push_back(v);
  return Array<Value>(std::move(out));
}

Array<Params> Operation::paramsInputs() const {
  std::vector<Params> out;
  for (const auto& v : nodeOf(*this, "Operation::paramsInputs")->inputs)
    if (v.isInstance<Params>()) out.push_back(downcastRef<Params>(v));
  return Array<Params>(std::move(out));
}

Value Operation::operator[](int64_t index) const { return nodeOf(*this, "Operation::operator[]")->outputs[index]; }

Operation& Operation::setCompileTarget(const CompileTarget& target) {
  nodeOf(*this, "Operation::setCompileTarget")->compile_target = target;
  return *this;
}

Operation& Operation::setTag(const std::string& key, const ObjectRef& value) {
  nodeOf(*this, "Operation::setTag")->tags.set(String(key), value);
  return *this;
}

Optional<ObjectRef> Operation::getTag(const std::string& key) const {
  return nodeOf(*this, "Operation::getTag")->tags.find(String(key));
}

bool Operation::removeTag(const std::string& key) { return nodeOf(*this, "Operation::removeTag")->tags.erase(String(key)); }

Operation& Operation::addInput(const Value& v) {
  auto* n = nodeOf(*this, "Operation::addInput");
  n->inputs.push_back(v);
  n->syncLinks();
  return *this;
}

Operation& Operation::removeInputById(int64_t v_id) {
  auto* n = nodeOf(*this, "Operation::removeInputById");
  std::vector<Value> kept;
  for (const auto& v : n->inputs)
    if (!(v.defined() && v.get()->v_id == v_id)) kept.push_back(v);
  // Every input with the id is removed, not just the first; the call throws when none matched.
  NORVIK_CHECK(static_cast<int64_t>(kept.size()) != n->inputs.size(), "no input of id {}", v_id);
  n->inputs = Array<Value>(std::move(kept));
  n->syncLinks();
  return *this;
}

Operation& Operation::setInput(int64_t index, const Value& v) {
  auto* n = nodeOf(*this, "Operation::setInput");
  n->inputs.set(index, v);
  n->syncLinks();
  return *this;
}

Operation& Operation::insertInput(int64_t index, const Value& v) {
  auto* n = nodeOf(*this, "Operation::insertInput");
  n->inputs.insert(index, v);
  n->syncLinks();
  return *this;
}

Operation& Operation::replaceInput(const Value& old_input, const Value& new_input) {
  auto* n = nodeOf(*this, "Operation::replaceInput");
  bool found = false;
  // Every position holding old_input is replaced, and the call throws when there is none.
  for (int64_t i = 0; i < n->inputs.size(); ++i) {
    if (n->inputs[i].same_as(old_input)) {
      n->inputs.set(i, new_input);
      found = true;
    }
  }
  NORVIK_CHECK(found, "the value to replace is not an input of the operation");
  n->syncLinks();
  return *this;
}

void Operation::connectInput(int64_t index, Value& v) {
  auto* n = nodeOf(*this, "Operation::connectInput");
  // An index equal to the input count appends; any index below it replaces.
  NORVIK_CHECK(0 <= index && index <= n->inputs.size(), "Index {} out of bounds {}", index, n->inputs.size());
  if (index == n->inputs.size())
    n->inputs.push_back(v);
  else
    n->inputs.set(index, v);
  n->syncLinks();
}

Operation& Operation::setInputs(const Array<Value>& values) {
  auto* n = nodeOf(*this, "Operation::setInputs");
  // assignValues ensures the operation never shares the caller's array.
  assignValues(n->inputs, values);
  n->syncLinks();
  return *this;
}

Operation& Operation::clearInputs() {
  auto* n = nodeOf(*this, "Operation::clearInputs");
  // A fresh empty array replaces the old one, so any other holder of the old array keeps its
  // contents.
  n->inputs = Array<Value>();
  n->syncLinks();
  return *this;
}

std::set<int64_t> Operation::getInputIndex(const Value& v) const {
  auto* n = nodeOf(*this, "Operation::getInputIndex");
  std::set<int64_t> out;
  const auto& in = n->inputs.vec();
  for (size_t i = 0; i < in.size(); ++i)
    if (in[i].same_as(v)) out.insert(static_cast<int64_t>(i));
  // Returns every position holding v and throws when there is none.
  NORVIK_CHECK(!out.empty(), "the value is not an input of the operation");
  return out;
}

std::set<int64_t> Operation::getInputIndex(int64_t v_id) const {
  auto* n = nodeOf(*this, "Operation::getInputIndex");
  std::set<int64_t> out;
  const auto& in = n->inputs.vec();
  for (size_t i = 0; i < in.size(); ++i)
    if (in[i].defined() && in[i].get()->v_id == v_id) out.insert(static_cast<int64_t>(i));
  NORVIK_CHECK(!out.empty(), "no input of id {}", v_id);
  return out;
}

Array<Value> Operation::inferResults(bool override_) {
  auto* n = nodeOf(*this, "Operation::inferResults");
  // Without override, existing outputs are returned as they are and no inference runs.
  if (!override_ && !n->outputs.empty()) return n->outputs;
  TypeInferFunc infer = FindTypeInfer(n->typeIndex());
  // Throws when no inference function is registered for this type.
  NORVIK_CHECK(infer != nullptr, "no TypeInfer function is registered for {}", n->typeKey());
  if (n->outputs.empty()) {  // the first results go straight into the operation's own list
    InferNewOutputs(n, infer);
    return n->outputs;
  }
  // Later inferences go through setOutputs, which unbinds the new values from any other producer
  // before they are claimed.
  Array<Value> results = infer(*this);
  setOutputs(results);
  return n->outputs;
}

Array<Value> Operation::inferResults(const Array<TensorType>& dtypes, bool override_) {
  auto* n = nodeOf(*this, "Operation::inferResults");
  if (!override_ && !n->outputs.empty()) return n->outputs;
  std::vector<Value> made;
  // Each type is used as given, not cloned; each new value has an empty name and host memory.
  for (const auto& t : dtypes) made.emplace_back(std::string(), t, HostMem::Shared());
  setOutputs(Array<Value>(std::move(made)));
  return n->outputs;
}

Operation& Operation::setOutputs(const Array<Value>& values) {
  auto* n = nodeOf(*this, "Operation::setOutputs");
  // Outputs set explicitly are produced by this operation, whoever produced them before.
  for (const auto& v : values)
    if (v.defined() && v.get()->producer != n) const_cast<Value&>(v).unbindProducer();
  assignValues(n->outputs, values);
  n->syncLinks();
  return *this;
}

Operation& Operation::setOutput(int64_t index, const Value& v) {
  auto* n = nodeOf(*this, "Operation::setOutput");
  NORVIK_CHECK(0 <= index && index < n->outputs.size(), "Index {} out of bounds {}", index, n->outputs.size());
  // Same takeover rule as setOutputs, applied to one position; the index must already exist.
  if (v.defined() && v.get()->producer != n) const_cast<Value&>(v).unbindProducer();
  n->outputs.set(index, v);
  n->syncLinks();
  return *this;
}

Operation& Operation::setName(const std::string& name) {
  nodeOf(*this, "Operation::setName")->name = name;
  return *this;
}

Operation& Operation::setId(int64_t op_id) {
  auto* n = nodeOf(*this, "Operation::setId");
  // The holding network finds operations by id: it moves the entry along.
  if (n->network != nullptr) static_cast<NetworkNode*>(n->network)->reindexOp(n, op_id);
  n->op_id = op_id;
  return *this;
}

bool Operation::isBoundToNetwork() const { return nodeOf(*this, "Operation::isBoundToNetwork")->network != nullptr; }

ObjectRef Operation::networkRef() const { return ObjectRef(nodeOf(*this, "Operation::network")->network); }

namespace {

Operation neighbour(const Operation& op, const char* where, int step) {
  auto* n = op.node(where);
  // Throws when the operation is not bound to a network; step -1 gives the previous operation and
  // 1 the next.
  NORVIK_CHECK(n->network != nullptr, "{}: the operation is not bound to a network", where);
  return static_cast<NetworkNode*>(n->network)->neighbour(n, step);
}

// This is a linear scan that keeps first-seen order; a null producer adds nothing.
void pushUnique(std::vector<Operation>& out, Object* node) {
  if (node == nullptr) return;
  for (const auto& o : out)
    if (o.get() == node) return;
  out.emplace_back(node);
}

}  // namespace

Operation Operation::preOp() const { return neighbour(*this, "Operation::preOp", -1); }
Operation Operation::nextOp() const { return neighbour(*this, "Operation::nextOp", 1); }

Array<Operation> Operation::producers(bool with_params) const {
  std::vector<Operation> out;
  for (const auto& v : nodeOf(*this, "Operation::producers")->inputs) {
    // Undefined inputs are skipped, and Params inputs are skipped unless with_params is set.
    // Inputs with no producer add nothing.
    if (!v.defined() || (!with_params && v.isInstance<Params>())) continue;
    pushUnique(out, v.get()->producer);
  }
  return Array<Operation>(std::move(out));
}

Array<Operation> Operation::consumers() const {
  std::vector<Operation> out;
  for (const auto& v : nodeOf(*this, "Operation::consumers")->outputs) {
    if (!v.defined()) continue;
    // Consumers are listed in output order, then in use order, each operation once.
    for (Object* u : v.get()->uses) pushUnique(out, u);
  }
  return Array<Operation>(std::move(out));
}

Operation Operation::Create(const std::string& name, const std::string& library) {
  // The library is loaded first, so the operators it registers are visible to the lookup below.
  if (!library.empty()) LoadLibraryFile(library, "Operation::Create");
  auto& table = ReflectionTable::Global();
  std::string key = name;
  // Example: when "Conv" is not a registered key, "norvik::gorn::ConvNode" is tried.
  if (!table.has(key)) key = "norvik::gorn::" + name + "Node";
  NORVIK_CHECK(table.has(key), "Operation::Create: unknown operator '{}'", name);
  ObjectRef made = table.createInitObject(key);
  NORVIK_CHECK(made.isInstance<Operation>(), "Operation::Create: '{}' is not an operator", name);
  return downcastRef<Operation>(std::move(made));
}

void Operation::setAttr(const std::string& key, const Any& value) {
  nodeOf(*this, "Operation::setAttr")->setAttr(key, value);
}

void Operation::setAttrs(const std::vector<std::pair<std::string, Any>>& attrs) {
  auto* n = nodeOf(*this, "Operation::setAttrs");
  // Every pair is checked before any is set, so a bad key or value throws with no attribute
  // changed.
  for (const auto& [key, value] : attrs) n->checkAttr(key, value);
  for (const auto& [key, value] : attrs) n->setAttr(key, value);
}

}  // namespace norvik::gorn
