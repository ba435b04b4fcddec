/*
 * Keeps a process-wide table of per-operator facts, keyed by type key, and answers questions about
 * one operation from it: which input holds weights and along which axis, which input is a bias,
 * and how many multiply-accumulates it does. Every table access takes one mutex. An unregistered
 * key yields a default-constructed OpFacts rather than failing. The element-count helpers read a
 * value's tensor type and give 0 for anything that is not a tensor.
 */
#include "norvik/gorn/op_facts.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "norvik/gorn/tensor_type.h"

namespace norvik::gorn {

namespace {

std::mutex g_facts_mutex;

// By type key; node-based, so that a reference handed out stays valid.
std::map<std::string, OpFacts, std::less<>>& factsTable() {
  // The table is allocated once and never destroyed, so it stays usable during static destruction
  // whatever the order.
  static auto* table = new std::map<std::string, OpFacts, std::less<>>();
  return *table;
}

const TensorTypeNode* tensorTypeOf(const Value& v) {
  if (!v.defined()) return nullptr;
  const DataType& t = v.get()->dtype;
  return t.isInstance<TensorType>() ? static_cast<const TensorTypeNode*>(t.get()) : nullptr;
}

}  // namespace

void RegisterOpFacts(std::string_view type_key, const OpFacts& facts) {
  std::lock_guard<std::mutex> lock(g_facts_mutex);
  factsTable()[std::string(type_key)] = facts;
}

const OpFacts& OpFactsOf(std::string_view type_key) {
  // This is returned for unknown keys. Registering a key again assigns into its existing map
  // entry, so a reference handed out earlier points at the new facts.
  static const OpFacts kNone;
  std::lock_guard<std::mutex> lock(g_facts_mutex);
  auto it = factsTable().find(type_key);
  return it == factsTable().end() ? kNone : it->second;
}

std::vector<std::string> OpFactsKeys() {
  std::lock_guard<std::mutex> lock(g_facts_mutex);
  std::vector<std::string> out;
  for (const auto& entry : factsTable()) out.push_back(entry.first);
  return out;
}

std::optional<int64_t> WeightAxisOf(const Operation& op, int64_t input) {
  const OpFacts& f = OpFactsOf(op.typeKey());
  // A negative weight_input means the operator has no weight input.
  if (f.weight_input < 0 || input != f.weight_input) return std::nullopt;
  return f.weight_axis(*op.get());
}

bool IsBiasInput(const Operation& op, int64_t input) {
  const OpFacts& f = OpFactsOf(op.typeKey());
  return f.bias_input >= 0 && input == f.bias_input;
}

uint64_t MacsOf(const Operation& op) {
  const OpFacts& f = OpFactsOf(op.typeKey());
  // An operator without a macs function counts as 0.
  return f.macs != nullptr ? f.macs(*op.get()) : 0;
}

uint64_t TensorElements(const Value& v) {
  const TensorTypeNode* t = tensorTypeOf(v);
  return t != nullptr ? t->numElements() : 0;
}

uint64_t OutputElements(const OperationNode& node) {
  uint64_t out = 0;
  for (const auto& v : node.outputs.vec()) out += TensorElements(v);
  return out;
}

uint64_t ElementsPerLeadingIndex(const Value& v) {
  const TensorTypeNode* t = tensorTypeOf(v);
  // A rank-0 tensor or a non-positive leading dimension gives 0, which also keeps the division
  // below from dividing by zero.
  if (t == nullptr || t->shape.size() == 0 || t->shape[0] <= 0) return 0;
  // Example: shape [4, 3, 5] holds 60 elements, so each index of the first axis covers 60 / 4 = 15
  // elements.
  return t->numElements() / static_cast<uint64_t>(t->shape[0]);
}

}  // namespace norvik::gorn
