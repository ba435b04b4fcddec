#include "matcher.h"

#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "norvik/gorn/visitor.h"

namespace norvik::gorn {

namespace {

// An integer attribute value of any width (bool as 0 or 1), for comparing across widths.
std::optional<__int128> integerOf(const Any& any) {
  if (const auto* x = any.as<int64_t>()) return *x;
  if (const auto* x = any.as<uint64_t>()) return *x;
  if (const auto* x = any.as<int32_t>()) return *x;
  if (const auto* x = any.as<uint32_t>()) return *x;
  if (const auto* x = any.as<int16_t>()) return *x;
  if (const auto* x = any.as<uint16_t>()) return *x;
  if (const auto* x = any.as<int8_t>()) return *x;
  if (const auto* x = any.as<uint8_t>()) return *x;
  if (const auto* x = any.as<bool>()) return *x ? 1 : 0;
  return std::nullopt;
}

// Operations of `network` that take the value, each counted once.
int64_t usesIn(const NetworkNode* network, const Value& v) {
  std::unordered_set<const Object*> users;
  for (const Object* op : v.get()->uses)
    if (static_cast<const OperationNode*>(op)->network == network) users.insert(op);
  return static_cast<int64_t>(users.size());
}

}  // namespace

void CheckSearchRoot(const Pattern& root, const char* where) {
  if (!root.defined()) throw Error(fmt::format("{}: the pattern is undefined", where));
  if (root.isInstance<OpPattern>()) return;
  if (root.isInstance<OrPattern>()) {
    auto* n = static_cast<const OrPatternNode*>(root.get());
    CheckSearchRoot(n->left, where);
    CheckSearchRoot(n->right, where);
    return;
  }
  if (root.isInstance<ValuePattern>()) {
    if (static_cast<const ValuePatternNode*>(root.get())->op_pattern.defined()) return;
    throw Error(fmt::format("{}: a wildcard value pattern matches no operation", where));
  }
  throw Error(fmt::format("{}: a {} matches no operation", where, root.typeKey()));
}

bool PatternMatcher::matchAt(const Pattern& root, const Operation& op, MatchGroup& group) {
  group.truncate(0);
  group_ = &group;
  bool found = matchPattern(root, op);
  group_ = nullptr;
  if (!found) group.truncate(0);
  return found;
}

bool PatternMatcher::matchPattern(const Pattern& p, const Operation& op) {
  if (p.isInstance<OpPattern>()) return matchOp(downcastRef<OpPattern>(p), op);
  if (p.isInstance<OrPattern>()) {
    // Handles of their own: a constraint may change the alternative while it runs.
    auto* n = static_cast<const OrPatternNode*>(p.get());
    const Pattern left = n->left, right = n->right;
    size_t mark = group_->size();
    if (matchPattern(left, op)) return true;
    group_->truncate(mark);
    return matchPattern(right, op);
  }
  if (p.isInstance<ValuePattern>()) {
    // An output of the root operation.
    const ValuePattern vp = downcastRef<ValuePattern>(p);
    auto* n = vp.get();
    const auto& outs = op.get()->outputs;
    if (!n->op_pattern.defined() || n->index < 0 || n->index >= outs.size()) return false;
    if (!valueConditions(n, outs[n->index])) return false;
    return matchOp(n->op_pattern, op);
  }
  return false;
}

bool PatternMatcher::matchOp(OpPattern p, const Operation& op) {
  // `p` is a handle of its own, so that the node outlives a constraint that drops it.
  auto* pn = p.get();
  if (pn == nullptr || !op.defined()) return false;
  auto* on = op.get();
  if (on->network != network_) return false;
  for (const auto& [pattern, matched] : *group_)
    if (pattern.same_as(p)) return matched.same_as(op);

  if (!pn->op_type.empty()) {
    std::string_view key = on->typeKey();
    bool typed = false;
    for (const auto& t : pn->op_type)
      if (t.defined() && t.get()->data == key) typed = true;
    if (!typed) return false;
  }
  for (const auto& attr : pn->attrs.vec())
    if (!attrMatches(on, attr)) return false;
  if (!pn->target_type.empty() && !targetMatches(on, pn->target_type)) return false;
  if (pn->constraint) {
    // A copy: the constraint may replace itself on the pattern while it runs.
    const OpConstraint constraint = pn->constraint;
    if (!constraint(op)) return false;
  }

  size_t mark = group_->size();
  group_->insert(p, op);
  // Handles of their own: the arrays are copied on write, so these stay as they are
  // whatever a constraint changes.
  const Array<ValuePattern> pats = pn->inputs;
  if (pats.empty()) return true;
  const Array<Value> vals = on->inputs;
  if (matchInputs(pats.vec(), 0, vals.vec(), 0)) return true;
  group_->truncate(mark);
  return false;
}

// Input patterns from pi on against the values from vi on: a value pattern takes one
// value, an undefined one (Anycards) any number of them.
bool PatternMatcher::matchInputs(const ArrayStorage<ValuePattern>& pats, size_t pi, const ArrayStorage<Value>& vals,
                                 size_t vi) {
  if (pi == pats.size()) return vi == vals.size();
  const ValuePattern& vp = pats[pi];
  size_t mark = group_->size();
  if (!vp.defined()) {
    if (pi + 1 == pats.size()) return true;
    for (size_t k = vi; k <= vals.size(); ++k) {
      if (matchInputs(pats, pi + 1, vals, k)) return true;
      group_->truncate(mark);
    }
    return false;
  }
  if (vi == vals.size()) return false;
  if (matchValue(vp, vals[vi]) && matchInputs(pats, pi + 1, vals, vi + 1)) return true;
  group_->truncate(mark);
  return false;
}

bool PatternMatcher::matchValue(const ValuePattern& vp, const Value& v) {
  auto* n = vp.get();
  if (!v.defined()) return false;
  if (!n->op_pattern.defined()) return valueConditions(n, v);  // a wildcard
  const OpPattern op_pattern = n->op_pattern;
  size_t mark = group_->size();
  Operation producer = ProducerOf(v);
  if (producer.defined() && static_cast<int64_t>(v.get()->index) == n->index && valueConditions(n, v) &&
      matchOp(op_pattern, producer))
    return true;
  group_->truncate(mark);
  if (!op_pattern.isInstance<OptionalOpPattern>()) return false;
  // The optional operator is absent: the value stands for its output and meets its
  // first input pattern (any value when it has none, or an Anycards).
  const Array<ValuePattern> inner = op_pattern.get()->inputs;
  if (inner.empty() || !inner.vec()[0].defined()) return true;
  return matchValue(inner.vec()[0], v);
}

bool PatternMatcher::valueConditions(const ValuePatternNode* vp, const Value& v) const {
  if (vp->uses >= 0 && usesIn(network_, v) != vp->uses) return false;
  if (vp->dtype.defined() && !StructuralEqual(v.tensorType(), vp->dtype)) return false;
  return true;
}

bool PatternMatcher::attrMatches(const OperationNode* op, const AttrPattern& attr) const {
  if (!attr.defined()) return false;
  auto* a = attr.get();
  if (op->hasAttr(a->key, a->value)) return true;
  if (!a->value.has_value()) return false;
  auto want = integerOf(a->value);
  if (!want) return false;
  auto have = integerOf(op->getAttr(a->key));
  return have && *have == *want;
}

bool PatternMatcher::targetMatches(const OperationNode* op, const std::string& target_type) const {
  if (!op->compile_target.defined()) return false;
  for (uint32_t t = op->compile_target.get()->typeIndex(); t != TypeRegistry::kNone; t = TypeRegistry::Parent(t))
    if (TypeRegistry::Name(t) == target_type) return true;
  return false;
}

}  // namespace norvik::gorn
