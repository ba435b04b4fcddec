#pragma once

// The pattern matcher behind network search and rewrite (library-internal).

#include <string>
#include <vector>

#include "norvik/gorn/network.h"
#include "norvik/gorn/pattern.h"

namespace norvik::gorn {

// Refuses a pattern that can match no operation: undefined, a wildcard or an Anycards,
// an attribute pattern, or an alternative with such a side.
void CheckSearchRoot(const Pattern& root, const char* where);

// Matches a pattern at the operations of one network. Only operations of that network
// take part; a pattern node met twice in one match must meet the same operation.
class PatternMatcher {
 public:
  explicit PatternMatcher(const NetworkNode* network) : network_(network) {}

  // Whether `root` matches with `op` as its root operation; on success `group` holds the
  // matched pairs (and is cleared first in any case). Exceptions of constraints pass.
  bool matchAt(const Pattern& root, const Operation& op, MatchGroup& group);

 private:
  bool matchPattern(const Pattern& p, const Operation& op);
  bool matchOp(OpPattern p, const Operation& op);
  bool matchInputs(const ArrayStorage<ValuePattern>& pats, size_t pi, const ArrayStorage<Value>& vals, size_t vi);
  bool matchValue(const ValuePattern& vp, const Value& v);
  bool valueConditions(const ValuePatternNode* vp, const Value& v) const;
  bool attrMatches(const OperationNode* op, const AttrPattern& attr) const;
  bool targetMatches(const OperationNode* op, const std::string& target_type) const;

  const NetworkNode* network_;
  MatchGroup* group_ = nullptr;
};

}  // namespace norvik::gorn
