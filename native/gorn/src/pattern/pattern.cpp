/*
 * Builds the pattern objects the matcher reads: attribute, operation, optional-operation, value
 * and alternative patterns, plus the MatchGroup that records which operation each operation
 * pattern met. Each constructor allocates a fresh node and wraps it in the handle before filling
 * its fields. Operation patterns are configured through chained setters that change their node in
 * place and return the same handle. Value patterns instead get new nodes from hasUses and
 * hasDtype, so the original keeps its conditions.
 */
#include "norvik/gorn/pattern.h"

namespace norvik::gorn {

namespace {

// The views become owning strings, so the pattern does not depend on the storage the caller's
// views point into.
Array<String> typeKeys(const std::vector<std::string_view>& op_type) {
  std::vector<String> keys;
  keys.reserve(op_type.size());
  for (auto key : op_type) keys.emplace_back(std::string(key));
  return Array<String>(keys);
}

}  // namespace

AttrPattern::AttrPattern(std::string key, Any value) {
  auto* n = new AttrPatternNode();
  *this = AttrPattern(n);
  n->key = std::move(key);
  n->value = std::move(value);
}

// ---------------------------------------------------------------------------------------
OpPattern::OpPattern(const std::vector<std::string_view>& op_type) {
  auto* n = new OpPatternNode();
  *this = OpPattern(n);
  n->op_type = typeKeys(op_type);
}

// Replaces any earlier input list. An empty array makes the matcher accept the operation whatever
// its inputs are.
OpPattern& OpPattern::operator()(Array<ValuePattern> inputs) {
  node("OpPattern::operator()")->inputs = std::move(inputs);
  return *this;
}

// Attribute patterns accumulate, and the matcher requires every one of them to hold.
OpPattern& OpPattern::hasAttr(const std::string& key, Any value) {
  node("OpPattern::hasAttr")->attrs.push_back(AttrPattern(key, std::move(value)));
  return *this;
}

// The previous constraint is moved into `old` and is destroyed only when this method returns,
// after the new one is stored.
OpPattern& OpPattern::setConstraint(OpConstraint constraint) {
  auto* n = node("OpPattern::setConstraint");
  // The old constraint goes after the new one is in place.
  OpConstraint old = std::move(n->constraint);
  n->constraint = std::move(constraint);
  return *this;
}

OpPattern& OpPattern::onTarget(const std::string& target_type) {
  node("OpPattern::onTarget")->target_type = target_type;
  return *this;
}

ValuePattern OpPattern::operator[](uint64_t index) const {
  node("OpPattern::operator[]");
  // Indices from 2^63 up are refused, because the cast to int64_t would turn them negative.
  NORVIK_CHECK(index <= static_cast<uint64_t>(INT64_MAX), "OpPattern::operator[]: index {} out of range", index);
  // A use count of -1 and an undefined TensorType leave the matcher checking neither the number of
  // uses nor the type.
  return ValuePattern(*this, static_cast<int64_t>(index), -1, TensorType());
}

OptionalOpPattern::OptionalOpPattern(const std::vector<std::string_view>& op_type) {
  auto* n = new OptionalOpPatternNode();
  *this = OptionalOpPattern(n);
  n->op_type = typeKeys(op_type);
}

OptionalOpPattern& OptionalOpPattern::operator()(Array<ValuePattern> inputs) {
  // Delegates to the base setter but returns the derived handle, so chained calls keep the
  // optional type.
  OpPattern::operator()(std::move(inputs));
  return *this;
}

// ---------------------------------------------------------------------------------------
ValuePattern::ValuePattern(OpPattern op_pattern, int64_t index, int64_t uses, TensorType dtype) {
  auto* n = new ValuePatternNode();
  *this = ValuePattern(n);
  n->op_pattern = std::move(op_pattern);
  n->index = index;
  n->uses = uses;
  n->dtype = std::move(dtype);
}

// A node whose op_pattern is undefined, which is exactly what isWildcard tests.
ValuePattern ValuePattern::Wildcard() { return makeRef<ValuePattern, ValuePatternNode>(); }

ValuePattern ValuePattern::hasUses(unsigned int uses) const {
  // Copies the node, so the receiver keeps its own use count. Because `uses` is unsigned, the
  // stored count is never negative and the matcher always checks it.
  ValuePattern out(new ValuePatternNode(*node("ValuePattern::hasUses")));
  out.get()->uses = uses;
  return out;
}

ValuePattern ValuePattern::hasDtype(TensorType dtype) const {
  ValuePattern out(new ValuePatternNode(*node("ValuePattern::hasDtype")));
  out.get()->dtype = std::move(dtype);
  return out;
}

bool ValuePattern::isWildcard() const { return defined() && !get()->op_pattern.defined(); }

// An Anycards is an undefined handle and carries no conditions. In an input list the matcher lets
// it take any number of values.
bool ValuePattern::isAnycards() const { return !defined(); }

// ---------------------------------------------------------------------------------------
OrPattern::OrPattern(Pattern left, Pattern right) {
  auto* n = new OrPatternNode();
  *this = OrPattern(n);
  n->left = std::move(left);
  n->right = std::move(right);
}

// ---------------------------------------------------------------------------------------
Operation MatchGroup::find(const OpPattern& pattern) const {
  // Lookup is by node identity (same_as), not structural equality. An absent pattern yields an
  // undefined Operation.
  for (const auto& [p, op] : entries_)
    if (p.same_as(pattern)) return op;
  return Operation();
}

bool MatchGroup::contains(const OpPattern& pattern) const {
  for (const auto& entry : entries_)
    if (entry.first.same_as(pattern)) return true;
  return false;
}

// The first binding of a pattern wins. A second insert leaves the entry as it is and returns
// false.
bool MatchGroup::insert(OpPattern pattern, Operation op) {
  if (contains(pattern)) return false;
  entries_.emplace_back(std::move(pattern), std::move(op));
  return true;
}

NORVIK_REGISTER_NODE(AttrPatternNode);
NORVIK_REGISTER_NODE(OpPatternNode);
NORVIK_REGISTER_NODE(OptionalOpPatternNode);
NORVIK_REGISTER_NODE(AnycardsPatternNode);
NORVIK_REGISTER_NODE(ValuePatternNode);
NORVIK_REGISTER_NODE(OrPatternNode);

}  // namespace norvik::gorn
